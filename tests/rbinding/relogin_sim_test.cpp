// The binding's main callback against the library and the simulator in-process: a pushed
// "disconnected" is logged once and, with "DISCONNECTAUTOLOGIN=1", followed after the wait by a
// stored-token login made from the notice thread inside the main-callback lock; zrstop's cancel
// during the wait, or a notice handed over while zrstop stops, leaves the session closed and stop
// does not wait for the re-login.
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "log_sink.h"
#include "main_callback.h"
#include "module_state.h"
#include "session/login_info_mgr.h"
#include "sim/system_server.h"
#include "tests/interface/session_calls_fixture.h"

namespace tavrin_r {
namespace {

using session_calls_test::WaitUntil;
using Clock = std::chrono::steady_clock;

class RBindingReloginThreadTest : public session_calls_test::SessionSimTest {
protected:
    void SetUp() override {
        SessionSimTest::SetUp();
        tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, 10);
        {
            std::lock_guard<std::mutex> hold(State().logLock);
            SetLogFolder(State(), folder_);
        }
        State().logToFile.store(1);
        {
            std::lock_guard<std::mutex> hold(State().startOptionLock);
            State().startOption = "LOGLEVEL=3";
        }
        ASSERT_EQ(setcallback(maindatacallback), TK_SUCCESS);
    }
    void TearDown() override {
        AutoRelogin().Cancel();
        State().autoLoginSwitch.store(0);
        State().logToFile.store(0);
        {
            std::lock_guard<std::mutex> hold(State().logLock);
            SetLogFolder(State(), "./");
        }
        SessionSimTest::TearDown();
    }

    int NoticeLines() const {
        std::ifstream in(folder_ + "TavrinR_" + getlogdate() + ".log");
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            count += line == "[Zr_Error] Your account is disconnect.err [10001011] " +
                                 std::string(geterrstring(TK_ERR_LOGIN_DISCONNECT, 1))
                         ? 1
                         : 0;
        }
        return count;
    }

    void LoseTheSession() {
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        sim_->System().Push(tavrin_sim::SystemNotice::Disconnected);
        ASSERT_TRUE(WaitUntil([this] { return NoticeLines() == 1; }));
    }
};

TEST_F(RBindingReloginThreadTest, LostLoginWithAutoLoginLogsInAgainWithStoredTokens) {
    tavrin::OverrideTiming(tavrin::Timing::RReloginWaitMs, 200);
    State().autoLoginSwitch.store(1);
    LoseTheSession();
    ASSERT_TRUE(WaitUntil([this] { return LoginModes().size() == 2; }));
    EXPECT_EQ(LoginModes(), (std::vector<char>{'5', '3'}));
    ASSERT_TRUE(WaitUntil([] { return tavrin::GetLoginInfoMgr().GetLoginError() == TK_SUCCESS; }));
    EXPECT_EQ(NoticeLines(), 1);
}

TEST_F(RBindingReloginThreadTest, LostLoginWithoutAutoLoginIsOnlyLogged) {
    tavrin::OverrideTiming(tavrin::Timing::RReloginWaitMs, 50);
    tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, 0);
    LoseTheSession();
    // A re-login would run inside the notice's callback. The notice thread hands notices over one at
    // a time: once a second one is logged, the first one's callback has returned. The loss closed
    // the lost session's notices; the second one belongs to a session opened as start opens one.
    tavrin::GetNoticeThread().OpenSession();
    tavrin::GetNoticeThread().Push(TK_ERR_LOGIN_DISCONNECT);
    ASSERT_TRUE(WaitUntil([this] { return NoticeLines() == 2; }));
    EXPECT_EQ(LoginModes(), std::vector<char>{'5'});
    EXPECT_NE(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
}

// zrstop's stop (the gate's CancelWhile around the library's stop) with the notice handed to the
// main callback before it, inside the library's stop and between the cancel and the library's stop.
// The re-login wait is far longer than the deadline, so a re-login armed and left waiting fails it.
TEST_F(RBindingReloginThreadTest, StopReturnsAtOnceHoweverTheNoticeAndTheStopInterleave) {
    struct Case {
        const char* name;
        std::function<void()> before;     // after the login, before zrstop's stop
        std::function<void()> inTheStop;  // after the cancel, before the library's stop
    };
    const std::vector<Case> cases = {
        {"just before: the notice waits in the gate when zrstop begins", [this] { LoseTheSession(); }, [] {}},
        {"during: stop cuts the notice's pause short and hands it over",
         [this] {
             // The notice thread acts on the loss, then pauses until stop cuts the pause short and
             // hands the notice over.
             tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, 60000);
             ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
             sim_->System().Push(tavrin_sim::SystemNotice::Disconnected);
             ASSERT_TRUE(WaitUntil([] { return tavrin::GetLoginInfoMgr().GetLoginError() != TK_SUCCESS; }));
             ASSERT_EQ(NoticeLines(), 0);
         },
         [] {}},
        {"just after: the notice is handed over after zrstop's cancel",
         [this] { ASSERT_EQ(StartWithAccount(), TK_SUCCESS); },
         [this] {
             sim_->System().Push(tavrin_sim::SystemNotice::Disconnected);
             ASSERT_TRUE(WaitUntil([this] { return NoticeLines() == 1; }));
         }},
    };
    State().autoLoginSwitch.store(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrin::OverrideTiming(tavrin::Timing::RReloginWaitMs, 30000);
        tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, 10);
        sim_->Log().Clear();
        std::remove((folder_ + "TavrinR_" + getlogdate() + ".log").c_str());
        c.before();
        if (HasFatalFailure()) return;
        const Clock::time_point began = Clock::now();
        const int stopped = AutoRelogin().CancelWhile([&] {
            c.inTheStop();
            return stop();
        });
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        EXPECT_EQ(stopped, TK_SUCCESS);
        EXPECT_LT(tookMs, 5000);
        EXPECT_EQ(NoticeLines(), 1);  // the callback had the notice in every order
        EXPECT_EQ(LoginModes(), std::vector<char>{'5'});
        EXPECT_FALSE(tavrin::GetNoticeThread().IsStarted());
    }
}

TEST_F(RBindingReloginThreadTest, OtherMainCallbackMessagesAreIgnored) {
    State().autoLoginSwitch.store(1);
    tavrin::OverrideTiming(tavrin::Timing::RReloginWaitMs, 10);
    const _tagTKMSG subscription{TK_MESSAGE_VERSION, 0, TK_ERR_LOGIN_DISCONNECT, 0, 5, nullptr};
    const _tagTKMSG typed{TK_MESSAGE_VERSION, 2, TK_ERR_LOGIN_DISCONNECT, 0, 0, nullptr};
    const _tagTKMSG other{TK_MESSAGE_VERSION, 0, TK_ERR_NO_DATA, 0, 0, nullptr};
    for (const _tagTKMSG* message : {&subscription, &typed, &other, static_cast<const _tagTKMSG*>(nullptr)}) {
        EXPECT_EQ(maindatacallback(message, nullptr), 1);
    }
    EXPECT_EQ(NoticeLines(), 0);
    EXPECT_TRUE(LoginTexts().empty());
}

}  // namespace
}  // namespace tavrin_r
