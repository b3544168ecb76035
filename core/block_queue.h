#pragma once
// First-in first-out hand-off from any number of producer threads to one consumer thread, with a
// blocking pop that a deactivation ends. Unbounded: a push never waits and never drops. A push
// signals the consumer only while it sleeps in a pop, so a consumer that keeps up costs its
// producer no wake-up.
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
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
        size_.store(items_.size(), std::memory_order_release);
        if (sleepers_ > 0) arrived_.Set();
    }

    // Appends copies of `items` in order under one lock and wakes the consumer once: for a
    // producer that has several items at a time. Any thread.
    template <typename Container>
    void PushAll(const Container& items) {
        if (items.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        items_.insert(items_.end(), items.begin(), items.end());
        size_.store(items_.size(), std::memory_order_release);
        if (sleepers_ > 0) arrived_.Set();
    }

    // Pop looks for an item this long, yielding its processor in between, before it sleeps: a
    // consumer that has caught up with a producer sending in bursts is then not put to sleep and
    // woken again for every burst. Zero (the default) sleeps at once. Set before the consumer runs.
    void SetSpinBeforeWait(std::chrono::microseconds spin) { spin_ = spin; }

    // The consumer's take: waits without limit while the active queue is empty. Returns the number
    // of items left after taking one, or -1 when the queue is (or becomes) inactive; `item` is
    // written only when one was taken.
    int Pop(T& item) {
        if (spin_.count() > 0 && size_.load(std::memory_order_acquire) == 0) SpinForItem();
        std::unique_lock<std::mutex> lock(mutex_);
        if (WaitWhileEmpty(lock, kInfinite)) {
            item = std::move(items_.front());
            items_.pop_front();
            size_.store(items_.size(), std::memory_order_relaxed);
        }
        return active_ ? static_cast<int>(items_.size()) : -1;
    }

    // Pop for every queued item at once: waits as Pop does, then hands them all, in order, to the
    // caller (whose earlier contents are dropped). Returns the number taken, or -1 (nothing taken)
    // when the queue is (or becomes) inactive. One lock for a whole burst instead of one per item.
    // With `waitMs` other than kInfinite it waits at most that long and returns 0 when nothing came.
    int PopAll(std::deque<T>& out, uint32_t waitMs = kInfinite) {
        if (spin_.count() > 0 && size_.load(std::memory_order_acquire) == 0) SpinForItem();
        std::unique_lock<std::mutex> lock(mutex_);
        out.clear();
        if (!WaitWhileEmpty(lock, waitMs)) return active_ ? 0 : -1;
        out.swap(items_);
        size_.store(0, std::memory_order_relaxed);
        return static_cast<int>(out.size());
    }

    // The consumer's wait for an item without taking it: waits at most `waitMs` while the active
    // queue is empty. True when an item is queued; false when the time passed first or the queue
    // is (or becomes) inactive.
    bool WaitForItem(uint32_t waitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return WaitWhileEmpty(lock, waitMs);
    }

    // Takes out the queued items `choose` picks and keeps the others in their order, under one
    // lock: `choose` is called once for each item, front to back, and may pick by what it has
    // seen before. Allocates nothing (T's moves must not throw), so it also serves where memory
    // may be out. Returns the number taken out.
    template <typename Choose>
    int RemoveIf(Choose&& choose) {
        static_assert(std::is_nothrow_move_assignable<T>::value, "a throwing move could lose items");
        std::lock_guard<std::mutex> lock(mutex_);
        auto kept = items_.begin();
        for (auto item = items_.begin(); item != items_.end(); ++item) {
            if (choose(static_cast<const T&>(*item))) continue;
            if (kept != item) *kept = std::move(*item);
            ++kept;
        }
        const int removed = static_cast<int>(items_.end() - kept);
        items_.erase(kept, items_.end());
        size_.store(items_.size(), std::memory_order_relaxed);
        return removed;
    }

    // Items queued now (a snapshot; the consumer's view of what is left).
    int Size() const { return static_cast<int>(size_.load(std::memory_order_acquire)); }

    // Takes the first queued item, if any, without waiting and without looking at the active flag;
    // false when the queue is empty. Allocates nothing: for end paths that empty the queue.
    bool TryPop(T& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return false;
        item = std::move(items_.front());
        items_.pop_front();
        size_.store(items_.size(), std::memory_order_relaxed);
        return true;
    }

    // Hands every queued item, in order, to the caller; the caller's earlier contents are dropped.
    // Neither waits nor looks at the active flag. Returns the number handed over.
    int TakeAll(std::deque<T>& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        out.clear();
        out.swap(items_);
        size_.store(0, std::memory_order_relaxed);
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
    // `lock` holds mutex_: sleeps while the active queue is empty, at most `waitMs` (kInfinite:
    // without limit). True when the queue is active and holds an item.
    bool WaitWhileEmpty(std::unique_lock<std::mutex>& lock, uint32_t waitMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (active_ && items_.empty()) {
            if (waitMs == kInfinite) {
                Sleep(lock, kInfinite);
            } else {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                Sleep(lock, static_cast<uint32_t>(left.count()));
            }
        }
        return active_ && !items_.empty();
    }

    // The consumer's sleep until a push or a deactivation signals it, or `waitMs` have passed;
    // `lock` holds mutex_.
    void Sleep(std::unique_lock<std::mutex>& lock, uint32_t waitMs = kInfinite) {
        ++sleepers_;
        SignalObjectAndWait(lock, arrived_, waitMs);
        --sleepers_;
    }

    // Until an item is there, the queue is deactivated or the spin time is over.
    void SpinForItem() const {
        const auto until = std::chrono::steady_clock::now() + spin_;
        while (size_.load(std::memory_order_acquire) == 0 && active_.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }

    std::chrono::microseconds spin_{0};
    std::atomic<size_t> size_{0};  // items_.size(), for the spin: written under the lock
    std::mutex mutex_;  // guards everything below
    Event arrived_{EventReset::Auto};
    std::deque<T> items_;
    int sleepers_ = 0;  // consumers waiting on arrived_
    std::atomic<bool> active_{true};  // read without the lock by the spin only
};

}  // namespace tavrin
