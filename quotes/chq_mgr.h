#pragma once
// CChqMgr: the chq family, the subscription and redemption statistics of funds (the 17 fields of
// the chq catalogue). It runs the csq machinery a second time on objects of its own: a registry
// and serial ids, a quote connection ("CHQ", notices 10002016, 10002015, 10001027), csqreqinfo
// records built with the chq catalogue and request id 10003, a snapshot connection with its
// registry and usage thread (ZR_CHQSNAPSHOT), a type-report pair reporting "FUNDPR", and the daily
// re-check of the ZR_CHQ authorisation. chq, chqcancel, chqsnapshot, stop and the notice thread
// call into it.
//
// Limits: at most ChqSubsribeMaxCount subscriptions (10 unless the configuration says otherwise; a
// slot is reserved while a call is checked, so racing calls cannot pass it together); no limit on
// the securities. chqsnapshot: one call every SnapshotFrequence ms for the whole process; a call
// that fails after that check keeps its slot.
//
// Logins of the family's two connections are spaced together, CsqLoginFrequence ms apart, and
// independently of csq's.
//
// Threads: every entry point may run on any thread, also from a subscription's callback (chq and
// chqcancel; stop refuses there). As with csq (quotes/csq_mgr.h): once a cancel has returned no
// callback of its subscriptions begins; from a callback it waits for no thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quotes/quote_connection.h"
#include "quotes/quote_lifecycle.h"
#include "quotes/quote_registry.h"
#include "quotes/request_slots.h"
#include "quotes/snapshot_connection.h"
#include "quotes/snapshot_decoder.h"
#include "quotes/snapshot_registry.h"
#include "quotes/snapshot_usage_thread.h"
#include "quotes/type_check_threads.h"

namespace tavrin {

class csqreqinfo;
struct CodeInfo;

constexpr int kChqRequestId = 10003;

// The daily re-check of the ZR_CHQ authorisation (cchqaccesscheckthread): every ChqAccessCheckMs,
// or at once when woken after a refused chq call. A check is retried once; a second failure posts
// 10001028, on which the notice thread cancels every chq subscription.
class ChqAccessCheckThread : public WakeableThread {
public:
    ~ChqAccessCheckThread() override;

protected:
    unsigned DoThreadProc() override;
};

class CChqMgr : public QuoteSubscriptionOwner {
public:
    CChqMgr();
    ~CChqMgr();

    // The body of chq: the serial id (also on failure; -1 without a record) and the code in `err`.
    int32_t ChqCall(const char* codes, const char* fields, const char* options, TKCallback callback, void* user,
                    int* err);
    // chqcancel: 0 removes every subscription without cancel frames. True when the registry is
    // empty afterwards (always for 0); false for an unknown id. The last subscription's cancel
    // stops the connection, the access check and the type report (from a callback they are only
    // told to).
    bool ChqCancel(int32_t serialId);
    // The body of chqsnapshot: 0 with *out set (the caller frees it with releasedata), else a code;
    // 10001001 when a stop came since the call began (it starts no thread then).
    int ChqSnapshotCall(const char* codes, const char* fields, _tagTKDATA** out);
    // Every subscription removed; the connection and snapshot threads joined (they end by the
    // library-wide run flag or a stop request sent first), the access-check and type threads
    // stopped and joined; a chq call under way registers nothing afterwards (10001001).
    void ChqManagerStop();
    // stop and session loss: ChqManagerStop, then the snapshot usage thread; waiting snapshots
    // fail with 10001001.
    void StopAll();
    // The notice 10001027 of the connection's run `linkRun`: the subscriptions admitted on that run
    // or an earlier one are removed; when that leaves the family with nothing and the connection
    // has not run since, its access-check, type-report and snapshot threads end too (waiting
    // snapshots fail with 10001001). A later subscription or call keeps its threads. The number of
    // subscriptions ended.
    size_t StopAfterLoginRefused(uint64_t linkRun);
    // "FUNDPR" while a subscription is registered, else empty (the daily type report).
    std::string GetReportTypes() const;

    void Resend(int32_t serialId) override { registry_.Resend(serialId); }
    QuoteRegistry& Registry() { return registry_; }
    QuoteConnection& Connection() { return connection_; }
    QuoteSnapshotConnection& SnapshotConnection() { return snapshotConnection_; }
    SnapshotUsageThread& SnapshotUsage() { return snapshotUsage_; }
    ChqAccessCheckThread& AccessCheck() { return accessCheck_; }
    // The clock of the snapshot frequency limit (tests set their own; null restores the real one);
    // the limit starts again at "never".
    void SetSnapshotTickSource(std::function<uint32_t()> source);

private:
    int Prepare(QuoteLifecycle::Call& call, const char* codes, const char* fields, const char* options,
                int32_t serialId, TKCallback callback, void* user, csqreqinfo*& record);
    // The codes and the field list of a chq call or snapshot: 10003001, the cache's code, 10003019
    // (logged under `call`), 10003010 or 10003022.
    static int CheckCodesAndFields(const char* codes, const char* fields, const char* call,
                                   std::vector<CodeInfo>& records, std::vector<std::string>& names,
                                   std::vector<int16_t>& ids);
    // The limit and the registration (`call` admits the record).
    int CheckChqLimits(QuoteLifecycle::Call& call, csqreqinfo& record);
    int CheckSnapshotFrequency();
    // The request of a snapshot call that began in `session` (RunFlag::Session).
    int RequestSnapshot(const std::vector<CodeInfo>& records, const std::vector<std::string>& names,
                        const std::vector<int16_t>& ids, uint64_t session, _tagTKDATA** out);
    void AskThreadsToStop();

    QuoteLoginSpacing loginSpacing_;
    QuoteRegistry registry_;
    QuoteConnection connection_;
    RequestSlots slots_;

    ChqAccessCheckThread accessCheck_;
    CTypeCheckThread typeCheck_;
    CTypeCheckThread2 typeCheck2_;
    SnapshotRegistry snapshots_;
    SnapshotUsageThread snapshotUsage_;
    CsqSnapshotDecoder snapshotDecoder_;
    QuoteSnapshotConnection snapshotConnection_;
    std::mutex clockMutex_;
    uint32_t lastSnapshot_ = 0;  // 0: never
    std::function<uint32_t()> tickSource_;
    QuoteLifecycle lifecycle_{registry_, connection_, {&accessCheck_, &typeCheck2_}};
};

CChqMgr& GetChqMgr();

// Installs the chq hooks for stop, session loss and the notices 10001027 and 10001028 (the bootstrap).
void InstallChqHooks();

}  // namespace tavrin
