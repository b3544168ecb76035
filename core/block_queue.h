#pragma once
// First-in first-out hand-off from any number of producer threads to one consumer thread, with a
// blocking pop that a deactivation ends. Unbounded: a push never waits and never drops.
#include <deque>
#include <mutex>
#include <utility>

#include "platform/event.h"

namespace tavrin {

template <typename T>
class CBlockQueue {
public:
    CBlockQueue() = default;
    CBlockQueue(const CBlockQueue&) = delete;
    CBlockQueue& operator=(const CBlockQueue&) = delete;

    // Appends a copy and wakes the consumer. Also appends while the queue is inactive. Any thread.
    void Push(const T& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(item);
        arrived_.Set();
    }

    // The consumer's take: waits without limit while the active queue is empty. Returns the number
    // of items left after taking one, or -1 when the queue is (or becomes) inactive; `item` is
    // written only when one was taken.
    int Pop(T& item) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (active_) {
            while (items_.empty()) {
                SignalObjectAndWait(lock, arrived_, kInfinite);
                if (!active_) break;
            }
            if (active_ && !items_.empty()) {
                item = std::move(items_.front());
                items_.pop_front();
            }
        }
        return active_ ? static_cast<int>(items_.size()) : -1;
    }

    // Hands every queued item, in order, to the caller; the caller's earlier contents are dropped.
    // Neither waits nor looks at the active flag. Returns the number handed over.
    int TakeAll(std::deque<T>& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        out.clear();
        out.swap(items_);
        return static_cast<int>(out.size());
    }

    void Activate() {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = true;
    }

    // Ends a waiting Pop with -1 and makes later pops return -1 at once, until Activate.
    void Deactivate() {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = false;
        arrived_.Set();
    }

private:
    std::mutex mutex_;  // guards everything below
    Event arrived_{EventReset::Auto};
    std::deque<T> items_;
    bool active_ = true;
};

}  // namespace tavrin
