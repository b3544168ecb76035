/*
 * Turns one cst call into queued requests for a decoder. Login state, time window and codes are
 * checked first; then the decoder for the codes' kind is picked, the callback registered, and
 * indicators and permissions checked before the threads start and the requests are pushed. The
 * first step that fails gives the call's code. From registration on, CstCall takes the callback
 * out again on failure, so the steps in RunCst just return. Stopping the decoders is offered to
 * the rest of the program through a service hook.
 */
#include "intraday/cst_call.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/dates.h"
#include "core/log_writer.h"
#include "interface/code_info_mgr.h"
#include "interface/error_table.h"
#include "intraday/cst_decoders.h"
#include "intraday/cst_mgr.h"
#include "session/flow_access.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"
#include "session/service_hooks.h"

namespace tavrin {
namespace {

constexpr int kKindStock = 1, kKindFund = 5, kKindFutures = 7, kKindFuturesOther = 13;
constexpr int kPermissionFullDepth = 7, kPermissionDeepDepth = 6, kPermissionMidDepth = 11;

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// Reads through the pointer at once, so null must be ruled out before, as RunCst does with
// IsEmpty. A text of blanks alone passes that test, comes out empty here and is then refused by
// ParseWindow as a bad start.
std::string WithoutBlanks(const char* text) {
    std::string out;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at != ' ' && *at != '\t' && *at != '\r' && *at != '\n') out += *at;
    }
    return out;
}

bool ValidDate8(const std::string& digits) {
    std::string text = digits;
    return digits.size() == 8 && std::all_of(digits.begin(), digits.end(), ::isdigit) && NormalizeDate(text);
}

bool ValidTime6(const std::string& digits) {
    return digits.size() == 6 && std::all_of(digits.begin(), digits.end(), ::isdigit) && IsValidTimeText(digits);
}

// The window as yyyymmddHHMMSS numbers: 0 or the failure code.
int ParseWindow(std::string start, std::string end, int64_t& from, int64_t& to) {
    // Both ends must have the same form. Six digits mean a time today, so 093000 becomes today's
    // date followed by 093000; fourteen digits carry their own date. One end of each form gives
    // the general format error, while any other length is blamed on the end that has it, the start
    // first.
    if (start.size() == 6) {
        if (end.size() != 6) return end.size() == 14 ? TK_ERR_DATE_FORMAT : TK_ERR_END_DATE_FORMAT;
        if (!ValidTime6(start)) return TK_ERR_START_DATE_FORMAT;
        if (!ValidTime6(end)) return TK_ERR_END_DATE_FORMAT;
        char today[16];
        std::snprintf(today, sizeof(today), "%06d", GetTodayInt());
        start = today + start;
        end = today + end;
    } else if (start.size() == 14) {
        if (end.size() != 14) return end.size() == 6 ? TK_ERR_DATE_FORMAT : TK_ERR_END_DATE_FORMAT;
        // Both dates are checked before either time, so a bad end date is reported ahead of a bad
        // start time.
        if (!ValidDate8(start.substr(0, 8))) return TK_ERR_START_DATE_FORMAT;
        if (!ValidDate8(end.substr(0, 8))) return TK_ERR_END_DATE_FORMAT;
        if (!ValidTime6(start.substr(8))) return TK_ERR_START_DATE_FORMAT;
        if (!ValidTime6(end.substr(8))) return TK_ERR_END_DATE_FORMAT;
    } else {
        return TK_ERR_START_DATE_FORMAT;
    }
    from = std::stoll(start);
    to = std::stoll(end);
    // With the same number of digits the numbers compare in time order; a window whose start
    // equals its end is accepted.
    return to < from ? TK_ERR_START_AFTER_END : TK_SUCCESS;
}

// 0 granted; 10001007 absent; 10001008 outside its window.
int DepthPermission(int permission) {
    const int state = GetLoginInfoMgr().CheckPermission(permission);
    return state == 1 ? TK_SUCCESS : state == 0 ? TK_ERR_NO_API_LV2_ACCESS : TK_ERR_API_LV2_ACCESS_EXPIRED;
}

// Each row pairs a group of codes with a depth of indicators, and its permission is asked for only
// when the call contains both. The rows are tried in order and the first refusal decides the code.
int CheckDepthPermissions(const std::vector<CodeInfo>& infos, const std::vector<int32_t>& ids) {
    CCodeInfoMgr& cache = GetCodeInfoMgr();
    const CCstMgr& manager = GetCstMgr();
    struct Depth {
        bool applies;
        int permission;
    } depths[] = {{cache.HasGangGuCode(infos) && manager.HasDepth10Indicator(ids), kPermissionFullDepth},
                  {cache.HasHuShenCode(infos) && manager.HasDepth6To10Indicator(ids), kPermissionDeepDepth},
                  {cache.HasZhongJinSuoCode(infos) && manager.HasDepth2To5Indicator(ids), kPermissionMidDepth}};
    for (const Depth& depth : depths) {
        if (!depth.applies) continue;
        const int code = DepthPermission(depth.permission);
        if (code != TK_SUCCESS) return code;
    }
    return TK_SUCCESS;
}

bool Has(const std::vector<int32_t>& ids, int32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Queues the requests of one subscription; 0 or 10003003.
int QueueRequests(ccstbase& decoder, int kind, const std::vector<CodeInfo>& infos, std::vector<int32_t> ids,
                  CstRequestRecord request) {
    CCstMgr& manager = GetCstMgr();
    // Serial id and time window come from `request`; codes, indicators and kind differ per push.
    // The pending entry is made before the push, because the request thread can take the record as
    // soon as it is queued.
    auto push = [&](const std::vector<CodeInfo>& codes, const std::vector<int32_t>& requestIds, uint8_t requestKind) {
        CstRequestRecord record = request;
        record.Assign(codes);
        record.indicatorIds = requestIds;
        record.kind = requestKind;
        manager.AddPending(request.serialId);
        decoder.PushRequest(record);
    };
    if (kind == kKindFund) {
        if (!Has(ids, kCstTimeEstimateId)) ids.insert(ids.begin(), kCstTimeEstimateId);
        push(infos, ids, kCstKindFund);
        return TK_SUCCESS;
    }
    // A call with closed indicators alone gets no time column. Any other indicator brings one in
    // at the front, unless the caller already named it, in which case it keeps its place.
    const bool needsTime = std::any_of(ids.begin(), ids.end(), [](int32_t id) {
        return id != kCstTimeId && !IsCstClosedId(id);
    });
    if (needsTime && !Has(ids, kCstTimeId)) ids.insert(ids.begin(), kCstTimeId);
    if (kind != kKindStock) {
        push(infos, ids, kCstKindSeries);
        return TK_SUCCESS;
    }
    // Closed amount and volume need their own time, put directly before the first of them: time,
    // X, closed volume becomes time, X, closed time, closed volume.
    if ((Has(ids, kCstClosedAmountId) || Has(ids, kCstClosedVolumeId)) && !Has(ids, kCstClosedTimeId)) {
        auto first = std::find_if(ids.begin(), ids.end(), [](int32_t id) {
            return id == kCstClosedAmountId || id == kCstClosedVolumeId;
        });
        ids.insert(first, kCstClosedTimeId);
    }
    std::vector<CodeInfo> afterHours, others;
    const CServerListMgr& servers = GetServerListMgr();
    for (const CodeInfo& info : infos) {
        (servers.IsCstPanhouType(info.securityType) ? afterHours : others).push_back(info);
    }
    std::vector<int32_t> regular, closed;
    for (int32_t id : ids) (IsCstClosedId(id) ? closed : regular).push_back(id);
    // Checked before the first push, so a refusal leaves nothing pending or queued. A single code
    // outside the after-hours group is enough to refuse the whole call when only closed indicators
    // were asked for.
    if (!others.empty() && regular.empty()) {
        LogError("cst request codes [%s] not support CLOSEDTIME,CLOSEDVOLUME or CLOSEDAMOUNT\n",
                 others.front().code.c_str());
        return TK_ERR_PARAMETER;
    }
    if (!afterHours.empty()) push(afterHours, ids, kCstKindSeriesAfterHours);
    if (!others.empty()) {
        // These codes are requested without the closed indicators, which are left with the manager
        // under the serial id. That happens before the push, so the entry is there once the
        // request can be sent. A mixed list of codes ends up as two requests under one serial id.
        if (!closed.empty()) manager.SetClosedIndicators(request.serialId, closed);
        push(others, regular, kCstKindSeries);
    }
    return TK_SUCCESS;
}

// The steps of cst up to the queued requests. `serialId` is set once a callback is registered,
// `decoder` with it.
int RunCst(const char* codes, const char* indicators, const char* startTime, const char* endTime, TKCallback callback,
           void* user, int32_t& serialId, ccstbase*& decoder) {
    CLoginInfoMgr& login = GetLoginInfoMgr();
    int code = login.GetLoginError();
    if (code != TK_SUCCESS) return code;
    if (login.IsOverSeasIP()) return TK_ERR_OVERSEAS_IP;
    if (IsEmpty(codes) || IsEmpty(indicators) || IsEmpty(startTime) || IsEmpty(endTime)) return TK_ERR_IN_PARAM_NULL;
    CstRequestRecord request;
    if ((code = ParseWindow(WithoutBlanks(startTime), WithoutBlanks(endTime), request.startTime, request.endTime)) !=
        TK_SUCCESS) {
        return code;
    }
    std::vector<CodeInfo> infos;
    // A code given twice is refused (10003009): the series server takes each code once.
    if ((code = GetCodeInfoMgr().GetCodeInfos(codes, infos, false)) != TK_SUCCESS) return code;
    if (infos.empty()) return TK_ERR_IN_PARAM_NULL;
    // One decoder serves the whole call, so every code must be of the first one's kind. The loop
    // tests the first code too, which leaves only the two futures kinds for the last branch below;
    // even those two may not be mixed.
    const int kind = SecurityConvertType(infos.front().securityType);
    for (const CodeInfo& info : infos) {
        const int each = SecurityConvertType(info.securityType);
        if (each != kKindStock && each != kKindFund && each != kKindFutures && each != kKindFuturesOther) {
            return TK_ERR_UNSUPPORTED_MARKET;
        }
        if (each != kind) return TK_ERR_MIXED_MARKET;
    }
    if (kind == kKindStock) decoder = &GetCstCustomStock();
    else if (kind == kKindFund) decoder = &GetCstFundStock();
    else decoder = &GetCstFinancialFutures();

    serialId = decoder->RegisterCallback(callback, user);
    std::vector<int32_t> ids;
    // A text such as "," parses without an unknown name but yields no ids, and is refused here as
    // well.
    if (!decoder->ParseIndicatorNames(indicators, ids) || ids.empty()) return TK_ERR_INVALID_INDICATOR;
    if ((code = CheckDepthPermissions(infos, ids)) != TK_SUCCESS) return code;
    const int securityType = infos.front().securityType;
    const std::string token = login.GetToken();
    // Comes after the local checks, so a call they refuse never gets this far.
    if ((code = FlowAuthAndCount(GetCstFlowAccess(), token.c_str(), 0, securityType, nullptr)) != TK_SUCCESS) {
        return code;
    }
    if ((code = decoder->StartThreads()) != TK_SUCCESS) return code;
    // Set before anything is queued, since the answer is handled on other threads; taken back
    // below if queueing is refused.
    GetCstMgr().SetSecurityType(serialId, securityType);
    request.serialId = serialId;
    code = QueueRequests(*decoder, kind, infos, ids, request);
    if (code != TK_SUCCESS) {
        GetCstMgr().EraseSecurityType(serialId);
        return code;
    }
    // The connection may have ended between the start and the queueing: its end already told this
    // subscription, so what it queued must not wait for the next connection.
    decoder->DropOrphanedRequests(serialId);
    return TK_SUCCESS;
}

}  // namespace

int32_t CstCall(const char* codes, const char* indicators, const char* startTime, const char* endTime,
                const char* /*options: no effect*/, TKCallback callback, void* user, int* err) {
    int32_t serialId = -1;
    ccstbase* decoder = nullptr;
    const int code = RunCst(codes, indicators, startTime, endTime, callback, user, serialId, decoder);
    if (code != TK_SUCCESS) {
        // A failure before registration leaves the serial id at -1 and there is nothing to undo.
        // Threads already started are left running.
        if (decoder != nullptr && serialId > 0) decoder->RemoveCallback(serialId);
        LogError("[%s] fail: [%d] %s\n", "cst", code, ErrorText(code, 1));
    }
    if (err != nullptr) *err = code;
    return code == TK_SUCCESS ? serialId : -1;  // -1: no subscription was made
}

void StopIntraday() {
    for (ccstbase* decoder : {static_cast<ccstbase*>(&GetCstCustomStock()),
                              static_cast<ccstbase*>(&GetCstFinancialFutures()),
                              static_cast<ccstbase*>(FundStockIfBuilt())}) {
        // The fund decoder may not exist, and is then skipped. Each decoder is joined before the
        // next is told to stop, and its remaining subscriptions are forgotten without a last
        // message.
        if (decoder == nullptr) continue;
        decoder->StopThreads();
        decoder->WaitThreadsStop();
    }
}

void InstallIntradayHooks() {
    // Starts from the installed hooks and replaces one entry, so the others are kept.
    ServiceHooks hooks = GetServiceHooks();
    hooks.stopIntraday = StopIntraday;
    InstallServiceHooks(hooks);
}

}  // namespace tavrin
