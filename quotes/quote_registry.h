#pragma once
// The live subscriptions of one real-time family by serial id, the queue of cancels still to be
// sent and the send-pending flag that the family's connection thread watches. csq and chq each
// keep one. Every operation takes the registry lock; the records hand out references, and the
// last reference is always dropped by the caller after the lock is left. A record taken out is
// deactivated under the lock: once a cancel has seen it gone (also one that found nothing because
// a cancel of all took it), no callback of it begins.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "quotes/quote_subscription.h"

namespace tavrin {

// Records taken out of a registry, by serial id; the registry's references pass with them. Taking
// records out moves the registry's own map nodes, so cancel and stop allocate nothing for it.
using QuoteRecords = std::map<int32_t, QuoteSubscription*>;

class QuoteRegistry {
public:
    // A serial id from `counter` (1 .. 2147483647, then 1 again) that no live subscription holds.
    int32_t NextSerial(std::atomic<int32_t>& counter) const;

    size_t Size() const;
    bool Empty() const { return Size() == 0; }
    // Registers the record with a reference of its own (it is sent by the connection thread). A
    // failed allocation throws std::bad_alloc with neither taken.
    void Insert(QuoteSubscription* record);
    // Moves the record, when known, into `removed` and queues its cancel.
    void Remove(int32_t serialId, QuoteRecords& removed);
    // Takes every record out and empties the cancel queue.
    QuoteRecords RemoveAll();
    // Takes out every record for which `pick` answers true, queueing their cancels.
    QuoteRecords RemoveIf(const std::function<bool(QuoteSubscription&)>& pick);
    // Visits every record in serial-id order under the lock.
    void ForEach(const std::function<void(QuoteSubscription&)>& visit) const;

    // The connection thread's side.
    QuoteSubscription* Find(int32_t serialId);  // with a reference, or null
    QuoteSubscription* NextUnsent();             // marks it sent; with a reference, or null
    int32_t NextCancel();                        // -1 when none
    void MarkAllUnsent();                        // after a reconnect
    // Cancel, then send again: after a market notice (matching records) or an overflow (one).
    int ResubscribeMarket(int market);
    void Resend(int32_t serialId);
    void RearmAfterCancel(int32_t serialId);

    bool SendPending() const { return sendPending_.load() != 0; }
    // Called whenever a frame or cancel is queued (the connection's wake), under the registry
    // lock: it must take no lock.
    void SetWake(std::function<void()> wake) {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_ = std::move(wake);
    }
    // Clears the flag unless a frame or cancel still waits (checked under the lock, so no wake is lost).
    void ClearSendPendingIfIdle();

private:
    // Under the lock. A cancel that finds no memory is not sent (logged): the server's pushes for
    // a record taken out find no record and are dropped, and a record to be sent again is not.
    void QueueCancel(int32_t serialId);
    // Under the lock.
    void MarkSendPending() {
        sendPending_.store(1);
        if (wake_) wake_();
    }

    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::map<int32_t, QuoteSubscription*> records_;
    std::deque<int32_t> cancels_;
    std::atomic<int> sendPending_{0};
};

// Drops the references of records taken out of a registry. Outside any callback it first joins
// their decode threads, so that no callback of them runs once it returns; inside one (a cancel
// made from a callback) it waits for nothing, as the decode threads may be inside callbacks that
// wait for the caller: their last references then go to threads of their own.
void RetireSubscriptions(QuoteRecords records);

}  // namespace tavrin
