// The exports chq, chqcancel and chqsnapshot: subscription and redemption statistics of funds
// (quotes/chq_mgr.h). They run on the caller's thread, also from a subscription's callback;
// chqsnapshot blocks until its answer (at most 10 s) and has no callback. From the log callback all
// three refuse (10000012).
#include "core/callback_scope.h"
#include "interface/TavrinAPI.h"
#include "interface/export_guard.h"
#include "quotes/chq_mgr.h"
#include "session/login_info_mgr.h"

int chq(const char* codes, const char* indicators, const char* options, TKCallback callback, void* user,
        int* err) try {
    if (int refused = tavrin::RefuseFromLogCallback()) {
        if (err != nullptr) *err = refused;
        return -1;
    }
    return tavrin::GetChqMgr().ChqCall(codes, indicators, options, callback, user, err);
} catch (...) {
    return tavrin::FailedSubscription("chq", err);
}

// The options text is not read.
int chqsnapshot(const char* codes, const char* indicators, const char* /*options*/, _tagTKDATA** out) try {
    if (int refused = tavrin::RefuseFromLogCallback()) return refused;
    return tavrin::GetChqMgr().ChqSnapshotCall(codes, indicators, out);
} catch (...) {
    return tavrin::FailedExport("chqsnapshot", out);
}

int chqcancel(int serialId) try {
    if (int refused = tavrin::RefuseFromLogCallback()) return refused;
    using namespace tavrin;
    if (int code = GetLoginInfoMgr().GetLoginError()) return code;
    if (serialId < 0) return TK_SUCCESS;
    GetChqMgr().ChqCancel(serialId);
    return TK_SUCCESS;
} catch (...) {
    return tavrin::FailedExport("chqcancel");
}
