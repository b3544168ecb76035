/*
 * Takes a fund subscription from the caller's text to a registered record, and takes it down again
 * on cancel, stop or a refused login. ChqCall draws a serial id, Prepare checks login,
 * authorisation, codes and fields and builds the record, and CheckChqLimits reserves a slot,
 * starts decoding and admits it. Removal begins at the shared lifecycle_, which gives up the
 * records; they are then retired, and a full stop joins the threads after that. Because lifecycle_
 * also decides whether a call may still register, its Call object must exist before the first
 * check.
 */
#include "quotes/chq_mgr.h"

#include <set>

#include "core/log_writer.h"
#include "core/timing.h"
#include "interface/code_info_mgr.h"
#include "interface/error_table.h"
#include "platform/clock.h"
#include "quotes/csq_record.h"
#include "quotes/indicator_mgr.h"
#include "session/flow_access.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/notice_thread.h"
#include "session/server_list_mgr.h"
#include "session/service_hooks.h"

namespace tavrin {
namespace {

constexpr int kMaxChqFields = 64;
constexpr const char* kChqReportText = "FUNDPR";

// Made on first use and shared by the process. ChqCall draws a number before its checks, so a
// refused call uses one up and gaps between serial ids are normal.
std::atomic<int32_t>& ChqSerialCounter() {
    static std::atomic<int32_t> counter{0};
    return counter;
}

// Both the subscription records and the snapshot decoder are given this function, so field types
// come from the chq catalogue on either path.
bool ChqWireType(int16_t id, int32_t& type) { return GetChqIndicatorMgr().GetValueType(id, type); }

// The quote connections of chq: its own notices and log names, logins spaced with each other.
QuoteConnectionSettings ChqConnectionSettings(QuoteLoginSpacing& spacing, bool snapshot) {
    QuoteConnectionSettings settings;
    settings.name = "CHQ";
    settings.family = "chq";
    settings.reconnectNotice = TK_ERR_CHQ_RECONNECT;
    // The snapshot connection gives up with the csq snapshot code, as a quote snapshot connection.
    settings.giveUpNotice = snapshot ? TK_ERR_QUOTE_RECONNECT_FAIL : TK_ERR_CHQ_RECONNECT_FAIL;
    settings.loginNotice = TK_ERR_CHQ_LOGIN_VALIDATION;
    settings.linkFamily = LinkFamily::FundQuotes;
    // The address is stored, so the spacing must outlive the connection. CChqMgr declares
    // loginSpacing_ ahead of both connections, hence it is destroyed after them.
    settings.loginSpacing = &spacing;
    return settings;
}

}  // namespace

// ---- Access check ----------------------------------------------------------------------------

ChqAccessCheckThread::~ChqAccessCheckThread() {
    // The thread runs an override of this class, so it must have ended before the derived part of
    // the object is destroyed.
    StopMe();
    WaitThreadStop();
}

unsigned ChqAccessCheckThread::DoThreadProc() {
    while (true) {
        // The wait ends by time, by Wake or by a stop, so the stop flag is read before a request
        // goes out. A failed round does not end the loop; the next one starts afresh with a newly
        // read token.
        WaitForWake(TimingMs(Timing::ChqAccessCheckMs));
        if (IsStop()) break;
        const std::string token = GetLoginInfoMgr().GetToken();
        int code = FlowRequest(GetChqFlowAccess(), token.c_str(), 0, 0, nullptr);
        if (code != TK_SUCCESS) {
            // A stop may have come while the first request ran; the retry is then not worth
            // waiting for.
            if (IsStop()) break;
            code = FlowRequest(GetChqFlowAccess(), token.c_str(), 0, 0, nullptr);
        }
        if (code != TK_SUCCESS) {
            LogError("can not verify chq access. errid:%d\n", code);
            GetNoticeThread().Push(TK_ERR_CHQ_ACCESS);
        }
    }
    return 0;
}

// ---- Manager ---------------------------------------------------------------------------------

CChqMgr::CChqMgr()
    : connection_(ChqConnectionSettings(loginSpacing_, false), registry_),
      typeCheck_(kChqReportText),
      typeCheck2_([this] { return GetReportTypes(); }),
      snapshotUsage_(GetChqSnapshotFlowAccess()),
      snapshotDecoder_(nullptr, ChqWireType),
      snapshotConnection_(ChqConnectionSettings(loginSpacing_, true), snapshots_, snapshotDecoder_, snapshotUsage_),
      tickSource_(GetTickCount32) {}

CChqMgr::~CChqMgr() {
    QuoteTimeStampMode() = 0;
    // Told together before StopAll joins them one after another, so that they wind down side by
    // side.
    AskThreadsToStop();
    StopAll();
}

// The first step that fails decides the code: it is logged, stored when `err` is given, and the
// caller gets -1. The type report hears of the types only after registration, so a refused call
// adds nothing to it.
int32_t CChqMgr::ChqCall(const char* codes, const char* fields, const char* options, TKCallback callback,
                         void* user, int* err) {
    QuoteLifecycle::Call call(lifecycle_);  // before the login check: a stop from here on ends or refuses it
    const int32_t serialId = registry_.NextSerial(ChqSerialCounter());
    CallReference<csqreqinfo> record;
    int code = Prepare(call, codes, fields, options, serialId, callback, user, record.Slot());
    if (code == TK_SUCCESS) code = CheckChqLimits(call, *record);
    if (code == TK_SUCCESS) {
        record.Registered();  // the registry holds its own reference
        typeCheck_.AddTypes(record->TypeCodes(), CTypeCheckThread::kFromCsq);
        if (err) *err = 0;
        return serialId;
    }
    LogError("[%s] fail: [%d] %s\n", "chq", code, EnglishText(code));
    if (err) *err = code;
    return -1;  // no subscription was made
}

int CChqMgr::Prepare(QuoteLifecycle::Call& call, const char* codes, const char* fields, const char* options,
                     int32_t serialId, TKCallback callback, void* user, csqreqinfo*& record) {
    CLoginInfoMgr& login = GetLoginInfoMgr();
    int code = login.GetLoginError();
    if (code != TK_SUCCESS) return code;
    if (login.IsOverSeasIP()) return TK_ERR_OVERSEAS_IP;
    // Authorisation only; a refusal makes the access check look again at once.
    const std::string token = login.GetToken();
    // Asked before StartLink, so a call refused here does not ask for the connection.
    code = FlowRequest(GetChqFlowAccess(), token.c_str(), 0, 0, nullptr);
    // Started whatever the answer was, because the Wake below needs a running thread to act on.
    call.StartThread(accessCheck_);
    if (code != TK_SUCCESS) {
        accessCheck_.Wake();
        return code;
    }
    if ((code = call.StartLink()) != TK_SUCCESS) return code;

    std::vector<CodeInfo> records;
    std::vector<std::string> names;
    std::vector<int16_t> ids;
    if ((code = CheckCodesAndFields(codes, fields, "chq", records, names, ids)) != TK_SUCCESS) return code;

    CsqRecordSetup setup;
    for (const CodeInfo& info : records) setup.typeCodes.insert(info.securityType);
    ReadSubscriptionOptions(options, setup);

    // 64 fields pass, 65 are refused. Repeated fields were already turned away, so this counts
    // distinct ids.
    if (ids.size() > static_cast<size_t>(kMaxChqFields)) return TK_ERR_INDICATOR_LIMIT;
    if (records.empty() || ids.empty()) {
        LogError("[CHQ]%s\n", "veccodeinfo or vecReqIndicatorID is empty.");
        return TK_ERR_INTERNAL;
    }
    CServerListMgr& servers = GetServerListMgr();
    // Position i in codes, keys and markets means the same security; the three lists must grow
    // together.
    for (const CodeInfo& info : records) {
        setup.codes.push_back(info.code);
        setup.keys.push_back(info.codeKey);
        setup.markets.push_back(servers.FindMarketIndexByType(info.securityType));
    }
    setup.serialId = serialId;
    setup.msgType = static_cast<uint16_t>(kQuoteFields);
    setup.frame = BuildQuoteSubscribeFrame(setup.msgType, serialId, kSubscribeKind, setup.keys, ids);
    setup.sentIdCount = static_cast<int>(ids.size());
    setup.requestedIds = ids;  // exactly the caller's fields: chq derives none
    setup.fieldNames = names;
    setup.counted = false;
    setup.callback = callback;
    setup.user = user;
    setup.wireType = ChqWireType;
    setup.requestId = kChqRequestId;
    setup.family = "chq";
    setup.decodedType = setup.msgType;
    return csqreqinfo::Create(std::move(setup), record);
}

// Serves ChqCall and ChqSnapshotCall alike. The order of the checks decides which code a list with
// several faults gets, and one unsupported security refuses the whole list.
int CChqMgr::CheckCodesAndFields(const char* codes, const char* fields, const char* call,
                                 std::vector<CodeInfo>& records, std::vector<std::string>& names,
                                 std::vector<int16_t>& ids) {
    if (codes == nullptr || *codes == '\0' || fields == nullptr || *fields == '\0') return TK_ERR_IN_PARAM_NULL;
    int code = GetCodeInfoMgr().GetCodeInfos(codes, records, true);
    if (code != TK_SUCCESS) return code;
    // One frame counts its codes in 16 bits.
    if (records.size() > static_cast<size_t>(kMaxCodesPerFrame)) return TK_ERR_PARAMETER;
    const std::set<int> supported = GetServerListMgr().GetChqSupportTypes();
    for (const CodeInfo& info : records) {
        if (supported.count(info.securityType) != 0) continue;
        LogError("%s not support [%s] : [%d] %s\n", call, info.code.c_str(), TK_ERR_UNSUPPORTED_MARKET,
                 EnglishText(TK_ERR_UNSUPPORTED_MARKET));
        return TK_ERR_UNSUPPORTED_MARKET;
    }
    if (!GetChqIndicatorMgr().ParseIndicatorList(fields, names, ids)) return TK_ERR_INVALID_INDICATOR;
    // Repeats are found by id, not by name: ids 5, 7, 5 give a set of two against a list of three,
    // so the call is refused.
    const std::set<int16_t> unique(ids.begin(), ids.end());
    return unique.size() == ids.size() ? TK_SUCCESS : TK_ERR_INDICATOR_REPEAT;
}

int CChqMgr::CheckChqLimits(QuoteLifecycle::Call& call, csqreqinfo& record) {
    // The slot is held from this check until the record is registered or refused.
    int now = 0;
    const int limit = GetServerListMgr().GetChqSubsribeMaxCount();
    const RequestSlots::Reservation slot = slots_.Reserve(registry_, limit, now);
    if (!slot) {
        LogError("chq req [serialid:%d] up to limit [now:%d / max:%d]\n", record.SerialId(), now, limit);
        return TK_ERR_SUBSCRIPTION_LIMIT;
    }
    // Decoding is started before the record is admitted; if it fails, the record never reaches the
    // registry and the type threads are not started for it.
    int code = record.StartDecoding(this);
    if (code == TK_SUCCESS) {
        code = call.Admit(record, [this] {
            typeCheck_.ThreadStart();
            typeCheck2_.StartOrRestart();
        });
    }
    return code;
}

// False does not always mean failure. With 5 and 6 registered, cancelling 5 removes it yet returns
// false because 6 remains; cancelling 6 next returns true.
bool CChqMgr::ChqCancel(int32_t serialId) {
    QuoteRecords removed = lifecycle_.Cancel(serialId);
    if (serialId != 0 && removed.empty()) return false;
    RetireSubscriptions(std::move(removed));
    return serialId == 0 || registry_.Empty();
}

void CChqMgr::ChqManagerStop() {
    // Closing comes first, so a call still in its checks cannot register a record behind the stop.
    RetireSubscriptions(lifecycle_.Close());
    WaitForRetiredSubscriptions();
    // The connections end by the library-wide run flag (stop) or were told to stop (notices); a
    // link asleep on its socket is woken.
    connection_.Stop();
    snapshotConnection_.Stop();
    accessCheck_.StopAndWait();
    // Both type threads are told before either is joined, so the second is already ending while
    // the first is waited for.
    typeCheck_.StopMe();
    typeCheck2_.StopMe();
    typeCheck_.StopAndWait();
    typeCheck2_.StopAndWait();
}

void CChqMgr::StopAll() {
    ChqManagerStop();
    snapshotConnection_.Stop();
    snapshotUsage_.StopAndWait();
    // Requests queued while no connection ran fail too.
    snapshots_.FailAll(TK_ERR_NOT_LOGGED_IN);
}

// Sends requests only and joins nothing; the caller has to follow with StopAll.
void CChqMgr::AskThreadsToStop() {
    connection_.StopMe();
    snapshotConnection_.StopMe();
    snapshotUsage_.StopMe();
    accessCheck_.StopMe();
    typeCheck_.StopMe();
    typeCheck2_.StopMe();
}

size_t CChqMgr::StopAfterLoginRefused(uint64_t linkRun) {
    bool familyEnded = false;
    QuoteRecords removed = lifecycle_.EndRun(linkRun, familyEnded);
    const size_t ended = removed.size();
    RetireSubscriptions(std::move(removed));
    // If run 3 was refused and the connection is already on run 4, the snapshot threads are left
    // alone, since newer work may be using them.
    if (!familyEnded || connection_.RunNumber() > linkRun) return ended;
    snapshotConnection_.Stop();
    snapshotUsage_.StopAndWait();
    snapshots_.FailAll(TK_ERR_NOT_LOGGED_IN);
    return ended;
}

std::string CChqMgr::GetReportTypes() const { return registry_.Empty() ? std::string() : kChqReportText; }

CChqMgr& GetChqMgr() {
    static CChqMgr* manager = new CChqMgr();  // lives to process exit; its threads end with stop
    return *manager;
}

void InstallChqHooks() {
    // Starts from the installed hooks and replaces three of them, so those of the other families
    // stay in place.
    ServiceHooks hooks = GetServiceHooks();
    hooks.stopChq = [] { GetChqMgr().StopAll(); };
    // A refused login's notice ends what its link run left; a later run's work goes on.
    hooks.chqPushStopped = [](uint64_t linkRun) { return GetChqMgr().StopAfterLoginRefused(linkRun); };
    hooks.chqCancelAll = [] { GetChqMgr().ChqCancel(0); };
    InstallServiceHooks(hooks);
}

}  // namespace tavrin
