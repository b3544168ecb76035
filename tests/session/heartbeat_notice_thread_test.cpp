// The notice thread: what each code stops, that each reaches the main callback, and that the
// thread outlives a lost session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "tests/session/logins_fixture.h"

namespace logins_test {
namespace heartbeat_notice_thread_test {

// Runs the process-wide notice thread with recording hooks and a recording main callback, then
// checks which hooks ran, which codes arrived and what was logged. A code enters through Push and
// waits in the queue; the started thread takes it, runs the hooks it calls for, pauses if
// subscriptions were ended, and then delivers it. The hook log is shared by the notice thread,
// which writes it, and the test, which reads it, so the two lists are guarded by the mutex and the
// answer count is atomic. Setup empties the log before it installs the hooks, because the log is
// the same object for all the tests here.
struct HookLog {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<uint64_t> runs;      // the link runs the refused logins' hooks were given
    std::atomic<size_t> ended{1};    // what the hooks answer as the subscriptions they ended
};

// A function-local static lives until the process ends, so installed hooks still have a valid log
// after the fixture that installed them is gone.
HookLog& Hooks() {
    static HookLog log;
    return log;
}

// Returns a copy taken under the lock, so a test can compare it while the thread goes on
// appending.
std::vector<std::string> CalledHooks() {
    std::lock_guard<std::mutex> lock(Hooks().mutex);
    return Hooks().names;
}

// Can be shorter than the list of names, because hooks called without a run add nothing here.
std::vector<uint64_t> GivenRuns() {
    std::lock_guard<std::mutex> lock(Hooks().mutex);
    return Hooks().runs;
}

// Fits every hook: the refused logins' hooks take the link run.
auto Recorder(const char* name) {
    // The parameter pack accepts no argument or a run, so one lambda suits both hook signatures,
    // and the fold below does nothing for an empty pack. The name is kept as a pointer, so it must
    // outlive the hook, as the string literals passed in do.
    return [name](auto... run) {
        std::lock_guard<std::mutex> lock(Hooks().mutex);
        Hooks().names.push_back(name);
        (Hooks().runs.push_back(run), ...);
        // The thread takes this as the number of ended subscriptions, and it decides whether the
        // subscription pause applies.
        return Hooks().ended.load();
    };
}

class NoticeThreadTest : public LoginSimTest {
protected:
    void SetUp() override {
        LoginSimTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(Hooks().mutex);
            Hooks().names.clear();
            Hooks().runs.clear();
            // With 1, the pause applies unless a test sets 0.
            Hooks().ended = 1;
        }
        tavrin::ServiceHooks hooks;
        hooks.stopCsq = Recorder("stopCsq");
        hooks.stopChq = Recorder("stopChq");
        hooks.stopIntraday = Recorder("stopIntraday");
        hooks.stopNews = Recorder("stopNews");
        hooks.csqPushStopped = Recorder("csqPushStopped");
        hooks.csqFlowFailed = Recorder("csqFlowFailed");
        hooks.infoPushStopped = Recorder("infoPushStopped");
        hooks.chqPushStopped = Recorder("chqPushStopped");
        hooks.chqCancelAll = Recorder("chqCancelAll");
        tavrin::InstallServiceHooks(hooks);
        // Short pauses keep the waits below brief. They are set for each test because one of them
        // raises the subscription pause to 600000 ms.
        tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, 10);
        tavrin::OverrideTiming(tavrin::Timing::NoticeSubscriptionPauseMs, 10);
    }

    // Keeps the order of delivery, so comparing the result checks the sequence as well as the
    // codes.
    static std::vector<int> DeliveredCodes() {
        std::vector<int> codes;
        for (const _tagTKMSG& message : ReceivedMessages()) codes.push_back(message.err);
        return codes;
    }
};

TEST_F(NoticeThreadTest, ThreadStopsTheWorkEachCodeConcernsAndDeliversTheCode) {
    struct Case {
        int code;
        const char* hook;     // null: nothing to stop
        const char* logged;   // null: no line
    };
    // The two quote codes log the same line but need different hooks, while the two info codes
    // share both. A reconnect is delivered with nothing to stop and nothing to log.
    const Case cases[] = {
        {TK_ERR_QUOTE_LOGIN_VALIDATION, "csqPushStopped", "all csq subscriptions have stopped pushing."},
        {TK_ERR_QUOTE_FLOW_VALIDATION, "csqFlowFailed", "all csq subscriptions have stopped pushing."},
        {TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION, "infoPushStopped", "all info subscriptions have stopped pushing."},
        {TK_ERR_INFO_FLOW_VALIDATION, "infoPushStopped", "all info subscriptions have stopped pushing."},
        {TK_ERR_CHQ_LOGIN_VALIDATION, "chqPushStopped", "all chq subscriptions have stopped pushing."},
        {TK_ERR_CHQ_ACCESS, "chqCancelAll", "all chq subscriptions have stopped pushing."},
        {TK_ERR_QUOTE_RECONNECT, nullptr, nullptr},
    };
    // Callback and login state are in place before the thread starts, so the first code already
    // finds them.
    SetMainCallback(RecordNotice);
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateLoggedIn);
    ASSERT_EQ(tavrin::GetNoticeThread().ThreadStart(), 0);
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        {
            // The previous code has been delivered by now and no other is queued, so clearing here
            // cannot lose a hook call of this case.
            std::lock_guard<std::mutex> lock(Hooks().mutex);
            Hooks().names.clear();
        }
        ClearLog();
        tavrin::GetNoticeThread().Push(c.code);
        // Delivery is the signal that the code has been handled. The checks below depend on the
        // hook and the log line coming before it.
        ASSERT_TRUE(WaitUntil([&] { return ReceivedMessages().size() == delivered + 1; }));
        ++delivered;
        const _tagTKMSG message = ReceivedMessages().back();
        EXPECT_EQ(message.err, c.code);
        EXPECT_EQ(message.version, TK_MESSAGE_VERSION);
        EXPECT_EQ(message.data, nullptr);
        EXPECT_EQ(CalledHooks(), c.hook ? std::vector<std::string>{c.hook} : std::vector<std::string>{});
        // Counting the shared ending first also catches a line written for the wrong family; the
        // exact text is counted after that.
        EXPECT_EQ(LinesWith("subscriptions have stopped pushing."), c.logged ? 1 : 0);
        if (c.logged != nullptr) {
            EXPECT_EQ(LinesWith(c.logged), 1);
        }
    }
    // None of these ends the session.
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    EXPECT_EQ(tavrin::LibraryRunFlag.Load(), 1);
}

// With no callback set there is no delivery to wait for, so the test watches the login error and
// the hooks instead.
TEST_F(NoticeThreadTest, ThreadEndsTheSessionWithoutAMainCallbackToo) {
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateLoggedIn);
    ASSERT_EQ(tavrin::GetNoticeThread().ThreadStart(), 0);
    tavrin::GetNoticeThread().Push(TK_ERR_LOGIN_COUNT_LIMIT);

    // This code is itself kept as the login error, unlike a disconnect, which is recorded as
    // TK_ERR_NOT_LOGGED_IN.
    ASSERT_TRUE(WaitUntil([] { return tavrin::GetLoginInfoMgr().GetLoginError() == TK_ERR_LOGIN_COUNT_LIMIT; }));
    // A separate wait, since the login error can be visible before all four stop hooks have run.
    ASSERT_TRUE(WaitUntil([] { return CalledHooks().size() == 4; }));
    EXPECT_EQ(CalledHooks(), (std::vector<std::string>{"stopCsq", "stopChq", "stopIntraday", "stopNews"}));
    EXPECT_EQ(tavrin::LibraryRunFlag.Load(), 0);
    // The run flag is 0 by now, yet the thread must still be there to serve a later login.
    EXPECT_TRUE(tavrin::GetNoticeThread().IsStarted());
}

TEST_F(NoticeThreadTest, ThreadHandlesCodesQueuedWhileStoppedInOrder) {
    SetMainCallback(RecordNotice);
    // Nothing takes codes before ThreadStart, so all three are queued and the order of delivery
    // can be foreseen.
    tavrin::GetNoticeThread().Push(TK_ERR_CHQ_LOGIN_VALIDATION);
    tavrin::GetNoticeThread().Push(TK_ERR_QUOTE_RECONNECT);
    tavrin::GetNoticeThread().Push(TK_ERR_LOGIN_DISCONNECT);
    ASSERT_EQ(tavrin::GetNoticeThread().ThreadStart(), 0);

    ASSERT_TRUE(WaitUntil([] { return ReceivedMessages().size() == 3; }));
    EXPECT_EQ(DeliveredCodes(),
              (std::vector<int>{TK_ERR_CHQ_LOGIN_VALIDATION, TK_ERR_QUOTE_RECONNECT, TK_ERR_LOGIN_DISCONNECT}));
    // The disconnect came last, so the session ends after the two earlier notices have been
    // handled and delivered.
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_ERR_NOT_LOGGED_IN);
}

TEST_F(NoticeThreadTest, ThreadStopEndsItsWaitAndLeavesLaterCodesQueued) {
    ASSERT_EQ(tavrin::GetNoticeThread().ThreadStart(), 0);
    // StopMe asks the thread to end and WaitThreadStop joins it. Both are needed before the test
    // can rely on nothing being taken from the queue.
    tavrin::GetNoticeThread().StopMe();
    tavrin::GetNoticeThread().WaitThreadStop();
    EXPECT_FALSE(tavrin::GetNoticeThread().IsStarted());

    SetMainCallback(RecordNotice);
    tavrin::GetNoticeThread().Push(TK_ERR_CHQ_ACCESS);
    EXPECT_TRUE(ReceivedMessages().empty());  // the thread was joined: nothing can deliver it
    EXPECT_EQ(tavrin::GetNoticeThread().Queue().Size(), 1);
    // The same object can be started again, and the code queued in between is then delivered.
    ASSERT_EQ(tavrin::GetNoticeThread().ThreadStart(), 0);
    EXPECT_TRUE(WaitUntil([] { return ReceivedMessages().size() == 1; }));
}

// A family's refused-login notices queued behind the one taken fold into it: one action on the
// newest run, one delivery, one line with the count. Other codes keep their place, and a refusal
// behind a loss is dropped with the session, not folded.
TEST_F(NoticeThreadTest, ThreadFoldsAFamilysQueuedRefusalsUpToALoss) {
    SetMainCallback(RecordNotice);
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateLoggedIn);
    tavrin::CNoticeThread& notices = tavrin::GetNoticeThread();
    // Everything is pushed before the thread starts; otherwise the first refusal could be handled
    // alone, with nothing behind it to fold.
    notices.Push(TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION, 3);
    notices.Push(TK_ERR_QUOTE_LOGIN_VALIDATION, 1);
    notices.Push(TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION, 5);
    notices.Push(TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION, 4);
    notices.Push(TK_ERR_LOGIN_DISCONNECT);
    notices.Push(TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION, 9);
    ASSERT_EQ(notices.ThreadStart(), 0);

    // Six pushes give three deliveries: two info refusals are folded into the first, and the one
    // behind the disconnect is dropped.
    ASSERT_TRUE(WaitUntil([] { return ReceivedMessages().size() == 3; }));
    EXPECT_EQ(DeliveredCodes(), (std::vector<int>{TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION,
                                                  TK_ERR_QUOTE_LOGIN_VALIDATION, TK_ERR_LOGIN_DISCONNECT}));
    EXPECT_EQ(CalledHooks(), (std::vector<std::string>{"infoPushStopped", "csqPushStopped", "stopCsq", "stopChq",
                                                       "stopIntraday", "stopNews"}));
    // Of the runs 3, 5 and 4 the hook gets 5, the highest rather than the last queued. Run 9 stood
    // behind the loss and reaches no hook.
    EXPECT_EQ(GivenRuns(), (std::vector<uint64_t>{5, 1}));
    EXPECT_EQ(LinesWith("2 more refused-login notices 10001024 folded into one."), 1);
    // The quote refusal had nothing to fold, so it must not write a line of its own.
    EXPECT_EQ(LinesWith("folded into one."), 1);
    EXPECT_EQ(LinesWith("session lost: 1 connection notices of the ended session dropped."), 1);
}

// The pause after a notice that ended subscriptions: none when it ended none, and never past the
// next notice; with nothing after it, the notice waits the pause out.
TEST_F(NoticeThreadTest, ThreadPausesOnlyAfterEndedSubscriptionsAndUntilTheNextNotice) {
    using Clock = std::chrono::steady_clock;
    // The pause is far longer than the 10000 ms limit on the waits, so a delivery within that
    // limit proves that the pause was skipped or cut short.
    constexpr int kLongPauseMs = 600000;
    constexpr int kToldWithoutThePauseMs = 10000;
    SetMainCallback(RecordNotice);
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateLoggedIn);
    tavrin::CNoticeThread& notices = tavrin::GetNoticeThread();
    ASSERT_EQ(notices.ThreadStart(), 0);
    tavrin::OverrideTiming(tavrin::Timing::NoticeSubscriptionPauseMs, kLongPauseMs);

    // Set before the push, so that the hook is sure to answer 0 for this notice.
    Hooks().ended = 0;
    notices.Push(TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION, 1);
    EXPECT_TRUE(WaitUntil([] { return ReceivedMessages().size() == 1; }, kToldWithoutThePauseMs));

    Hooks().ended = 1;
    notices.Push(TK_ERR_QUOTE_LOGIN_VALIDATION, 1);
    // Waits until the second hook has run, so the thread has already taken this notice when the
    // next is pushed. That next notice has to end a pause which would otherwise last ten minutes.
    ASSERT_TRUE(WaitUntil([] { return CalledHooks().size() == 2; }));
    notices.Push(TK_ERR_QUOTE_RECONNECT);
    EXPECT_TRUE(WaitUntil([] { return ReceivedMessages().size() == 3; }, kToldWithoutThePauseMs));
    EXPECT_EQ(DeliveredCodes(), (std::vector<int>{TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION,
                                                  TK_ERR_QUOTE_LOGIN_VALIDATION, TK_ERR_QUOTE_RECONNECT}));

    constexpr int kShortPauseMs = 200;
    // The thread is already running, so a new value has to take effect without a restart.
    tavrin::OverrideTiming(tavrin::Timing::NoticeSubscriptionPauseMs, kShortPauseMs);
    // Taken before the push, so the measured time cannot come out shorter than the pause. A slow
    // machine can only lengthen it, which the lower bound below allows.
    const Clock::time_point pushed = Clock::now();
    notices.Push(TK_ERR_QUOTE_FLOW_VALIDATION);
    ASSERT_TRUE(WaitUntil([] { return ReceivedMessages().size() == 4; }));
    EXPECT_GE(Clock::now() - pushed, std::chrono::milliseconds(kShortPauseMs));
}

// Once a session's notices are closed (stop has begun, or the session was lost) a code pushed is
// refused; what is dropped is counted in one line, by the end of the session or, for codes refused
// after it, by the next open.
TEST_F(NoticeThreadTest, ClosedNoticesRefuseCodesAndCountWhatTheyDrop) {
    SetMainCallback(RecordNotice);
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateLoggedIn);
    tavrin::CNoticeThread& notices = tavrin::GetNoticeThread();
    notices.CloseSession();
    notices.Push(TK_ERR_CHQ_ACCESS);
    notices.Push(TK_ERR_LOGIN_DISCONNECT);
    // The thread has not been started, so an empty queue means that Push refused the codes, not
    // that they were handled.
    EXPECT_EQ(notices.Queue().Size(), 0);
    notices.EndSession("stop");
    // The argument becomes the start of the line, and the 2 stands for the two refused pushes.
    EXPECT_EQ(LinesWith("stop: 2 connection notices of the ended session dropped."), 1);
    notices.EndSession("stop");  // nothing more to count: no second line
    EXPECT_EQ(LinesWith("connection notices of the ended session dropped."), 1);

    // EndSession does not open the queue again: this code is refused too and shows up as the 1 in
    // the line OpenSession writes.
    notices.Push(TK_ERR_CHQ_ACCESS);
    notices.OpenSession();
    EXPECT_EQ(LinesWith("start: 1 connection notices of the ended session dropped."), 1);
    notices.Push(TK_ERR_QUOTE_RECONNECT);
    ASSERT_EQ(notices.ThreadStart(), 0);
    ASSERT_TRUE(WaitUntil([] { return !ReceivedMessages().empty(); }));
    // Codes refused earlier do not come back once the session is open; the reconnect pushed after
    // OpenSession is the sole delivery.
    EXPECT_EQ(DeliveredCodes(), std::vector<int>{TK_ERR_QUOTE_RECONNECT});
    EXPECT_TRUE(CalledHooks().empty());
    // Had the refused disconnect been acted on, the login error would now be TK_ERR_NOT_LOGGED_IN.
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
}

}  // namespace heartbeat_notice_thread_test
}  // namespace logins_test
