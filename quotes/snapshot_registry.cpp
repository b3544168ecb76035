/*
 * Keeps snapshot requests alive and findable between the caller that waits and the thread that
 * answers. Queue files a request under a new serial and adds the serial to a send queue;
 * NextPending yields serials in that order, and Take finds the request again when its answer
 * comes. The map owns one reference per entry, which Take without keep passes on and Forget and
 * FailAll release. The registry's mutex guards the map and queue, while each request's own mutex
 * guards its outcome.
 */
#include "quotes/snapshot_registry.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "quotes/quote_frames.h"

namespace tavrin {

// Keys 7, 5, 7 sort to (5,1), (7,0), (7,2) and shrink to (5,1), (7,2), so Find(7) gives row 2.
void SnapshotRows::Assign(const std::vector<int64_t>& keys) {
    byKey_.clear();
    byKey_.reserve(keys.size());
    for (size_t row = 0; row < keys.size(); ++row) byKey_.emplace_back(keys[row], static_cast<int>(row));
    std::sort(byKey_.begin(), byKey_.end());
    // Equal keys lie in row order: the last of each run wins.
    size_t kept = 0;
    // Compacts in place: kept never passes the entry being read, so no unread entry is
    // overwritten.
    for (const auto& entry : byKey_) {
        if (kept > 0 && byKey_[kept - 1].first == entry.first) {
            byKey_[kept - 1].second = entry.second;
        } else {
            byKey_[kept++] = entry;
        }
    }
    byKey_.resize(kept);
}

int SnapshotRows::Find(int64_t key) const {
    auto found = std::lower_bound(byKey_.begin(), byKey_.end(), key,
                                  [](const std::pair<int64_t, int>& entry, int64_t wanted) { return entry.first < wanted; });
    return found != byKey_.end() && found->first == key ? found->second : -1;
}

void SnapshotRequest::Release() {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (references_.fetch_sub(1) == 1) delete this;
}

void SnapshotRequest::Complete(int code) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return;
        resultCode_ = code;
        done_ = true;
    }
    // Woken after the lock is left, the caller runs at once instead of waking only to wait for
    // the mutex. The completing thread holds a reference, so the request outlives the notify.
    completed_.notify_all();
}

bool SnapshotRequest::WaitCompleted(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping and after each wake, so an earlier completion or a
    // spurious wake is handled.
    return completed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return done_; });
}

bool SnapshotRequest::IsCompleted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

// Also 0 before completion, so a 0 means success only once the request is completed.
int SnapshotRequest::ResultCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resultCode_;
}

SnapshotRegistry::~SnapshotRegistry() { FailAll(TK_ERR_NOT_LOGGED_IN); }

int32_t SnapshotRegistry::NextSerial() {
    int32_t current = serialCounter_.load();
    int32_t next = 0;
    do {
        // Wraps from INT32_MAX to 1, because NextPending uses 0 for an empty queue. A failed
        // exchange reloads current, and next is computed afresh.
        next = current >= INT32_MAX ? 1 : current + 1;
    } while (!serialCounter_.compare_exchange_weak(current, next));
    return next;
}

void SnapshotRegistry::Queue(SnapshotRequest* request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a wrap a serial may still belong to a waiting request, hence the search for a free
    // one.
    int32_t serial = NextSerial();
    while (requests_.count(serial) != 0) serial = NextSerial();
    request->serialId = serial;
    // The serial goes into the frame at byte 10 in the host's byte order; a frame shorter than the
    // head is left as it is.
    if (request->frame.size() >= static_cast<size_t>(kQuoteReqHeadBytes)) {
        std::memcpy(&request->frame[10], &serial, sizeof(serial));
    }
    // All or nothing: a request that finds no memory to be queued is not held.
    auto entry = requests_.emplace(serial, request).first;
    try {
        pending_.push_back(serial);
    } catch (...) {
        requests_.erase(entry);
        throw;
    }
    // Added once nothing can throw any more, and still under the lock, so nobody can release the
    // map's reference before it is counted.
    request->AddRef();
}

SnapshotRequest* SnapshotRegistry::Take(int32_t serialId, bool keep) {
    SnapshotRequest* request = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = requests_.find(serialId);
        if (found == requests_.end()) return nullptr;
        request = found->second;
        if (keep) {
            // Counted under the lock, or a concurrent Forget could free the request first.
            request->AddRef();
        } else {
            requests_.erase(found);  // the map's reference passes to the caller
        }
    }
    return request;
}

// The serial may belong to a request already forgotten; Take then returns null for it.
int32_t SnapshotRegistry::NextPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) return 0;
    const int32_t serial = pending_.front();
    pending_.pop_front();
    return serial;
}

void SnapshotRegistry::FailAll(int code) {
    std::map<int32_t, SnapshotRequest*> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.clear();
        // Emptied under the lock but completed outside it, so the registry is not held while
        // callers are woken and requests deleted.
        all.swap(requests_);
    }
    for (auto& entry : all) {
        entry.second->Complete(code == 0 ? TK_ERR_NOT_LOGGED_IN : code);
        entry.second->Release();
    }
}

void SnapshotRegistry::Forget(int32_t serialId) {
    SnapshotRequest* request = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = requests_.find(serialId);
        if (found == requests_.end()) return;
        request = found->second;
        requests_.erase(found);
    }
    // Drops only the map's reference and completes nothing; a thread that has taken the request
    // keeps it alive through its own.
    request->Release();
}

size_t SnapshotRegistry::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

}  // namespace tavrin
