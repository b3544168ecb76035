/*
 * Runs csq subscriptions and, with the option KOVR=1, fund valuations through the same path.
 * CsqCall has Prepare check the request and build a record; CheckLimits then takes a request slot,
 * counts the securities in counter_, adds new ones to the lease at the account service and admits
 * the record. Cancels, stops, refused logins and lapsed leases remove records through lifecycle_
 * first, and then adjust the counter and, unless told not to report, the service. Fund valuations
 * are not counted, so they stay out of the counter, the lease and the type report. The lease
 * thread keeps the service's count alive while subscriptions run.
 */
#include "quotes/csq_mgr.h"

#include <algorithm>
#include <new>

#include <sys/stat.h>

#include "core/log_writer.h"
#include "core/timing.h"
#include "interface/code_info_mgr.h"
#include "interface/error_table.h"
#include "interface/option_text.h"
#include "quotes/csq_record.h"
#include "quotes/indicator_mgr.h"
#include "session/flow_access.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "session/notice_thread.h"
#include "session/server_list_mgr.h"
#include "session/service_hooks.h"

namespace tavrin {
namespace {

constexpr int kMaxSentFields = 64;
constexpr int kPermissionFullDepth = 7, kPermissionDeepDepth = 6, kPermissionMidDepth = 11, kPermissionFund = 31;

std::atomic<int32_t>& CsqSerialCounter() {
    static std::atomic<int32_t> counter{0};
    return counter;
}

// Two heartbeats and a margin: a beat of 30 seconds gives a lease of 65. If the beat at 30 fails,
// the one at 60 still arrives before the lease runs out. The lease thread works out the same sum
// itself, so the two must change together.
int LeaseSeconds() { return GetServerListMgr().GetCsqHeartSecond() * 2 + 5; }

// With the start option "HEARTFAILFLAG=" set, a "HeartFailFlag" file in the data folder fails
// every lease beat without asking the service: an operator's way to test the lapse path.
bool HeartFailMarked() {
    // Without the start option the disk is not touched. With it, the mere presence of the file
    // counts; its content is not read.
    if (SessionHeartFailFlag() == 0) return false;
    struct stat info {};
    return ::stat((GetServerListMgr().GetServerListPath() + "HeartFailFlag").c_str(), &info) == 0;
}

// The quote connections of csq (the settings' defaults are csq's), logins spaced with each other.
QuoteConnectionSettings CsqConnectionSettings(QuoteLoginSpacing& spacing) {
    QuoteConnectionSettings settings;
    // Both csq connections receive the same spacing object by address, so it must outlive them.
    settings.loginSpacing = &spacing;
    return settings;
}

// 0 granted; 10001007 absent; 10001008 outside its window. `absent`/`lapsed` name the codes.
int CheckPermissionCode(int permission, int absent, int lapsed) {
    const int state = GetLoginInfoMgr().CheckPermission(permission);
    // A state of 1 is granted and 0 is absent; whatever else comes back counts as lapsed. The
    // caller supplies the two codes because fund valuation reports other numbers than the depth
    // permissions.
    return state == 1 ? TK_SUCCESS : state == 0 ? absent : lapsed;
}

// The fields of a caller's list that the client derives, each with the sources it needs.
void AddSourceFields(std::vector<int16_t>& ids, int16_t derived, std::initializer_list<int16_t> sources) {
    // Does nothing unless the derived field was asked for. Sources already present are not added
    // again: with 8002 in the list, the sources 8044, 8265, 8002 append just the first two. New
    // ids go to the end, so the caller's own fields keep their positions.
    if (std::find(ids.begin(), ids.end(), derived) == ids.end()) return;
    for (int16_t source : sources) {
        if (std::find(ids.begin(), ids.end(), source) == ids.end()) ids.push_back(source);
    }
}

// A set drops repeats, so a smaller set than list means some id came twice.
bool UniqueIds(const std::vector<int16_t>& ids) {
    std::set<int16_t> seen(ids.begin(), ids.end());
    return seen.size() == ids.size();
}

}  // namespace

// ---- Stock counter -------------------------------------------------------------------------

bool CsqStockCounter::AddCodes(const std::vector<int64_t>& keys, int limit, int& added) {
    // Checking and adding happen under one lock, so two calls cannot both take the last free
    // place. Nothing is changed on refusal.
    std::lock_guard<std::mutex> lock(mutex_);
    added = 0;
    const int size = static_cast<int>(counts_.size());
    if (limit < static_cast<int>(keys.size()) || size > limit) return false;
    // A security listed twice is one security: each new key counts once, by as much as the
    // counter (the distinct securities the service is told of) will grow.
    std::set<int64_t> fresh;
    for (int64_t key : keys) {
        if (counts_.count(key) == 0) fresh.insert(key);
    }
    // With a limit of 5, four securities counted and A among them, the list A, B brings one fresh
    // key, which fits the one free place. A list B, C would bring two and be refused.
    if (static_cast<int>(fresh.size()) > limit - size) return false;
    // Each listing raises the count, repeats included, so that RemoveCodes with the same list
    // brings it back exactly to where it was.
    for (int64_t key : keys) ++counts_[key];
    added = static_cast<int>(fresh.size());
    return true;
}

// Returns how many securities nobody holds any longer, which is the number to take off the lease.
// If two subscriptions hold A, removing the first lowers its count from 2 to 1 and returns 0;
// removing the second returns 1.
int CsqStockCounter::RemoveCodes(const std::vector<int64_t>& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    int removed = 0;
    for (int64_t key : keys) {
        auto found = counts_.find(key);
        // Keys already gone, for example after Clear, are passed over, so a late removal cannot
        // push a count below zero.
        if (found == counts_.end() || found->second <= 0) continue;
        if (--found->second == 0) {
            counts_.erase(found);
            ++removed;
        }
    }
    return removed;
}

int CsqStockCounter::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(counts_.size());
}

// Gives back the number of distinct securities dropped, not the number of listings.
int CsqStockCounter::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int size = static_cast<int>(counts_.size());
    counts_.clear();
    return size;
}

// ---- Lease -----------------------------------------------------------------------------------

unsigned CsqLeaseThread::DoThreadProc() {
    int failures = 0;
    uint32_t waitMs = 0;  // the first beat goes out at once
    // The wait doubles as the stop check: a stop ends the loop without another beat. The interval
    // is read anew in each round, so a changed setting takes effect after the next beat.
    while (!WaitForStop(waitMs)) {
        const int seconds = GetServerListMgr().GetCsqHeartSecond();
        waitMs = static_cast<uint32_t>(seconds) * TimingMs(Timing::QuoteLeaseSecondMs);
        const std::string token = GetLoginInfoMgr().GetToken();
        // Stands as the result when the marker file suppresses the request, so such a round counts
        // as a failed beat.
        int code = TK_ERR_QUOTE_FLOW_VALIDATION;
        if (HeartFailMarked()) {
            LogError("HeartFailFlag exist.\n");
        } else {
            const std::string location = GetLoginInfoMgr().GetLocationId();
            LogDebug("send csqflowheart beat.\n");
            code = FlowRequest(GetCsqFlowHeartbeat(), token.c_str(), 0, seconds * 2 + 5, location.c_str());
        }
        if (code == TK_SUCCESS) {
            failures = 0;
            continue;
        }
        // Two failures in a row are needed, since a success sets the count back to 0. The notice
        // is posted once and the thread ends; a later subscription that adds securities to the
        // lease starts it again through StartOrRestart.
        if (++failures >= 2) {
            LogError("csq flow validation fail.\n");
            GetNoticeThread().Push(TK_ERR_QUOTE_FLOW_VALIDATION);
            break;
        }
    }
    return 0;
}

// ---- Manager ---------------------------------------------------------------------------------

CCsqMgr::CCsqMgr()
    : connection_(CsqConnectionSettings(loginSpacing_), registry_),
      typeCheck2_([this] { return GetSubscribedTypesText(); }),
      snapshotUsage_(GetCsqSnapshotFlowAccess()),
      snapshotDecoder_([this](const std::string& code) { return tradeStatus_.GetStatus(code); }),
      snapshotConnection_(CsqConnectionSettings(loginSpacing_), snapshots_, snapshotDecoder_, snapshotUsage_),
      snapshotClock_{{kQuoteFields, 0}, {kQuoteCapitalFlow, 0}, {kQuoteDdx, 0}},
      tickSource_(GetTickCount32) {}

// Reporting is switched off here, so tearing down the manager sends no lease update to the account
// service.
CCsqMgr::~CCsqMgr() {
    QuoteTimeStampMode() = 0;
    AskThreadsToStop(true);
    CsqManagerStop(true);
    StopSnapshotThreads();
}

int32_t CCsqMgr::CsqCall(const char* codes, const char* fields, const char* options, TKCallback callback,
                         void* user, int* err) {
    // Decides between the two services behind this entry point. A missing option reads as "0", and
    // a value other than "1" also means plain csq.
    const bool fundValuation = GetOption(NormalizeOptions(options).c_str(), "KOVR=", "0") == "1";
    // Lives until the function returns, so it spans both the checks and the admission.
    QuoteLifecycle::Call call(lifecycle_);  // before the login check: a stop from here on ends or refuses it
    const int32_t serialId = registry_.NextSerial(CsqSerialCounter());
    CallReference<csqreqinfo> record;
    int code = Prepare(call, codes, fields, options, fundValuation, record.Slot(), serialId, callback, user);
    if (code == TK_SUCCESS) code = CheckLimits(call, *record, fundValuation);
    if (code == TK_SUCCESS) {
        record.Registered();  // the registry holds its own reference
        if (!fundValuation) typeCheck_.AddTypes(record->TypeCodes(), CTypeCheckThread::kFromCsq);
        if (err) *err = 0;
        return serialId;
    }
    LogError("[%s] fail: [%d] %s\n", fundValuation ? "jjgz" : "csq", code, EnglishText(code));
    if (err) *err = code;
    return -1;  // no subscription was made
}

// Checks the request and fills one setup from which the record is created; registration is left to
// CheckLimits. The two kinds part ways at the permissions, the security types and the field
// parser, and come together again for the frame.
int CCsqMgr::Prepare(QuoteLifecycle::Call& call, const char* codes, const char* fields, const char* options,
                     bool fundValuation, csqreqinfo*& record, int32_t serialId, TKCallback callback, void* user) {
    CLoginInfoMgr& login = GetLoginInfoMgr();
    int code = login.GetLoginError();
    if (code != TK_SUCCESS) return code;
    if (login.IsOverSeasIP()) return TK_ERR_OVERSEAS_IP;
    if ((code = call.StartLink()) != TK_SUCCESS) return code;
    if (codes == nullptr || *codes == '\0' || fields == nullptr || *fields == '\0') return TK_ERR_IN_PARAM_NULL;
    if (fundValuation && (code = CheckPermissionCode(kPermissionFund, 10001003, 10001004)) != TK_SUCCESS) return code;

    std::vector<CodeInfo> records;
    if ((code = GetCodeInfoMgr().GetCodeInfos(codes, records, true)) != TK_SUCCESS) return code;
    if (records.size() > static_cast<size_t>(kMaxCodesPerFrame)) return TK_ERR_PARAMETER;  // one frame's count
    CsqRecordSetup setup;
    for (const CodeInfo& info : records) setup.typeCodes.insert(info.securityType);
    if (fundValuation) {
        // Fund valuation has its own list of supported types; the login's csq type codes are not
        // consulted for it.
        if ((code = CheckFundValuationTypes(records)) != TK_SUCCESS) return code;
    } else if ((code = CheckSecurityTypes(records, setup.cffexTypes)) != TK_SUCCESS) {
        return code;
    }

    std::vector<std::string> names;
    std::vector<int16_t> ids;
    int32_t msgType = 0;
    if (fundValuation) {
        if ((code = ParseFundValuationFields(fields, names, ids)) != TK_SUCCESS) return code;
        msgType = kQuoteFields;
    } else {
        const CIndicatorMgr& catalogue = GetIndicatorMgr();
        if (!catalogue.ParseIndicatorList(fields, names, ids)) return TK_ERR_INVALID_INDICATOR;
        if (!UniqueIds(ids)) return TK_ERR_INDICATOR_REPEAT;
        // One frame has one message type, so fields belonging to different push groups cannot
        // share a subscription.
        if (catalogue.SelectPushType(ids, msgType)) return TK_ERR_MIXED_INDICATOR;
        // TIME alone selects no group; it travels with the quote fields (type 0 would be a cancel).
        if (msgType == 0) msgType = kQuoteFields;
        if ((code = CheckDepthPermissions(records, ids, setup.permissions)) != TK_SUCCESS) return code;
    }

    ReadSubscriptionOptions(options, setup);

    // Starts as the caller's list and is only appended to, while fieldNames stays as asked. The
    // ids the client adds for its own use therefore come after the caller's.
    setup.requestedIds = ids;
    const bool tradeStatus = !fundValuation && std::find(ids.begin(), ids.end(), kTradeStatusId) != ids.end();
    // The server needs one real field: TRADESTATUS alone travels with TIME.
    if (tradeStatus && ids.size() == 1) setup.requestedIds.push_back(kTimeFieldId);
    if (!fundValuation) {
        AddSourceFields(setup.requestedIds, kChangeId, {8044, 8265, 8002});
        AddSourceFields(setup.requestedIds, kPctChangeId, {8044, 8265, 8002});
        AddSourceFields(setup.requestedIds, kInVolumeId, {8006, 8061});
    }
    std::vector<int16_t> sent;
    // Ids of zero or below remain in requestedIds but are kept out of the frame.
    for (int16_t id : setup.requestedIds) {
        if (id > 0) sent.push_back(id);
    }
    // Counted after the source fields were added, so those use up places too: a caller with fewer
    // than 64 fields can still be refused.
    if (sent.size() > static_cast<size_t>(kMaxSentFields)) return TK_ERR_INDICATOR_LIMIT;
    if (records.empty() || sent.empty()) {
        LogError("[CSQ]%s\n", "veccodeinfo or vecReqIndicatorID is empty.");
        return TK_ERR_INTERNAL;
    }
    CServerListMgr& servers = GetServerListMgr();
    // The four lists run in parallel, one position for each security, in the order of the keys
    // that go into the frame.
    for (const CodeInfo& info : records) {
        setup.codes.push_back(info.code);
        setup.keys.push_back(info.codeKey);
        setup.stockIndexes.push_back(servers.FindStockIndexByType(info.securityType));
        setup.markets.push_back(servers.FindMarketIndexByType(info.securityType));
    }
    setup.serialId = serialId;
    setup.msgType = static_cast<uint16_t>(msgType);
    setup.frame = BuildQuoteSubscribeFrame(setup.msgType, serialId, kSubscribeKind, setup.keys, sent);
    setup.sentIdCount = static_cast<int>(sent.size());
    setup.fieldNames = names;
    // This flag decides later whether the record touches the stock counter, the type report and
    // the removal after a failed lease.
    setup.counted = !fundValuation;
    setup.fundValuation = fundValuation;
    setup.callback = callback;
    setup.user = user;
    // Captures the manager, which therefore has to outlive the record.
    setup.tradeStatus = [this](const std::string& code) { return tradeStatus_.GetStatus(code); };
    if (tradeStatus) {
        // The securities are handed over before the thread is started for them.
        tradeStatus_.Query(records);
        call.StartThread(tradeStatus_);
    }
    return csqreqinfo::Create(std::move(setup), record);
}

// One security of an unsupported type refuses the whole list, and the log names the first one
// found.
int CCsqMgr::CheckFundValuationTypes(const std::vector<CodeInfo>& records) {
    std::set<int> supported;
    GetServerListMgr().GetJjgzSupportTypes(supported);
    for (const CodeInfo& info : records) {
        if (supported.count(info.securityType) == 0) {
            LogError("jjgz not support [%s] : [%d] %s\n", info.code.c_str(), TK_ERR_UNSUPPORTED_MARKET,
                     EnglishText(TK_ERR_UNSUPPORTED_MARKET));
            return TK_ERR_UNSUPPORTED_MARKET;
        }
    }
    return TK_SUCCESS;
}

// Knows three names; an unknown one ends the parse with an error. An empty list passes here with
// no ids, and Prepare refuses it afterwards.
int CCsqMgr::ParseFundValuationFields(const char* fields, std::vector<std::string>& names, std::vector<int16_t>& ids) {
    names.clear();
    ids.clear();
    const std::string list = NormalizeFieldList(fields);
    size_t start = 0;
    while (start <= list.size()) {
        // The end of the list stands in for a missing last comma. "PRICE,,TIME" has length 11: the
        // cuts fall at 5, 6 and 11, the empty piece between the commas is skipped, and 8531 and
        // 8534 remain. The start then moves to 12 and the loop ends.
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, comma - start);
        start = comma + 1;
        if (name.empty()) continue;
        const int16_t id = name == "DATE" ? 8533 : name == "TIME" ? 8534 : name == "PRICE" ? 8531 : 0;
        if (id == 0) return TK_ERR_INVALID_INDICATOR;
        names.push_back(name);
        ids.push_back(id);
    }
    return UniqueIds(ids) ? TK_SUCCESS : TK_ERR_INDICATOR_REPEAT;
}

// A permission is asked for only when a depth field meets a security of the matching market. The
// first refusal ends the check, and the permissions found valid are noted for the record.
int CCsqMgr::CheckDepthPermissions(const std::vector<CodeInfo>& records, const std::vector<int16_t>& ids,
                                   std::set<int>& granted) {
    const CIndicatorMgr& catalogue = GetIndicatorMgr();
    CCodeInfoMgr& cache = GetCodeInfoMgr();
    struct Depth {
        bool applies;
        int permission;
    } depths[] = {  // the fields first: without a depth field the type sets are never copied
        {catalogue.HasFullDepthField(ids) && cache.HasGangGuCode(records), kPermissionFullDepth},
        {catalogue.HasDeepDepthField(ids) && cache.HasHuShenCode(records), kPermissionDeepDepth},
        {catalogue.HasMidDepthField(ids) && cache.HasZhongJinSuoCode(records), kPermissionMidDepth}};
    for (const Depth& depth : depths) {
        if (!depth.applies) continue;
        const int code = CheckPermissionCode(depth.permission, 10001007, 10001008);
        if (code != TK_SUCCESS) return code;
        granted.insert(depth.permission);
    }
    return TK_SUCCESS;
}

// A type passes either by the login's own type codes or by a separate CFFEX access. Just the
// second kind goes into cffexTypes, so the record knows which of its types rest on that access.
int CCsqMgr::CheckSecurityTypes(const std::vector<CodeInfo>& records, std::set<int>& cffexTypes) const {
    CLoginInfoMgr& login = GetLoginInfoMgr();
    std::vector<int> checked;  // a list names few types: each is looked up once
    for (const CodeInfo& info : records) {
        if (std::find(checked.begin(), checked.end(), info.securityType) != checked.end()) continue;
        checked.push_back(info.securityType);
        if (login.HasCsqTypeCode(info.securityType)) continue;
        if (!GetCodeInfoMgr().IsZhongJinSuoType(info.securityType)) return TK_ERR_INSUFFICIENT_ACCESS;
        cffexTypes.insert(info.securityType);
        if (login.CheckCffexTypeAccess(info.securityType) != 1) return TK_ERR_INSUFFICIENT_ACCESS;
    }
    return TK_SUCCESS;
}

// Takes the limits from the inside out: the request slot, the local security count, then the
// service's lease. Each local reservation is held by an object on the stack, so an early return
// gives it back without extra code.
int CCsqMgr::CheckLimits(QuoteLifecycle::Call& call, csqreqinfo& record, bool fundValuation) {
    CLoginInfoMgr& login = GetLoginInfoMgr();
    // The slot is held from this check until the record is registered or refused.
    int now = 0;
    const int requestLimit = login.CsqRequestLimit();
    const RequestSlots::Reservation slot = slots_.Reserve(registry_, requestLimit, now);
    if (!slot) {
        LogError("csq req [serialid:%d] up to limit [now:%d / max:%d]\n", record.SerialId(), now, requestLimit);
        return TK_ERR_SUBSCRIPTION_LIMIT;
    }
    CountedKeys counted(counter_);  // counted only once the record is registered
    bool leased = false;  // codes were added to the lease
    if (record.Counted()) {
        const std::string location = login.GetLocationId();
        const int limit = login.CsqStockCountLimit();
        int added = 0;
        // Read for the refusal message, which shows the count as it stood before this request.
        const int before = counter_.Size();
        if (!counted.Add(record.Keys(), limit, added)) {
            LogError("[locationid:%s] csq req [serialid:%d stock count:%d / real add:%d] up to limit [local now:%d / "
                     "total max:%d]\n",
                     location.c_str(), record.SerialId(), record.CodeCount(), added, before, limit);
            return TK_ERR_SUBSCRIPTION_LIMIT;
        }
        LogInfo("[locationid:%s] csq req [serialid:%d] [stock count:%d / real add:%d] [local now:%d / total max:%d]\n",
                location.c_str(), record.SerialId(), record.CodeCount(), added, counter_.Size(), limit);
        // When the securities are already counted for other subscriptions, nothing is added and
        // the service is not asked. Holding A and B, a request for B and C sends a count of 1.
        if (added > 0) {
            const std::string token = login.GetToken();
            const int code = FlowAuthAndCount(GetCsqFlowAccess(), token.c_str(), added, LeaseSeconds(), location.c_str());
            if (code != TK_SUCCESS) {
                LogError("[locationid:%s][serialid:%d] try add:%d fail, errid: %d.\n", location.c_str(),
                         record.SerialId(), added, code);
                return code;
            }
            LogInfo("[locationid:%s][serialid:%d] try add:%d success.\n", location.c_str(), record.SerialId(), added);
            leased = true;
        }
    }
    // Comes after the limits, so a refused request starts no decoding, and before admission, so a
    // record that cannot decode is not registered.
    int code = record.StartDecoding(this);
    if (code == TK_SUCCESS) {
        code = call.Admit(record, [&] {
            // Only once the record is registered: a lease that lapses at once then finds it to cancel.
            if (leased) lease_.StartOrRestart();
            if (!fundValuation) {
                typeCheck_.ThreadStart();
                typeCheck2_.StartOrRestart();
            }
        });
    }
    // Without this the counted keys are taken back when the function returns.
    if (code == TK_SUCCESS) counted.Keep();
    return code;
}

// Negative ids are refused outright and 0 means all. As with an unknown id, false is also returned
// when the record was removed but others remain.
bool CCsqMgr::CsqCancelAll(int32_t serialId, bool noReport) {
    if (serialId < 0) return false;
    QuoteRecords removed = lifecycle_.Cancel(serialId);
    if (serialId > 0 && removed.empty()) return false;
    EndRecords(serialId, std::move(removed), noReport);
    return serialId == 0 || registry_.Empty();
}

// For a positive id `removed` must hold that one record: the first entry is read without a check
// and only its codes are taken off. Id 0 stands for the whole family and clears the counter.
void CCsqMgr::EndRecords(int32_t serialId, QuoteRecords removed, bool noReport) {
    const bool wasEmpty = removed.empty();
    int subtract = 0;
    int codes = 0;
    if (serialId > 0) {
        auto* csq = static_cast<csqreqinfo*>(removed.begin()->second);
        // Read before the records are handed to RetireSubscriptions, after which they must not be
        // used here.
        codes = csq->CodeCount();
        if (csq->Counted()) subtract = counter_.RemoveCodes(csq->Keys());
    } else {
        subtract = counter_.Clear();
    }
    RetireSubscriptions(std::move(removed));
    if (wasEmpty || noReport) return;
    try {
        if (serialId > 0) {
            ReportRemoved(serialId, codes, subtract);
        } else {
            LogInfo("[locationid:%s] [local now:%d], cancel all csq.\n", GetLoginInfoMgr().GetLocationId().c_str(),
                    counter_.Size());
            // With only fund valuations removed there is nothing to subtract, yet the service's
            // count is still reset if an earlier update failed.
            if (subtract > 0 || LastLeaseError() != 0) ResetLease();
        }
    } catch (const std::bad_alloc&) {
        // The records have ended; only the account service was not told: csqcancel(0) tells it later.
        LogError("csqcancel [serialid:%d]: the lease was not updated: out of memory.\n", serialId);
        std::lock_guard<std::mutex> lock(leaseErrorMutex_);
        lastLeaseError_ = TK_ERR_OUT_OF_MEMORY;
    }
}

void CCsqMgr::ReportRemoved(int32_t serialId, int codes, int removed) {
    CLoginInfoMgr& login = GetLoginInfoMgr();
    const std::string location = login.GetLocationId();
    LogInfo("[locationid:%s] [local now:%d], csqcancel req [serialid:%d stock count:%d, real substact:%d] \n",
            location.c_str(), counter_.Size(), serialId, codes, removed);
    // The securities are still held by other subscriptions, so the service's count is already
    // right.
    if (removed <= 0) return;
    const std::string token = login.GetToken();
    // The same request that adds securities takes them off with a negative count: three released
    // securities are sent as -3. It is tried twice with the same token.
    int code = FlowAuthAndCount(GetCsqFlowAccess(), token.c_str(), -removed, LeaseSeconds(), location.c_str());
    if (code != TK_SUCCESS) {
        LogError("[locationid:%s] csqcancel req [serialid:%d stock count:%d] try subtract:%d fail, errid:%d, retry...\n",
                 location.c_str(), serialId, codes, removed, code);
        code = FlowAuthAndCount(GetCsqFlowAccess(), token.c_str(), -removed, LeaseSeconds(), location.c_str());
    }
    if (code != TK_SUCCESS) {
        LogError("[locationid:%s] csqcancel req [serialid:%d stock count:%d] try subtract:%d fail, errid:%d.\n",
                 location.c_str(), serialId, codes, removed, code);
        std::lock_guard<std::mutex> lock(leaseErrorMutex_);
        // Kept so that a later cancel of everything resets the service's count. A successful
        // subtraction does not clear it; a successful ResetLease does.
        lastLeaseError_ = code;
        LogError("[locationid:%s] still has %d stock counted in service, you can invoke csqcancel(0) to set this "
                 "location counter to zero.\n",
                 location.c_str(), counter_.Size());
        return;
    }
    LogInfo("[locationid:%s] csqcancel req [serialid:%d stock count:%d] try subtract:%d success.\n", location.c_str(),
            serialId, codes, removed);
}

// Sets the service's count for this location to zero rather than subtracting, so it also repairs a
// count that had drifted apart from the local one. One retry is made.
void CCsqMgr::ResetLease() {
    CLoginInfoMgr& login = GetLoginInfoMgr();
    const std::string location = login.GetLocationId();
    const std::string token = login.GetToken();
    int code = FlowRequest(GetCsqFlowAccessZero(), token.c_str(), 0, LeaseSeconds(), location.c_str());
    if (code != TK_SUCCESS) {
        LogError("[locationid:%s] try empty fail, errid:%d. retry...\n", location.c_str(), code);
        code = FlowRequest(GetCsqFlowAccessZero(), token.c_str(), 0, LeaseSeconds(), location.c_str());
    }
    {
        // Stores success as well as failure, which is how an earlier error is forgotten. The lock
        // covers the assignment alone, not the requests or the log.
        std::lock_guard<std::mutex> lock(leaseErrorMutex_);
        lastLeaseError_ = code;
    }
    if (code != TK_SUCCESS) {
        LogError("[locationid:%s] try empty fail, errid:%d.\n", location.c_str(), code);
    } else {
        LogInfo("[locationid:%s] try empty success.\n", location.c_str());
    }
}

int CCsqMgr::LastLeaseError() const {
    std::lock_guard<std::mutex> lock(leaseErrorMutex_);
    return lastLeaseError_;
}

// Answers a failed lease. If no fund valuation is registered the family is shut down; otherwise
// the counted records go and the connection stays up for the rest.
size_t CCsqMgr::CsqCancelFlowSubscriptions() {
    bool anyFund = false;
    registry_.ForEach([&anyFund](QuoteSubscription& record) {
        if (!static_cast<csqreqinfo&>(record).Counted()) anyFund = true;
    });
    if (!anyFund) {
        AskThreadsToStop(false);
        return CsqManagerStop(false);
    }
    counter_.Clear();
    QuoteRecords removed =
        lifecycle_.CancelIf([](QuoteSubscription& record) { return static_cast<csqreqinfo&>(record).Counted(); });
    const size_t ended = removed.size();
    RetireSubscriptions(std::move(removed));
    // Needed here because this branch retires the records directly, without EndRecords and its
    // report to the service.
    ResetLease();
    return ended;
}

size_t CCsqMgr::CsqManagerStop(bool noReport) {
    // Closing first keeps a call under way from registering after the records were collected.
    QuoteRecords removed = lifecycle_.Close();
    const size_t ended = removed.size();
    EndRecords(0, std::move(removed), noReport);
    WaitForRetiredSubscriptions();
    // The connections end by the library-wide run flag (stop) or were told to stop (notices); a
    // link asleep on its socket is woken.
    connection_.Stop();
    snapshotConnection_.Stop();
    lease_.StopAndWait();
    // Both are asked before either is joined, so their endings overlap.
    typeCheck_.StopMe();
    typeCheck2_.StopMe();
    typeCheck_.StopAndWait();
    typeCheck2_.StopAndWait();
    return ended;
}

// Ends what CsqManagerStop leaves running, the trade status and snapshot usage threads, and then
// fails the waiting snapshots.
void CCsqMgr::StopSnapshotThreads() {
    tradeStatus_.StopAndWait();
    snapshotConnection_.Stop();
    snapshotUsage_.StopAndWait();
    // Requests queued while no connection ran fail too.
    snapshots_.FailAll(TK_ERR_NOT_LOGGED_IN);
}

// Joins nothing. The trade status thread is left out when a failed lease ends the family and is
// included when the manager is destroyed.
void CCsqMgr::AskThreadsToStop(bool tradeStatusToo) {
    connection_.StopMe();
    lease_.StopMe();
    snapshotConnection_.StopMe();
    snapshotUsage_.StopMe();
    typeCheck_.StopMe();
    typeCheck2_.StopMe();
    if (tradeStatusToo) tradeStatus_.StopMe();
}

size_t CCsqMgr::StopAfterLoginRefused(uint64_t linkRun) {
    bool familyEnded = false;
    QuoteRecords removed = lifecycle_.EndRun(linkRun, familyEnded);
    const size_t ended = removed.size();
    // One by one, as csqcancel ends them: a subscription taken since keeps its codes counted.
    while (!removed.empty()) {
        // Taken before the node is extracted, since the map no longer holds it afterwards.
        const int32_t serialId = removed.begin()->first;
        QuoteRecords one;
        one.insert(removed.extract(removed.begin()));  // the node moves: nothing is allocated
        EndRecords(serialId, std::move(one), false);
    }
    // A run number above linkRun means the connection has started again, so the threads belong to
    // newer work and are kept.
    if (!familyEnded || connection_.RunNumber() > linkRun) return ended;
    StopSnapshotThreads();
    return ended;
}

std::string CCsqMgr::GetSubscribedTypesText() const {
    // The set merges types across records: 1, 2 from one and 2, 3 from another are reported as
    // three types.
    std::set<int> types;
    registry_.ForEach([&types](QuoteSubscription& record) {
        const auto& csq = static_cast<csqreqinfo&>(record);
        if (csq.Counted()) types.insert(csq.TypeCodes().begin(), csq.TypeCodes().end());
    });
    return JoinTypeCodes(types);
}

void CCsqMgr::CsqCancelLapsedCffex(std::vector<int> lapsed) {
    // The serial ids are collected first and cancelled after the walk, because a cancel removes
    // records from the registry being walked.
    std::vector<int32_t> serials;
    std::string text;
    registry_.ForEach([&](QuoteSubscription& record) {
        if (!static_cast<csqreqinfo&>(record).HasCffexType(lapsed)) return;
        serials.push_back(record.SerialId());
        text += "[" + std::to_string(record.SerialId()) + "] ";
    });
    if (serials.empty()) return;
    LogError("subscribe %s has CFFEX type is not within the validity period, will be cancel subscribe. If you have "
             "renewed your subscription, please log in again.\n",
             text.c_str());
    for (int32_t serial : serials) {
        // True means the registry is empty, so the remaining ids have nothing left to cancel.
        // False does not stop the loop, as it is the usual answer while other subscriptions exist.
        if (CsqCancelAll(serial, false)) break;
    }
}

CCsqMgr& GetCsqMgr() {
    static CCsqMgr* manager = new CCsqMgr();  // lives to process exit; its threads end with stop
    return *manager;
}

void InstallCsqHooks() {
    // Works on a copy of the installed hooks, so those set by other families survive.
    ServiceHooks hooks = GetServiceHooks();
    hooks.stopCsq = [] {
        // The order matters: records are removed and the connections stopped before the waiting
        // snapshots are failed.
        GetCsqMgr().CsqManagerStop(false);
        GetCsqMgr().StopSnapshotThreads();
    };
    // A refused login's notice ends what its link run left; a later run's work goes on.
    hooks.csqPushStopped = [](uint64_t linkRun) { return GetCsqMgr().StopAfterLoginRefused(linkRun); };
    hooks.csqFlowFailed = [] { return GetCsqMgr().CsqCancelFlowSubscriptions(); };
    hooks.cancelLapsedCffex = [](std::vector<int> lapsed) { GetCsqMgr().CsqCancelLapsedCffex(std::move(lapsed)); };
    InstallServiceHooks(hooks);
}

}  // namespace tavrin
