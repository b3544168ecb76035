// csqsnapshot: the checks of the call, the per-group frequency limit and the request that the
// snapshot connection answers (quotes/snapshot_connection.h). Runs on the caller's thread.
#include <algorithm>
#include <map>

#include "core/log_writer.h"
#include "interface/code_info_mgr.h"
#include "interface/option_text.h"
#include "platform/clock.h"
#include "quotes/csq_mgr.h"
#include "quotes/indicator_mgr.h"
#include "session/flow_access.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr int kMaxWireFields = 64;
// The sources of CHANGE, PCTCHANGE and INVOLUME, which also stand in for a lone TRADESTATUS.
constexpr int16_t kSnapshotSources[] = {8044, 8002, 8265, 8006, 8061};

bool Contains(const std::vector<int16_t>& ids, int16_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The field ids sent for a snapshot: the sources of derived fields first, then the caller's real
// fields once each; a lone TRADESTATUS sends the sources.
std::vector<int16_t> WireFields(const std::vector<int16_t>& ids, int msgType, bool fundValuation) {
    std::vector<int16_t> wire;
    const bool plain = !fundValuation && msgType == kQuoteFields;
    if (plain && (Contains(ids, kChangeId) || Contains(ids, kPctChangeId) || Contains(ids, kInVolumeId))) {
        wire.assign(std::begin(kSnapshotSources), std::end(kSnapshotSources));
    }
    for (int16_t id : ids) {
        if (id > 0 && !Contains(wire, id)) wire.push_back(id);
    }
    if (plain && ids.size() == 1 && ids[0] == kTradeStatusId) {
        wire.assign(std::begin(kSnapshotSources), std::end(kSnapshotSources));
    }
    return wire;
}

}  // namespace

void CCsqMgr::SetSnapshotTickSource(std::function<uint32_t()> source) {
    std::lock_guard<std::mutex> lock(clockMutex_);
    tickSource_ = source ? std::move(source) : std::function<uint32_t()>(GetTickCount32);
    // Ticks of another clock do not compare: every group's limit starts again at "never".
    for (auto& group : snapshotClock_) group.second = 0;
}

int CCsqMgr::CsqSnapshotCall(const char* codes, const char* fields, const char* options, _tagTKDATA** out) {
    // Read before the login check: no thread of this call starts once a stop has come since.
    const uint64_t session = LibraryRunFlag.Session();
    CLoginInfoMgr& login = GetLoginInfoMgr();
    int code = login.GetLoginError();
    if (code != TK_SUCCESS) return code;
    if (login.IsOverSeasIP()) return TK_ERR_OVERSEAS_IP;
    if (codes == nullptr || *codes == '\0' || fields == nullptr || *fields == '\0' || out == nullptr) {
        return TK_ERR_IN_PARAM_NULL;
    }
    const bool fundValuation = GetOption(NormalizeOptions(options).c_str(), "KOVR=", "0") == "1";

    SnapshotCodeMemo::Records lookup;
    if ((code = snapshotCodes_.GetCodeInfos(codes, lookup)) != TK_SUCCESS) return code;
    const std::vector<CodeInfo>& records = lookup->records;
    // One frame counts its codes in 16 bits.
    if (records.size() > static_cast<size_t>(kMaxCodesPerFrame)) return TK_ERR_PARAMETER;
    std::vector<std::string> names;
    std::vector<int16_t> ids;
    int32_t msgType = 0;
    if (fundValuation) {
        if ((code = CheckFundValuationTypes(records)) != TK_SUCCESS) return code;
        if ((code = ParseFundValuationFields(fields, names, ids)) != TK_SUCCESS) return code;
        msgType = kQuoteFields;
    } else {
        std::set<int> cffexTypes;
        if ((code = CheckSecurityTypes(records, cffexTypes)) != TK_SUCCESS) return code;
        const CIndicatorMgr& catalogue = GetIndicatorMgr();
        if (!catalogue.ParseIndicatorList(fields, names, ids)) return TK_ERR_INVALID_INDICATOR;
        std::vector<int16_t> sorted(ids);
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return TK_ERR_INDICATOR_REPEAT;
        if (catalogue.SelectPushType(ids, msgType)) return TK_ERR_MIXED_INDICATOR;
        // TIME alone selects no group: it is a quote field and shares that group's limit.
        if (msgType == 0) msgType = kQuoteFields;
        std::set<int> granted;
        if ((code = CheckDepthPermissions(records, ids, granted)) != TK_SUCCESS) return code;
    }

    if ((code = CheckSnapshotFrequency(msgType)) != TK_SUCCESS) return code;
    if ((code = snapshotConnection_.StartInSession(session)) != TK_SUCCESS) return code;
    if ((code = snapshotUsage_.StartOrRestart(session)) != TK_SUCCESS) return code;
    if (snapshotUsage_.authorised.load() != 1) {
        const std::string token = login.GetToken();
        code = FlowAuthAndCount(GetCsqSnapshotFlowAccess(), token.c_str(), 0, 0, nullptr);
        snapshotUsage_.authorised.store(code == TK_SUCCESS ? 1 : 0);
        if (code != TK_SUCCESS) return code;
    }
    if ((code = RequestSnapshot(msgType, *lookup, names, ids, session, out, fundValuation)) != TK_SUCCESS) return code;

    if ((code = typeCheck_.StartOrRestart(session)) != TK_SUCCESS) return DropSnapshotResult(code, out);
    typeCheck_.AddTypes(lookup->types, CTypeCheckThread::kFromSnapshot);
    snapshotUsage_.PushCount(static_cast<int>(records.size() * names.size()));
    return TK_SUCCESS;
}

// One snapshot per group every SnapshotFrequence ms; the slot is taken before the request runs.
int CCsqMgr::CheckSnapshotFrequency(int msgType) {
    const int frequency = GetServerListMgr().GetSnapshotFrequence();
    std::lock_guard<std::mutex> lock(clockMutex_);
    const uint32_t now = tickSource_();
    auto entry = snapshotClock_.find(msgType);
    if (entry == snapshotClock_.end()) return TK_SUCCESS;
    const uint32_t past = now - entry->second;
    if (entry->second != 0 && past <= static_cast<uint32_t>(frequency)) {
        LogError("csqsnapshot frequence is limit to %d millisecond. past %d millisecond\n", frequency,
                 static_cast<int>(past));
        return TK_ERR_REQUEST_FREQUENCY;
    }
    entry->second = now == 0 ? 1 : now;
    return TK_SUCCESS;
}

int CCsqMgr::RequestSnapshot(int msgType, const SnapshotCodes& codes, const std::vector<std::string>& names,
                             const std::vector<int16_t>& ids, uint64_t session, _tagTKDATA** out,
                             bool fundValuation) {
    const std::vector<CodeInfo>& records = codes.records;
    const std::vector<int16_t> wire = WireFields(ids, msgType, fundValuation);
    if (wire.size() > static_cast<size_t>(kMaxWireFields)) return TK_ERR_INDICATOR_LIMIT;
    if (records.empty() || wire.empty()) {
        LogError("[CSQ]%s\n", "veccodeinfo or vecReqIndicatorID is empty.");
        return TK_ERR_INTERNAL;
    }
    std::unique_ptr<SnapshotRequest, void (*)(SnapshotRequest*)> request(SnapshotRequest::Create(),
                                                                         [](SnapshotRequest* r) { r->Release(); });
    CServerListMgr& servers = GetServerListMgr();
    std::map<int, int> stockIndexByType;  // a list names few types: each is looked up once
    request->codes.reserve(records.size());
    request->stockIndexes.reserve(records.size());
    for (size_t row = 0; row < records.size(); ++row) {
        const CodeInfo& info = records[row];
        request->codes.push_back(info.code);
        auto index = stockIndexByType.find(info.securityType);
        if (index == stockIndexByType.end()) {
            index = stockIndexByType.emplace(info.securityType, servers.FindStockIndexByType(info.securityType)).first;
        }
        request->stockIndexes.push_back(index->second);
    }
    request->rowByKey = codes.rows;
    request->frame = BuildQuoteSubscribeFrame(static_cast<uint16_t>(msgType), 0, kSnapshotKind, codes.keys, wire);
    request->msgType = static_cast<uint16_t>(msgType);
    request->fundValuation = fundValuation;
    request->fieldNames = names;
    request->dates = {GetLocalDateString()};
    request->requestedIds = ids;
    if (!fundValuation && Contains(ids, kTradeStatusId)) {
        // Started first: the cache only grows while its thread runs, whose end empties it.
        const int code = tradeStatus_.StartOrRestart(session);
        if (code != TK_SUCCESS) return code;
        tradeStatus_.Query(records);
    }

    return snapshotConnection_.Request(*request, "csqsnapshot", session, out);
}

}  // namespace tavrin
