#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "core/base_thread.h"
#include "core/block_event.h"
#include "log_capture.h"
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

TEST_F(ThreadTest, ClearingTheRunFlagEndsEveryBodyAndRefusesStartsUntilItIsRaised) {
    SleepingWorker first;
    SleepingWorker second;
    ASSERT_EQ(first.ThreadStart(), 0);
    ASSERT_EQ(second.ThreadStart(), 0);
    ASSERT_TRUE(WaitUntil([&] { return first.steps.load() == 1 && second.steps.load() == 1; }));

    EXPECT_EQ(LibraryRunFlag.Exchange(0), 1);
    EXPECT_TRUE(WaitUntil([&] { return !first.IsStarted() && !second.IsStarted(); }));
    EXPECT_TRUE(first.IsStop());

    // No start raises the flag again: each is refused, with one log line for all of them.
    tavrin_test::LogCapture log;
    EXPECT_EQ(first.ThreadStart(), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(first.StartOrRestart(), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(second.ThreadStart(), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(LibraryRunFlag.Load(), 0);
    EXPECT_FALSE(first.IsStarted());
    EXPECT_EQ(first.runs.load(), 1);
    EXPECT_EQ(log.Count("thread start refused"), 1);

    // Once the flag is up, a body that ended by itself can be started again without a join.
    LibraryRunFlag.Exchange(1);
    ASSERT_EQ(first.ThreadStart(), 0);
    EXPECT_TRUE(WaitUntil([&] { return first.steps.load() == 2; }));
    EXPECT_EQ(first.runs.load(), 2);
    first.StopAndWait();
    second.StopAndWait();
}

// A call reads the session as it begins: its starts are refused once a stop has come since, also
// when a start has raised the flag again, and in a session read while the flag was down.
TEST_F(ThreadTest, AStartForAnEndedSessionIsRefused) {
    SleepingWorker worker;
    const uint64_t before = LibraryRunFlag.Session();
    LibraryRunFlag.Exchange(0);
    const uint64_t whileDown = LibraryRunFlag.Session();
    LibraryRunFlag.Exchange(1);
    EXPECT_EQ(worker.StartOrRestart(before), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(worker.StartOrRestart(whileDown), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(worker.runs.load(), 0);
    // Raising a raised flag begins no new session.
    const uint64_t now = LibraryRunFlag.Session();
    LibraryRunFlag.Exchange(1);
    ASSERT_EQ(worker.StartOrRestart(now), 0);
    EXPECT_TRUE(WaitUntil([&] { return worker.runs.load() == 1; }));
}

// What a run needs set up comes once per run made: not for a refused start, nor for a start of a
// running thread.
TEST_F(ThreadTest, BeforeRunComesOnlyWhenARunIsMade) {
    struct Prepared : SleepingWorker {
        ~Prepared() override { StopAndWait(); }  // the body makes virtual calls until it is joined
        std::atomic<int> prepared{0};
        void BeforeRun() override { ++prepared; }
    } worker;
    LibraryRunFlag.Exchange(0);
    EXPECT_EQ(worker.ThreadStart(), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(worker.prepared.load(), 0);
    LibraryRunFlag.Exchange(1);
    ASSERT_EQ(worker.ThreadStart(), 0);
    ASSERT_EQ(worker.StartOrRestart(), 0);
    EXPECT_EQ(worker.prepared.load(), 1);
    worker.StopMe();
    ASSERT_EQ(worker.StartOrRestart(), 0);  // joins the ending run and makes a new one
    EXPECT_EQ(worker.prepared.load(), 2);
    EXPECT_TRUE(WaitUntil([&] { return worker.runs.load() == 2; }));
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

    EXPECT_EQ(worker.ThreadStart(), 0);
    EXPECT_TRUE(worker.IsStop());  // the own run flag was not set again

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
