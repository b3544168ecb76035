#include "platform/event.h"

#include <chrono>

namespace tavrin {

Event::Event(EventReset reset, bool initiallySet) : reset_(reset), set_(initiallySet) {}

void Event::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    if (reset_ == EventReset::Auto) {
        changed_.notify_one();
    } else {
        changed_.notify_all();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

WaitResult Event::Wait(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return WaitLocked(lock, milliseconds);
}

WaitResult Event::WaitLocked(std::unique_lock<std::mutex>& lock, uint32_t milliseconds) {
    if (milliseconds == kInfinite) {
        changed_.wait(lock, [this] { return set_; });
    } else {
        // A deadline on the monotonic clock, so spurious wake-ups never stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        if (!changed_.wait_until(lock, deadline, [this] { return set_; })) return WaitResult::TimedOut;
    }
    if (reset_ == EventReset::Auto) set_ = false;
    return WaitResult::Signalled;
}

WaitResult SignalObjectAndWait(std::unique_lock<std::mutex>& held, Event& waitOn, uint32_t milliseconds) {
    if (!held.owns_lock()) return WaitResult::Failed;
    WaitResult result;
    {
        // Taking the event's own mutex before releasing `held` makes release and wait one step:
        // a Set needs that mutex, so it either came before (and is seen) or waits for the wait.
        std::unique_lock<std::mutex> eventLock(waitOn.mutex_);
        held.unlock();
        result = waitOn.WaitLocked(eventLock, milliseconds);
    }
    // The event's mutex is released first: the signalling side takes `held` before the event's.
    held.lock();
    return result;
}

}  // namespace tavrin
