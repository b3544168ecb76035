// The exports csq, csqcancel and csqsnapshot: real-time quotes of the csq family (quotes/csq_mgr.h).
// They run on the caller's thread, also from a subscription's callback; csqsnapshot blocks until
// its answer (at most 10 s) and has no callback. From the log callback all three refuse (10000012).
#include "core/callback_scope.h"
#include "interface/TavrinAPI.h"
#include "interface/export_guard.h"
#include "quotes/csq_mgr.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"

int csq(const char* codes, const char* indicators, const char* options, TKCallback callback, void* user,
        int* err) try {
    if (int refused = tavrin::RefuseFromLogCallback()) {
        if (err != nullptr) *err = refused;
        return -1;
    }
    using namespace tavrin;
    // The user's quote limits are read once per session before the first subscription.
    GetCsqTypeCode().ReadPermissionOnce(GetLoginInfoMgr().GetToken().c_str());
    return GetCsqMgr().CsqCall(codes, indicators, options, callback, user, err);
} catch (...) {
    return tavrin::FailedSubscription("csq", err);
}

int csqsnapshot(const char* codes, const char* indicators, const char* options, _tagTKDATA** out) try {
    if (int refused = tavrin::RefuseFromLogCallback()) return refused;
    using namespace tavrin;
    GetCsqTypeCode().ReadPermissionOnce(GetLoginInfoMgr().GetToken().c_str());
    return GetCsqMgr().CsqSnapshotCall(codes, indicators, options, out);
} catch (...) {
    return tavrin::FailedExport("csqsnapshot", out);
}

int csqcancel(int serialId) try {
    if (int refused = tavrin::RefuseFromLogCallback()) return refused;
    using namespace tavrin;
    if (int code = GetLoginInfoMgr().GetLoginError()) return code;
    GetCsqMgr().CsqCancelAll(serialId, false);
    return TK_SUCCESS;
} catch (...) {
    return tavrin::FailedExport("csqcancel");
}
