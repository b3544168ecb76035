#pragma once
// Stands in for Win32 events: auto- and manual-reset, waits with a time-out in milliseconds and
// WaitForSingleObject-like results, and SignalObjectAndWait for a mutex released while waiting.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavrin {

// A wait of this many milliseconds has no limit.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult : uint32_t {
    Signalled = 0,          // WAIT_OBJECT_0
    TimedOut = 258,         // WAIT_TIMEOUT
    Failed = 0xFFFFFFFFu,   // WAIT_FAILED
};

enum class EventReset {
    Auto,    // a successful wait consumes the signal; one Set wakes one waiter
    Manual,  // the signal stays until Reset; one Set wakes every waiter
};

class Event {
public:
    explicit Event(EventReset reset, bool initiallySet = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;

    // Waits until the event is set or `milliseconds` have passed (kInfinite: no limit).
    WaitResult Wait(uint32_t milliseconds);

private:
    friend WaitResult SignalObjectAndWait(std::unique_lock<std::mutex>& held, Event& waitOn,
                                          uint32_t milliseconds);

    // Waits with `lock` on this event's mutex held; consumes the signal of an auto-reset event.
    WaitResult WaitLocked(std::unique_lock<std::mutex>& lock, uint32_t milliseconds);

    const EventReset reset_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_;
};

// Releases `held` and starts waiting on `waitOn` as one step: no Set of `waitOn` made after the
// release can be missed. `held` is locked again before the call returns, whatever the result.
// A `held` that is not locked gives Failed without waiting.
WaitResult SignalObjectAndWait(std::unique_lock<std::mutex>& held, Event& waitOn, uint32_t milliseconds);

}  // namespace tavrin
