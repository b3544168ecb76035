#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "core/base_thread.h"
#include "core/block_event.h"
#include "thread_wait_until.h"

namespace tavrin {
namespace {

using testing_support::WaitUntil;

// A worker whose body is the usual loop: work, then sleep until the next step or a stop.
class SleepingWorker : public CBaseThread {
public:
    explicit SleepingWorker(uint32_t stepMs = 60000) : stepMs_(stepMs) {}
    ~SleepingWorker() override {
        StopMe();
        WaitThreadStop();
    }

    std::atomic<int> steps{0};
    std::atomic<int> runs{0};

protected:
    unsigned DoThreadProc() override {
        ++runs;
        while (!IsStop()) {
            ++steps;
            if (WaitForStop(stepMs_)) break;
        }
        return 0;
    }

private:
    const uint32_t stepMs_;
};

// A worker whose body runs a given function once and returns.
class OneShotWorker : public CBaseThread {
public:
    explicit OneShotWorker(std::function<void()> body) : body_(std::move(body)) {}

protected:
    unsigned DoThreadProc() override {
        body_();
        return 0;
    }

private:
    std::function<void()> body_;
};

class ThreadTest : public ::testing::Test {
protected:
    void TearDown() override { LibraryRunFlag.Exchange(1); }
};

TEST_F(ThreadTest, StopMeEndsASleepingBodyAtOnce) {
    SleepingWorker worker;
    ASSERT_EQ(worker.ThreadStart(), 0);
    ASSERT_TRUE(WaitUntil([&] { return worker.steps.load() == 1; }));
    EXPECT_TRUE(worker.IsStarted());
    EXPECT_FALSE(worker.IsStop());

    EXPECT_EQ(worker.StopMe(), 1);
    EXPECT_TRUE(worker.IsStop());
    // The body sleeps for a minute per step; only the wake-up can end it this soon.
    EXPECT_TRUE(WaitUntil([&] { return !worker.IsStarted(); }));
    worker.WaitThreadStop();
    EXPECT_EQ(worker.steps.load(), 1);
    EXPECT_EQ(worker.StopMe(), 0);
}

TEST_F(ThreadTest, ClearingTheRunFlagEndsEveryBodyAndAStartSetsItAgain) {
    SleepingWorker first;
    SleepingWorker second;
    ASSERT_EQ(first.ThreadStart(), 0);
    ASSERT_EQ(second.ThreadStart(), 0);
    ASSERT_TRUE(WaitUntil([&] { return first.steps.load() == 1 && second.steps.load() == 1; }));

    EXPECT_EQ(LibraryRunFlag.Exchange(0), 1);
    EXPECT_TRUE(WaitUntil([&] { return !first.IsStarted() && !second.IsStarted(); }));
    EXPECT_TRUE(first.IsStop());

    // A body that ended by itself can be started again without a join; the start re-enables the flag.
    ASSERT_EQ(first.ThreadStart(), 0);
    EXPECT_EQ(LibraryRunFlag.Load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return first.steps.load() == 2; }));
    EXPECT_EQ(first.runs.load(), 2);
    first.StopMe();
    first.WaitThreadStop();
    second.WaitThreadStop();
}

TEST_F(ThreadTest, StopAndWaitEndsARunThatAStartBeganAfterTheStopWasAsked) {
    SleepingWorker worker;
    ASSERT_EQ(worker.ThreadStart(), 0);
    ASSERT_TRUE(WaitUntil([&] { return worker.steps.load() == 1; }));
    // A stop is asked; before its join, a caller starts the thread again (a call racing a cancel).
    worker.StopMe();
    ASSERT_TRUE(WaitUntil([&] { return !worker.IsStarted(); }));
    ASSERT_EQ(worker.ThreadStart(), 0);
    ASSERT_TRUE(WaitUntil([&] { return worker.runs.load() == 2; }));
    // A plain join would now wait out the fresh run's minute-long sleep.
    auto stopping = std::async(std::launch::async, [&] { worker.StopAndWait(); });
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(worker.IsStarted());
}

TEST_F(ThreadTest, StartOfARunningThreadChangesNothing) {
    CBlockEvent release;
    std::atomic<int> bodies{0};
    OneShotWorker worker([&] {
        ++bodies;
        release.Wait(kInfinite);
    });
    ASSERT_EQ(worker.ThreadStart(), 0);
    ASSERT_TRUE(WaitUntil([&] { return bodies.load() == 1; }));
    worker.StopMe();
    LibraryRunFlag.Exchange(0);

    EXPECT_EQ(worker.ThreadStart(), 0);
    EXPECT_EQ(LibraryRunFlag.Load(), 0);
    EXPECT_TRUE(worker.IsStop());  // the own run flag was not set again either

    release.Signal();
    worker.WaitThreadStop();
    EXPECT_FALSE(worker.IsStarted());
    EXPECT_EQ(bodies.load(), 1);
}

TEST_F(ThreadTest, DestroyingAnObjectWhoseBodyReturnedNeedsNoJoin) {
    std::atomic<bool> ran{false};
    {
        OneShotWorker worker([&] { ran = true; });
        ASSERT_EQ(worker.ThreadStart(), 0);
        ASSERT_TRUE(WaitUntil([&] { return !worker.IsStarted(); }));
        // No WaitThreadStop: the destructor must not end the process.
    }
    EXPECT_TRUE(ran.load());
}

TEST_F(ThreadTest, WaitForStopSleepsItsTimeWhenNobodyStops) {
    SleepingWorker worker(10);
    ASSERT_EQ(worker.ThreadStart(), 0);
    EXPECT_TRUE(WaitUntil([&] { return worker.steps.load() >= 3; }));
    worker.StopMe();
    worker.WaitThreadStop();
    EXPECT_EQ(worker.runs.load(), 1);
}

TEST_F(ThreadTest, WaitThreadStopWithoutAThreadReturns) {
    SleepingWorker worker;
    worker.WaitThreadStop();
    EXPECT_FALSE(worker.IsStarted());
}

}  // namespace
}  // namespace tavrin
