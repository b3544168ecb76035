// chqsnapshot: the checks of the call, the process-wide frequency limit and the request that the
// chq snapshot connection answers (quotes/snapshot_connection.h). Runs on the caller's thread.
#include <set>

#include "core/log_writer.h"
#include "interface/code_info_mgr.h"
#include "quotes/chq_mgr.h"
#include "quotes/indicator_mgr.h"
#include "session/flow_access.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr int kMaxChqSnapshotFields = 64;

}  // namespace

void CChqMgr::SetSnapshotTickSource(std::function<uint32_t()> source) {
    std::lock_guard<std::mutex> lock(clockMutex_);
    tickSource_ = source ? std::move(source) : std::function<uint32_t()>(GetTickCount32);
    lastSnapshot_ = 0;  // ticks of another clock do not compare: the limit starts again at "never"
}

int CChqMgr::ChqSnapshotCall(const char* codes, const char* fields, _tagTKDATA** out) {
    // Read before the login check: no thread of this call starts once a stop has come since.
    const uint64_t session = LibraryRunFlag.Session();
    CLoginInfoMgr& login = GetLoginInfoMgr();
    int code = login.GetLoginError();
    if (code != TK_SUCCESS) return code;
    if (login.IsOverSeasIP()) return TK_ERR_OVERSEAS_IP;
    if (out == nullptr) return TK_ERR_IN_PARAM_NULL;
    std::vector<CodeInfo> records;
    std::vector<std::string> names;
    std::vector<int16_t> ids;
    if ((code = CheckCodesAndFields(codes, fields, "chqsnapshot", records, names, ids)) != TK_SUCCESS) return code;

    if ((code = CheckSnapshotFrequency()) != TK_SUCCESS) return code;
    if ((code = snapshotConnection_.StartInSession(session)) != TK_SUCCESS) return code;
    if ((code = snapshotUsage_.StartOrRestart(session)) != TK_SUCCESS) return code;
    if (snapshotUsage_.authorised.load() != 1) {
        const std::string token = login.GetToken();
        code = FlowAuthAndCount(GetChqSnapshotFlowAccess(), token.c_str(), 0, 0, nullptr);
        snapshotUsage_.authorised.store(code == TK_SUCCESS ? 1 : 0);
        if (code != TK_SUCCESS) return code;
    }
    if ((code = RequestSnapshot(records, names, ids, session, out)) != TK_SUCCESS) return code;

    if ((code = typeCheck_.StartOrRestart(session)) != TK_SUCCESS) return DropSnapshotResult(code, out);
    snapshotUsage_.PushCount(static_cast<int>(records.size() * names.size()));
    std::set<int> types;
    for (const CodeInfo& info : records) types.insert(info.securityType);
    typeCheck_.AddTypes(types, CTypeCheckThread::kFromSnapshot);
    return TK_SUCCESS;
}

// One chq snapshot every SnapshotFrequence ms in the process; the slot is taken before the
// request runs. The clock starts at "never", so the first call always passes.
int CChqMgr::CheckSnapshotFrequency() {
    const int frequency = GetServerListMgr().GetSnapshotFrequence();
    std::lock_guard<std::mutex> lock(clockMutex_);
    const uint32_t now = tickSource_();
    const uint32_t past = now - lastSnapshot_;
    if (lastSnapshot_ != 0 && past <= static_cast<uint32_t>(frequency)) {
        LogError("chqsnapshot frequence is limit to %d millisecond. past %d millisecond\n", frequency,
                 static_cast<int>(past));
        return TK_ERR_REQUEST_FREQUENCY;
    }
    lastSnapshot_ = now == 0 ? 1 : now;
    return TK_SUCCESS;
}

int CChqMgr::RequestSnapshot(const std::vector<CodeInfo>& records, const std::vector<std::string>& names,
                             const std::vector<int16_t>& ids, uint64_t session, _tagTKDATA** out) {
    if (ids.size() > static_cast<size_t>(kMaxChqSnapshotFields)) return TK_ERR_INDICATOR_LIMIT;
    if (records.empty() || ids.empty()) {
        LogError("[CHQ]%s\n", "veccodeinfo or vecReqIndicatorID is empty.");
        return TK_ERR_INTERNAL;
    }
    std::unique_ptr<SnapshotRequest, void (*)(SnapshotRequest*)> request(SnapshotRequest::Create(),
                                                                         [](SnapshotRequest* r) { r->Release(); });
    std::vector<int64_t> keys;
    for (size_t row = 0; row < records.size(); ++row) {
        request->codes.push_back(records[row].code);
        keys.push_back(records[row].codeKey);
    }
    request->rowByKey.Assign(keys);
    request->msgType = static_cast<uint16_t>(kQuoteFields);
    request->frame = BuildQuoteSubscribeFrame(request->msgType, 0, kSnapshotKind, keys, ids);
    request->fieldNames = names;
    request->dates = {GetLocalDateString()};
    request->requestedIds = ids;
    return snapshotConnection_.Request(*request, "chqsnapshot", session, out);
}

}  // namespace tavrin
