// The three logins run through the request framework against the simulated login and system
// servers: the bytes they send, what they leave behind, and how they fail.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/md5.h"
#include "interface/TavrinAPI.h"
#include "interface/code_info_mgr.h"
#include "session/flow_access.h"
#include "tests/session/logins_fixture.h"

namespace logins_test {
namespace {

using tavrin::cautologin;
using tavrin::cupmessagelogin;
using tavrin::cuserpwdlogin;

constexpr const char* kSimPasswordMd5 = "d1a4eb9b91d83664e39bc17b5795e569";  // MD5 of "simpass"

// The login frame as the service must receive it: head 00, total, 01 03 00 00 00 00 00 00, 00.
std::string LoginFrame(const std::string& message) {
    // The total counts the header too: 1 head byte, 4 length bytes and 9 more make 14. A message
    // of 100 bytes gives 114, sent as 72 00 00 00 with the lowest byte first.
    const uint32_t total = static_cast<uint32_t>(14 + message.size());
    std::string frame(1, '\0');
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((total >> (8 * i)) & 0xFF);
    // The length 9 has to be given because the text contains zero bytes; without it the string
    // would end after 01 03.
    frame += std::string("\x01\x03\0\0\0\0\0\0\0", 9);
    return frame + message;
}

// The body members every login carries, as the compact writer orders them among the others.
std::string DeviceMembers(const cautologin& login) {
    // The JSON writer sorts members by byte value, so these five stay together and isForceLogin,
    // with its small first letter, comes last. Call this only after the login has run, since the
    // login fills in the identity.
    return "\"DeviceID\":\"" + login.DeviceID() + "\",\"DeviceModel\":\"" + login.DeviceModel() +
           "\",\"DeviceType\":\"" + login.DeviceType() + "\",\"Language\":100,\"LoginFrom\":3";
}

// Runs whole logins against the simulator and reads back from its request log what the login
// server received.
class LoginsTest : public LoginSimTest {
protected:
    int RunLogin(cautologin& login, const char* user, const char* password, const char* options) {
        // CheckLogin comes before Run and must agree that a login may start; a refusal there is
        // reported apart from the login's own result.
        EXPECT_EQ(login.CheckLogin(), TK_SUCCESS);
        return login.Run(nullptr, user, password, nullptr, nullptr, options, nullptr, 0);
    }

    std::vector<tavrin_sim::ReceivedRequest> LoginRequests() const { return sim_->Log().Find("login"); }
};

TEST_F(LoginsTest, AccountLoginSendsItsExactFrameAndOpensTheSession) {
    cuserpwdlogin login(FixedAdapterId);
    ASSERT_EQ(RunLogin(login, "simuser", "simpass", ""), TK_SUCCESS);

    // The field before the body tells the kinds of login apart: 5 for account and password, 4 for
    // phone, 3 for token. The password goes out only as its MD5 text.
    const std::string message = "1012$$UserAPILogin$2.5.4.6$582046617725318864$5${\"Account\":\"simuser\"," +
                                DeviceMembers(login) + ",\"Password\":\"" + kSimPasswordMd5 +
                                "\",\"ProductType\":\"vestrasjjk\",\"isForceLogin\":\"0\"}\n";
    const auto requests = LoginRequests();
    ASSERT_EQ(requests.size(), 1u);
    // Compares raw bytes, header included, so a wrong length or a changed member order fails even
    // if the JSON means the same.
    EXPECT_EQ(requests[0].bytes, LoginFrame(message));
    EXPECT_EQ(login.DeviceModel(), "MACMD5");
    // Only the start of the device type is fixed here; the frame above takes the full text from
    // the login object.
    EXPECT_EQ(login.DeviceType().rfind("PC", 0), 0u);

    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetToken(), SimAccount().token);
    // Exactly one session message may arrive. It joins the user id and session id of the login
    // answer with the same long number that the login frame carries.
    EXPECT_EQ(SessionTexts(), std::vector<std::string>{SimAccount().uniqueId + ",1,1,2," + SimAccount().sessionId +
                                                       ",582046617725318864"});
    EXPECT_EQ(LinesWith("start success!"), 1);
    // Neither the password nor its digest reaches the log.
    EXPECT_EQ(LinesWith("simpass"), 0);
    EXPECT_EQ(LinesWith(kSimPasswordMd5), 0);
}

// A non-ASCII account goes out as the JSON writer escapes its UTF-8 reading, whichever code page
// the caller's texts are in: the body is all ASCII, so the encoding step leaves it as it is.
TEST_F(LoginsTest, NonAsciiAccountIsSentEscapedUnderBothCodePages) {
    const struct {
        const char* codePage;
        std::string account;  // the account as the caller passes it
    } cases[] = {
        {"65001", "\xE7\x94\xA8\xE6\x88\xB7x"},  // "用户x" in UTF-8
        {"936", "\xD3\xC3\xBB\xA7x"},             // the same in GBK
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        ASSERT_EQ(setenv("TAVRIN_ANSI_CODEPAGE", c.codePage, 1), 0);
        // Each case expects exactly one login request, so those of the case before must go.
        sim_->Log().Clear();
        cuserpwdlogin login(FixedAdapterId);
        // Only the bytes sent matter here, so the result of the login is not looked at.
        login.Run(nullptr, c.account.c_str(), "simpass", nullptr, nullptr, "", nullptr, 0);

        const std::string message = "1012$$UserAPILogin$2.5.4.6$582046617725318864$5${\"Account\":\"\\u7528\\u6237x\"," +
                                    DeviceMembers(login) + ",\"Password\":\"" + kSimPasswordMd5 +
                                    "\",\"ProductType\":\"vestrasjjk\",\"isForceLogin\":\"0\"}\n";
        const auto requests = LoginRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].bytes, LoginFrame(message));
        // Closes the store's login state, so the second code page starts as the first one did.
        tavrin::GetLoginInfoMgr().Reset();
    }
    // The variable belongs to the process and would otherwise change how later tests read their
    // texts.
    unsetenv("TAVRIN_ANSI_CODEPAGE");
}

TEST_F(LoginsTest, PhoneLoginSendsItsExactFrame) {
    cupmessagelogin login(FixedAdapterId);
    // The key is in mixed case with spaces around the sign, so this also covers the option
    // clean-up on the way to a real frame. Name and password are empty because a phone login takes
    // its number from the options.
    ASSERT_EQ(RunLogin(login, "", "", "phoneNumber = 13800000001"), TK_SUCCESS);

    // There is no Account or Password member; UMobphone sorts after ProductType and before
    // isForceLogin.
    const std::string message = "1012$$UserAPILogin$2.5.4.6$582046617725318864$4${" + DeviceMembers(login) +
                                ",\"ProductType\":\"vestrasjjk\",\"UMobphone\":\"13800000001\","
                                "\"isForceLogin\":\"0\"}\n";
    const auto requests = LoginRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, LoginFrame(message));
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
}

TEST_F(LoginsTest, TokenLoginSendsTheStoredTokensAndKeepsTheTokenText) {
    // The token login gets no name or password, so its credentials must be in the file before it
    // runs.
    WriteAccountTokenFile();
    cautologin login(FixedAdapterId);
    ASSERT_EQ(RunLogin(login, nullptr, nullptr, nullptr), TK_SUCCESS);

    const tavrin_sim::Account& account = SimAccount();
    // All three texts come from the file: cinfo goes out as CToken, uinfo as UToken and user as
    // Uid.
    const std::string message = "1012$$UserAPILogin$2.5.4.6$582046617725318864$3${\"CToken\":\"" + account.ctoken +
                                "\"," + DeviceMembers(login) + ",\"ProductType\":\"vestrasjjk\",\"UToken\":\"" +
                                account.utoken + "\",\"Uid\":\"" + account.uniqueIdN + "\",\"isForceLogin\":\"0\"}\n";
    const auto requests = LoginRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, LoginFrame(message));

    const std::string tokenText = "{\"CToken\":\"" + account.ctoken + "\",\"UToken\":\"" + account.utoken +
                                  "\",\"DeviceID\":\"" + kAdapterDeviceId + "\"}";
    // The login object and the session must hold the same text once the login has succeeded. Its
    // members are in a fixed order that differs from the sorted one of the message body.
    EXPECT_EQ(login.OwnTokenText(), tokenText);
    EXPECT_EQ(tavrin::SessionTokenText(), tokenText);
}

TEST_F(LoginsTest, AccountLoginRewritesTheTokenFileForTheNextTokenLogin) {
    // A token login with this Ctoken would be refused, so the success of the token login at the
    // end proves that the account login replaced the file.
    WriteAccountTokenFile("stale-ctoken");
    cuserpwdlogin account(FixedAdapterId);
    ASSERT_EQ(RunLogin(account, "simuser", "simpass", ""), TK_SUCCESS);

    tavrin::TokenFileContent content;
    ASSERT_EQ(tavrin::ReadTokenFile(TokenFilePath(), content), tavrin::TokenFileStatus::Ok);
    EXPECT_EQ(content.cinfo, SimAccount().ctoken);
    EXPECT_EQ(content.uinfo, SimAccount().utoken);
    EXPECT_EQ(content.user, SimAccount().uniqueIdN);

    // Clears the state of the first login, so the second has to work from the file alone.
    tavrin::GetLoginInfoMgr().Reset();
    cautologin token(FixedAdapterId);
    EXPECT_EQ(RunLogin(token, nullptr, nullptr, nullptr), TK_SUCCESS);
}

// The readers of the session's options and token text see the login that succeeded, whichever
// of the three it was.
TEST_F(LoginsTest, AccountLoginBecomesTheSessionRecordOfEveryReader) {
    cuserpwdlogin login(FixedAdapterId);
    // None of these values is a default (15, 10800 and 0), so a reader that misses the session's
    // record cannot pass by chance.
    ASSERT_EQ(RunLogin(login, "simuser", "simpass", "HTTPTIMEOUT=31,CODEEXPIRETIME=77,HEARTFAILFLAG=1"), TK_SUCCESS);

    const tavrin_sim::Account& account = SimAccount();
    // Read through the shared token-login object although an account login succeeded: readers go
    // there whichever login opened the session.
    EXPECT_EQ(tavrin::GetAutoLogin().GetTokenText(), tavrin::BuildTokenText(account.ctoken, account.utoken,
                                                                            kAdapterDeviceId));
    EXPECT_EQ(tavrin::SessionHttpTimeout(), 31);
    EXPECT_EQ(tavrin::FlowHttpTimeoutSeconds(), 31);
    EXPECT_EQ(tavrin::GetCodeInfoMgr().ExpirySeconds(), 77);
    EXPECT_EQ(tavrin::SessionHeartFailFlag(), 1);

    // A later failed login leaves the record of the session in force.
    cuserpwdlogin refused(FixedAdapterId);
    // The wrong password makes this login fail after its options were given. Its timeout of 5 must
    // not replace the 31 of the session still in force.
    EXPECT_NE(RunLogin(refused, "simuser", "wrong", "HTTPTIMEOUT=5"), TK_SUCCESS);
    EXPECT_EQ(tavrin::SessionHttpTimeout(), 31);
}

TEST_F(LoginsTest, RefusedLoginsReturnTheStoreCodes) {
    struct Case {
        const char* label;
        std::function<int()> login;
        int code;
    };
    // Each entry builds its login object only when called, so no case inherits options or identity
    // from another, and the stale token file is written just before the one login that reads it.
    const std::vector<Case> cases = {
        {"wrong password", [this] { cuserpwdlogin l(FixedAdapterId); return RunLogin(l, "simuser", "nope", ""); },
         TK_ERR_BAD_USER_OR_PASSWORD},
        {"unknown account", [this] { cuserpwdlogin l(FixedAdapterId); return RunLogin(l, "nobody", "x", ""); },
         TK_ERR_BAD_USER_OR_PASSWORD},
        {"unconfirmed phone",
         [this] { cupmessagelogin l(FixedAdapterId); return RunLogin(l, "", "", "PHONENUMBER=13900000000"); },
         TK_ERR_INVALID_MOBILE_ORIGINAL},
        {"stale token",
         [this] {
             WriteAccountTokenFile("stale-ctoken");
             cautologin l(FixedAdapterId);
             return RunLogin(l, nullptr, nullptr, nullptr);
         },
         TK_ERR_LOGIN_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without the reset, the error checked below could be left over from the case before.
        tavrin::GetLoginInfoMgr().Reset();
        EXPECT_EQ(c.login(), c.code);
        EXPECT_NE(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    }
    EXPECT_TRUE(SessionTexts().empty());  // no refused login opens a system connection
}

TEST_F(LoginsTest, UnusableTokenFileFailsWithoutSendingAnything) {
    struct Case {
        const char* label;
        const char* content;  // null: no file
        const char* logged;
    };
    // All three cases return the same code, so the log line is what tells a missing file from one
    // that cannot be decoded. A folder at the path counts as a missing file.
    const Case cases[] = {
        {"missing", nullptr, "does not exist"},
        {"not Base64 of a cipher", "not a token file", "cannot be decoded"},
        {"a folder in its place", "", "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        // remove_all also clears a folder, so each case starts with nothing at the path, whatever
        // stood there before.
        std::filesystem::remove_all(TokenFilePath(), ignored);
        // An empty content is the table's mark for a folder; a null one leaves the path empty.
        if (c.content != nullptr && c.content[0] == '\0') std::filesystem::create_directory(TokenFilePath());
        if (c.content != nullptr && c.content[0] != '\0') {
            std::ofstream(TokenFilePath(), std::ios::binary) << c.content;
        }
        cautologin login(FixedAdapterId);
        EXPECT_EQ(RunLogin(login, nullptr, nullptr, nullptr), TK_ERR_NOT_LOGGED_IN);
        EXPECT_GE(LinesWith(c.logged), 1);
    }
    // Checked after the loop for all cases: a login without usable tokens stops before it contacts
    // the login server.
    EXPECT_TRUE(LoginRequests().empty());
}

TEST_F(LoginsTest, LoginServiceErrorAnswersGiveTheCodesThatMoveStartOn) {
    struct Case {
        const char* label;
        tavrin_sim::FaultKind kind;
        char errorKind;
        int code;
    };
    // Three outcomes are kept apart: an error answer of any of these kinds is a service failure,
    // an answer with no body is missing data, and a body that is not JSON is a parse failure.
    const Case cases[] = {
        {"error answer k", tavrin_sim::FaultKind::ErrorReply, 'k', TK_ERR_LOGIN_SERVICE},
        {"error answer e", tavrin_sim::FaultKind::ErrorReply, 'e', TK_ERR_LOGIN_SERVICE},
        {"error answer f", tavrin_sim::FaultKind::ErrorReply, 'f', TK_ERR_LOGIN_SERVICE},
        {"header without body", tavrin_sim::FaultKind::HeaderOnly, 'k', TK_ERR_NO_DATA},
        {"empty answer body", tavrin_sim::FaultKind::Answer, 'k', TK_ERR_NO_DATA},
        {"answer not JSON", tavrin_sim::FaultKind::Answer, 'k', TK_ERR_PARSE_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        tavrin_sim::FaultRule rule;
        rule.serverType = tavrin_sim::kLoginServerType;
        rule.fault.kind = c.kind;
        rule.fault.errorKind = c.errorKind;
        // The label is compared as a std::string, since comparing two char pointers would compare
        // addresses. The text is a page such as a busy web server might send, which the JSON
        // parser must refuse.
        rule.fault.text = c.label == std::string("empty answer body") ? "" : "<html>busy</html>";
        sim_->Faults().Add(rule);
        cuserpwdlogin login(FixedAdapterId);
        EXPECT_EQ(RunLogin(login, "simuser", "simpass", ""), c.code);
        EXPECT_NE(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    }
}

TEST_F(LoginsTest, SilentSystemServerFailsTheLoginAndMovesTheSystemServerOn) {
    // Shortens the wait for the first keep-alive answer, which cannot come from a silent server.
    tavrin::OverrideTiming(tavrin::Timing::LoginFirstAnswerWaitMs, 300);
    sim_->System().SetSilent(true);
    // The setup selects the first net, index 0; this is checked so that index 1 afterwards really
    // shows a move.
    ASSERT_EQ(CurrentNetIndex(tavrin::kServerXTFW), 0u);

    cuserpwdlogin login(FixedAdapterId);
    // Run returns the failed login, while the store reports that nobody is logged in. The login
    // server accepted the account, but without a first answer from the system server the session
    // does not open.
    EXPECT_EQ(RunLogin(login, "simuser", "simpass", ""), TK_ERR_LOGIN_FAIL);
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(CurrentNetIndex(tavrin::kServerXTFW), 1u);
    EXPECT_EQ(LinesWith("start fail: "), 2);  // once by the answer's check, once by the report
    // The login answer proved the session: its tokens are in the file for the next token login.
    tavrin::TokenFileContent content;
    ASSERT_EQ(tavrin::ReadTokenFile(TokenFilePath(), content), tavrin::TokenFileStatus::Ok);
    EXPECT_EQ(content.cinfo, SimAccount().ctoken);
}

// The login reads the keep-alive's first answer itself; a connection lost before that answer is
// left to the keep-alive thread, which rebuilds it, and the session opens on the new one.
TEST_F(LoginsTest, SystemConnectionLostBeforeTheFirstAnswerIsRebuiltByTheKeepAlive) {
    tavrin_sim::Fault drop;
    drop.kind = tavrin_sim::FaultKind::Drop;
    // One heartbeat is answered by a dropped connection; the heartbeat on the rebuilt connection
    // gets through, so the login can still succeed within its wait.
    sim_->Faults().Add({tavrin_sim::kSystemServerType, "heartbeat", drop, 1});

    cuserpwdlogin login(FixedAdapterId);
    EXPECT_EQ(RunLogin(login, "simuser", "simpass", ""), TK_SUCCESS);
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    // The session message belongs to a connection, so the rebuilt one needs it again before the
    // server can know the session.
    EXPECT_EQ(SessionTexts().size(), 2u);  // announced on both connections
    EXPECT_EQ(LinesWith("start success!"), 1);
}

TEST_F(LoginsTest, SystemServerThatCannotBeReachedLeavesTheSessionClosed) {
    // Refuses both nets before the login starts, so there is no other net to move to. The login
    // server still answers, which puts the failure in the connection that follows its answer.
    RefuseSystemServer();
    cuserpwdlogin login(FixedAdapterId);
    EXPECT_EQ(RunLogin(login, "simuser", "simpass", ""), TK_ERR_NET_CONNECT);
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_ERR_NOT_LOGGED_IN);
}

TEST_F(LoginsTest, LateFirstAnswerOfAnEarlierRunDoesNotPassForTheNextLogin) {
    // The order of the times matters: the login waits 300 ms and the answer takes 600 ms, so the
    // first login gives up before its answer arrives. The short idle wait and period keep the
    // keep-alive thread busy enough to read it soon after.
    tavrin::OverrideTiming(tavrin::Timing::LoginFirstAnswerWaitMs, 300);
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatIdleWaitMs, 10);
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatPeriodMs, 20);
    sim_->System().SetFirstAnswerDelay(600);
    // The simulator is shared by the tests of the suite and may already have answered heartbeats,
    // so the test waits for the count to grow and not for a fixed number.
    const int answeredBefore = sim_->System().HeartbeatsAnswered();
    cuserpwdlogin first(FixedAdapterId);
    ASSERT_EQ(RunLogin(first, "simuser", "simpass", ""), TK_ERR_LOGIN_FAIL);
    // The answer arrives after the login stopped waiting.
    ASSERT_TRUE(WaitUntil([&] { return sim_->System().HeartbeatsAnswered() > answeredBefore; }));
    ASSERT_TRUE(WaitUntil([] { return tavrin::GetHeartBeatThread().FirstAnswerUntaken(); }));  // read, not taken

    // Set only once the late answer has been read and is still untaken. From here the server gives
    // no answer, so the second login could succeed only by taking the leftover one, and its
    // failure shows that the old answer was discarded.
    sim_->System().SetSilent(true);
    cuserpwdlogin second(FixedAdapterId);
    EXPECT_EQ(RunLogin(second, "simuser", "simpass", ""), TK_ERR_LOGIN_FAIL);
}

}  // namespace
}  // namespace logins_test
