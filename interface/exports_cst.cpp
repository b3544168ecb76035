// The export cst: intraday series subscriptions (intraday/cst_call.h). It runs on the caller's
// thread, also from a cst callback.
#include "core/callback_scope.h"
#include "interface/TavrinAPI.h"
#include "interface/export_guard.h"
#include "intraday/cst_call.h"
#include "intraday/cst_mgr.h"

int cst(const char* codes, const char* indicators, const char* startTime, const char* endTime, const char* options,
        TKCallback callback, void* user, int* err) try {
    if (int refused = tavrin::RefuseFromLogCallback()) {
        if (err != nullptr) *err = refused;
        return -1;
    }
    tavrin::GetCstMgr();
    return tavrin::CstCall(codes, indicators, startTime, endTime, options, callback, user, err);
} catch (...) {
    return tavrin::FailedSubscription("cst", err);
}
