#pragma once
// CCsqMgr: the csq family. It owns the registry of csq and fund-valuation subscriptions, the
// quote-server connection, the lease heartbeat and the per-location stock counter that the account
// service is kept in step with; csq, csqcancel, stop and the notice and update-check threads call
// into it.
//
// Limits: at most CsqRequestLimit subscriptions (10 unless the login answer says otherwise; a slot
// is reserved while a call is checked, so racing calls cannot pass it together) and at most
// CsqStockCountLimit distinct securities over the counted subscriptions (300 by default).
//
// Snapshots (csqsnapshot) run on their caller's thread over the family's snapshot connection, at
// most one per group (16064, 16091, 16094) every SnapshotFrequence ms; a refused or failed call
// keeps its slot.
//
// Threads: every entry point may run on any thread, also from a subscription's callback (csq and
// csqcancel; stop refuses there). The family's lifecycle (quotes/quote_lifecycle.h) orders
// subscribes, cancels, the link's and the lease's start and stop, and stop's end of the family.
// Records are deactivated under the registry lock and released after it is left. Once a cancel has returned, no callback of its subscriptions begins; outside a
// callback it also joins their decode threads. Inside a callback it waits for no thread (the
// decode threads may be inside callbacks waiting for this one, the connection may be in a login):
// threads are told to stop, and the next csq or stop joins them.
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base_thread.h"
#include "quotes/quote_connection.h"
#include "quotes/quote_lifecycle.h"
#include "quotes/quote_registry.h"
#include "quotes/request_slots.h"
#include "quotes/snapshot_code_memo.h"
#include "quotes/snapshot_connection.h"
#include "quotes/snapshot_decoder.h"
#include "quotes/snapshot_registry.h"
#include "quotes/snapshot_usage_thread.h"
#include "quotes/trade_status_mgr.h"
#include "quotes/type_check_threads.h"

namespace tavrin {

class csqreqinfo;
struct CodeInfo;

// Distinct quote keys of the counted subscriptions with their reference counts.
class CsqStockCounter {
public:
    // Adds the keys when the new distinct ones fit under `limit`; `added` = keys newly counted.
    bool AddCodes(const std::vector<int64_t>& keys, int limit, int& added);
    int RemoveCodes(const std::vector<int64_t>& keys);  // keys whose count fell to 0
    int Size() const;
    int Clear();  // the size it had

private:
    mutable std::mutex mutex_;
    std::map<int64_t, int> counts_;
};

// The keys one subscribe call added to a counter, taken out again when the call goes without
// keeping them (a refused or failed call, exceptions included).
class CountedKeys {
public:
    explicit CountedKeys(CsqStockCounter& counter) : counter_(counter) {}
    ~CountedKeys() {
        if (keys_ != nullptr) counter_.RemoveCodes(*keys_);
    }
    CountedKeys(const CountedKeys&) = delete;
    CountedKeys& operator=(const CountedKeys&) = delete;

    // CsqStockCounter::AddCodes; `keys` must outlive this object.
    bool Add(const std::vector<int64_t>& keys, int limit, int& added) {
        if (!counter_.AddCodes(keys, limit, added)) return false;
        keys_ = &keys;
        return true;
    }
    // The record holding the keys is registered: they stay counted.
    void Keep() { keys_ = nullptr; }

private:
    CsqStockCounter& counter_;
    const std::vector<int64_t>* keys_ = nullptr;
};

// The lease of the counted securities: renewed every CsqHeartSecond seconds from the first counted
// subscription on; two failed renewals in a row post 10001022 and end the thread.
class CsqLeaseThread : public CBaseThread {
protected:
    unsigned DoThreadProc() override;
};

class CCsqMgr : public QuoteSubscriptionOwner {
public:
    CCsqMgr();
    ~CCsqMgr();

    // The body of csq: the serial id (also on failure; -1 without a record) and the code in `err`.
    int32_t CsqCall(const char* codes, const char* fields, const char* options, TKCallback callback, void* user,
                    int* err);
    // csqcancel: 0 cancels all. True when no subscription is left afterwards (or none existed);
    // false for an unknown or negative id. The last subscription's cancel stops the connection,
    // the lease and the type report (from a callback they are only told to).
    bool CsqCancelAll(int32_t serialId, bool noReport);
    // After the account service refused the lease twice: the counted subscriptions go. The number
    // of subscriptions ended.
    size_t CsqCancelFlowSubscriptions();
    // The body of csqsnapshot: 0 with *out set (the caller frees it with releasedata), else a code;
    // 10001001 when a stop came since the call began (it starts no thread then).
    int CsqSnapshotCall(const char* codes, const char* fields, const char* options, _tagTKDATA** out);
    // stop and the session loss: every subscription cancelled, every thread joined; a csq
    // call under way registers nothing afterwards (10001001). The number of subscriptions ended.
    size_t CsqManagerStop(bool noReport);
    // After CsqManagerStop: the trading-status, snapshot and usage threads end; waiting snapshots
    // fail with 10001001.
    void StopSnapshotThreads();
    // The notice 10001021 of the connection's run `linkRun`: the subscriptions admitted on that run
    // or an earlier one are cancelled; when that leaves the family with nothing and the connection
    // has not run since, its lease, type-report, trading-status and snapshot threads end too
    // (waiting snapshots fail with 10001001). A later subscription or call keeps its threads.
    // The number of subscriptions ended.
    size_t StopAfterLoginRefused(uint64_t linkRun);
    // The update check found these CFFEX type codes lapsed.
    void CsqCancelLapsedCffex(std::vector<int> lapsed);

    void Resend(int32_t serialId) override { registry_.Resend(serialId); }
    QuoteRegistry& Registry() { return registry_; }
    QuoteConnection& Connection() { return connection_; }
    const CsqStockCounter& Counter() const { return counter_; }
    int LastLeaseError() const;
    CTradeStatusMgr& TradeStatus() { return tradeStatus_; }
    SnapshotRegistry& Snapshots() { return snapshots_; }
    QuoteSnapshotConnection& SnapshotConnection() { return snapshotConnection_; }
    SnapshotUsageThread& SnapshotUsage() { return snapshotUsage_; }
    CsqLeaseThread& Lease() { return lease_; }
    // The types of every registered counted subscription, "1|2|216" (the daily report).
    std::string GetSubscribedTypesText() const;
    // The clock of the snapshot frequency limit (tests set their own); a new clock starts every
    // group's limit again.
    void SetSnapshotTickSource(std::function<uint32_t()> source);

private:
    int Prepare(QuoteLifecycle::Call& call, const char* codes, const char* fields, const char* options,
                bool fundValuation, csqreqinfo*& record, int32_t serialId, TKCallback callback, void* user);
    int CheckSecurityTypes(const std::vector<CodeInfo>& records, std::set<int>& cffexTypes) const;
    // The limits, the lease and the registration (`call` admits the record).
    int CheckLimits(QuoteLifecycle::Call& call, csqreqinfo& record, bool fundValuation);
    // Every code of a fund-valuation request must be of a JJGZSupportType type (10003019).
    static int CheckFundValuationTypes(const std::vector<CodeInfo>& records);
    // The field list of a fund-valuation request: DATE, TIME, PRICE and their fixed ids.
    static int ParseFundValuationFields(const char* fields, std::vector<std::string>& names,
                                        std::vector<int16_t>& ids);
    // The depth permissions that the codes and fields need; granted ones go into `granted`.
    static int CheckDepthPermissions(const std::vector<CodeInfo>& records, const std::vector<int16_t>& ids,
                                     std::set<int>& granted);
    int CheckSnapshotFrequency(int msgType);
    // Tells the family's threads to stop (the trading-status cache's too when asked), without waiting:
    // CsqManagerStop then joins them.
    void AskThreadsToStop(bool tradeStatusToo);
    // The request of a snapshot call that began in `session` (RunFlag::Session).
    int RequestSnapshot(int msgType, const SnapshotCodes& codes, const std::vector<std::string>& names,
                        const std::vector<int16_t>& ids, uint64_t session, _tagTKDATA** out, bool fundValuation);
    // The counter and the account service learn of records taken out (of `serialId`, 0 all), which retire.
    void EndRecords(int32_t serialId, QuoteRecords removed, bool noReport);
    void ReportRemoved(int32_t serialId, int codes, int removed);
    void ResetLease();

    QuoteLoginSpacing loginSpacing_;  // the subscription and snapshot connections log in spaced together
    QuoteRegistry registry_;
    QuoteConnection connection_;
    CsqLeaseThread lease_;
    CsqStockCounter counter_;
    RequestSlots slots_;
    mutable std::mutex leaseErrorMutex_;
    int lastLeaseError_ = 0;

    CTradeStatusMgr tradeStatus_;
    CTypeCheckThread typeCheck_;
    CTypeCheckThread2 typeCheck2_;
    SnapshotRegistry snapshots_;
    SnapshotUsageThread snapshotUsage_;
    CsqSnapshotDecoder snapshotDecoder_;
    QuoteSnapshotConnection snapshotConnection_;
    SnapshotCodeMemo snapshotCodes_;
    std::mutex clockMutex_;
    std::map<int, uint32_t> snapshotClock_;  // push type -> tick of its last accepted snapshot
    std::function<uint32_t()> tickSource_;
    QuoteLifecycle lifecycle_{registry_, connection_, {&lease_, &typeCheck2_}};
};

CCsqMgr& GetCsqMgr();

// Installs the csq hooks for stop, the notice thread and the update check (the bootstrap).
void InstallCsqHooks();

}  // namespace tavrin
