// The request record "Command.txt": written only with the switch on and the marker present, never
// for a request whose record flag is clear, and never with a token in the clear.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <cstring>
#include <string>

#include "session/login_info_mgr.h"
#include "tests/interface/framework_fixture.h"

namespace framework_test {
namespace {

// This token has 15 characters, and the layout pattern in the first test counts on that number of
// asterisks in its Token field. A token of another length needs the pattern changed with it.
constexpr const char* kSessionToken = "tok-7F3A-secret";
constexpr const char* kScreeningToken = "4831205967102938";

class FrameworkRecord : public FrameworkSimTest {
protected:
    // The base SetUp comes first because it points the client at the simulator and its folder. A
    // login answer is then fed to the login manager, which gives the record a user id and a
    // session token to show. The folder is shared by the whole suite, so leftover files are
    // removed before each test.
    void SetUp() override {
        FrameworkSimTest::SetUp();
        ASSERT_EQ(setenv("TAVRIN_SCREENING_TOKEN", kScreeningToken, 1), 0);
        const std::string answer =
            std::string("{\"Code\":\"0\",\"Msg\":\"success\",\"Data\":{\"BaseInfo\":{\"UniqueId\":\"U-77\",") +
            "\"UniqueId_N\":\"N-77\",\"Ctoken\":\"c-1\",\"Utoken\":\"u-1\",\"Token\":\"" + kSessionToken +
            "\",\"SessionID\":\"s-1\",\"NowDate\":\"2024-03-05 09:30:00\"}}}";
        ASSERT_EQ(tavrin::GetLoginInfoMgr().ParseLoginResult(answer, false), 0);
        RemoveFiles();
    }

    // The login state and the environment variable belong to the process and would reach later
    // tests if they stayed. The base TearDown runs last and turns the record switch off.
    void TearDown() override {
        RemoveFiles();
        tavrin::GetLoginInfoMgr().Reset();
        unsetenv("TAVRIN_SCREENING_TOKEN");
        FrameworkSimTest::TearDown();
    }

    static std::string RecordPath() { return *folder_ + tavrin::kRecordFileName; }
    static std::string MarkerPath() { return *folder_ + tavrin::kRecordMarkerName; }

    static void RemoveFiles() {
        std::error_code ignored;
        std::filesystem::remove(RecordPath(), ignored);
        // The marker may be a file or a folder, so it is removed with whatever it holds. With the
        // error code overload a missing path is no failure.
        std::filesystem::remove_all(MarkerPath(), ignored);
    }

    // A missing record reads as an empty string.
    static std::string ReadRecord() {
        std::ifstream in(RecordPath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void RunEcho(EchoRequest& request, const std::string& value) {
        void* record = nullptr;
        EXPECT_EQ(request.Run(&record, value.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
        tavrin::clistchunkwraper::ReleaseRecord(record);
    }
};

TEST_F(FrameworkRecord, RecordShowsTheRequestWithEveryTokenMasked) {
    std::ofstream(MarkerPath()).put('\n');
    tavrin::SetRecordCommandSwitch(1);
    // The two tokens stand in different surroundings, one behind a comma inside a value and one as
    // a field of its own line, and both must be masked.
    const std::string value = std::string("x,token=") + kSessionToken + "\r\n$token=" + kScreeningToken;
    EchoRequest request;
    RunEcho(request, value);

    const std::string record = ReadRecord();
    // Masking puts one asterisk for each character of the token, so the text keeps its length and
    // everything around the tokens stays as it was.
    const std::string maskedText =
        EchoText(std::string("x,token=") + std::string(std::strlen(kSessionToken), '*') + "\r\n$token=" +
                 std::string(std::strlen(kScreeningToken), '*'));
    // The request text spans several lines, so it is captured with [^]*, which matches line breaks
    // where a dot would stop at them. The match must cover the whole file, so nothing may stand
    // before or after this one entry.
    const std::regex layout(
        "\r\nFunction\\[frameworkecho\\] Time\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] uid\\[U-77\\] "
        "Token\\[\\*{15}\\] ServerType\\[3\\]\r\n-{31}\r\n([^]*)\r\n-{31}\r\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(record, match, layout)) << record;
    EXPECT_EQ(match[1].str(), maskedText);
    EXPECT_EQ(record.find(kSessionToken), std::string::npos);
    EXPECT_EQ(record.find(kScreeningToken), std::string::npos);
    // The service itself got the tokens.
    EXPECT_EQ(sim_->Log().Find("business", kEchoName).at(0).text, EchoText(value));

    // The record holds the user's requests: readable by its owner alone.
    EXPECT_EQ(std::filesystem::status(RecordPath()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    RunEcho(request, "second");
    const std::string both = ReadRecord();
    EXPECT_EQ(both.compare(0, record.size(), record), 0);  // appended behind the first
    // The search starts behind the first entry, so only text that was added by the second request
    // can satisfy it.
    EXPECT_NE(both.find(EchoText("second"), record.size()), std::string::npos);
}

TEST_F(FrameworkRecord, NothingIsRecordedWithoutSwitchMarkerOrRecordFlag) {
    struct Case {
        const char* label;
        int recordSwitch;
        bool marker;
        bool recordFlag;
    } cases[] = {
        {"switch off", 0, true, true},
        {"marker missing", 1, false, true},
        {"login request, record flag clear", 1, true, false},
    };
    // Each row takes away one of the three conditions and leaves the other two in place, so a
    // record that appears names the condition that was ignored.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        // Without this the marker made for the first row would still be there in the row that
        // needs it missing.
        RemoveFiles();
        if (row.marker) std::filesystem::create_directory(MarkerPath());  // a folder counts as well
        tavrin::SetRecordCommandSwitch(row.recordSwitch);
        EchoRequest request;
        request.SetRecordFlag(row.recordFlag);
        RunEcho(request, "v");
        EXPECT_FALSE(std::filesystem::exists(RecordPath()));
    }

    // The marker is looked for at every request: creating it takes effect at once.
    tavrin::SetRecordCommandSwitch(1);
    std::ofstream(MarkerPath()).put('\n');
    EchoRequest request;
    RunEcho(request, "v");
    EXPECT_TRUE(std::filesystem::exists(RecordPath()));
}

// SetUp has stored a login, so the first check passes. Emptying the store makes the same request
// object fail with 10001001, which shows that the answer is looked up at each call and not kept in
// the object.
TEST_F(FrameworkRecord, CheckLoginFollowsTheStore) {
    EchoRequest request;
    EXPECT_EQ(request.CheckLogin(), 0);
    tavrin::GetLoginInfoMgr().Reset();
    EXPECT_EQ(request.CheckLogin(), 10001001);
}

}  // namespace
}  // namespace framework_test
