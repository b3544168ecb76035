// The exports cfn, cfnquery, cnq and cnqcancel: news queries, the block menu and news
// subscriptions (news/info_mgr.h). They run on the caller's thread; cnq callbacks run on the
// news subscription worker, where cnq and cnqcancel are refused at once.
#include <memory>

#include "core/callback_scope.h"
#include "core/log_writer.h"
#include "core/result_arena.h"
#include "interface/TavrinAPI.h"
#include "interface/error_table.h"
#include "interface/export_guard.h"
#include "news/info_mgr.h"
#include "session/flow_access.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"

namespace {

using namespace tavrin;


int Fail(const char* call, int code) {
    LogError("[%s] fail: [%d] %s\n", call, code, ErrorText(code, kLanguageEnglish));
    return code;
}

bool LoggedIn(CInfoBase& request, int& code) {
    code = request.CheckLogin();
    if (code != TK_SUCCESS) LogError("account is not on-line.\n");
    return code == TK_SUCCESS;
}

// Sends a built query and waits for its completion within the query's own deadline; a request
// that was not sent is never answered, so only a sent one is waited for.
int SendAndWait(const std::shared_ptr<CInfoBase>& request) {
    if (int code = request->PrepareWait()) return code;
    CInfoMgr& manager = GetInfoMgr();
    if (int code = manager.SendQuery(request)) return code;
    return manager.AwaitQueryAnswer(*request);
}

}  // namespace

int cfn(const char* codes, const char* contentTypes, int mode, const char* options, _tagTKDATA** out) try {
    if (int refused = tavrin::RefuseFromLogCallback()) return refused;
    auto request = std::make_shared<CInfoQuery>();
    int code = TK_SUCCESS;
    if (!LoggedIn(*request, code)) return Fail("cfn", code);
    if (out == nullptr) return Fail("cfn", TK_ERR_OUT_PARAM_NULL);
    if ((code = request->BuildRequest(codes, contentTypes, mode, options)) != TK_SUCCESS) return Fail("cfn", code);
    const std::string token = GetLoginInfoMgr().GetToken();
    if ((code = FlowAuthAndCount(GetCfnFlowAccess(), token.c_str(), 0, 0, nullptr)) != TK_SUCCESS) {
        return Fail("cfn", code);
    }
    if ((code = SendAndWait(request)) != TK_SUCCESS) return Fail("cfn", code);
    _tagTKDATA* table = request->TakeTable();
    RecordFreedOnThrow<_tagTKDATA> unhanded(table);
    FlowAuthAndCount(GetCfnFlowAccess(), token.c_str(), table->codeArray.size, 0, nullptr);
    *out = table;
    return TK_SUCCESS;
} catch (...) {
    return tavrin::FailedExport("cfn", out);
}

int cfnquery(const char* /*options*/, _tagTKDATA** out) try {
    if (int refused = tavrin::RefuseFromLogCallback()) return refused;
    auto request = std::make_shared<CBkInfoQuery>();
    int code = TK_SUCCESS;
    if (!LoggedIn(*request, code)) return Fail("cfnquery", code);
    if (out == nullptr) return Fail("cfnquery", TK_ERR_OUT_PARAM_NULL);
    request->BuildRequest();
    if ((code = SendAndWait(request)) != TK_SUCCESS) return Fail("cfnquery", code);
    *out = request->TakeTable();
    return TK_SUCCESS;
} catch (...) {
    return tavrin::FailedExport("cfnquery", out);
}

int cnq(const char* codes, const char* contentTypes, const char* /*options*/, TKCallback callback, void* user,
        int* err) try {
    if (int refused = tavrin::RefuseFromLogCallback()) {
        if (err != nullptr) *err = refused;
        return -1;
    }
    if (CInfoSubDealThread::OnWorkerThread()) {
        // Its answer would have to wait for the thread that runs this very callback.
        if (err != nullptr) *err = TK_ERR_OPERATION;
        Fail("cnq", TK_ERR_OPERATION);
        return -1;
    }
    int code = TK_SUCCESS;
    int serialId = -1;
    auto request = std::make_shared<CInfoAddSub>();
    CInfoMgr& manager = GetInfoMgr();
    serialId = manager.NewSubscriptionId();
    request->SetSerialId(serialId);
    if (LoggedIn(*request, code) &&
        (code = request->BuildRequest(codes, contentTypes, callback, user)) == TK_SUCCESS &&
        (code = request->PrepareWait()) == TK_SUCCESS) {
        code = manager.SendSubscribe(request, 0);
    }
    if (err != nullptr) *err = code;
    if (code == TK_SUCCESS) return serialId;
    Fail("cnq", code);
    return -1;  // no subscription was made
} catch (...) {
    return tavrin::FailedSubscription("cnq", err);
}

int cnqcancel(int serialId) try {
    if (int refused = tavrin::RefuseFromLogCallback()) return refused;
    if (CInfoSubDealThread::OnWorkerThread()) return Fail("cnqcancel", TK_ERR_OPERATION);
    int code = TK_SUCCESS;
    try {
        auto request = std::make_shared<CInfoCancelSub>();
        if (LoggedIn(*request, code) && (code = request->BuildRequest(serialId)) == TK_SUCCESS &&
            (code = request->PrepareWait()) == TK_SUCCESS) {
            code = GetInfoMgr().SendSubscribe(request, 1);
        }
    } catch (const std::bad_alloc&) {
        code = TK_ERR_OUT_OF_MEMORY;  // a cancel of all still ends every subscription here
    }
    if (code == TK_SUCCESS) return code;
    Fail("cnqcancel", code);
    if (serialId == 0) {
        LogInfo("[cnqcancel] force cnq quit with client.\n");
        GetInfoMgr().RemoveAllSubscriptions(0);
    }
    return code;
} catch (...) {
    return tavrin::FailedExport("cnqcancel");
}
