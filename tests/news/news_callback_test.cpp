// The cnq callback contract against the simulator's information server, where it is the news
// family's own (the calls made from a callback are in interface/callback_contract_test.cpp): a slow
// callback under a flood of pushes, a cancel racing cnqcancel(0), stop against an information
// server that stays silent or stops in the middle of a frame, and a frame that stops half-way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/timing.h"
#include "interface/session_calls_fixture.h"
#include "news/info_mgr.h"
#include "news/info_threads.h"
#include "sim/info_server.h"

namespace news_callback_test {

using Clock = std::chrono::steady_clock;
using session_calls_test::WaitUntil;

int64_t MsSince(Clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
}

class NewsSimCallbackTest : public session_calls_test::SessionSimTest {
protected:
    void SetUp() override {
        tavrin::OverrideTiming(tavrin::Timing::InfoFirstPushPauseMs, 0);
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin::GetServerListMgr().SwitchToNet(tavrin_sim::kInfoServerType, 1);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    }

    void AddFault(const char* name, tavrin_sim::FaultKind kind, size_t keepBytes = 0) {
        tavrin_sim::Fault fault;
        fault.kind = kind;
        fault.keepBytes = keepBytes;
        sim_->Faults().Add(tavrin_sim::FaultRule(tavrin_sim::kInfoServerType, name, fault));
    }

    size_t Received(const char* name) const { return sim_->Log().Find("info", name).size(); }
};

// What a callback saw: data pushes and other messages, in order.
struct Seen {
    std::mutex mutex;
    std::vector<_tagTKMSG> messages;
    void Add(const _tagTKMSG* message) {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(*message);
    }
    size_t Count(int msgtype, int err) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const _tagTKMSG& m : messages) n += m.msgtype == msgtype && m.err == err ? 1 : 0;
        return n;
    }
};

int Collect(const _tagTKMSG* message, void* user) {
    static_cast<Seen*>(user)->Add(message);
    return 0;
}

// A callback that keeps the worker busy while a flood arrives: what waits for it stays within the
// allowance, the rest is dropped and told with one gap message, and a cancel of another
// subscription is answered meanwhile.
TEST_F(NewsSimCallbackTest, SlowCallbackUnderAFloodGetsAGapAndCancelsStayPrompt) {
    tavrin::OverrideTiming(tavrin::Timing::InfoSubscribeWaitMs, 8000);
    constexpr size_t kPadding = 32 * 1024;
    constexpr int kFlood = 1200;  // about 38 MB of pushes
    struct Slow {
        Seen seen;
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
    } slow;
    auto callback = [](const _tagTKMSG* message, void* user) -> int {
        auto* s = static_cast<Slow*>(user);
        if (!s->entered.exchange(true)) WaitUntil([&] { return s->release.load(); }, 30000);
        s->seen.Add(message);
        return 0;
    };
    int err = -1;
    const int flooded = cnq("600000.SH", "companynews", nullptr, callback, &slow, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    Seen other;
    const int quiet = cnq("000001.SZ", "companynews", nullptr, Collect, &other, &err);
    ASSERT_EQ(err, TK_SUCCESS);

    ASSERT_TRUE(session_calls_test::SimHoldsSubscription(sim_->Info(), flooded));
    sim_->Info().SetPushPadding(kPadding);
    ASSERT_EQ(sim_->Info().PushNow(flooded, kFlood), kFlood);
    ASSERT_TRUE(WaitUntil([&] { return slow.entered.load(); }));

    // The callback still holds the worker: the cancel's answer must not wait behind the pushes. It
    // comes after all of them on the connection, so the flood has been read once it returns.
    const auto began = Clock::now();
    EXPECT_EQ(cnqcancel(quiet), TK_SUCCESS);
    EXPECT_LT(MsSince(began), 3000);
    slow.release = true;

    ASSERT_TRUE(WaitUntil([&] { return slow.seen.Count(0, TK_ERR_OUT_OF_MEMORY) == 1; }, 20000));
    std::lock_guard<std::mutex> lock(slow.seen.mutex);
    const std::vector<_tagTKMSG>& got = slow.seen.messages;
    const size_t delivered = got.size() - 1;
    const size_t allowance = tavrin::CInfoSubDealThread::kAllowanceBytes / kPadding + 2;
    EXPECT_GT(delivered, 0u);
    EXPECT_LE(delivered, allowance);
    EXPECT_LT(delivered, static_cast<size_t>(kFlood));
    const _tagTKMSG& gap = got.back();  // after every push that was kept
    EXPECT_EQ(gap.msgtype, 0);
    EXPECT_EQ(gap.err, TK_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(gap.requestid, 10002);
    EXPECT_EQ(gap.serialid, flooded);
    EXPECT_EQ(gap.data, nullptr);
}

// cnqcancel(0) takes every subscription out while one's callback runs; a cancel of that one
// racing it returns only once the callback has ended, as cnqcancel(0) itself does.
TEST_F(NewsSimCallbackTest, CancelRacingCancelAllReturnsAfterTheCallbackEnded) {
    struct Blocked {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<bool> exited{false};
    } blocked;
    auto callback = [](const _tagTKMSG*, void* user) -> int {
        auto* b = static_cast<Blocked*>(user);
        if (b->entered.exchange(true)) return 0;
        WaitUntil([&] { return b->release.load(); }, 30000);
        b->exited = true;
        return 0;
    };
    int err = -1;
    const int serial = cnq("600000.SH", "companynews", nullptr, callback, &blocked, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    ASSERT_TRUE(session_calls_test::SimHoldsSubscription(sim_->Info(), serial));
    ASSERT_EQ(sim_->Info().PushNow(serial, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return blocked.entered.load(); }));

    std::atomic<bool> allReturned{false}, allSawExit{false};
    std::thread all([&] {
        EXPECT_EQ(cnqcancel(0), TK_SUCCESS);
        allSawExit = blocked.exited.load();
        allReturned = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return tavrin::GetInfoMgr().SubscriptionCount() == 0; }, 5000));
    std::atomic<bool> oneReturned{false}, oneSawExit{false};
    std::thread one([&] {
        EXPECT_EQ(cnqcancel(serial), TK_SUCCESS);
        oneSawExit = blocked.exited.load();
        oneReturned = true;
    });
    // An early return shows within this window; a correct cancel is still waiting at its end.
    WaitUntil([&] { return oneReturned.load() && allReturned.load(); }, 500);
    blocked.release = true;
    one.join();
    all.join();
    EXPECT_TRUE(oneSawExit.load());
    EXPECT_TRUE(allSawExit.load());
}

// stop() ends a news call that waits on the information server within a second, whatever that
// server does: silent at the login, or a frame cut short and then nothing.
TEST_F(NewsSimCallbackTest, StopEndsWaitsOnASilentOrTruncatingServerWithinASecond) {
    struct Case {
        const char* name;
        const char* request;
        tavrin_sim::FaultKind kind;
        bool subscribe;
    };
    const Case cases[] = {
        {"silent query login", "quanInformationLogin", tavrin_sim::FaultKind::Silent, false},
        {"query answer cut short", "quanInformationQuery", tavrin_sim::FaultKind::Stall, false},
        {"subscribe answer cut short", "quanInformationSub", tavrin_sim::FaultKind::Stall, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        }
        AddFault(c.request, c.kind, 4);
        const size_t before = Received(c.request);
        Seen seen;
        auto call = std::async(std::launch::async, [&c, &seen] {
            if (c.subscribe) {
                int err = -1;
                cnq("600000.SH", "companynews", nullptr, Collect, &seen, &err);
                return err;
            }
            _tagTKDATA* news = nullptr;
            return cfn("600000.SH", "companynews", 2, "count=1", &news);
        });
        ASSERT_TRUE(WaitUntil([&] { return Received(c.request) > before; }));
        const auto began = Clock::now();
        auto stopping = std::async(std::launch::async, [] { return stop(); });
        const bool inTime = stopping.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!inTime) sim_->Info().CloseAll();  // lets a stuck stop end, so that the test goes on
        EXPECT_TRUE(inTime) << MsSince(began) << " ms";
        EXPECT_EQ(stopping.get(), TK_SUCCESS);
        EXPECT_NE(call.get(), TK_SUCCESS);
        EXPECT_FALSE(tavrin::GetInfoMgr().QueryThread().IsStarted());
        EXPECT_FALSE(tavrin::GetInfoMgr().SubscribeThread().IsStarted());
    }
}

// A query answer whose frame began and then stopped: once the wait for the rest of a begun frame
// has passed, the query connection is rebuilt and the query fails with 10002008; the next query
// is answered on the new connection.
TEST_F(NewsSimCallbackTest, AFrameBegunAndNotFinishedRebuildsTheConnectionWith10002008) {
    tavrin::OverrideTiming(tavrin::Timing::InfoFrameAnswerWaitMs, 300);
    AddFault("quanInformationQuery", tavrin_sim::FaultKind::Stall, 4);
    const size_t logins = Received("quanInformationLogin");
    auto cut = std::async(std::launch::async, [] {
        _tagTKDATA* news = nullptr;
        return cfn("600000.SH", "companynews", 2, "count=1", &news);
    });
    // The unshortened wait is 30 s.
    ASSERT_EQ(cut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(cut.get(), TK_ERR_NET_RECV_TIMEOUT);
    EXPECT_TRUE(WaitUntil([&] { return Received("quanInformationLogin") == logins + 2; }));
    _tagTKDATA* news = nullptr;
    ASSERT_EQ(cfn("600000.SH", "companynews", 2, "count=1", &news), TK_SUCCESS);
    releasedata(news);
}

}  // namespace news_callback_test
