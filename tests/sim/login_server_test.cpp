// The login server against login frames written here byte by byte: the 14-byte head with
// request type 769, "1012$$UserAPILogin$", version, application id, mode digit, compact JSON body.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "sim/sim_service.h"
#include "sim_test_client.h"

namespace tavrin_sim {
namespace {

// Digests as the Password member carries them: the first logs "simuser" in, the second gets code
// 90.
const char* const kSimpassMd5 = "d11ef93bca23677f9b3299b0e3de2dcd";
const char* const kWrongMd5 = "2bda2998d9b0ee197da142a0447f6725";
// Ends in a comma because further members always follow. Its names are sorted and fit between
// "Account" or "CToken" before it and "Password" or "ProductType" after it, as the server refuses
// members out of order.
const char* const kDevice = R"("DeviceID":"0123ABCD","DeviceModel":"UUID","DeviceType":"PCLinux",)"
                            R"("Language":100,"LoginFrom":3,)";

std::string LoginFrame(const std::string& message) {
    // The length field counts the head too: 1 zero byte, 4 of length, 8 of request type and 1 more
    // zero byte make 14.
    uint32_t total = static_cast<uint32_t>(14 + message.size());
    std::string frame;
    frame.push_back(0);
    // Lowest byte first: a message of 300 bytes gives a total of 314, or 0x13A, sent as 3A 01 00
    // 00. The type below follows the same order, 1 + 3 * 256 = 769.
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((total >> (8 * i)) & 0xFF));
    const char type[8] = {0x01, 0x03, 0, 0, 0, 0, 0, 0};  // 769
    frame.append(type, 8);
    frame.push_back(0);
    return frame + message;
}

// The mode digit decides which body the server expects: 5 for an account, 4 for a phone, 3 for
// tokens. The version and application id given as defaults are ones it accepts, and the closing
// line feed is required.
std::string Message(const std::string& mode, const std::string& body, const std::string& version = "2.5.4.6",
                    const std::string& appId = "582046617725318864") {
    return "1012$$UserAPILogin$" + version + "$" + appId + "$" + mode + "$" + body + "\n";
}

// The names are sorted by byte value, which puts capitals before small letters and so
// "isForceLogin" last.
std::string AccountBody(const std::string& account, const std::string& md5) {
    return R"({"Account":")" + account + R"(",)" + kDevice + R"("Password":")" + md5 +
           R"(","ProductType":"vestrasjjk","isForceLogin":"0"})";
}

// Nothing sorts before the device members here, so they open the object. The std::string is needed
// because two C strings cannot be added.
std::string PhoneBody(const std::string& phone) {
    return std::string("{") + kDevice + R"("ProductType":"vestrasjjk","UMobphone":")" + phone +
           R"(","isForceLogin":"1"})";
}

// "UToken" goes before "Uid" because 'T' sorts before 'i'.
std::string TokenBody(const std::string& ctoken, const std::string& utoken, const std::string& uid) {
    return R"({"CToken":")" + ctoken + R"(",)" + kDevice + R"("ProductType":"vestrasjjk","UToken":")" + utoken +
           R"(","Uid":")" + uid + R"(","isForceLogin":"0"})";
}

// One service runs for the whole suite, so its log and sessions grow from test to test. Tests
// therefore look at the last log entry or at a minimum count, not at exact totals.
class LoginServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The tests take accounts[0] of the default scenario to be "simuser"; the accounts made
        // here are added behind it.
        Scenario scenario = Scenario::Default();
        Account unconfirmed;
        unconfirmed.account = "nosms";
        unconfirmed.password = "x";
        unconfirmed.phone = "13800000002";
        // Makes the phone login of a known number fail with code 20, just as for an unknown
        // number.
        unconfirmed.phoneConfirmed = false;
        CompleteAccount(unconfirmed);
        Account blocked;
        blocked.account = "blocked";
        blocked.password = "simpass";
        // The login returns this value as its code even when the password is right.
        blocked.refusal = 160;
        CompleteAccount(blocked);
        Account nonAscii;
        nonAscii.account = "\xE7\x94\xA8\xE6\x88\xB7";  // U+7528 U+6237 in UTF-8
        nonAscii.password = "simpass";
        CompleteAccount(nonAscii);
        // push_back copies, so each account has to be completed before this point.
        scenario.accounts.push_back(unconfirmed);
        scenario.accounts.push_back(blocked);
        scenario.accounts.push_back(nonAscii);
        // A fixed time, so that NowDate in the answer can be compared exactly.
        scenario.nowDate = "2024-03-05 09:30:00";
        dir_ = new sim_test::TempDir;
        service_ = new SimService(scenario);
        ASSERT_TRUE(service_->Start(dir_->Path()));
    }
    static void TearDownTestSuite() {
        // The service goes first, since it was started on the folder that the next line removes.
        delete service_;
        delete dir_;
    }

    static sim_test::Reply Login(const std::string& message) {
        return sim_test::Exchange(service_->Port(kLoginServerType), LoginFrame(message));
    }
    // The "loginresult" of a plain data answer.
    static Json::Value Result(const sim_test::Reply& reply) {
        // Checks that the answer is data, kind 0 and uncompressed, before parsing it; errors come
        // with kind 'k'. The checks do not stop the function, so after a failure the caller may
        // get a null value.
        Json::Value value;
        EXPECT_TRUE(reply.complete);
        EXPECT_EQ(reply.parsed.answerKind, 0);
        EXPECT_EQ(reply.parsed.compressType, kPlain);
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        EXPECT_TRUE(reader->parse(reply.body.data(), reply.body.data() + reply.body.size(), &value, &errors))
            << reply.body;
        return value;
    }

    // Static because SetUpTestSuite runs before any test object exists. They are pointers so that
    // TearDownTestSuite decides when both end.
    static sim_test::TempDir* dir_;
    static SimService* service_;
};

sim_test::TempDir* LoginServerTest::dir_ = nullptr;
SimService* LoginServerTest::service_ = nullptr;

TEST_F(LoginServerTest, AccountLoginGetsTheWholeLoginResult) {
    Json::Value result = Result(Login(Message("5", AccountBody("simuser", kSimpassMd5))));
    ASSERT_EQ(result["Code"].asString(), "0");
    const Json::Value& base = result["Data"]["BaseInfo"];
    // The expected ids and tokens are read from the running service's scenario, so the test does
    // not depend on their values.
    const Account& account = service_->scenario().accounts[0];
    EXPECT_EQ(base["UniqueId"].asString(), account.uniqueId);
    EXPECT_EQ(base["UniqueId_N"].asString(), account.uniqueIdN);
    EXPECT_EQ(base["Ctoken"].asString(), account.ctoken);
    EXPECT_EQ(base["Utoken"].asString(), account.utoken);
    EXPECT_EQ(base["Token"].asString(), account.token);
    EXPECT_EQ(base["SessionID"].asString(), account.sessionId);
    EXPECT_EQ(base["NowDate"].asString(), "2024-03-05 09:30:00");
    EXPECT_EQ(base["Version"].asString(), "2.5.4.6");
    EXPECT_TRUE(base["IsOverSeasIP"].isBool());
    ASSERT_TRUE(result["Data"]["CustomerPermissionList"].isArray());
    EXPECT_EQ(result["Data"]["CustomerPermissionList"].size(), 5u);
    EXPECT_EQ(result["Data"]["CustomerPermissionList"][0]["PermissionType"].asString(), "8");
    // A login does more than answer: it registers the session under the account's unique id, where
    // it can be looked up afterwards.
    EXPECT_TRUE(service_->Sessions().Known(account.uniqueId, account.sessionId));

    ASSERT_GE(service_->Log().Count("login", "UserAPILogin"), 1u);
    // The log keeps the message whole, from "1012$$" to the line feed, without the 14-byte head.
    EXPECT_EQ(service_->Log().Find("login").back().text, Message("5", AccountBody("simuser", kSimpassMd5)));
}

TEST_F(LoginServerTest, CredentialsDecideTheCode) {
    const Account& account = service_->scenario().accounts[0];
    struct Case {
        const char* what;
        std::string message;
        const char* code;
    };
    // A wrong password and an unknown account get the same 90, and so does the right digest in
    // capitals, as the digest is compared by case. The token login names the account by uniqueIdN,
    // not uniqueId, and one stale token is enough for 10. Version 2.4.9 gets 50 although its
    // credentials are right.
    const Case cases[] = {
        {"wrong password", Message("5", AccountBody("simuser", kWrongMd5)), "90"},
        {"unknown account", Message("5", AccountBody("nobody", kSimpassMd5)), "90"},
        {"upper-case digest", Message("5", AccountBody("simuser", "D11EF93BCA23677F9B3299B0E3DE2DCD")), "90"},
        {"confirmed phone", Message("4", PhoneBody("13800000001")), "0"},
        {"phone without SXDL", Message("4", PhoneBody("13800000002")), "20"},
        {"unknown phone", Message("4", PhoneBody("13900000000")), "20"},
        {"stored tokens", Message("3", TokenBody(account.ctoken, account.utoken, account.uniqueIdN)), "0"},
        {"stale token", Message("3", TokenBody(account.ctoken, "old", account.uniqueIdN)), "10"},
        {"old client", Message("5", AccountBody("simuser", kSimpassMd5), "2.4.9"), "50"},
        {"refused account", Message("5", AccountBody("blocked", kSimpassMd5)), "160"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Result(Login(c.message))["Code"].asString(), c.code) << c.what;
    }
}

TEST_F(LoginServerTest, UnreadableMessagesGetAServiceError) {
    const std::string good = AccountBody("simuser", kSimpassMd5);
    struct Case {
        const char* what;
        std::string frame;
    };
    // The first case carries a good message under another request type, so only the head can be
    // the reason for its refusal. Wrong credentials are absent here: they get a data answer with a
    // code, while these messages are refused before that.
    const Case cases[] = {
        {"data request type", BuildRequestFrame(kDataRequestType, 5, Message("5", good))},
        {"wrong text", LoginFrame("1012$$UserLogin$2.5.4.6$582046617725318864$5$" + good + "\n")},
        {"wrong application id", LoginFrame(Message("5", good, "2.5.4.6", "582046617725318865"))},
        {"mode 6", LoginFrame(Message("6", good))},
        {"version not a number", LoginFrame(Message("5", good, "v2"))},
        {"body not JSON", LoginFrame(Message("5", "{\"Account\":"))},
        {"no closing line feed", LoginFrame(Message("5", good).substr(0, Message("5", good).size() - 1))},
        {"members out of order", LoginFrame(Message("5", R"({"Password":"x","Account":"simuser"})"))},
        {"body of another mode", LoginFrame(Message("4", good))},
        {"missing member", LoginFrame(Message("4", std::string("{") + kDevice + R"("ProductType":"vestrasjjk","isForceLogin":"1"})"))},
        {"numeric isForceLogin", LoginFrame(Message("4", std::string("{") + kDevice +
                                                         R"("ProductType":"vestrasjjk","UMobphone":"13800000001","isForceLogin":0})"))},
    };
    for (const Case& c : cases) {
        // The cases hold whole frames, as one of them needs another head, so they bypass Login(),
        // which would add a second head.
        sim_test::Reply reply = sim_test::Exchange(service_->Port(kLoginServerType), c.frame);
        // Even a refused message gets a complete answer frame, not a closed connection.
        ASSERT_TRUE(reply.complete) << c.what;
        EXPECT_EQ(reply.parsed.answerKind, 'k') << c.what << ": " << reply.body;
        // The reason stands in the log beside the message.
        EXPECT_EQ(service_->Log().Find("login").back().refusal, reply.body) << c.what;
    }
}

// Like any JSON reader the server takes a non-ASCII value raw or as \u escapes (the form of the
// client's writer); the body must still be compact and sorted either way.
TEST_F(LoginServerTest, NonAsciiValuesAreReadRawOrEscaped) {
    const std::string raw = "\xE7\x94\xA8\xE6\x88\xB7";
    EXPECT_EQ(Result(Login(Message("5", AccountBody(raw, kSimpassMd5))))["Code"].asString(), "0");
    // The doubled backslash sends the escape itself, six ASCII characters for each sign, and
    // leaves decoding it to the server. Both spellings must find the same account.
    EXPECT_EQ(Result(Login(Message("5", AccountBody("\\u7528\\u6237", kSimpassMd5))))["Code"].asString(), "0");
    // An accepted message leaves the refusal empty.
    EXPECT_EQ(service_->Log().Find("login").back().refusal, "");
    // Takes off the opening brace and puts it back with a blank behind it, so this one blank is
    // all that differs from the accepted body.
    sim_test::Reply spaced = Login(Message("5", "{ " + AccountBody(raw, kSimpassMd5).substr(1)));
    EXPECT_EQ(spaced.parsed.answerKind, 'k');
}

TEST(LoginServerGzip, AnswersCompressedWhenTheScenarioSaysSo) {
    Scenario scenario = Scenario::Default();
    // Compression is a setting of the whole scenario, so this test runs a service of its own; the
    // suite above expects plain answers.
    scenario.gzipLogin = true;
    scenario.netsPerType = 1;
    // Declared before the service, so that the folder is removed only after the service is gone.
    sim_test::TempDir dir;
    SimService service(scenario);
    ASSERT_TRUE(service.Start(dir.Path()));
    sim_test::Reply reply = sim_test::Exchange(service.Port(kLoginServerType),
                                               LoginFrame(Message("5", AccountBody("simuser", kSimpassMd5))));
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.parsed.compressType, kGzip);
    std::string json;
    // The head only names the compression; the body has to be inflated before its JSON can be
    // searched. The search text has no blanks because the JSON is compact.
    ASSERT_TRUE(GzipInflate(reply.body, json));
    EXPECT_NE(json.find(R"("Code":"0")"), std::string::npos) << json;
}

}  // namespace
}  // namespace tavrin_sim
