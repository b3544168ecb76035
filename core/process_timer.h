#pragma once
// The one process-wide periodic timer: objects that need periodic work implement ITimer and
// register; every tick calls each registered object on the timer's ticker thread.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/critical_section.h"

namespace tavrin {

class ITimer {
public:
    virtual ~ITimer() = default;
    // Called once per tick on the process timer's ticker thread, inside the timer's lock. Must not
    // wait for a thread that is itself waiting to register or unregister. The result is ignored.
    virtual int OnTimer() = 0;
};

class CZrTimer {
public:
    CZrTimer() = default;
    // Removes the timer: no tick runs after the destructor has begun.
    ~CZrTimer();
    CZrTimer(const CZrTimer&) = delete;
    CZrTimer& operator=(const CZrTimer&) = delete;

    // Starts ticking: the first tick at once, then one every TimingMs(ProcessTimerPeriodMs).
    // 1 when it ticks (also when it did already), 0 when the ticker could not be created (logged)
    // or its start was refused because the library's run flag is down (see RunFlag): the timer
    // stays stopped, so a later Start tries again.
    int Start();

    // Stops the ticks and waits for a running tick to end; registrations are kept and tick again
    // after the next Start. Must not be called while holding Lock().
    void Remove();

    // Null is ignored; a second registration of the same object changes nothing. Waits for a tick
    // in progress.
    void Register(ITimer* receiver);
    void Unregister(ITimer* receiver);

    bool IsRunning() const { return running_.load() == 1; }

    // Held for the whole of a tick; callers that must change several registrations as one step take it.
    CriticalSection& Lock() { return lock_; }

private:
    void RunTicker();  // runs on the ticker thread
    void TimerTick();  // runs on the ticker thread

    CriticalSection lock_;  // guards receivers_; outer to every receiver's own lock
    std::set<ITimer*> receivers_;
    std::atomic<int> running_{0};

    std::mutex controlMutex_;  // serialises Start and Remove
    std::mutex tickerMutex_;   // guards stopTicker_
    std::condition_variable tickerWake_;
    bool stopTicker_ = false;
    std::thread ticker_;
};

// The single process timer; constructed on first use, removed at process exit.
CZrTimer& GetZrTimer();

}  // namespace tavrin
