// The callback contract where it is the real-time quote families' own, against the simulator (the
// calls made from a callback are in interface/callback_contract_test.cpp): a cancel that races a
// cancel of all leaves no callback of its subscription to begin after it returns.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "deadlock_bound.h"
#include "interface/session_calls_fixture.h"
#include "quotes/quote_families.h"
#include "quotes/quote_sim_net.h"
#include "quotes/chq_mgr.h"
#include "quotes/csq_mgr.h"
#include "session/server_list_mgr.h"
#include "sim/quote_server.h"

namespace {

using session_calls_test::WaitUntil;
using tavrin_test::CallWithinBound;
using tavrin_test::EndIfStuck;
constexpr auto kBound = tavrin_test::kDeadlockBound;

// ---- The families ----------------------------------------------------------------------------

using quote_families::Family;
using quote_families::FamilyNamed;

class QuoteCallbackTest : public session_calls_test::SessionSimTest {
protected:
    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        setcallback(session_calls_test::CaptureMessage);
    }
};

// ---- A cancel racing a cancel of all ---------------------------------------------------------

// A callback that holds its first call until released and counts the calls that begin after
// the cancel of its subscription has returned.
struct Held {
    std::atomic<int> calls{0};
    std::atomic<bool> inFirst{false};
    std::atomic<bool> firstReturned{false};
    std::atomic<bool> cancelReturned{false};
    std::atomic<int> lateStarts{0};
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
};

int HoldFirst(const _tagTKMSG* message, void* user) {
    auto* held = static_cast<Held*>(user);
    if (held->cancelReturned.load()) ++held->lateStarts;
    if (message->data == nullptr || held->calls.fetch_add(1) != 0) return 0;
    held->inFirst = true;
    {
        std::unique_lock<std::mutex> lock(held->mutex);
        held->opened.wait_for(lock, kBound, [&] { return held->open; });
    }
    held->firstReturned = true;
    return 0;
}

class QuoteCancelRaceTest : public QuoteCallbackTest, public ::testing::WithParamInterface<const char*> {
protected:
    int Queued(const Family& family, int serial) {
        tavrin::QuoteSubscription* record = family.registry().Find(serial);
        if (record == nullptr) return -1;
        const int queued = record->QueuedBlocks();
        record->Release();
        return queued;
    }
};

// The cancel of all takes both subscriptions out and then waits for the first one's callback; the
// cancel of the second finds nothing. Once it has returned, the second's queued blocks must not
// reach its callback.
TEST_P(QuoteCancelRaceTest, CancelThatFindsItsSubscriptionTakenByCancelAllLeavesNoCallbackToBegin) {
    const Family& family = FamilyNamed(GetParam());
    Held first, second;
    int err = -1;
    const int firstSerial = family.subscribe(HoldFirst, &first, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    const int secondSerial = family.subscribe(HoldFirst, &second, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    ASSERT_LT(firstSerial, secondSerial);  // the cancel of all reaches the first one first
    ASSERT_TRUE(WaitUntil([&] { return first.inFirst.load() && second.inFirst.load(); }, kBound));
    ASSERT_EQ(sim_->Quote().PushFollowing(secondSerial, 3), 3);
    ASSERT_TRUE(WaitUntil([&] { return Queued(family, secondSerial) >= 3; }, kBound));

    auto all = std::async(std::launch::async, [&] { return family.cancel(0); });
    ASSERT_TRUE(WaitUntil([&] { return family.registry().Empty(); }, kBound));
    EXPECT_EQ(CallWithinBound("cancel", [&] { return family.cancel(secondSerial); }), TK_SUCCESS);
    second.cancelReturned = true;
    second.Release();
    ASSERT_TRUE(WaitUntil([&] { return second.firstReturned.load(); }, kBound));
    first.Release();
    EndIfStuck(all.wait_for(kBound) == std::future_status::ready, "cancel of all");
    EXPECT_EQ(all.get(), TK_SUCCESS);
    EXPECT_EQ(second.lateStarts.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(QuoteFamilies, QuoteCancelRaceTest, ::testing::Values("csq", "chq"));

}  // namespace
