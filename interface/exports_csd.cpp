// The export csd: time series of security codes (ccsd3) or of portfolio codes (ccsdgroup, the
// caller's portfolio codes put back afterwards) on the common road of the data exports, with the
// percent-indicator list refreshed before the request and the percent values scaled: by the series
// decoder for security codes, after the request for portfolio codes.
// Runs on the caller's thread.
#include <string>
#include <vector>

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "interface/TavrinAPI.h"
#include "interface/code_info_mgr.h"
#include "interface/data_exports.h"
#include "interface/export_guard.h"
#include "reports/portfolio_codes.h"
#include "requests/csd_request.h"
#include "requests/percent_flag.h"
#include "requests/percent_scaling.h"
#include "session/login_info_mgr.h"

int csd(const char* codes, const char* indicators, const char* startDate, const char* endDate, const char* options,
        _tagTKDATA** out) try {
    using namespace tavrin;
    if (out == nullptr) return RefuseNullOut("csd");
    *out = nullptr;
    if (int code = GetLoginInfoMgr().GetLoginError()) return code;
    if (codes == nullptr) return TK_ERR_IN_PARAM_NULL;

    std::string codeText;
    int kind = kCodeKindSecurity;
    PortfolioCodeMap portfolios;
    if (int code = ResolvePortfolioCodes(codes, options, codeText, kind, portfolios, kPortfolioKeyById))
        return code;

    GetPercentFlag().Refresh();  // a stale or empty list only scales less

    DataCallArguments args;
    args.arg1 = codeText.c_str();
    args.arg2 = indicators;
    args.arg3 = startDate;
    args.arg4 = endDate;
    args.options = options;
    void* record = nullptr;
    if (kind != kCodeKindPortfolio) {
        // Types only: a call of many codes keeps no whole record of each.
        std::vector<CodeType> types;
        std::vector<std::string> invalid;
        std::vector<std::string> list;
        if (int failure = GetCodeInfoMgr().GetCodeTypesEx(codeText.c_str(), types, invalid, false, &list))
            return failure;
        // Its decoder scales the percent values; a failed lookup of the codes' types frees the record.
        ccsd3 request;
        request.UseCodeTypes(std::move(list), std::move(types));
        int code = RunDataCall(request, args, &record);
        if (code == TK_SUCCESS && request.PercentLookupCode() != TK_SUCCESS) {
            clistchunkwraper::ReleaseRecord(record);
            return request.PercentLookupCode();
        }
        *out = code == TK_SUCCESS ? static_cast<_tagTKDATA*>(record) : nullptr;
        return code;
    }

    ccsdgroup request;
    request.SetRecvTimeoutSec(cquantbusiness::kDefaultTimeoutSec);
    int code = RunDataCall(request, args, &record);
    // Scaled before it is handed out: a record freed by the scaling never reaches the caller.
    _tagTKDATA* data = static_cast<_tagTKDATA*>(record);
    RecordFreedOnThrow<_tagTKDATA> unhanded(data);
    if (code == TK_SUCCESS) code = MapCodesToPortfolios(&data, portfolios);
    code = ScalePercentValues(&data, code, kPercentCallCsd, kind);
    *out = code == TK_SUCCESS ? data : nullptr;
    return code;
} catch (...) {
    return tavrin::FailedExport("csd", out);
}
