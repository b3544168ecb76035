/*
 * Keeps a family's live subscriptions in a map ordered by serial id, along with what the
 * connection thread still has to send for them. A record enters unsent, and NextUnsent marks it
 * sent as it hands it out. To send one again, its cancel is queued first, and RearmAfterCancel
 * makes it unsent once that cancel has been dealt with. One mutex guards the map, the cancel queue
 * and the sent flags, while the pending flag is atomic so it can be polled without the lock.
 */
#include "quotes/quote_registry.h"

#include <climits>
#include <new>

#include "core/callback_scope.h"
#include "core/log_writer.h"

namespace tavrin {

// The counter moves on even when the id turns out to be taken, so the next pass tries the
// following one: from 2147483647 it goes to 1, and to 2 if 1 is still live. The id is not reserved
// in the map until Insert.
int32_t QuoteRegistry::NextSerial(std::atomic<int32_t>& counter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    while (true) {
        int32_t current = counter.load();
        int32_t next = current >= INT32_MAX ? 1 : current + 1;
        if (!counter.compare_exchange_weak(current, next)) continue;
        if (records_.count(next) == 0) return next;
    }
}

size_t QuoteRegistry::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

void QuoteRegistry::Insert(QuoteSubscription* record) {
    std::lock_guard<std::mutex> lock(mutex_);
    record->sent = false;
    records_[record->SerialId()] = record;  // out of memory: nothing is taken
    record->AddRef();
    MarkSendPending();
}

// No Release happens here: the registry's reference travels with the map node into `removed`. An
// unknown id leaves `removed` as it was and queues no cancel.
void QuoteRegistry::Remove(int32_t serialId, QuoteRecords& removed) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(serialId);
    if (found == records_.end()) return;
    found->second->Deactivate();  // under the lock: a cancel that finds nothing finds it deactivated
    removed.insert(records_.extract(found));
    QueueCancel(serialId);
    MarkSendPending();
}

QuoteRecords QuoteRegistry::RemoveAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    QuoteRecords all;
    all.swap(records_);
    for (auto& entry : all) entry.second->Deactivate();
    cancels_.clear();
    return all;
}

// `pick` runs with the mutex held, so it must not call back into this registry.
QuoteRecords QuoteRegistry::RemoveIf(const std::function<bool(QuoteSubscription&)>& pick) {
    std::lock_guard<std::mutex> lock(mutex_);
    QuoteRecords picked;
    for (auto it = records_.begin(); it != records_.end();) {
        if (!pick(*it->second)) {
            ++it;
            continue;
        }
        it->second->Deactivate();
        QueueCancel(it->first);
        // The iterator steps on before its node is extracted, since extraction takes that node out
        // of the map being walked.
        picked.insert(records_.extract(it++));
    }
    if (!cancels_.empty()) MarkSendPending();
    return picked;
}

// Swallowing the failure matters to RemoveIf: an exception there would destroy its local map of
// raw pointers and lose their references.
void QuoteRegistry::QueueCancel(int32_t serialId) {
    try {
        cancels_.push_back(serialId);
    } catch (const std::bad_alloc&) {
        LogError("cancel of [serialid:%d] not sent: out of memory.\n", serialId);
    }
}

void QuoteRegistry::ForEach(const std::function<void(QuoteSubscription&)>& visit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : records_) visit(*entry.second);
}

QuoteSubscription* QuoteRegistry::Find(int32_t serialId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(serialId);
    if (found == records_.end()) return nullptr;
    // Taken under the lock; otherwise another thread could remove the record and drop its last
    // reference before the caller has its own.
    found->second->AddRef();
    return found->second;
}

// Marks the record before its frame has gone out. With ids 3 (sent), 5 and 9, successive calls
// return 5, 9 and then null.
QuoteSubscription* QuoteRegistry::NextUnsent() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : records_) {
        if (entry.second->sent) continue;
        entry.second->sent = true;
        entry.second->AddRef();
        return entry.second;
    }
    return nullptr;
}

int32_t QuoteRegistry::NextCancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancels_.empty()) return -1;
    const int32_t serial = cancels_.front();
    cancels_.pop_front();
    return serial;
}

void QuoteRegistry::MarkAllUnsent() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : records_) entry.second->sent = false;
    // These cancels belonged to the lost connection. Records that were waiting for a cancel before
    // being sent again are covered by the cleared sent flags.
    cancels_.clear();
    MarkSendPending();
}

// Only cancels are queued here; the records stay marked sent, so NextUnsent cannot send them again
// ahead of their cancels.
int QuoteRegistry::ResubscribeMarket(int market) {
    std::lock_guard<std::mutex> lock(mutex_);
    int matched = 0;
    for (auto& entry : records_) {
        if (!entry.second->MatchMarket(market)) continue;
        LogInfo("serialid %d match market %d, will resubscribe.\n", entry.first, market);
        QueueCancel(entry.first);
        ++matched;
    }
    if (matched > 0) MarkSendPending();
    return matched;
}

void QuoteRegistry::Resend(int32_t serialId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_.count(serialId) == 0) return;
    QueueCancel(serialId);
    MarkSendPending();
}

void QuoteRegistry::RearmAfterCancel(int32_t serialId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(serialId);
    // The record may have been removed since its cancel was queued, in which case nothing is sent
    // again; one already unsent needs no second wake.
    if (found == records_.end() || !found->second->sent) return;
    found->second->sent = false;
    MarkSendPending();
}

void QuoteRegistry::ClearSendPendingIfIdle() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancels_.empty()) return;
    for (const auto& entry : records_) {
        if (!entry.second->sent) return;
    }
    sendPending_.store(0);
}

void RetireSubscriptions(QuoteRecords records) {
    const bool mayWait = LibraryCallbackDepth() == 0;
    for (const auto& entry : records) {
        // Joining comes before Release, which may drop the last reference and leave nothing to
        // join.
        if (mayWait) entry.second->StopDecoding();
        entry.second->Release();
    }
}

}  // namespace tavrin
