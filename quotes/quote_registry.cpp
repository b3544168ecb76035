#include "quotes/quote_registry.h"

#include <climits>

#include "core/callback_scope.h"
#include "core/log_writer.h"

namespace tavrin {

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
    record->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    record->sent = false;
    records_[record->SerialId()] = record;
    MarkSendPending();
}

QuoteSubscription* QuoteRegistry::Remove(int32_t serialId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(serialId);
    if (found == records_.end()) return nullptr;
    QuoteSubscription* record = found->second;
    record->Deactivate();  // under the lock: a cancel that finds nothing finds it deactivated
    records_.erase(found);
    cancels_.push_back(serialId);
    MarkSendPending();
    return record;
}

std::vector<QuoteSubscription*> QuoteRegistry::RemoveAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<QuoteSubscription*> all;
    for (auto& entry : records_) {
        entry.second->Deactivate();
        all.push_back(entry.second);
    }
    records_.clear();
    cancels_.clear();
    return all;
}

std::vector<QuoteSubscription*> QuoteRegistry::RemoveIf(const std::function<bool(QuoteSubscription&)>& pick) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<QuoteSubscription*> picked;
    for (auto it = records_.begin(); it != records_.end();) {
        if (!pick(*it->second)) {
            ++it;
            continue;
        }
        it->second->Deactivate();
        picked.push_back(it->second);
        cancels_.push_back(it->first);
        it = records_.erase(it);
    }
    if (!cancels_.empty()) MarkSendPending();
    return picked;
}

void QuoteRegistry::ForEach(const std::function<void(QuoteSubscription&)>& visit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : records_) visit(*entry.second);
}

QuoteSubscription* QuoteRegistry::Find(int32_t serialId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(serialId);
    if (found == records_.end()) return nullptr;
    found->second->AddRef();
    return found->second;
}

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
    cancels_.clear();
    MarkSendPending();
}

int QuoteRegistry::ResubscribeMarket(int market) {
    std::lock_guard<std::mutex> lock(mutex_);
    int matched = 0;
    for (auto& entry : records_) {
        if (!entry.second->MatchMarket(market)) continue;
        LogInfo("serialid %d match market %d, will resubscribe.\n", entry.first, market);
        cancels_.push_back(entry.first);
        ++matched;
    }
    if (matched > 0) MarkSendPending();
    return matched;
}

void QuoteRegistry::Resend(int32_t serialId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_.count(serialId) == 0) return;
    cancels_.push_back(serialId);
    MarkSendPending();
}

void QuoteRegistry::RearmAfterCancel(int32_t serialId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(serialId);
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

void RetireSubscriptions(std::vector<QuoteSubscription*> records) {
    const bool mayWait = LibraryCallbackDepth() == 0;
    for (QuoteSubscription* record : records) {
        if (mayWait) record->StopDecoding();
        record->Release();
    }
}

}  // namespace tavrin
