#pragma once
// CCstMgr: what cst and the three intraday decoders share about each serial id: the security type
// of its first code (counted with the account service when a series ends), the number of its
// requests whose end package has not come yet, and the after-hours indicators a plain stock
// request could not carry (its messages get them as empty columns). Also the three sets of depth
// ids that need a depth permission.
//
// Any thread. The security-type map has its own lock; the pending and after-hours maps share a second.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace tavrin {

class CCstMgr {
public:
    CCstMgr();

    void SetSecurityType(int32_t serialId, int securityType);
    void EraseSecurityType(int32_t serialId);
    // The recorded type, `fallback` when none.
    int SecurityType(int32_t serialId, int fallback) const;

    void AddPending(int32_t serialId);
    // Lowers the serial's count; returns what is left (0 also without an entry). At 0 the
    // after-hours ids of the serial go too.
    int ReleasePending(int32_t serialId);

    void SetClosedIndicators(int32_t serialId, const std::vector<int32_t>& ids);
    void EraseClosedIndicators(int32_t serialId);
    std::vector<int32_t> ClosedIndicators(int32_t serialId) const;

    // Every entry of a serial id whose subscription ended early (a failed connection, a stop).
    void ForgetSerial(int32_t serialId);

    bool HasDepth10Indicator(const std::vector<int32_t>& ids) const { return AnyIn(depth10_, ids); }
    bool HasDepth6To10Indicator(const std::vector<int32_t>& ids) const { return AnyIn(depth6To10_, ids); }
    bool HasDepth2To5Indicator(const std::vector<int32_t>& ids) const { return AnyIn(depth2To5_, ids); }

    // For tests: how many serial ids hold an entry in any map.
    size_t EntryCount() const;

private:
    static bool AnyIn(const std::set<int16_t>& set, const std::vector<int32_t>& ids);

    mutable std::mutex typeMutex_;
    std::map<int32_t, int> securityTypes_;
    std::set<int16_t> depth10_;
    std::set<int16_t> depth6To10_;
    std::set<int16_t> depth2To5_;
    mutable std::mutex pendingMutex_;
    std::map<int32_t, std::vector<int32_t>> closedIndicators_;
    std::map<int32_t, int> pending_;
};

// The process's registry, built on first use (the bootstrap builds it at load); never destroyed.
CCstMgr& GetCstMgr();

}  // namespace tavrin
