/*
 * Checks a token bucket first by itself, with ticks made by hand, and then behind the process-wide
 * timer. A take spends tokens and fails when too few are left; a tick puts some back, up to the
 * capacity. The tests that own their bucket can demand exact counts. The fixture's test works on
 * shared state with real ticks, so it checks bounds instead and has to stop the rate check when it
 * is done.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/frequence_ctrl.h"
#include "core/process_timer.h"
#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "thread_wait_until.h"

namespace tavrin {
namespace timer_frequence_test {

using testing_support::WaitUntil;

TEST(FrequenceCtrl, BurstThenRefillByTicks) {
    CFrequenceCtrl bucket(kSectorBucketInUse);
    for (int i = 0; i < 240; ++i) ASSERT_TRUE(bucket.Take()) << "take " << i + 1;
    EXPECT_FALSE(bucket.Take());
    EXPECT_EQ(bucket.Values().tokens, 0u);

    bucket.OnTimer();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(bucket.Take());
    EXPECT_FALSE(bucket.Take());
}

TEST(FrequenceCtrl, TickNeverPassesTheCapacity) {
    struct Case {
        uint32_t before;
        uint32_t after;
    };
    // The refill is cut at the capacity instead of being skipped near it: 237 + 4 would be 241 and
    // becomes 240.
    for (Case c : {Case{0, 4}, Case{232, 236}, Case{236, 240}, Case{237, 240}, Case{239, 240}, Case{240, 240}}) {
        BucketValues values = kSectorBucketInUse;
        values.tokens = c.before;
        CFrequenceCtrl bucket(values);
        bucket.OnTimer();
        EXPECT_EQ(bucket.Values().tokens, c.after) << "from " << c.before;
    }
}

TEST(FrequenceCtrl, TakeCostAboveTheTokensLeftTakesNothing) {
    // The first take costs 3 of the 5 tokens; the 2 left do not cover a second one, and its
    // failure must leave them in place.
    CFrequenceCtrl bucket(BucketValues{1, 10, 3, 9, 5});
    EXPECT_TRUE(bucket.Take());
    EXPECT_FALSE(bucket.Take());
    EXPECT_EQ(bucket.Values().tokens, 2u);
}

class CountingReceiver : public ITimer {
public:
    std::atomic<int> ticks{0};
    int OnTimer() override { return ++ticks; }
};

class SectorRateTimer : public ::testing::Test {
protected:
    void TearDown() override {
        SectorRateStop();
        ResetTimings();
    }
};

// The whole user-block path on the process timer: N per tick after the burst, and stop resets it.
TEST_F(SectorRateTimer, AllowsTheBurstThenFourPerTickAndStartsAfreshAfterStop) {
    OverrideTiming(Timing::ProcessTimerPeriodMs, 20);
    CountingReceiver ticks;
    GetZrTimer().Register(&ticks);

    EXPECT_EQ(SectorBucketRegistered.load(), 0);
    int allowed = 0;
    int startTicks = 0;
    while (SectorRateCheck() == TK_SUCCESS) {
        // The first successful check is what starts the timer, so ticks are counted from there.
        if (allowed++ == 0) startTicks = ticks.ticks.load();
    }
    int ticksDuring = ticks.ticks.load() - startTicks;
    EXPECT_EQ(SectorBucketRegistered.load(), 1);
    EXPECT_TRUE(GetZrTimer().IsRunning());
    // The burst, plus at most 4 for each tick that came while draining (one may be half done).
    EXPECT_GE(allowed, 240);
    EXPECT_LE(allowed, 240 + 4 * (ticksDuring + 1));
    EXPECT_EQ(SectorRateCheck(), TK_ERR_REQUEST_FREQUENCY);

    // Only the timer refills the bucket.
    EXPECT_TRUE(WaitUntil([] { return SectorTokenTake(); }));

    SectorRateStop();
    GetZrTimer().Unregister(&ticks);
    EXPECT_EQ(SectorBucketRegistered.load(), 0);
    EXPECT_FALSE(GetZrTimer().IsRunning());
    // Empties what is left in the bucket, so that the success below can only come from a bucket
    // filled anew: 240 less the one token taken, hence at least 239.
    while (SectorTokenTake()) {
    }
    EXPECT_EQ(SectorRateCheck(), TK_SUCCESS);
    EXPECT_GE(SectorBucket.Values().tokens, 239u);
    EXPECT_TRUE(GetZrTimer().IsRunning());
}

}  // namespace timer_frequence_test
}  // namespace tavrin
