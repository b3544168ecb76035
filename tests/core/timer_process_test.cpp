#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "core/block_event.h"
#include "core/process_timer.h"
#include "core/timing.h"
#include "thread_wait_until.h"

namespace tavrin {
namespace timer_process_test {

using testing_support::WaitUntil;

class CountingReceiver : public ITimer {
public:
    std::atomic<int> ticks{0};
    int OnTimer() override { return ++ticks; }
};

class ProcessTimer : public ::testing::Test {
protected:
    // A period this long means: no tick but the one that comes at once after a start.
    void UseLongPeriod() { OverrideTiming(Timing::ProcessTimerPeriodMs, 600000); }
    void TearDown() override { ResetTimings(); }

    // Lets a tick that would wrongly come appear before the counts are checked.
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
};

TEST_F(ProcessTimer, TicksEveryPeriodAndStopsOnRemove) {
    OverrideTiming(Timing::ProcessTimerPeriodMs, 5);
    CZrTimer timer;
    CountingReceiver receiver;
    timer.Register(&receiver);
    EXPECT_EQ(timer.Start(), 1);
    EXPECT_TRUE(timer.IsRunning());
    ASSERT_TRUE(WaitUntil([&] { return receiver.ticks.load() >= 5; }));

    timer.Remove();
    EXPECT_FALSE(timer.IsRunning());
    int afterRemove = receiver.ticks.load();
    Settle();
    EXPECT_EQ(receiver.ticks.load(), afterRemove);
}

TEST_F(ProcessTimer, StartTicksAtOnceAndOnlyOnceHowOftenItIsCalled) {
    UseLongPeriod();
    CZrTimer timer;
    CountingReceiver receiver;
    timer.Register(&receiver);

    std::vector<std::thread> starters;
    for (int i = 0; i < 8; ++i) starters.emplace_back([&timer] { EXPECT_EQ(timer.Start(), 1); });
    for (auto& starter : starters) starter.join();
    ASSERT_TRUE(WaitUntil([&] { return receiver.ticks.load() == 1; }));
    Settle();
    EXPECT_EQ(receiver.ticks.load(), 1);  // a second ticker would have ticked at once too

    // Removal keeps the registration; the next start makes a new timer that ticks at once.
    timer.Remove();
    EXPECT_EQ(timer.Start(), 1);
    EXPECT_TRUE(WaitUntil([&] { return receiver.ticks.load() == 2; }));
    timer.Remove();
}

TEST_F(ProcessTimer, RegistrationsAreASet) {
    UseLongPeriod();
    CZrTimer timer;
    CountingReceiver twice, once, never;
    timer.Register(&twice);
    timer.Register(&twice);
    timer.Register(&once);
    timer.Register(nullptr);
    timer.Unregister(&never);

    timer.Start();
    // A tick runs the receivers one after another, in no set order: both are waited for, and the
    // count is read once Remove has let the tick end.
    ASSERT_TRUE(WaitUntil([&] { return once.ticks.load() == 1 && twice.ticks.load() >= 1; }));
    timer.Remove();
    EXPECT_EQ(twice.ticks.load(), 1);

    timer.Unregister(&twice);  // one unregistration removes a double registration
    timer.Start();
    ASSERT_TRUE(WaitUntil([&] { return once.ticks.load() == 2; }));
    timer.Remove();
    EXPECT_EQ(twice.ticks.load(), 1);
    EXPECT_EQ(never.ticks.load(), 0);
}

// A receiver whose tick blocks until released.
class BlockingReceiver : public ITimer {
public:
    std::atomic<bool> inside{false};
    CBlockEvent release;
    int OnTimer() override {
        inside = true;
        release.Wait(kInfinite);
        inside = false;
        return 1;
    }
};

TEST_F(ProcessTimer, RemoveAndUnregisterWaitForARunningTick) {
    UseLongPeriod();
    CZrTimer timer;
    BlockingReceiver receiver;
    timer.Register(&receiver);
    timer.Start();
    ASSERT_TRUE(WaitUntil([&] { return receiver.inside.load(); }));

    auto unregistered = std::async(std::launch::async, [&] { timer.Unregister(&receiver); });
    auto removed = std::async(std::launch::async, [&] { timer.Remove(); });
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    EXPECT_EQ(unregistered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    receiver.release.Signal();
    removed.get();
    unregistered.get();
    EXPECT_FALSE(receiver.inside.load());
    EXPECT_FALSE(timer.IsRunning());
}

TEST_F(ProcessTimer, ReceiverMayUnregisterItselfDuringItsTick) {
    OverrideTiming(Timing::ProcessTimerPeriodMs, 5);
    CZrTimer timer;
    struct SelfRemoving : ITimer {
        CZrTimer* timer = nullptr;
        std::atomic<int> ticks{0};
        int OnTimer() override {
            ++ticks;
            timer->Unregister(this);
            return 1;
        }
    } receiver;
    receiver.timer = &timer;
    CountingReceiver witness;
    timer.Register(&receiver);
    timer.Register(&witness);
    timer.Start();
    ASSERT_TRUE(WaitUntil([&] { return witness.ticks.load() >= 3; }));
    timer.Remove();
    EXPECT_EQ(receiver.ticks.load(), 1);
}

}  // namespace timer_process_test
}  // namespace tavrin
