#pragma once
// The start of a long-lived connection thread and the wait for its first login: one form for
// every connection thread that callers start on demand (the quote connections, the news
// connections). Any number of callers may start and wait at once; each one gets the outcome of
// the attempt it waited for, also when that attempt ended before the caller woke and a newer one
// has begun. A run that ends clears the connected flag, and a run that ends before it reported
// its first login wakes its waiters with a failure. A run told to stop (StopMe, from any thread)
// that has not ended yet is joined by the next start, which then begins a new attempt.
//
// Threads: StartAndWait and Stop run on callers' threads; RunBegins, FirstLoginDone and RunEnds
// on the connection thread itself.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/base_thread.h"

namespace tavrin {

class ConnectionStartGate {
public:
    // `startThread` starts the thread's body (CBaseThread::ThreadStart of the owner); 0 on success.
    ConnectionStartGate(CBaseThread& thread, std::function<int()> startThread)
        : thread_(thread), startThread_(std::move(startThread)) {}

    // Starts the thread unless it runs and waits, at most `waitMs` on the caller's thread, for the
    // outcome of the current attempt: 0 when it connected and logged in, 10002003 when no outcome
    // came in time, else 10002002; 10001001 when the start was refused (the library's run flag is
    // down: see RunFlag). `mayStart`, when given, is asked under the lifecycle lock before a run is
    // started (not when one runs): false refuses with 10001001, starting nothing. It must take no
    // lock that is held around a Stop or JoinEndingRun.
    int StartAndWait(uint32_t waitMs, const std::function<bool()>& mayStart = nullptr);
    // Stops the thread and joins it; no start can slip in between.
    void Stop();
    // Joins a run that was told to stop and is still ending; a running one (also one a caller has
    // started again meanwhile) is left alone.
    void JoinEndingRun();

    // The connection thread's own reports.
    void RunBegins() { connected_ = false; }
    void FirstLoginDone(bool connected);
    // The run is ending and takes no caller: a start from now on joins it and begins the next
    // attempt. Its own attempt's waiters still learn its outcome (RunEnds).
    void RunCloses();
    void RunEnds();

    bool Connected() const { return connected_.load(); }
    // Callers inside StartAndWait that hold their attempt and wait for its outcome.
    int Waiters() const { return waiters_.load(); }

private:
    struct Attempt {
        bool done = false;
        bool connected = false;
        bool runEnded = false;  // the run it started closed to callers (RunCloses) or ended (RunEnds)
    };

    // Whether the current attempt's run has reported its end; its thread may still be returning.
    bool RunHasEnded();
    // Records the attempt's outcome, once, and wakes its waiters. Under mutex_.
    void ReportLocked(bool connected);

    CBaseThread& thread_;
    const std::function<int()> startThread_;
    std::mutex lifecycleMutex_;  // starts and stops, one at a time
    std::mutex mutex_;           // guards attempt_ and its fields
    std::condition_variable reported_;
    std::shared_ptr<Attempt> attempt_ = std::make_shared<Attempt>();
    std::atomic<bool> connected_{false};
    std::atomic<int> waiters_{0};
};

}  // namespace tavrin
