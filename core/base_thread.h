#pragma once
// Worker threads of the library and the library-wide run flag that ends all of them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "interface/TavrinAPI.h"
#include "platform/critical_section.h"

namespace tavrin {

// The library-wide run flag: 1 while the library may work. Clearing it makes every thread's
// IsStop true at once and wakes every WaitForStop.
//
// It is also the gate of every thread start: a thread is made under the flag's lock, and only
// while the flag is up, so a start never races the lowering of a stop. Either the thread was made
// before (the stop, which lowers the flag and then stops and joins its threads, ends it) or the
// start is refused. Each change between up and down begins a new session: a call reads the
// session as it begins and has its starts refused once a stop (or a stop and a new start) came.
class RunFlag {
public:
    // Asks only that the flag be up.
    static constexpr uint64_t kAnySession = 0;

    constexpr explicit RunFlag(int initial) : value_(initial) {}
    RunFlag(const RunFlag&) = delete;
    RunFlag& operator=(const RunFlag&) = delete;

    int Load() const { return value_.load(); }
    // Stores `value` under the gate's lock and returns the previous one.
    int Exchange(int value);
    // The number of the current session; never kAnySession.
    uint64_t Session() const { return session_.load(); }
    // Whether the flag is up and, unless `session` is kAnySession, still in that session.
    bool UpIn(uint64_t session) const;
    // Runs `makeThread` under the gate's lock when the flag is up in `session`, and returns its
    // code; else 10001001 without running it (one log line per session at most, outside the lock).
    // `makeThread` makes the thread and neither logs nor waits for anything.
    int StartThread(uint64_t session, const std::function<int()>& makeThread);

private:
    std::atomic<int> value_;
    std::atomic<uint64_t> session_{1};
    std::atomic<uint64_t> refusalLogged_{0};  // the session whose refused start was logged last
    std::mutex gate_;
};

extern RunFlag LibraryRunFlag;

// Base of every worker thread. A derived class supplies DoThreadProc, which loops while IsStop is
// false and keeps every blocking step bounded or woken by its StopMe. A stop is StopMe, then later
// WaitThreadStop. Destroying the object neither stops nor joins a running thread.
class CBaseThread {
public:
    CBaseThread();
    virtual ~CBaseThread();
    CBaseThread(const CBaseThread&) = delete;
    CBaseThread& operator=(const CBaseThread&) = delete;

    // Starts the thread unless it runs already (then nothing changes) and sets the own run flag
    // to 1 first. Refused while LibraryRunFlag is down (see RunFlag::StartThread): 10001001.
    // 0 when the thread runs; TK_ERR_SYSTEM, or TK_ERR_OUT_OF_MEMORY, (logged) when it could not
    // be created.
    virtual int ThreadStart();
    // Clears the own run flag and wakes WaitForStop; returns the flag's previous value. Any thread.
    virtual int StopMe();
    // Joins the thread, if any, and marks the object not started. Never called by the thread itself.
    virtual void WaitThreadStop();
    // StopMe and WaitThreadStop as one step: a ThreadStart racing the stop cannot slip in between
    // and leave the join waiting on a fresh run. For threads that callers start on demand.
    void StopAndWait();
    // The start side of that pair: starts the thread unless it runs, joining first a run told to
    // stop on its own that is still ending (never while the library-wide flag is down: stop is
    // ending every thread then). Callers that race each other or a stop join and start one at a
    // time, so none joins a run another one has just started. `session` (RunFlag::Session, read
    // as the caller's call began) refuses the start with 10001001 once a stop has come since.
    // 0, or ThreadStart's code.
    int StartOrRestart(uint64_t session = RunFlag::kAnySession);
    // Joins a run told to stop that is still ending; a running one (also one started again
    // meanwhile) is left alone. Never called by the thread itself.
    void JoinIfEnding();
    // True when LibraryRunFlag or the own run flag is not 1. Any thread; takes no lock.
    virtual bool IsStop();

    // True from a successful ThreadStart until the body has returned or the thread was joined.
    bool IsStarted() const { return started_.load() == 1; }
    // False from StopMe until the next ThreadStart: a started thread without it is ending.
    bool OwnRunFlagSet() const { return ownRunFlag_.load() == 1; }

protected:
    // The thread body; runs on the object's own thread. Its result is the thread's exit code. A
    // body that a failed allocation ends (an exception no step of it turned into a code) runs
    // again from its start after a short pause, unless the thread was told to stop.
    virtual unsigned DoThreadProc() = 0;
    // Right before a new run's thread is made, under the start's locks (not when the thread runs
    // already or the start is refused): what the run needs set up first. Must not log or wait.
    virtual void BeforeRun() {}

    // The body's sleep: waits up to `milliseconds` and ends early when IsStop turns true (StopMe or
    // a cleared LibraryRunFlag). Returns IsStop at the end, so `if (WaitForStop(ms)) break;`.
    bool WaitForStop(uint32_t milliseconds);
    // The same sleep, also ended early once `done` holds: it is looked at whenever a waiter is
    // woken, so whoever makes it true calls WakeStopWaiters after. Returns IsStop() || done().
    bool WaitForStopOr(uint32_t milliseconds, const std::function<bool()>& done);

private:
    // The one start: through the run flag's gate, in `session`.
    int StartIn(uint64_t session);
    // Under lock_ and the gate: makes the thread unless it runs, handing a thread whose body has
    // returned unjoined to `ended`. 0 or the failure's code, unlogged.
    int MakeThread(std::thread& ended);
    void RunBody();
    static void ReleaseEndedThread(std::thread& ended);

    std::atomic<int> ownRunFlag_{1};
    std::atomic<int> started_{0};
    CriticalSection lock_;  // serialises start and join
    std::thread thread_;
};

// Inside a catch handler on a library thread: the code of the exception being handled
// (TK_ERR_OUT_OF_MEMORY for a failed allocation, else TK_ERR_INTERNAL; core/allocation_failure.h),
// logged in one line with `where`.
// A loop that serves subscriptions gives that code to the subscription the failed step served and
// goes on; the thread body's own handler only logs.
int FailedThreadStep(const char* where) noexcept;

// Wakes every thread sleeping in WaitForStop so that it looks at its stop query again.
void WakeStopWaiters();

}  // namespace tavrin
