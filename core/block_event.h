#pragma once
// One-shot wait events (a thread waits, with a time-out, for what another thread reports) and the
// process-wide pool that recycles them for requests that need one each.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "platform/critical_section.h"
#include "platform/event.h"

namespace tavrin {

// A signal given before the wait is not lost: it is kept as a pending mark until a Wait takes it.
class CBlockEvent {
public:
    CBlockEvent();
    CBlockEvent(const CBlockEvent&) = delete;
    CBlockEvent& operator=(const CBlockEvent&) = delete;

    // True when a signal was taken, false on time-out or on a closed event. kInfinite (or -1): no
    // limit. Re-arms the event in every case.
    bool Wait(uint32_t milliseconds);
    // Reports the awaited thing; wakes the waiter or leaves a pending mark. Any thread.
    void Signal();
    // Drops a pending signal, so that the next Wait waits for a new one.
    void Rearm();
    // Ends the event's use: a waiting and every later Wait return false, signals are dropped.
    void Close();

    bool IsSignalPending();

private:
    std::mutex mutex_;
    Event event_{EventReset::Auto};
    bool idle_ = true;     // false while a signal is pending
    bool closed_ = false;
};

// Recycles pooled objects (the library pools CBlockEvents). Every object is re-armed on its way in
// and out, so that an owner never sees a signal meant for the one before.
template <typename T>
class CPool {
public:
    static constexpr size_t kDefaultLimit = 50;

    explicit CPool(size_t limit = kDefaultLimit) : limit_(limit) {}
    CPool(const CPool&) = delete;
    CPool& operator=(const CPool&) = delete;

    // The oldest idle object, or a new one when none is idle.
    std::unique_ptr<T> Get() {
        std::unique_ptr<T> object;
        {
            CriticalSectionGuard guard(lock_);
            if (!idle_.empty()) {
                object = std::move(idle_.front());
                idle_.pop_front();
            }
        }
        if (!object) return std::make_unique<T>();
        // A late signal may have reached the object while it sat idle.
        object->Rearm();
        return object;
    }

    // Takes the object back and leaves `object` null. It is kept while the pool holds no more than
    // the limit, else freed (so up to limit + 1 idle objects are kept). Owners give theirs back
    // from destructors: an object the pool finds no memory to keep is freed.
    void Put(std::unique_ptr<T>& object) noexcept {
        if (!object) return;
        object->Rearm();
        CriticalSectionGuard guard(lock_);
        if (idle_.size() <= limit_) {
            try {
                idle_.push_back(std::move(object));
            } catch (const std::bad_alloc&) {
            }
        }
        object.reset();
    }

    size_t IdleCount() {
        CriticalSectionGuard guard(lock_);
        return idle_.size();
    }

private:
    CriticalSection lock_;
    std::deque<std::unique_ptr<T>> idle_;
    const size_t limit_;
};

// The one process-wide pool of wait events.
CPool<CBlockEvent>& GetBlockEventPool();

}  // namespace tavrin
