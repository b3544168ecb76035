// The store against the login answers of the simulated service, which is written on its own
// from the same description of "loginresult".
#include <gtest/gtest.h>

#include <string>

#include "interface/TavrinAPI.h"
#include "session/login_info_mgr.h"
#include "session/user_rights.h"
#include "sim/frames.h"
#include "sim/login_server.h"
#include "sim/request_log.h"
#include "sim/scenario.h"
#include "tests/session/login_store_fixture.h"
#include "tests/sim_login_answer.h"

namespace tavrin {
namespace {

using testing_store::LoginStoreTest;

// Each test turns the scenario into an answer body and hands that body to the store's parser, so a
// test can change the scenario between two logins and see how the store takes the difference.
class LoginStoreSimTest : public LoginStoreTest {
protected:
    void SetUp() override {
        LoginStoreTest::SetUp();
        scenario_ = tavrin_sim::Scenario::Default();
        // Fixed so that the server time kept by the store can be compared exactly: this text must
        // come back as MakeTime64(2024, 3, 5, 9, 30, 0).
        scenario_.nowDate = "2024-03-05 09:30:00";
        scenario_.latestVersion = "2.5.5.0";
    }

    // The service's answer body to a token login with these texts.
    std::string TokenLoginAnswer(const std::string& version, const std::string& uid, const std::string& ctoken,
                                 const std::string& utoken) {
        const tavrin_sim::Answer answer = tavrin_test::SimTokenLoginAnswer(scenario_, version, uid, ctoken, utoken);
        // A service error or a compressed body would make the later store checks meaningless, so
        // both are reported here, at their source.
        EXPECT_FALSE(answer.isError) << answer.text;
        EXPECT_FALSE(answer.gzip);
        return answer.body;
    }

    tavrin_sim::Scenario scenario_;
};

TEST_F(LoginStoreSimTest, AcceptedLoginFillsTheStore) {
    const tavrin_sim::Account& account = scenario_.accounts.front();
    const std::string answer = TokenLoginAnswer("2.5.4.6", account.uniqueIdN, account.ctoken, account.utoken);

    ASSERT_EQ(store().ParseLoginResult(answer, false), TK_SUCCESS);
    EXPECT_EQ(store().GetToken(), account.token);
    EXPECT_EQ(store().GetUniqueId(), account.uniqueId);
    EXPECT_EQ(store().GetSessionId(), account.sessionId);
    EXPECT_EQ(store().ServerTimeAtLogin(), MakeTime64(2024, 3, 5, 9, 30, 0));
    for (int type : {8, 7, 6, 11, 31}) EXPECT_EQ(store().CheckPermission(type), kRightGranted) << type;
    EXPECT_EQ(LinesWith("The latest version is TavrinAPI(V2.5.5.0)"), 1);

    TokenFileContent content;
    // The file holds the N form of the user id, while GetUniqueId returns the plain one; mixing
    // them up would break the next token login.
    ASSERT_EQ(ReadTokenFile(TokenFilePath(), content), TokenFileStatus::Ok);
    EXPECT_EQ(content.user, account.uniqueIdN);
    EXPECT_EQ(content.cinfo, account.ctoken);
    EXPECT_EQ(content.uinfo, account.utoken);
}

TEST_F(LoginStoreSimTest, RefusedLoginsGiveTheirCodes) {
    const tavrin_sim::Account account = scenario_.accounts.front();
    EXPECT_EQ(store().ParseLoginResult(TokenLoginAnswer("2.5.4.6", account.uniqueIdN, "stale", account.utoken), false),
              TK_ERR_LOGIN_FAIL);
    // The tokens are right here, so the old version 2.4.9 alone causes the refusal.
    EXPECT_EQ(store().ParseLoginResult(TokenLoginAnswer("2.4.9", account.uniqueIdN, account.ctoken, account.utoken),
                                       false),
              TK_ERR_VERSION_EXPIRED);
    // Set on the scenario's own account, because the answer is built from scenario_ and a change
    // to the local copy would have no effect.
    scenario_.accounts.front().refusal = 130;
    EXPECT_EQ(store().ParseLoginResult(TokenLoginAnswer("2.5.4.6", account.uniqueIdN, account.ctoken, account.utoken),
                                       false),
              TK_ERR_LOGIN_COUNT_LIMIT);
    // The snapshot keeps the service's raw number, while the parser returns the library code it
    // maps to.
    EXPECT_EQ(store().Snapshot().loginState, 130);
    // Checked once at the end, which covers all three refusals.
    EXPECT_FALSE(std::filesystem::exists(TokenFilePath()));
}

}  // namespace
}  // namespace tavrin
