// Pushes a slow callback lost and that its subscription ends before it is told of, as one table:
// rows are the families that count drops per subscription and have a cancel (csq, chq, cnq),
// columns the end (its cancel, stop). The callback is held while more pushes come than the family
// keeps; the end takes the subscription out while the callback still runs, so the queue never
// drains and no gap message can come. The end logs the exact count once, and no callback follows.
// (cst subscriptions have no cancel, and a quiet connection tells their gaps within 50 ms: a stop
// cannot be made to come first.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/timing.h"
#include "deadlock_bound.h"
#include "interface/session_calls_fixture.h"
#include "news/info_mgr.h"
#include "quotes/chq_mgr.h"
#include "quotes/csq_mgr.h"
#include "quotes/quote_frames.h"
#include "quotes/quote_sim_net.h"
#include "session/server_list_mgr.h"
#include "sim/info_server.h"
#include "sim/quote_server.h"

namespace callback_untold_drops_test {

using session_calls_test::WaitUntil;
constexpr auto kBound = tavrin_test::kDeadlockBound;

// A callback held from its first message until released (or the bound passes).
struct Held {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    std::atomic<int> gaps{0};  // gap messages: {0, 10000003}
};

int HoldFirst(const _tagTKMSG* message, void* user) {
    auto* held = static_cast<Held*>(user);
    ++held->calls;
    if (message->msgtype == 0 && message->err == TK_ERR_OUT_OF_MEMORY) ++held->gaps;
    if (!held->entered.exchange(true)) WaitUntil([&] { return held->release.load(); }, kBound);
    return 0;
}

int Ignore(const _tagTKMSG*, void*) { return 0; }

uint64_t DrainedOf(tavrin::QuoteRegistry& registry, int serialId) {
    uint64_t drained = 0;
    registry.ForEach([&](tavrin::QuoteSubscription& record) {
        if (record.SerialId() == serialId) drained = record.DrainedBodies();
    });
    return drained;
}

uint64_t QueuedOf(tavrin::QuoteRegistry& registry, int serialId) {
    uint64_t queued = 0;
    registry.ForEach([&](tavrin::QuoteSubscription& record) {
        if (record.SerialId() == serialId) queued = static_cast<uint64_t>(record.QueuedBlocks());
    });
    return queued;
}

// 80 blocks of 1 MiB behind the held callback: more than the 40 MiB ring and the 24 MiB heap
// allowance hold. Returns once the connection has read every one (queued or drained).
bool FloodQuotes(tavrin_sim::SimService& sim, tavrin::QuoteRegistry& registry, int serialId) {
    constexpr int kBlocks = 80;
    const std::string block = tavrin_sim::BuildQuoteReply(tavrin::kQuoteFields, serialId, std::string(1 << 20, 'x'));
    // Block by block: one 80 MiB burst took most of the test's time to build under a sanitizer.
    for (int i = 0; i < kBlocks; ++i) {
        if (sim.Quote().SendRaw(block) != 1) return false;
    }
    return WaitUntil([&] { return QueuedOf(registry, serialId) + DrainedOf(registry, serialId) == kBlocks; }, kBound);
}

// 1200 pushes of 32 KiB behind the held callback: about 38 MB, over the worker's 24 MiB. A cancel
// of a second subscription is answered after all of them on the connection: once it has
// returned, every push has been read (queued or dropped).
bool FloodNews(tavrin_sim::SimService& sim, int serialId) {
    int err = -1;
    const int quiet = cnq("000001.SZ", "companynews", nullptr, Ignore, nullptr, &err);
    if (err != TK_SUCCESS) return false;
    sim.Info().SetPushPadding(32 * 1024);
    if (sim.Info().PushNow(serialId, 1200) != 1200) return false;
    return cnqcancel(quiet) == TK_SUCCESS;
}

// One family as these tests drive it.
struct Family {
    const char* name;
    int (*subscribe)(TKCallback callback, void* user, int* err);
    int (*cancel)(int serialId);
    size_t (*live)();
    // Makes the first message come (null: the begin pack comes by itself).
    void (*first)(tavrin_sim::SimService& sim, int serialId);
    bool (*flood)(tavrin_sim::SimService& sim, int serialId);
    uint64_t (*untold)(int serialId);  // the library's count of the subscription's untold drops
    // Stop has taken the subscription out of delivery while its callback still runs.
    bool (*stopBegun)();
};

const Family kFamilies[] = {
    {"csq",
     [](TKCallback callback, void* user, int* err) { return csq("600000.SH", "NOW", "", callback, user, err); },
     csqcancel, [] { return tavrin::GetCsqMgr().Registry().Size(); }, nullptr,
     [](tavrin_sim::SimService& sim, int serialId) { return FloodQuotes(sim, tavrin::GetCsqMgr().Registry(), serialId); },
     [](int serialId) { return DrainedOf(tavrin::GetCsqMgr().Registry(), serialId); },
     [] { return tavrin::GetCsqMgr().Registry().Empty(); }},
    {"chq",
     [](TKCallback callback, void* user, int* err) { return chq("510300.SH", "PDNUM", "", callback, user, err); },
     chqcancel, [] { return tavrin::GetChqMgr().Registry().Size(); }, nullptr,
     [](tavrin_sim::SimService& sim, int serialId) { return FloodQuotes(sim, tavrin::GetChqMgr().Registry(), serialId); },
     [](int serialId) { return DrainedOf(tavrin::GetChqMgr().Registry(), serialId); },
     [] { return tavrin::GetChqMgr().Registry().Empty(); }},
    {"cnq",
     [](TKCallback callback, void* user, int* err) { return cnq("600000.SH", "companynews", nullptr, callback, user, err); },
     cnqcancel, [] { return tavrin::GetInfoMgr().SubscriptionCount(); },
     [](tavrin_sim::SimService& sim, int serialId) {
         EXPECT_TRUE(session_calls_test::SimHoldsSubscription(sim.Info(), serialId));
         sim.Info().PushNow(serialId, 1);
     },
     FloodNews,
     [](int serialId) { return tavrin::GetInfoMgr().SubscribeWorker().DroppedUntold(serialId); },
     // The worker, told to stop, ends after the running callback without draining its queue.
     [] { return !tavrin::GetInfoMgr().SubscribeWorker().OwnRunFlagSet(); }},
};

enum class End { Cancel, Stop };

struct Cell {
    const Family* family;
    End end;
};

std::vector<Cell> Cells() {
    std::vector<Cell> cells;
    for (const Family& family : kFamilies) {
        for (End end : {End::Cancel, End::Stop}) cells.push_back({&family, end});
    }
    return cells;
}

// The counts of the end lines of `family`'s subscription `serialId`.
std::vector<uint64_t> UntoldCounts(const char* family, int serialId) {
    const std::string prefix = std::string(family) + " [serialid:" + std::to_string(serialId) + "] ended before its gap was told: ";
    std::vector<uint64_t> counts;
    std::lock_guard<std::mutex> lock(session_calls_test::Capture().mutex);
    for (const std::string& line : session_calls_test::Capture().lines) {
        const size_t at = line.find(prefix);
        if (at != std::string::npos) counts.push_back(std::stoull(line.substr(at + prefix.size())));
    }
    return counts;
}

class CallbackUntoldDropsTest : public session_calls_test::SessionSimTest,
                                public ::testing::WithParamInterface<Cell> {
protected:
    void SetUp() override {
        tavrin::OverrideTiming(tavrin::Timing::InfoFirstPushPauseMs, 0);
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        tavrin::GetServerListMgr().SwitchToNet(tavrin_sim::kInfoServerType, 1);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        setcallback(session_calls_test::CaptureMessage);
    }
};

TEST_P(CallbackUntoldDropsTest, EndBeforeTheDrainLogsTheExactCountOnce) {
    const Family& family = *GetParam().family;
    const End end = GetParam().end;
    Held held;
    int err = -1;
    const int serial = family.subscribe(HoldFirst, &held, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    if (family.first != nullptr) family.first(*sim_, serial);
    ASSERT_TRUE(WaitUntil([&] { return held.entered.load(); }, kBound));

    // A failed step releases the callback, so that the tear-down's stop does not wait for it.
    struct ReleaseAtExit {
        Held& held;
        ~ReleaseAtExit() { held.release = true; }
    } releaseAtExit{held};
    ASSERT_TRUE(family.flood(*sim_, serial));
    const uint64_t dropped = family.untold(serial);
    ASSERT_GT(dropped, 0u);
    EXPECT_TRUE(UntoldCounts(family.name, serial).empty());

    // The end waits for the held callback; it is released once the end has taken the subscription
    // out of delivery, so that the queue never drains before the end.
    auto ending = std::async(std::launch::async, [&] { return end == End::Cancel ? family.cancel(serial) : stop(); });
    const bool begun = WaitUntil(
        [&] { return end == End::Cancel ? family.live() == 0 : family.stopBegun(); }, kBound);
    held.release = true;
    ASSERT_TRUE(begun);
    ASSERT_EQ(ending.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(ending.get(), TK_SUCCESS);
    const int calls = held.calls.load();

    ASSERT_TRUE(WaitUntil([&] { return !UntoldCounts(family.name, serial).empty(); }, kBound));
    EXPECT_EQ(UntoldCounts(family.name, serial), std::vector<uint64_t>{dropped});
    EXPECT_EQ(LinesWith("callback too slow"), 0);
    EXPECT_EQ(held.gaps.load(), 0);
    EXPECT_EQ(held.calls.load(), calls);  // no callback after the end returned
    EXPECT_EQ(family.live(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PushFamilies, CallbackUntoldDropsTest, ::testing::ValuesIn(Cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                             return std::string(info.param.family->name) +
                                    (info.param.end == End::Cancel ? "_Cancel" : "_Stop");
                         });

}  // namespace callback_untold_drops_test
