/*
 * Keeps the per-serial state that cst and the decoders share, in three maps under two locks, and
 * answers which depth ranges a list of indicator ids touches. AddPending and ReleasePending count
 * a serial's open requests, and the last release also drops its after-hours ids. The security type
 * is not tied to that count: it stays until EraseSecurityType or ForgetSerial. No method holds
 * both locks at once, so their order cannot deadlock.
 */
#include "intraday/cst_mgr.h"

#include "core/lasting_instance.h"
#include "intraday/cst_indicators.h"

namespace tavrin {

// Level 1 goes into depth10_ alone, so the sets hold 40, 20 and 16 ids. They are filled only here,
// which lets the Has methods read them without a lock.
CCstMgr::CCstMgr() {
    for (int level = 1; level <= 10; ++level) {
        for (int offset = 0; offset < 4; ++offset) {
            const auto id = static_cast<int16_t>(CstDepthId(level, offset));
            depth10_.insert(id);
            if (level >= 6) depth6To10_.insert(id);
            if (level >= 2 && level <= 5) depth2To5_.insert(id);
        }
    }
}

void CCstMgr::SetSecurityType(int32_t serialId, int securityType) {
    std::lock_guard<std::mutex> lock(typeMutex_);
    securityTypes_[serialId] = securityType;
}

void CCstMgr::EraseSecurityType(int32_t serialId) {
    std::lock_guard<std::mutex> lock(typeMutex_);
    securityTypes_.erase(serialId);
}

int CCstMgr::SecurityType(int32_t serialId, int fallback) const {
    std::lock_guard<std::mutex> lock(typeMutex_);
    auto found = securityTypes_.find(serialId);
    return found == securityTypes_.end() ? fallback : found->second;
}

void CCstMgr::AddPending(int32_t serialId) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    ++pending_[serialId];
}

// With two requests pending, the first call returns 1 and keeps the after-hours ids; the second
// returns 0 and erases both entries. A serial without a count also loses its after-hours ids.
int CCstMgr::ReleasePending(int32_t serialId) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    int left = 0;
    auto found = pending_.find(serialId);
    if (found != pending_.end()) {
        left = --found->second;
        if (left <= 0) {
            pending_.erase(found);
            left = 0;
        }
    }
    if (left == 0) closedIndicators_.erase(serialId);
    return left;
}

void CCstMgr::SetClosedIndicators(int32_t serialId, const std::vector<int32_t>& ids) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    closedIndicators_[serialId] = ids;
}

void CCstMgr::EraseClosedIndicators(int32_t serialId) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    closedIndicators_.erase(serialId);
}

// Returns a copy made under the lock, so the caller can use it while another thread replaces or
// erases the entry.
std::vector<int32_t> CCstMgr::ClosedIndicators(int32_t serialId) const {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto found = closedIndicators_.find(serialId);
    return found == closedIndicators_.end() ? std::vector<int32_t>() : found->second;
}

void CCstMgr::ForgetSerial(int32_t serialId) {
    // Takes and releases typeMutex_ before pendingMutex_ is locked.
    EraseSecurityType(serialId);
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.erase(serialId);
    closedIndicators_.erase(serialId);
}

size_t CCstMgr::EntryCount() const {
    // A set, so that a serial present in several maps counts once. The two locks are taken in
    // turn, so the total is not one snapshot while other threads write.
    std::set<int32_t> serials;
    {
        std::lock_guard<std::mutex> lock(typeMutex_);
        for (const auto& entry : securityTypes_) serials.insert(entry.first);
    }
    std::lock_guard<std::mutex> lock(pendingMutex_);
    for (const auto& entry : pending_) serials.insert(entry.first);
    for (const auto& entry : closedIndicators_) serials.insert(entry.first);
    return serials.size();
}

bool CCstMgr::AnyIn(const std::set<int16_t>& set, const std::vector<int32_t>& ids) {
    for (int32_t id : ids) {
        if (set.count(static_cast<int16_t>(id)) != 0) return true;
    }
    return false;
}

CCstMgr& GetCstMgr() { return LastingInstance<CCstMgr>(); }

}  // namespace tavrin
