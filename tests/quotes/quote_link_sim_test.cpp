// The quote links asleep on their sockets: with heartbeats two minutes apart nothing else wakes
// them, so a frame queued by a caller and a stop must wake them themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "core/timing.h"
#include "interface/session_calls_fixture.h"
#include "quotes/csq_mgr.h"
#include "quotes/quote_sim_net.h"
#include "sim/quote_server.h"

namespace {

using session_calls_test::WaitUntil;

constexpr uint32_t kHeartbeatPeriodMs = 120000;

int CountMessages(const _tagTKMSG* /*message*/, void* user) {
    static_cast<std::atomic<int>*>(user)->fetch_add(1);
    return 0;
}

class QuoteLinkSimTest : public session_calls_test::SessionSimTest {
protected:
    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        tavrin::OverrideTiming(tavrin::Timing::QuoteHeartbeatPeriodMs, kHeartbeatPeriodMs);
        tavrin::OverrideTiming(tavrin::Timing::QuoteHeartbeatLossMs, 2 * kHeartbeatPeriodMs);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        tavrin::GetCsqMgr().SnapshotUsage().authorised.store(0);
        tavrin::GetCsqMgr().SetSnapshotTickSource([this] { return tick_.load(); });
    }

    void TearDown() override {
        tavrin::GetCsqMgr().SetSnapshotTickSource(nullptr);
        SessionSimTest::TearDown();
    }

    // A snapshot in a fresh slot of the frequency limit: 0 when answered.
    int Snapshot() {
        tick_ += 100000;
        _tagTKDATA* data = nullptr;
        const int code = csqsnapshot("600000.SH", "NOW", "", &data);
        releasedata(data);
        return code;
    }

    // stop() on a thread of its own: true when it returned within the generous bound, long before
    // the next heartbeat would have ended the links' sleep.
    static bool StopReturnsBeforeTheNextHeartbeat() {
        std::future<int> stopped = std::async(std::launch::async, [] { return stop(); });
        const bool returned = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        return returned && stopped.get() == TK_SUCCESS;
    }

    std::atomic<uint32_t> tick_{1};
};

TEST_F(QuoteLinkSimTest, IdleSubscriptionLinkWakesForEachFrameAndForStop) {
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    int err = -1;
    ASSERT_GT(csq("600000.SH", "NOW", "", CountMessages, &first, &err), 0);
    ASSERT_TRUE(WaitUntil([&] { return first.load() >= 1; }));

    const int serial = csq("000001.SZ", "NOW", "", CountMessages, &second, &err);
    ASSERT_GT(serial, 0);
    EXPECT_TRUE(WaitUntil([&] { return sim_->Quote().Subscriptions().size() == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return second.load() >= 1; }));
    EXPECT_EQ(csqcancel(serial), TK_SUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "cancel") == 1; }));

    EXPECT_TRUE(StopReturnsBeforeTheNextHeartbeat());
}

TEST_F(QuoteLinkSimTest, IdleSnapshotLinkWakesForEachRequestAndForStop) {
    ASSERT_EQ(Snapshot(), TK_SUCCESS);
    EXPECT_EQ(Snapshot(), TK_SUCCESS);  // within the answer wait, long before the next heartbeat
    EXPECT_TRUE(tavrin::GetCsqMgr().SnapshotConnection().IsStarted());

    EXPECT_TRUE(StopReturnsBeforeTheNextHeartbeat());
}

}  // namespace
