#include "core/block_event.h"

namespace tavrin {

CBlockEvent::CBlockEvent() = default;

bool CBlockEvent::Wait(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitResult last = WaitResult::Signalled;
    // A set event without a pending mark (left from a signal taken earlier) only makes us wait again.
    while (idle_ && !closed_ && last == WaitResult::Signalled) {
        last = SignalObjectAndWait(lock, event_, milliseconds);
    }
    idle_ = true;
    return last == WaitResult::Signalled && !closed_;
}

void CBlockEvent::Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    idle_ = false;
    event_.Set();
}

void CBlockEvent::Rearm() {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_ = true;
    event_.Reset();
}

void CBlockEvent::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    event_.Set();  // wakes a waiter, which then sees the event closed
}

bool CBlockEvent::IsSignalPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !idle_;
}

CPool<CBlockEvent>& GetBlockEventPool() {
    static CPool<CBlockEvent> pool;
    return pool;
}

}  // namespace tavrin
