// The start of connection threads on demand: every waiter gets its attempt's outcome, a run that
// ends before its login wakes its waiters with a failure (and a caller after it starts the next run,
// also while its thread is still returning), the connected flag ends with a run, a
// run told to stop that is still ending is joined once and replaced by one new attempt, and a
// caller waits no longer than its own bound for a run that does not report.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/start_gate.h"
#include "thread_wait_until.h"

namespace {

using tavrin::ConnectionStartGate;

// A caller's own bound on its wait: generous, as no case here runs into it but the one that says so.
constexpr uint32_t kWaitMs = 30000;

// A connection thread whose attempts the test scripts: each run waits for a go, then reports the
// scripted outcome (or ends without reporting) and, when connected, runs until stopped.
class ScriptedConnection : public tavrin::CBaseThread {
public:
    enum class Outcome { Connect, Fail, EndSilently };

    void Script(Outcome outcome) { outcome_ = outcome; }
    // When set, a connected run told to stop waits for a go before it ends.
    void HoldEnd(bool hold) { holdEnd_ = hold; }
    // The run of this number (1 for the first) waits for a go after it has reported its end, before
    // its thread returns.
    void HoldAfterEndOfRun(int run) { holdAfterEndOfRun_ = run; }
    void Go() {
        std::lock_guard<std::mutex> lock(mutex_);
        go_ = true;
        wake_.notify_all();
    }
    int runs() const { return runs_.load(); }

    ConnectionStartGate gate{*this, [this] { return CBaseThread::ThreadStart(); }};

protected:
    unsigned DoThreadProc() override {
        ++runs_;
        gate.RunBegins();
        WaitForGo();
        if (outcome_ == Outcome::Connect) {
            gate.FirstLoginDone(true);
            while (!WaitForStop(5)) {
            }
            if (holdEnd_) WaitForGo();
        } else if (outcome_ == Outcome::Fail) {
            gate.FirstLoginDone(false);
        }
        gate.RunEnds();
        if (holdAfterEndOfRun_ == runs_) WaitForGo();
        return 0;
    }

private:
    void WaitForGo() {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return go_; });
        go_ = false;
    }

    std::atomic<Outcome> outcome_{Outcome::Connect};
    std::atomic<bool> holdEnd_{false};
    std::atomic<int> holdAfterEndOfRun_{0};
    std::atomic<int> runs_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool go_ = false;
};

std::vector<int> WaitInParallel(ScriptedConnection& connection, int waiters) {
    // The previous attempt's run has ended, so that every waiter holds the one new attempt.
    EXPECT_TRUE(tavrin::testing_support::WaitUntil([&] { return !connection.IsStarted(); }));
    std::vector<int> results(static_cast<size_t>(waiters), -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = connection.gate.StartAndWait(kWaitMs); });
    }
    // Every waiter holds the current attempt before it may end; a later one would start the next.
    EXPECT_TRUE(tavrin::testing_support::WaitUntil([&] { return connection.gate.Waiters() == waiters; }));
    connection.Go();
    for (auto& t : threads) t.join();
    return results;
}

TEST(StartGate, EveryWaiterGetsItsAttemptsOutcome) {
    struct Case {
        ScriptedConnection::Outcome outcome;
        int expected;
    } cases[] = {
        {ScriptedConnection::Outcome::Fail, 10002002},
        {ScriptedConnection::Outcome::EndSilently, 10002002},  // ended before its login: a failure
        {ScriptedConnection::Outcome::Connect, 0},
    };
    ScriptedConnection connection;
    int runs = 0;
    for (const Case& c : cases) {
        connection.Script(c.outcome);
        for (int result : WaitInParallel(connection, 6)) EXPECT_EQ(result, c.expected);
        EXPECT_EQ(connection.runs(), ++runs);  // one attempt for all six waiters
    }
    EXPECT_TRUE(connection.gate.Connected());
    EXPECT_EQ(connection.gate.StartAndWait(kWaitMs), 0);  // a live connection answers at once
    EXPECT_EQ(connection.runs(), runs);
    connection.gate.Stop();
    EXPECT_FALSE(connection.gate.Connected());  // the run's end clears the flag
    // The next caller starts a new attempt.
    connection.Script(ScriptedConnection::Outcome::Fail);
    EXPECT_EQ(WaitInParallel(connection, 1)[0], 10002002);
    EXPECT_EQ(connection.runs(), runs + 1);
    connection.gate.Stop();  // joined before the object goes
}

TEST(StartGate, CallersFindingARunEndingShareOneNewAttempt) {
    ScriptedConnection connection;
    connection.Script(ScriptedConnection::Outcome::Connect);
    ASSERT_EQ(WaitInParallel(connection, 1)[0], 0);
    // Told to stop from outside the gate, as a link stops itself; the run is held while it ends.
    connection.HoldEnd(true);
    connection.StopMe();
    std::vector<int> results(4, -1);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < results.size(); ++i) {
        callers.emplace_back([&, i] { results[i] = connection.gate.StartAndWait(kWaitMs); });
    }
    connection.Go();  // the ending run ends
    // No caller took the ended run's success: all four wait for the one new run.
    EXPECT_TRUE(tavrin::testing_support::WaitUntil([&] { return connection.gate.Waiters() == 4; }));
    connection.HoldEnd(false);
    connection.Go();
    for (auto& t : callers) t.join();
    for (int result : results) EXPECT_EQ(result, 0);
    EXPECT_EQ(connection.runs(), 2);
    EXPECT_TRUE(connection.gate.Connected());
    connection.gate.Stop();
}

// A caller that comes straight back after its run's failed login, while that run's thread has not
// returned yet, starts the next run instead of taking the ended run's failure. The gate asks
// `mayStart` only on its way to a new run; there the held thread is let go, so that the gate's join
// of it can end.
TEST(StartGate, ACallerAfterARunEndedStartsTheNextThoughItsThreadHasNotReturned) {
    ScriptedConnection connection;
    connection.Script(ScriptedConnection::Outcome::Fail);
    connection.HoldAfterEndOfRun(1);
    ASSERT_EQ(WaitInParallel(connection, 1)[0], 10002002);
    EXPECT_TRUE(connection.IsStarted());  // the first run's thread waits after its end
    connection.Script(ScriptedConnection::Outcome::Connect);
    bool released = false;
    std::thread secondRunGo([&] {
        if (tavrin::testing_support::WaitUntil([&] { return connection.runs() == 2; })) connection.Go();
    });
    const int result = connection.gate.StartAndWait(kWaitMs, [&] {
        released = true;
        connection.Go();
        return true;
    });
    secondRunGo.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(connection.runs(), 2);
    if (!released) connection.Go();  // the held thread may return
    connection.gate.Stop();
}

TEST(StartGate, ACallerWaitsNoLongerThanItsOwnBound) {
    ScriptedConnection connection;
    connection.Script(ScriptedConnection::Outcome::Connect);
    // The run has not reported (it waits for its go): the caller ends with the time-out code.
    EXPECT_EQ(connection.gate.StartAndWait(20), 10002003);
    EXPECT_EQ(connection.gate.Waiters(), 0);
    // The run goes on without that caller; its outcome reaches the next one, from the same attempt.
    connection.Go();
    EXPECT_TRUE(tavrin::testing_support::WaitUntil([&] { return connection.gate.Connected(); }));
    EXPECT_EQ(connection.gate.StartAndWait(kWaitMs), 0);
    EXPECT_EQ(connection.runs(), 1);
    connection.gate.Stop();
}

}  // namespace
