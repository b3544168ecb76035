// The keep-alive of the system connection against the simulated system server: what it sends,
// how it reconnects, and how a session ends (a notice of the server, or a stop request).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_chunk_pool.h"
#include "core/warm_blocks.h"
#include "interface/TavrinAPI.h"
#include "sim/push_hub.h"
#include "tests/session/logins_fixture.h"

namespace logins_test {
namespace heartbeat_thread_test {

using tavrin::CHeartBeatThread;

// Calls of the service hooks, in order.
struct HookCalls {
    std::mutex mutex;
    std::vector<std::string> names;
};

HookCalls& Calls() {
    static HookCalls calls;
    return calls;
}

std::vector<std::string> CalledHooks() {
    std::lock_guard<std::mutex> lock(Calls().mutex);
    return Calls().names;
}

void InstallRecordingHooks() {
    {
        std::lock_guard<std::mutex> lock(Calls().mutex);
        Calls().names.clear();
    }
    auto record = [](const char* name) {
        return [name] {
            std::lock_guard<std::mutex> lock(Calls().mutex);
            Calls().names.push_back(name);
        };
    };
    tavrin::ServiceHooks hooks;
    hooks.stopCsq = record("csq");
    hooks.stopChq = record("chq");
    hooks.stopIntraday = record("intraday");
    hooks.stopNews = record("news");
    tavrin::InstallServiceHooks(hooks);
}

class HeartbeatThreadTest : public LoginSimTest {
protected:
    int LogIn() {
        tavrin::cuserpwdlogin login(FixedAdapterId);
        return login.Run(nullptr, "simuser", "simpass", nullptr, nullptr, "", nullptr, 0);
    }

    std::vector<tavrin_sim::ReceivedRequest> SystemRequests() const { return sim_->Log().Find("system"); }

    size_t QueuedNotices() {
        std::deque<tavrin::Notice> notices;
        return static_cast<size_t>(tavrin::GetNoticeThread().Queue().TakeAll(notices));
    }

    // Stands in for start: the run flag and the session's notices, which an earlier case's
    // session loss lowered and closed, go up and open; then the thread starts.
    void StartNoticeThread() {
        tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, 10);
        SetMainCallback(RecordNotice);
        tavrin::LibraryRunFlag.Exchange(1);
        tavrin::GetNoticeThread().OpenSession();
        ASSERT_EQ(tavrin::GetNoticeThread().ThreadStart(), 0);
    }

    // Stops and joins the keep-alive, then the notice thread: every notice the keep-alive gave
    // has then been delivered, or is still queued (QueuedNotices).
    static void StopKeepAliveAndNotices() {
        tavrin::GetHeartBeatThread().StopMe();
        tavrin::GetHeartBeatThread().WaitThreadStop();
        tavrin::GetNoticeThread().StopMe();
        tavrin::GetNoticeThread().WaitThreadStop();
    }
};

TEST_F(HeartbeatThreadTest, ThreadAnnouncesTheSessionThenBeatsAtItsPeriod) {
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatPeriodMs, 20);
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatIdleWaitMs, 5);
    const int answeredBefore = sim_->System().HeartbeatsAnswered();
    ASSERT_EQ(LogIn(), TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return sim_->System().HeartbeatsAnswered() >= answeredBefore + 4; }));

    const auto requests = SystemRequests();
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[0].name, "session");
    const std::string heartbeat("\x00\x12\x00\x00\x00\x01\x64\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00", 18);
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].name, "heartbeat");
        EXPECT_EQ(requests[i].bytes, heartbeat);
    }
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
}

std::atomic<uint32_t> g_poolNowMs{0};
uint32_t PoolClock() { return g_poolNowMs.load(); }

TEST_F(HeartbeatThreadTest, ThreadGivesBackLargeBlocksLeftUnusedForTheIdleTime) {
    tavrin::ChunkBlockPool& pool = tavrin::ChunkBlockPool::Instance();
    pool.Trim();
    pool.SetClock(&PoolClock);
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatIdleWaitMs, 5);
    ASSERT_EQ(LogIn(), TK_SUCCESS);
    tavrin::TakeWarmBlock(6 * 1024 * 1024).reset();  // a large answer's block, kept for the next call
    EXPECT_GT(pool.KeptBytes(), 0u);

    // No call of the caller's: the keep-alive alone gives the block back once it has been idle.
    g_poolNowMs += tavrin::TimingMs(tavrin::Timing::KeptBlockIdleMs);
    const bool given = WaitUntil([&] { return pool.KeptBytes() == 0; });
    pool.SetClock(nullptr);
    EXPECT_TRUE(given);
}

TEST_F(HeartbeatThreadTest, ThreadReconnectsAndAnnouncesTheSessionAgain) {
    ASSERT_EQ(LogIn(), TK_SUCCESS);
    const int answered = sim_->System().HeartbeatsAnswered();
    sim_->DropConnections(tavrin_sim::kSystemServerType);

    ASSERT_TRUE(WaitUntil([this] { return SessionTexts().size() == 2; }));
    EXPECT_EQ(SessionTexts()[1], SessionTexts()[0]);
    EXPECT_TRUE(WaitUntil([&] { return sim_->System().HeartbeatsAnswered() > answered; }));
    EXPECT_EQ(CurrentNetIndex(tavrin::kServerXTFW), 0u);
    EXPECT_EQ(QueuedNotices(), 0u);
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
}

TEST_F(HeartbeatThreadTest, ThreadMovesToTheNextSystemServerAfterThreeFailuresInARow) {
    ASSERT_EQ(LogIn(), TK_SUCCESS);
    sim_->System().SetSilent(true);  // no answer resets the count between the drops
    for (size_t drop = 1; drop <= 3; ++drop) {
        sim_->DropConnections(tavrin_sim::kSystemServerType);
        ASSERT_TRUE(WaitUntil([&] { return SessionTexts().size() == drop + 1; })) << drop;
    }
    EXPECT_EQ(CurrentNetIndex(tavrin::kServerXTFW), 1u);
}

TEST_F(HeartbeatThreadTest, ThreadServerNoticeEndsTheSessionAndReachesTheMainCallbackOnce) {
    struct Case {
        const char* label;
        tavrin_sim::SystemNotice notice;
        int code;
        int loginError;  // what data calls are told afterwards
        const char* logged;
    };
    const Case cases[] = {
        {"logged in elsewhere", tavrin_sim::SystemNotice::LoggedInElsewhere, TK_ERR_LOGIN_COUNT_LIMIT,
         TK_ERR_LOGIN_COUNT_LIMIT, "Your account is login in other places."},
        {"disconnected", tavrin_sim::SystemNotice::Disconnected, TK_ERR_LOGIN_DISCONNECT, TK_ERR_NOT_LOGGED_IN,
         "Your account is disconnet. Please invoke start to login."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard<std::mutex> lock(Notices().mutex);
            Notices().messages.clear();
        }
        InstallRecordingHooks();
        StartNoticeThread();
        ASSERT_EQ(LogIn(), TK_SUCCESS);
        sim_->System().Push(c.notice);

        ASSERT_TRUE(WaitUntil([] { return !ReceivedMessages().empty(); }));
        ASSERT_TRUE(WaitUntil([] { return !tavrin::GetHeartBeatThread().IsStarted(); }));
        ASSERT_TRUE(tavrin::GetNoticeThread().IsStarted());  // it outlives the session
        StopKeepAliveAndNotices();
        EXPECT_EQ(QueuedNotices(), 0u);
        const auto messages = ReceivedMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].version, TK_MESSAGE_VERSION);
        EXPECT_EQ(messages[0].msgtype, 0);
        EXPECT_EQ(messages[0].err, c.code);
        EXPECT_EQ(messages[0].requestid, 0);
        EXPECT_EQ(messages[0].serialid, 0);
        EXPECT_EQ(messages[0].data, nullptr);
        EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), c.loginError);
        EXPECT_EQ(tavrin::GetLoginInfoMgr().GetToken(), "");
        EXPECT_EQ(tavrin::LibraryRunFlag.Load(), 0);
        EXPECT_EQ(CalledHooks(), (std::vector<std::string>{"csq", "chq", "intraday", "news"}));
        EXPECT_EQ(LinesWith(c.logged), 1);
    }
}

// Only a notice frame whose own first body byte is 2 means "logged in elsewhere": another mark, or
// a 13-byte frame with no body at all, must not be read from what an earlier frame left behind.
TEST_F(HeartbeatThreadTest, ThreadReadsTheElsewhereMarkOnlyFromTheNoticeOwnBody) {
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatPeriodMs, 20);
    StartNoticeThread();
    ASSERT_EQ(LogIn(), TK_SUCCESS);
    auto push = [this](uint8_t messageType, std::string body) {
        tavrin_sim::PushFrame frame;
        frame.messageType = messageType;
        frame.subCode = 4;
        frame.body = std::move(body);
        return sim_->Pushes().Push(tavrin_sim::kSystemServerType, tavrin_sim::BuildPushFrame(frame));
    };
    // Heartbeat answers whose body is another byte, or a 13-byte head alone, still count as answers.
    auto answerBeats = [this](tavrin_sim::FaultKind kind, std::string text) {
        tavrin_sim::FaultRule rule;
        rule.serverType = tavrin_sim::kSystemServerType;
        rule.name = "heartbeat";
        rule.fault.kind = kind;
        rule.fault.text = std::move(text);
        rule.count = 3;
        sim_->Faults().Add(rule);
    };
    answerBeats(tavrin_sim::FaultKind::Answer, std::string(1, '\x02'));
    answerBeats(tavrin_sim::FaultKind::HeaderOnly, std::string());
    ASSERT_EQ(push(2, std::string(1, '\x05')), 1);  // a notice with another mark
    ASSERT_EQ(push(9, std::string(1, '\x02')), 1);  // an unknown frame whose body starts with the mark
    ASSERT_EQ(push(2, std::string()), 1);           // a notice head with no body
    const size_t beats = SystemRequests().size();
    ASSERT_TRUE(
        WaitUntil([&] { return SystemRequests().size() > beats + 6; }));  // beats past the faulted ones
    EXPECT_TRUE(tavrin::GetHeartBeatThread().IsStarted());
    StopKeepAliveAndNotices();
    EXPECT_TRUE(ReceivedMessages().empty());
    EXPECT_EQ(QueuedNotices(), 0u);
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), 0);
}

TEST_F(HeartbeatThreadTest, ThreadEndsWithoutNoticeOnStopOrWhenALoginReplacesIt) {
    StartNoticeThread();
    ASSERT_EQ(LogIn(), TK_SUCCESS);
    ASSERT_EQ(LogIn(), TK_SUCCESS);  // stops and joins the running keep-alive first

    StopKeepAliveAndNotices();
    EXPECT_TRUE(ReceivedMessages().empty());
    EXPECT_EQ(QueuedNotices(), 0u);
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    EXPECT_EQ(LinesWith("heartbeatthread end."), 2);
}

TEST_F(HeartbeatThreadTest, ThreadStopDuringTheReconnectPauseEndsItAtOnceWithoutNotice) {
    StartNoticeThread();
    ASSERT_EQ(LogIn(), TK_SUCCESS);
    RefuseSystemServer();
    ASSERT_TRUE(WaitUntil([] { return LinesWith("reconnect after 10 second") >= 1; }))
        << tavrin_test::LogCapture::All();

    const auto before = std::chrono::steady_clock::now();
    tavrin::GetHeartBeatThread().StopMe();
    tavrin::GetHeartBeatThread().WaitThreadStop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    StopKeepAliveAndNotices();
    EXPECT_TRUE(ReceivedMessages().empty());
    EXPECT_EQ(QueuedNotices(), 0u);
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
}

// A stop does not wait for the rest of an answer that never comes.
TEST_F(HeartbeatThreadTest, ThreadStopDuringAnUnfinishedAnswerEndsItAtOnceWithoutNotice) {
    StartNoticeThread();
    tavrin::OverrideTiming(tavrin::Timing::LoginFirstAnswerWaitMs, 300);
    tavrin_sim::Fault stall;
    stall.kind = tavrin_sim::FaultKind::Stall;  // the first answer's head, then nothing more
    sim_->Faults().Add({tavrin_sim::kSystemServerType, "heartbeat", stall, 1});
    ASSERT_EQ(LogIn(), TK_ERR_LOGIN_FAIL);  // the login gives up; the keep-alive goes on reading
    ASSERT_TRUE(tavrin::GetHeartBeatThread().IsStarted());

    const auto before = std::chrono::steady_clock::now();
    StopKeepAliveAndNotices();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(ReceivedMessages().empty());
    EXPECT_EQ(QueuedNotices(), 0u);
}

TEST_F(HeartbeatThreadTest, ThreadReconnectsWhenTheServerStopsAnswering) {
    ASSERT_EQ(LogIn(), TK_SUCCESS);
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatAnswerTimeoutMs, 100);
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatIdleWaitMs, 10);
    sim_->System().SetSilent(true);

    ASSERT_TRUE(WaitUntil([this] { return SessionTexts().size() >= 2; }));
    EXPECT_GE(LinesWith("XTFW heart error."), 1);
    EXPECT_EQ(QueuedNotices(), 0u);
}

TEST_F(HeartbeatThreadTest, ThreadGivesUpAfterTheReconnectLimitAndReportsDisconnected) {
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatReconnectWaitMs, 20);
    tavrin::OverrideTiming(tavrin::Timing::HeartbeatGiveUpMs, 200);
    ASSERT_EQ(LogIn(), TK_SUCCESS);
    RefuseSystemServer();

    ASSERT_TRUE(WaitUntil([] { return !tavrin::GetHeartBeatThread().IsStarted(); }));
    std::deque<tavrin::Notice> notices;
    tavrin::GetNoticeThread().Queue().TakeAll(notices);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.front().code, TK_ERR_LOGIN_DISCONNECT);
    EXPECT_EQ(LinesWith("server reconnect fail. over 2 minute."), 1);
    EXPECT_EQ(LinesWith("login disconnect, detail errid:"), 1);
}

// A keep-alive object of the test's own over the process's server list.
class OwnKeepAliveTest : public LoginSimTest {
protected:
    void TearDown() override {
        keepAlive_.StopMe();
        keepAlive_.WaitThreadStop();
        LoginSimTest::TearDown();
    }

    tavrin::CNoticeThread notices_;  // never started: nothing here ends a run with a notice
    CHeartBeatThread keepAlive_{tavrin::GetServerListMgr(), notices_};
};

TEST_F(OwnKeepAliveTest, ThreadSendsASessionTextOfAnyLengthWhole) {
    const std::string uniqueId(3000, 'u');
    keepAlive_.BuildSessionMessage(uniqueId, "sid");
    const std::string text = uniqueId + ",1,1,2,sid,582046617725318864";
    const std::string frame = keepAlive_.SessionFrame();
    ASSERT_EQ(frame.size(), 14 + text.size());
    std::string head(1, '\0');
    for (int i = 0; i < 4; ++i) head += static_cast<char>((frame.size() >> (8 * i)) & 0xFF);
    head += std::string("\x01\xFA\x00\x00\x00\x00\x00\x00\x05", 9);
    EXPECT_EQ(frame.substr(0, 14), head);
    EXPECT_EQ(frame.substr(14), text);

    ASSERT_EQ(keepAlive_.ConnectSystemServer(), TK_SUCCESS);
    ASSERT_EQ(keepAlive_.ThreadStart(), 0);
    ASSERT_TRUE(WaitUntil([this] { return !SessionTexts().empty(); }));
    EXPECT_EQ(SessionTexts()[0], text);
}

// Against a system server that expects no session message (one that does would refuse the beats).
TEST_F(OwnKeepAliveTest, ThreadWithoutUniqueIdBeatsWithoutSessionMessage) {
    sim_->System().SetCheckSession(false);
    keepAlive_.BuildSessionMessage("", "sid");
    EXPECT_FALSE(keepAlive_.SessionPending());
    ASSERT_EQ(keepAlive_.ConnectSystemServer(), TK_SUCCESS);
    ASSERT_EQ(keepAlive_.ThreadStart(), 0);
    EXPECT_TRUE(keepAlive_.WaitFirstAnswer(5000));
    EXPECT_TRUE(SessionTexts().empty());
    EXPECT_GE(sim_->Log().Count("system", "heartbeat"), 1u);
}

// The login makes the thread while the first answer travels: the held run does what it is given
// meanwhile, leaves the connection to the owner's read and begins on it once handed over.
TEST_F(OwnKeepAliveTest, HeldThreadLeavesTheConnectionToItsOwnerUntilHandedOver) {
    sim_->System().SetCheckSession(false);
    keepAlive_.BuildSessionMessage("", "sid");
    ASSERT_EQ(keepAlive_.ConnectSystemServer(), TK_SUCCESS);
    keepAlive_.SendOpeningFrames();
    std::atomic<bool> meanwhileRan{false};
    std::atomic<bool> onOtherThread{false};
    const std::thread::id owner = std::this_thread::get_id();
    ASSERT_EQ(keepAlive_.ThreadStartHeld(5000,
                                         [&] {
                                             onOtherThread = std::this_thread::get_id() != owner;
                                             meanwhileRan = true;
                                         }),
              0);
    ASSERT_TRUE(WaitUntil([&] { return meanwhileRan.load(); }));
    EXPECT_TRUE(onOtherThread);

    // Only the owner reads: the answer to the opening frames is its own.
    CHeartBeatThread::FirstAnswerRead read = CHeartBeatThread::FirstAnswerRead::NotYet;
    ASSERT_TRUE(WaitUntil([&] {
        read = keepAlive_.ReadFirstAnswer(50);
        return read != CHeartBeatThread::FirstAnswerRead::NotYet;
    }));
    EXPECT_EQ(read, CHeartBeatThread::FirstAnswerRead::Came);
    EXPECT_FALSE(keepAlive_.Connected());

    keepAlive_.HandOver();
    ASSERT_TRUE(WaitUntil([this] { return keepAlive_.Connected(); }));
    EXPECT_TRUE(keepAlive_.WaitFirstAnswer(0));
}

TEST_F(OwnKeepAliveTest, HeldThreadNotHandedOverInTimeEndsWithoutTouchingTheConnection) {
    sim_->System().SetCheckSession(false);
    keepAlive_.BuildSessionMessage("", "sid");
    ASSERT_EQ(keepAlive_.ConnectSystemServer(), TK_SUCCESS);
    keepAlive_.SendOpeningFrames();
    ASSERT_EQ(keepAlive_.ThreadStartHeld(20, nullptr), 0);
    ASSERT_TRUE(WaitUntil([this] { return !keepAlive_.IsStarted(); }));
    EXPECT_EQ(LinesWith("was not handed its connection within 20 ms"), 1);

    // The connection is still the owner's, open, with the answer waiting on it.
    CHeartBeatThread::FirstAnswerRead read = CHeartBeatThread::FirstAnswerRead::NotYet;
    ASSERT_TRUE(WaitUntil([&] {
        read = keepAlive_.ReadFirstAnswer(50);
        return read != CHeartBeatThread::FirstAnswerRead::NotYet;
    }));
    EXPECT_EQ(read, CHeartBeatThread::FirstAnswerRead::Came);
}

}  // namespace heartbeat_thread_test
}  // namespace logins_test
