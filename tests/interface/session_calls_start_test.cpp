// start and stop against the simulator in-process: the login chosen, what a refusal returns, the
// retry and failover over the login addresses, one login at a time, the start options, the
// notices that reach the main callback and what stop leaves running.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_chunk_pool.h"
#include "core/process_timer.h"
#include "core/proxy_connect.h"
#include "core/warm_blocks.h"
#include "interface/session_calls.h"
#include "session/check_update_thread.h"
#include "session/heartbeat_thread.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "session/notice_thread.h"
#include "sim/system_server.h"
#include "tests/interface/session_calls_fixture.h"

namespace session_calls_test {
namespace {

using tavrin::GetLoginInfoMgr;

class SessionStartTest : public SessionSimTest {};

TEST_F(SessionStartTest, AccountLoginThenStoredTokensOpenTheSession) {
    ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    EXPECT_EQ(GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    EXPECT_EQ(GetLoginInfoMgr().GetToken(), sim_->scenario().accounts.front().token);
    EXPECT_EQ(LinesWith("simpass"), 0);

    // Logged in already: no second login goes out.
    EXPECT_EQ(StartWithAccount(), TK_SUCCESS);
    EXPECT_EQ(LinesWith("your account is online, not need login in again!"), 1);
    EXPECT_EQ(LoginModes(), std::vector<char>{'5'});

    ASSERT_EQ(stop(), TK_SUCCESS);
    EXPECT_EQ(GetLoginInfoMgr().GetLoginError(), TK_ERR_NOT_LOGGED_IN);

    // No record, and a record without a password, both log in with the stored tokens.
    ASSERT_EQ(start(nullptr, nullptr, CaptureLine), TK_SUCCESS);
    ASSERT_EQ(stop(), TK_SUCCESS);
    const _tagTKLoginInfo noPassword = LoginRecord("simuser", "");
    ASSERT_EQ(start(&noPassword, "", CaptureLine), TK_SUCCESS);
    EXPECT_EQ(LoginModes(), (std::vector<char>{'5', '3', '3'}));
    EXPECT_FALSE(tavrin::LoginInProgress());
}

TEST_F(SessionStartTest, RefusedLoginReturnsTheRefusalAndLeavesTheSessionClosed) {
    const _tagTKLoginInfo wrong = LoginRecord("simuser", "not-the-password");
    EXPECT_EQ(start(&wrong, "", CaptureLine), TK_ERR_BAD_USER_OR_PASSWORD);
    EXPECT_EQ(LoginTexts().size(), 1u);  // a refusal is an answer: no other address is asked
    EXPECT_NE(GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    EXPECT_FALSE(tavrin::LoginInProgress());
    // A start that never reached the keep-alive still leaves its notice and update-check threads.
    EXPECT_TRUE(tavrin::GetNoticeThread().IsStarted());
    EXPECT_TRUE(tavrin::GetCheckUpdateThread().IsStarted());
}

TEST_F(SessionStartTest, LoginModeChoosesThePhoneLoginOnlyForSxdl) {
    struct Case {
        const char* options;
        char mode;
    };
    const Case cases[] = {
        {"loginmode = sxdl, phonenumber=13800000001", '4'},  // options are upper-cased first
        {"LOGINMODE=SXDL2", '5'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        sim_->Log().Clear();
        EXPECT_EQ(StartWithAccount(c.options), TK_SUCCESS);
        EXPECT_EQ(LoginModes(), std::vector<char>{c.mode});
        EXPECT_EQ(stop(), TK_SUCCESS);
    }
}

TEST_F(SessionStartTest, NetworkOptionsThatCannotGoTogetherAreRefusedBeforeAnyLogin) {
    const char* refused[] = {
        "USEHTTP=2,USEINNERNET=0",  // presence counts, not the value
        "USEHTTP=2,USEPROXY=1",
        "USEHTTP=4",
        "usehttp=0",
    };
    for (const char* options : refused) {
        SCOPED_TRACE(options);
        EXPECT_EQ(StartWithAccount(options), TK_ERR_PARAMETER);
    }
    EXPECT_TRUE(LoginTexts().empty());
    EXPECT_EQ(LinesWith("UseHttp Parameter can't be with UseProxy Parameter or UseInnerNet parameter."), 2);
    EXPECT_EQ(LinesWith("UseHttp Parameter value can only be 1 or 2 or 3."), 2);
}

TEST_F(SessionStartTest, LogLevelStaysInForceWhateverStartReturns) {
    struct Case {
        const char* options;
        int level;
    };
    // A refused "USEHTTP=" ends each start before any login.
    const Case cases[] = {
        {"LOGLEVEL=1,USEHTTP=9", tavrin::kLogDebug}, {"LOGLEVEL=3,USEHTTP=9", tavrin::kLogError},
        {"LOGLEVEL=4,USEHTTP=9", tavrin::kLogInfo},  {"loglevel=1,USEHTTP=9", tavrin::kLogDebug},
        {"LOGLEVEL=,USEHTTP=9", tavrin::kLogInfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(start(nullptr, c.options, CaptureLine), TK_ERR_PARAMETER);
        EXPECT_EQ(tavrin::GetLogWriter().LeastLevel(), c.level);
    }
}

// A login server that answers without a body on every address.
class SessionLoginFailoverTest : public SessionSimTest {
protected:
    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.netsPerType = 3;
        return scenario;
    }

    void AddLoginFault(tavrin_sim::FaultKind kind, int count) {
        tavrin_sim::FaultRule rule;
        rule.serverType = tavrin_sim::kLoginServerType;
        rule.fault.kind = kind;
        rule.count = count;
        sim_->Faults().Add(rule);
    }

    static size_t CurrentLoginNet() {
        auto groups = tavrin::GetServerListMgr().GetServerGroups();
        return groups[tavrin::kServerXDLFW].CurrentIndex();
    }
};

TEST_F(SessionLoginFailoverTest, NoDataAnswersTryEachLoginAddressOnce) {
    AddLoginFault(tavrin_sim::FaultKind::HeaderOnly, 0);
    EXPECT_EQ(StartWithAccount(), TK_ERR_NO_DATA);
    EXPECT_EQ(LoginTexts().size(), 3u);
    for (const char* move : {"from net 1 to net 2", "from net 2 to net 3", "from net 3 to net 1"}) {
        EXPECT_EQ(LinesWith(std::string("ServerType:19 has 3 nets, next request will switchover ") + move), 1)
            << move;
    }
}

TEST_F(SessionLoginFailoverTest, NetworkFailureIsTriedOnceMoreOnTheSameAddress) {
    struct Case {
        const char* label;
        int dropped;
        int code;
    };
    const Case cases[] = {
        {"second try answers", 1, TK_SUCCESS},
        {"both tries fail", 2, TK_ERR_NET_CLOSED_ON_RECV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim_->Log().Clear();
        AddLoginFault(tavrin_sim::FaultKind::Drop, c.dropped);
        EXPECT_EQ(StartWithAccount(), c.code);
        EXPECT_EQ(LoginTexts().size(), 2u);
        EXPECT_EQ(CurrentLoginNet(), 0u);  // never moved on to another address
        EXPECT_EQ(stop(), TK_SUCCESS);
    }
    EXPECT_EQ(LinesWith("next request will switchover"), 0);
}

TEST_F(SessionStartTest, SecondStartWhileAThreadLogsInGetsLoginRunning) {
    tavrin_sim::FaultRule slow;
    slow.serverType = tavrin_sim::kLoginServerType;
    slow.fault.kind = tavrin_sim::FaultKind::Delay;
    slow.fault.delayMs = 1000;
    sim_->Faults().Add(slow);

    int firstCode = -1;
    std::thread first([&] { firstCode = StartWithAccount(); });
    ASSERT_TRUE(WaitUntil([&] { return !LoginTexts().empty(); }));
    EXPECT_TRUE(tavrin::LoginInProgress());
    EXPECT_EQ(StartWithAccount(), TK_ERR_LOGIN_RUNNING);
    EXPECT_EQ(LinesWith("You are login now, Please wait..."), 1);
    first.join();

    EXPECT_EQ(firstCode, TK_SUCCESS);
    EXPECT_EQ(LoginTexts().size(), 1u);
    EXPECT_FALSE(tavrin::LoginInProgress());
}

// stop on one thread while start logs in on another: stop waits for that login and ends its
// session, so once stop has returned no session comes alive. (In the TSan pass.)
TEST_F(SessionStartTest, ConcurrentStopEndsTheLoginThatIsRunning) {
    tavrin_sim::FaultRule slow;
    slow.serverType = tavrin_sim::kLoginServerType;
    slow.fault.kind = tavrin_sim::FaultKind::Delay;
    slow.fault.delayMs = 500;
    sim_->Faults().Add(slow);

    std::thread first([&] { StartWithAccount(); });
    ASSERT_TRUE(WaitUntil([&] { return !LoginTexts().empty(); }));
    ASSERT_TRUE(tavrin::LoginInProgress());
    EXPECT_EQ(stop(), TK_SUCCESS);
    const bool sessionAfterStop = GetLoginInfoMgr().GetLoginError() == TK_SUCCESS;
    const bool keepAliveAfterStop = tavrin::GetHeartBeatThread().IsStarted();
    first.join();

    EXPECT_FALSE(sessionAfterStop);
    EXPECT_FALSE(keepAliveAfterStop);
    EXPECT_NE(GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    EXPECT_FALSE(tavrin::GetHeartBeatThread().IsStarted());
    EXPECT_FALSE(tavrin::GetNoticeThread().IsStarted());
    EXPECT_FALSE(tavrin::LoginInProgress());
}

// stop while start logs in on another thread and the login answer (or the first keep-alive answer)
// never comes: stop returns within a second, and start returns 10000012 and leaves no session.
// The waits are shortened so that, before stop could end a login, the test fails instead of hanging.
TEST_F(SessionStartTest, StopDuringASilentLoginReturnsWithinASecond) {
    tavrin::OverrideTiming(tavrin::Timing::LoginFirstAnswerWaitMs, 5000);
    struct Case {
        const char* what;
        bool silentLogin;  // else the keep-alive's first answer never comes
        const char* waitFor;
    } cases[] = {
        {"silent login server", true, "login"},
        {"silent keep-alive", false, "system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.silentLogin) {
            tavrin_sim::FaultRule silent;
            silent.serverType = tavrin_sim::kLoginServerType;
            silent.fault.kind = tavrin_sim::FaultKind::Silent;
            sim_->Faults().Add(silent);
        } else {
            sim_->System().SetSilent(true);
        }
        sim_->Log().Clear();
        std::atomic<int> code{-1};
        std::thread login([&] { code = StartWithAccount("RECVTIMEOUT=5"); });
        ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count(c.waitFor) > 0; }));
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(stop(), TK_SUCCESS);
        // Well short of the 5-second receive time-out a stuck stop would wait out.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3000));
        login.join();
        EXPECT_EQ(code.load(), TK_ERR_OPERATION);
        EXPECT_NE(GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
        EXPECT_FALSE(tavrin::GetHeartBeatThread().IsStarted());
        EXPECT_FALSE(tavrin::LoginInProgress());
        sim_->System().SetSilent(false);
    }
    tavrin::GetUserPwdLogin().SetRecvTimeoutSec(tavrin::cquantbusiness::kDefaultTimeoutSec);
    // A later start is not given up.
    EXPECT_EQ(StartWithAccount(), TK_SUCCESS);
}

// What start and stop returned when a callback called them.
struct NestedCalls {
    std::mutex mutex;
    std::vector<int> codes;
};

NestedCalls& Nested() {
    static NestedCalls calls;
    return calls;
}

std::vector<int> NestedCodes() {
    std::lock_guard<std::mutex> lock(Nested().mutex);
    return Nested().codes;
}

void KeepNestedCode(int code) {
    std::lock_guard<std::mutex> lock(Nested().mutex);
    Nested().codes.push_back(code);
}

int LogLineCallsStopAndStart(const char* line) {
    CaptureLine(line);
    if (std::string(line).find("start success!") != std::string::npos) {
        KeepNestedCode(stop());
        const _tagTKLoginInfo account = LoginRecord("simuser", "simpass");
        KeepNestedCode(start(&account, "", LogLineCallsStopAndStart));
    }
    return 0;
}

int MessageCallsStopAndStart(const _tagTKMSG* message, void* user) {
    CaptureMessage(message, user);
    KeepNestedCode(stop());
    KeepNestedCode(start(nullptr, "", CaptureLine));
    return 0;
}

// start and stop called from inside a callback of the library return 10000012 at once and do
// nothing; a log callback that calls them neither hangs nor ends the session it reports.
TEST_F(SessionStartTest, StartAndStopInsideACallbackAreRefusedAtOnce) {
    {
        std::lock_guard<std::mutex> lock(Nested().mutex);
        Nested().codes.clear();
    }
    const _tagTKLoginInfo account = LoginRecord("simuser", "simpass");
    ASSERT_EQ(start(&account, "", LogLineCallsStopAndStart), TK_SUCCESS);
    EXPECT_EQ(NestedCodes(), (std::vector<int>{TK_ERR_OPERATION, TK_ERR_OPERATION}));
    EXPECT_EQ(GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    EXPECT_EQ(LoginTexts().size(), 1u);
    EXPECT_EQ(LinesWith("stop may not be called from inside a callback of the library."), 1);

    // The main callback, as the notice thread delivers to it.
    ASSERT_EQ(setcallback(MessageCallsStopAndStart), TK_SUCCESS);
    _tagTKMSG message{};
    tavrin::DeliverToMainCallback(message, nullptr);
    EXPECT_EQ(NestedCodes(), (std::vector<int>{TK_ERR_OPERATION, TK_ERR_OPERATION, TK_ERR_OPERATION, TK_ERR_OPERATION}));
    EXPECT_EQ(GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    EXPECT_TRUE(tavrin::GetHeartBeatThread().IsStarted());
}

// The raw result of a failed connect to the configured proxy never reaches the caller.
TEST_F(SessionStartTest, UnreachableConfiguredProxyGivesAConnectCode) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(listener);  // nothing listens on that port now

    Json::Value document;
    ASSERT_TRUE(Json::Reader().parse(sim_->DocumentText(), document));
    Json::Value proxy;
    proxy["ProxyID"] = 1;
    proxy["Name"] = "closed";
    proxy["ProxyType"] = 1;
    proxy["Host"] = "127.0.0.1";
    proxy["Port"] = ntohs(address.sin_port);
    proxy["Verify"] = false;
    proxy["Username"] = "";
    proxy["Password"] = "";
    proxy["UseInnerNet"] = false;
    document["ProxyList"].append(proxy);
    UseDocument(Json::FastWriter().write(document));

    EXPECT_EQ(StartWithAccount("USEPROXY=1"), TK_ERR_NET_CONNECT);
    EXPECT_TRUE(LoginTexts().empty());
}

// The keep-alive thread starts the notice and update-check threads as its run begins, and start
// returns with them started; a stop right after start ends all three, every time.
TEST_F(SessionStartTest, StopRightAfterStartEndsTheThreadsTheKeepAliveStarted) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        EXPECT_TRUE(tavrin::GetNoticeThread().IsStarted());
        EXPECT_TRUE(tavrin::GetCheckUpdateThread().IsStarted());
        ASSERT_EQ(stop(), TK_SUCCESS);
        EXPECT_FALSE(tavrin::GetNoticeThread().IsStarted());
        EXPECT_FALSE(tavrin::GetHeartBeatThread().IsStarted());
        EXPECT_FALSE(tavrin::GetCheckUpdateThread().IsStarted());
        EXPECT_EQ(tavrin::LibraryRunFlag.Load(), 0);
    }
}

TEST_F(SessionStartTest, StopEndsEveryThreadAndMayBeCalledTwice) {
    ASSERT_EQ(setcallback(CaptureMessage), TK_SUCCESS);
    ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    EXPECT_TRUE(tavrin::GetNoticeThread().IsStarted());
    EXPECT_TRUE(tavrin::GetHeartBeatThread().IsStarted());
    EXPECT_TRUE(tavrin::GetCheckUpdateThread().IsStarted());
    ASSERT_EQ(setproxy(1, "127.0.0.1", 3128, false, nullptr, nullptr), TK_SUCCESS);
    tavrin::TakeWarmBlock(6 * 1024 * 1024).reset();  // a large answer's block, kept for the next call
    ASSERT_GT(tavrin::ChunkBlockPool::Instance().KeptBytes(), 0u);

    EXPECT_EQ(stop(), TK_SUCCESS);
    EXPECT_EQ(stop(), TK_SUCCESS);
    EXPECT_EQ(tavrin::ChunkBlockPool::Instance().KeptBytes(), 0u);
    EXPECT_FALSE(tavrin::GetNoticeThread().IsStarted());
    EXPECT_FALSE(tavrin::GetHeartBeatThread().IsStarted());
    EXPECT_FALSE(tavrin::GetCheckUpdateThread().IsStarted());
    EXPECT_FALSE(tavrin::GetZrTimer().IsRunning());
    EXPECT_EQ(tavrin::LibraryRunFlag.Load(), 0);
    EXPECT_EQ(GetLoginInfoMgr().GetLoginError(), TK_ERR_NOT_LOGGED_IN);
    EXPECT_TRUE(tavrin::SnapshotProxySetting().address.empty());
    // stop leaves the main callback in place.
    tavrin::CriticalSectionGuard guard(tavrin::MainCallbackLock());
    EXPECT_EQ(tavrin::MainCallback(), &CaptureMessage);
}

// A system server that ends the session after its second heartbeat.
class SessionNoticeTest : public SessionSimTest {
protected:
    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.pushes.push_back(tavrin_sim::NoticeAfterBeats(tavrin_sim::SystemNotice::Disconnected, 2));
        return scenario;
    }
};

TEST_F(SessionNoticeTest, DisconnectNoticeThreadReachesTheMainCallback) {
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatPeriodMs, 50);
    tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, 10);
    ASSERT_EQ(setcallback(CaptureMessage), TK_SUCCESS);
    ASSERT_EQ(StartWithAccount(), TK_SUCCESS);

    ASSERT_TRUE(WaitUntil([] { return !Messages().empty(); }));
    const _tagTKMSG notice = Messages().front();
    EXPECT_EQ(notice.version, TK_MESSAGE_VERSION);
    EXPECT_EQ(notice.msgtype, 0);
    EXPECT_EQ(notice.err, TK_ERR_LOGIN_DISCONNECT);
    EXPECT_EQ(notice.serialid, 0);
    EXPECT_EQ(notice.data, nullptr);
    // The lost session is closed: a data call would now be refused.
    EXPECT_TRUE(WaitUntil([] { return GetLoginInfoMgr().GetLoginError() != TK_SUCCESS; }));
}

int LogInAgainOnNotice(const _tagTKMSG* message, void* user) {
    CaptureMessage(message, user);
    if (message->err == TK_ERR_LOGIN_DISCONNECT) KeepNestedCode(start(nullptr, "", CaptureLine));
    return 0;
}

// A session can be lost before its start has returned: the keep-alive beats every 5 ms and the
// server ends each session after two beats. The start still returns 0 and the loss reaches the main
// callback, whose re-login is refused while that start runs (10001013) or logs in once it returned.
TEST_F(SessionNoticeTest, ASessionLostBeforeItsStartReturnsWasStillStarted) {
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatPeriodMs, 5);
    tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, 0);
    ASSERT_EQ(setcallback(LogInAgainOnNotice), TK_SUCCESS);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(Nested().mutex);
            Nested().codes.clear();
        }
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        ASSERT_TRUE(WaitUntil([] { return !NestedCodes().empty(); }));
        const int relogin = NestedCodes().front();
        EXPECT_TRUE(relogin == TK_SUCCESS || relogin == TK_ERR_LOGIN_RUNNING) << relogin;
        ASSERT_EQ(stop(), TK_SUCCESS);
    }
}

// The one start a callback may make: the main callback's, as the notice thread hands it a lost
// session. It logs in with the stored tokens while the notice thread holds the main-callback lock.
TEST_F(SessionStartTest, MainCallbackMayLogInAgainOnALostSession) {
    {
        std::lock_guard<std::mutex> lock(Nested().mutex);
        Nested().codes.clear();
    }
    tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, 10);
    ASSERT_EQ(setcallback(LogInAgainOnNotice), TK_SUCCESS);
    ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    sim_->System().Push(tavrin_sim::SystemNotice::Disconnected);
    ASSERT_TRUE(WaitUntil([] { return !NestedCodes().empty(); }));
    EXPECT_EQ(NestedCodes().front(), TK_SUCCESS);
    EXPECT_EQ(GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    const std::vector<char> modes = LoginModes();
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0], '5');
    EXPECT_EQ(modes[1], '3');
    // The new session is lost too: the stop of TearDown comes while the next login may run on the
    // notice thread, and must still return.
    sim_->System().Push(tavrin_sim::SystemNotice::Disconnected);
}

}  // namespace
}  // namespace session_calls_test
