// The binding's main callback against the library and the simulator in-process: a pushed
// "disconnected" is logged once and, with "DISCONNECTAUTOLOGIN=1", followed after the wait by a
// stored-token login made from the notice thread inside the main-callback lock; zrstop's cancel
// during the wait leaves the session closed and stop does not wait for the re-login.
#include <fstream>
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
    // a time: once a second one is logged, the first one's callback has returned.
    tavrin::GetNoticeThread().Push(TK_ERR_LOGIN_DISCONNECT);
    ASSERT_TRUE(WaitUntil([this] { return NoticeLines() == 2; }));
    EXPECT_EQ(LoginModes(), std::vector<char>{'5'});
    EXPECT_NE(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
}

TEST_F(RBindingReloginThreadTest, StopDuringTheWaitCancelsTheReloginAndReturnsAtOnce) {
    tavrin::OverrideTiming(tavrin::Timing::RReloginWaitMs, 60000);
    State().autoLoginSwitch.store(1);
    LoseTheSession();
    const Clock::time_point began = Clock::now();
    AutoRelogin().Cancel();  // what zrstop does before stop
    EXPECT_EQ(stop(), TK_SUCCESS);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(LoginModes(), std::vector<char>{'5'});
    EXPECT_FALSE(tavrin::GetNoticeThread().IsStarted());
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
