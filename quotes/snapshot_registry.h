#pragma once
// Snapshots of a real-time family: one SnapshotRequest per snapshot call carries the request from
// the caller's thread to the family's snapshot connection and its answer back; the family's
// SnapshotRegistry holds the requests by serial id and the queue of those still to be sent. csq and
// chq each keep one registry, one snapshot connection (quotes/snapshot_connection.h) and one
// usage thread (quotes/snapshot_usage_thread.h).
//
// Threads: callers queue and wait; the connection thread (quotes/snapshot_connection.h) sends,
// reads, decodes and completes. A request is
// reference-counted: the caller and the thread that reads its answer each hold one while they use
// it. Completion is one-shot: the first result code wins.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/result_arena.h"

namespace tavrin {

// The rows of a request's codes by quote key, for its decoder: a key named twice maps to its last
// row. One sorted array, built once per request and searched for each answer record.
class SnapshotRows {
public:
    // keys[row] is the quote key of row `row`.
    void Assign(const std::vector<int64_t>& keys);
    // The row of `key`, -1 when no code has it.
    int Find(int64_t key) const;

private:
    std::vector<std::pair<int64_t, int>> byKey_;  // sorted by key, one entry per key
};

class SnapshotRequest {
public:
    // A new request with one reference, held by the caller.
    static SnapshotRequest* Create() { return new SnapshotRequest(); }

    void AddRef() { references_.fetch_add(1); }
    void Release();

    // Stores the outcome and wakes the caller; later completions are ignored.
    void Complete(int code);
    // Waits up to `milliseconds`; true when completed.
    bool WaitCompleted(uint32_t milliseconds);
    bool IsCompleted();
    int ResultCode();

    // Set before queueing, then read-only (the frame's serial id is rewritten while queueing).
    std::string frame;
    int32_t serialId = 0;
    uint16_t msgType = 0;
    bool fundValuation = false;
    std::vector<std::string> codes;
    std::vector<std::string> fieldNames;
    std::vector<std::string> dates;
    std::vector<int> stockIndexes;
    SnapshotRows rowByKey;
    std::vector<int16_t> requestedIds;    // the caller's field ids, derived ones (negative) included

    // Written by the decoder on the connection thread before completion.
    std::unique_ptr<clistchunkwraper> resultArena;
    _tagTKDATA* result = nullptr;

private:
    SnapshotRequest() = default;
    ~SnapshotRequest() = default;

    std::atomic<int> references_{1};
    std::mutex mutex_;
    std::condition_variable completed_;
    bool done_ = false;
    int resultCode_ = 0;
};

class SnapshotRegistry {
public:
    ~SnapshotRegistry();

    // Registers the request under a fresh serial id (written into the request and its frame) with
    // a reference of its own and queues it for sending; the caller wakes the connection thread.
    // Throws (no memory) with nothing registered.
    void Queue(SnapshotRequest* request);
    // The registered request with a reference added, or null; removed from the map unless `keep`.
    SnapshotRequest* Take(int32_t serialId, bool keep);
    // The oldest queued serial id, 0 when none.
    int32_t NextPending();
    // Completes every registered request with `code` (10001001 for 0) and forgets them all.
    void FailAll(int code);
    // A caller gave up waiting: the request leaves the map (its serial may stay queued; it is skipped).
    void Forget(int32_t serialId);
    size_t Size() const;

private:
    int32_t NextSerial();

    mutable std::mutex mutex_;
    std::map<int32_t, SnapshotRequest*> requests_;  // each holds a reference
    std::deque<int32_t> pending_;
    std::atomic<int32_t> serialCounter_{0};
};

}  // namespace tavrin
