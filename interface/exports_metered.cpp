// The metered exports that the account service authorises and counts: cps (screening), cec
// (codes of a category) and cfc (indicator verification). Each runs on the caller's thread.
#include "interface/TavrinAPI.h"
#include "interface/data_exports.h"
#include "interface/export_guard.h"
#include "requests/category_codes.h"
#include "requests/indicator_verify.h"
#include "requests/screening_request.h"
#include "session/login_info_mgr.h"

int cps(const char* codes, const char* indicators, const char* conditions, const char* options,
        _tagTKDATA** out) try {
    using namespace tavrin;
    ccps request;
    DataCallArguments args;
    args.arg1 = codes;
    args.arg2 = indicators;
    args.arg3 = conditions;
    args.options = options;
    return RunDataExport("cps", request, args, out);
} catch (...) {
    return tavrin::FailedExport("cps", out);
}

int cec(const char* codes, const char* options, _tagTKCtrData** out) try {
    if (out == nullptr) return tavrin::RefuseNullOut("cec");
    return tavrin::CecCall(codes, options, out);
} catch (...) {
    return tavrin::FailedExport("cec", out);
}

int cfc(const char* codes, const char* indicators, const char* options, _tagTKCtrData** out) try {
    using namespace tavrin;
    if (out == nullptr) return RefuseNullOut("cfc");
    *out = nullptr;
    if (int code = GetLoginInfoMgr().GetLoginError()) return code;
    return CfcCall(CfcFunctionName(), codes, indicators, options, out);
} catch (...) {
    return tavrin::FailedExport("cfc", out);
}
