// What a login builds before it sends anything: start options, the login record, the phone
// number checks, the device identity and the token text.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "interface/TavrinAPI.h"
#include "interface/request_record.h"
#include "tests/core/thread_wait_until.h"
#include "tests/session/logins_fixture.h"

namespace logins_test {
namespace {

using tavrin::cautologin;
using tavrin::cupmessagelogin;

// Adds reading of the files a login leaves in the data folder, and a helper that builds a phone
// login without sending it, so options can be checked in the message and in the login record.
class LoginOptionsTest : public LoginSimTest {
protected:
    // A missing file reads as an empty text, so RecordLines gives 0 before the first record and a
    // polling test can call it early.
    std::string ReadFolderFile(const std::string& name) const {
        std::ifstream in(folder_ + name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Counts line feeds, so a record counts only once its line is complete.
    long RecordLines() const {
        const std::string record = ReadFolderFile("logininfo.log");
        return std::count(record.begin(), record.end(), '\n');
    }

    // The JSON body of a phone-login message built with these options; its login record is
    // written, as sending the message would.
    Json::Value PhoneBody(cupmessagelogin& login, const std::string& options) {
        std::string request;
        // With empty options the text ends in a comma, which the option parser has to accept.
        // BuildRequest alone leaves the record pending, so the call after it is needed before
        // logininfo.log can be read.
        EXPECT_EQ(login.BuildRequest(nullptr, request, nullptr, nullptr, nullptr, nullptr,
                                     ("PHONENUMBER=13800000001," + options).c_str(), nullptr, 0),
                  TK_SUCCESS);
        login.WritePendingLoginRecord();
        const size_t bodyStart = request.find('{');
        Json::Value body;
        Json::CharReaderBuilder builder;
        std::string errors;
        // The parse starts at the first brace, past the text in front of the body. Without a brace
        // the substring is empty, so the parse fails and is reported, where substr with npos would
        // throw.
        std::istringstream stream(request.substr(bodyStart == std::string::npos ? request.size() : bodyStart));
        EXPECT_TRUE(Json::parseFromStream(builder, stream, &body, &errors)) << request;
        return body;
    }
};

TEST_F(LoginOptionsTest, LanguageValueNamesTheClient) {
    struct Case {
        const char* option;  // appended to the options; empty: the key is absent
        int value;
        const char* name;
    };
    // An absent key gives the default 100, but a value that is no number gives 0 and the name
    // "unknown". The numeric value goes into the message unchanged even when no name belongs to
    // it, as with 1500.
    const Case cases[] = {
        {"LANGUAGEVERSION=1040", 1040, "R Windows"}, {"LANGUAGEVERSION=10", 10, "R Windows"},
        {"LANGUAGEVERSION=1500", 1500, "unknown"},   {"LANGUAGEVERSION=0", 0, "unknown"},
        {"", 100, "C++ Windows"},                    {"LANGUAGEVERSION=1400", 1400, "Java"},
        {"LANGUAGEVERSION=abc", 0, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        std::error_code ignored;
        // The record is appended to, so it is removed first; otherwise a line of an earlier case
        // could satisfy the search.
        std::filesystem::remove(folder_ + "logininfo.log", ignored);
        cupmessagelogin login(FixedAdapterId);
        const Json::Value body = PhoneBody(login, c.option);
        EXPECT_EQ(body["Language"], Json::Value(c.value));
        const std::string expectedTail = std::string(" devicenumber:[") + kAdapterDeviceId + "] version:[2.5.4.6] lang:[" +
                                         c.name + "][" + std::to_string(c.value) + "]\n";
        const std::string record = ReadFolderFile("logininfo.log");
        // rfind with position 0 tests for a prefix: the record must begin with the time.
        EXPECT_EQ(record.rfind("login time:[", 0), 0u) << record;
        EXPECT_NE(record.find(expectedTail), std::string::npos) << record;
    }
}

TEST_F(LoginOptionsTest, ForceLoginAndLoginRecordFollowTheirOptions) {
    cupmessagelogin login(FixedAdapterId);
    // One object builds all three messages, so the later ones also show that FORCELOGIN=1 does not
    // stick. Only 1 turns the flag on; 2 and an absent key both send the text "0".
    EXPECT_EQ(PhoneBody(login, "FORCELOGIN=1")["isForceLogin"], Json::Value("1"));
    EXPECT_EQ(PhoneBody(login, "FORCELOGIN=2")["isForceLogin"], Json::Value("0"));
    EXPECT_EQ(PhoneBody(login, "")["isForceLogin"], Json::Value("0"));
    const std::string afterThree = ReadFolderFile("logininfo.log");
    EXPECT_EQ(RecordLines(), 3);  // one line per login, appended
    // The record names the device and the times of the user's logins: readable by its owner alone.
    EXPECT_EQ(std::filesystem::status(folder_ + "logininfo.log").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The message is still built, but the file must stay byte for byte as it was after the three
    // recorded logins.
    PhoneBody(login, "RECORDLOGININFO=0");
    EXPECT_EQ(ReadFolderFile("logininfo.log"), afterThree);
}

// The record needs no answer: a login writes it while the login server works on the request, and a
// login that sends nothing writes it as it ends.
TEST_F(LoginOptionsTest, EveryLoginAppendsItsRecordOnceBeforeTheAnswerComes) {
    tavrin_sim::Fault slowAnswer;
    slowAnswer.kind = tavrin_sim::FaultKind::Delay;
    slowAnswer.delayMs = 1000;
    sim_->Faults().Add(tavrin_sim::FaultRule(tavrin_sim::kLoginServerType, "", slowAnswer));
    cupmessagelogin login(FixedAdapterId);
    std::atomic<std::chrono::steady_clock::time_point> answeredAt{std::chrono::steady_clock::time_point::max()};
    // Run blocks until the answer is handled, so it needs its own thread for this one to watch the
    // record file meanwhile.
    std::thread running([&] {
        EXPECT_EQ(login.Run(nullptr, "", "", nullptr, nullptr, "PHONENUMBER=13800000001", nullptr, 0), TK_SUCCESS);
        answeredAt = std::chrono::steady_clock::now();
    });
    EXPECT_TRUE(tavrin::testing_support::WaitUntil([&] { return RecordLines() == 1; }));
    // Taken as soon as the line is seen. With the answer held back for 1000 ms, the 500 ms asked
    // for below leaves half a second for polling and thread start.
    const auto recordedAt = std::chrono::steady_clock::now();
    running.join();
    // Written about when the request went out, not a second later when the answer came.
    EXPECT_GT(answeredAt.load() - recordedAt, std::chrono::milliseconds(500));
    // Counted again after the join, because the end of the login must not write the record a
    // second time.
    EXPECT_EQ(RecordLines(), 1);

    cupmessagelogin noNumber(FixedAdapterId);
    // Three digits fail the number check before anything is sent, yet this login still adds its
    // line, taking the count from 1 to 2.
    EXPECT_EQ(noNumber.Run(nullptr, "", "", nullptr, nullptr, "PHONENUMBER=123", nullptr, 0), TK_ERR_PARAMETER);
    EXPECT_EQ(RecordLines(), 2);
}

TEST_F(LoginOptionsTest, StartOptionsAreFilledWithDefaultsAndApplied) {
    cautologin login(FixedAdapterId);
    // Spaces are dropped and keys put in capitals. The given options come first in their own
    // order, and the missing ones follow with their defaults.
    const std::string filled = login.ParseStartOptions("recordCommand = 1, HttpTimeout=40");
    EXPECT_EQ(filled,
              "RECORDCOMMAND=1,HTTPTIMEOUT=40,TESTLATENCY=0,FORCELOGIN=0,LANGUAGEVERSION=100,RECORDLOGININFO=1,"
              "RECORDLIULIANG=0,CODEEXPIRETIME=10800,HEARTFAILFLAG=0");
    EXPECT_EQ(tavrin::GetRecordCommandSwitch(), 1);
    EXPECT_EQ(login.Options().httpTimeout, 40);
    EXPECT_EQ(login.Options().language, 100);

    // The second text does not mention HTTPTIMEOUT, so the value returns to the default 15 and
    // does not stay at 40: each parse starts from the defaults.
    login.ParseStartOptions("RECORDCOMMAND=0,RECORDLIULIANG=1");
    EXPECT_EQ(tavrin::GetRecordCommandSwitch(), 0);
    EXPECT_EQ(tavrin::RecordLiuliangFlag(), 1);
    EXPECT_EQ(login.Options().httpTimeout, 15);
}

TEST_F(LoginOptionsTest, PhoneNumberIsCheckedLengthFirst) {
    struct Case {
        const char* number;
        int check;
        const char* logged;
    };
    // "1380000000a" has eleven characters and so gets as far as the digit check, which gives 2.
    // Ten or twelve digits stop at the length with 3, and an empty number has its own code 1.
    const Case cases[] = {
        {"", 1, "PhoneNumber is empty."},
        {"1380000000", 3, "PhoneNumber should be 11 length."},
        {"1380000000a", 2, "PhoneNumber should be digit."},
        {"138000000012", 3, "PhoneNumber should be 11 length."},
        {"13800000001", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // Cleared for each case and counted before BuildPhoneRequest, so the lines counted come
        // from CheckPhoneNumber alone.
        ClearLog();
        EXPECT_EQ(cupmessagelogin::CheckPhoneNumber(c.number), c.check);
        EXPECT_EQ(LinesWith("start fail: PhoneNumber"), c.logged != nullptr ? 1 : 0);
        if (c.logged != nullptr) {
            EXPECT_EQ(LinesWith(std::string("start fail: ") + c.logged), 1);
        }
        cupmessagelogin login(FixedAdapterId);
        std::string request;
        EXPECT_EQ(login.BuildPhoneRequest(request, c.number), c.check == 0 ? TK_SUCCESS : TK_ERR_PARAMETER);
        // A refused number must leave the request empty, so a caller has nothing half built to
        // send.
        EXPECT_EQ(request.empty(), c.check != 0);
    }
}

TEST_F(LoginOptionsTest, AccountLoginNeedsNameAndPassword) {
    tavrin::cuserpwdlogin login(FixedAdapterId);
    // An empty name and a null one must give the same code. Both calls carry a password, so the
    // name is what fails.
    EXPECT_EQ(login.Run(nullptr, "", "x", nullptr, nullptr, "", nullptr, 0), TK_ERR_USERNAME_EMPTY);
    EXPECT_EQ(login.Run(nullptr, nullptr, "x", nullptr, nullptr, "", nullptr, 0), TK_ERR_USERNAME_EMPTY);
    EXPECT_EQ(login.Run(nullptr, "simuser", "", nullptr, nullptr, "", nullptr, 0), TK_ERR_PASSWORD_EMPTY);
    // The checks come before any traffic, so the simulator has seen no login request.
    EXPECT_TRUE(sim_->Log().Find("login").empty());
}

TEST_F(LoginOptionsTest, WithoutAdaptersTheDeviceCodeOfTheDataFolderIsMadeOnceAndReused) {
    cautologin first(NoAdapter);
    first.GetDeviceIdentity();
    const std::string code = first.DeviceID();
    EXPECT_EQ(first.DeviceModel(), "UUID");
    // The usual text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(code.size(), 36u);
    EXPECT_EQ(ReadFolderFile("defineCode"), "{\"Code\":\"" + code + "\"}\n");

    // A separate object has no code in memory, so an equal code must have come from the file.
    cautologin second(NoAdapter);  // as the next process would
    second.GetDeviceIdentity();
    EXPECT_EQ(second.DeviceID(), code);

    // A new data folder: the device code is read there, and made anew when it has none.
    const std::string otherFolder = folder_ + "other/";
    std::filesystem::create_directory(otherFolder);
    tavrin::GetServerListMgr().SetServerListPath(otherFolder.c_str());
    // After the reset the identity is looked up again in the folder now set, which is still empty,
    // so a different code is made.
    second.ResetUuidDeviceId();
    second.GetDeviceIdentity();
    EXPECT_NE(second.DeviceID(), code);
    EXPECT_EQ(second.DeviceModel(), "UUID");
    // The path belongs to the process-wide list manager, so it is put back before the test ends.
    tavrin::GetServerListMgr().SetServerListPath(folder_.c_str());
}

TEST_F(LoginOptionsTest, AdapterIdentityIsKeptAcrossFolderChanges) {
    cautologin login(FixedAdapterId);
    login.GetDeviceIdentity();
    // The reset concerns only a code made from a UUID. An identifier taken from the adapter stays,
    // and no defineCode file is written for it.
    login.ResetUuidDeviceId();
    EXPECT_EQ(login.DeviceID(), kAdapterDeviceId);
    EXPECT_EQ(login.DeviceModel(), "MACMD5");
    EXPECT_FALSE(std::filesystem::exists(folder_ + "defineCode"));
}

TEST_F(LoginOptionsTest, UnreadableDeviceCodeFileIsReplaced) {
    for (const char* content : {"not json", "{\"Code\":42}"}) {
        SCOPED_TRACE(content);
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the login reads it.
        std::ofstream(folder_ + "defineCode", std::ios::binary | std::ios::trunc) << content;
        cautologin login(NoAdapter);
        login.GetDeviceIdentity();
        EXPECT_EQ(login.DeviceID().size(), 36u);
        EXPECT_EQ(ReadFolderFile("defineCode"), "{\"Code\":\"" + login.DeviceID() + "\"}\n");
    }
    // The log is not cleared between the cases, so 2 means one line each. A Code that is a number
    // is reported in the same words as text that is not JSON.
    EXPECT_EQ(LinesWith("defineCode file is not json,parse fail."), 2);
}

TEST(LoginTokenText, ValuesAreEscapedAndMembersKeepTheirOrder) {
    // The order is CToken, UToken, DeviceID. A Json::Value written out would sort DeviceID before
    // UToken, so this exact comparison guards against building the text that way.
    EXPECT_EQ(tavrin::BuildTokenText("c", "u", "D"), "{\"CToken\":\"c\",\"UToken\":\"u\",\"DeviceID\":\"D\"}");
    const std::string text = tavrin::BuildTokenText("a\"b", "back\\slash", "line\nfeed");
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    ASSERT_TRUE(Json::parseFromStream(builder, stream, &parsed, &errors)) << text;
    EXPECT_EQ(parsed["CToken"].asString(), "a\"b");
    EXPECT_EQ(parsed["UToken"].asString(), "back\\slash");
    EXPECT_EQ(parsed["DeviceID"].asString(), "line\nfeed");
    // Exactly three members: the quote inside the first value did not end it early and start
    // another member.
    EXPECT_EQ(parsed.size(), 3u);
}

}  // namespace
}  // namespace logins_test
