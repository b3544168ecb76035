// The export css: cross-sections of security codes (ccss) or of portfolio codes (ccssgroup, the
// caller's portfolio codes put back afterwards) on the common road of the data exports, with
// the percent-indicator list refreshed before the request and the percent values scaled after it.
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
#include "requests/css_group.h"
#include "requests/css_request.h"
#include "requests/percent_flag.h"
#include "requests/percent_scaling.h"
#include "session/login_info_mgr.h"

int css(const char* codes, const char* indicators, const char* options, _tagTKDATA** out) try {
    using namespace tavrin;
    if (out == nullptr) return RefuseNullOut("css");
    *out = nullptr;
    if (int code = GetLoginInfoMgr().GetLoginError()) return code;
    if (codes == nullptr) return TK_ERR_IN_PARAM_NULL;

    std::string codeText;
    int kind = kCodeKindSecurity;
    PortfolioCodeMap portfolios;
    if (int code = ResolvePortfolioCodes(codes, options, codeText, kind, portfolios, kPortfolioKeyWithLevel))
        return code;

    GetPercentFlag().Refresh();  // a stale or empty list only scales less

    DataCallArguments args;
    args.arg1 = codeText.c_str();
    args.arg2 = indicators;
    args.options = options;
    void* record = nullptr;
    int code = TK_SUCCESS;
    // The records of security codes, looked up once: the scaling reads their types from them.
    std::vector<CodeInfo> infos;
    if (kind == kCodeKindPortfolio) {
        ccssgroup request;
        code = RunDataCall(request, args, &record);
    } else {
        std::vector<std::string> invalid;
        if (int failure = GetCodeInfoMgr().GetCodeInfosEx(codeText.c_str(), infos, invalid, false))
            return failure;
        ccss request;
        code = RunDataCall(request, args, &record);
    }

    _tagTKDATA* data = static_cast<_tagTKDATA*>(record);
    RecordFreedOnThrow<_tagTKDATA> unhanded(data);
    if (code == TK_SUCCESS && kind == kCodeKindPortfolio) code = MapCodesToPortfolios(&data, portfolios);
    code = ScalePercentValues(&data, code, kPercentCallCss, kind, &infos);
    *out = code == TK_SUCCESS ? data : nullptr;
    return code;
} catch (...) {
    return tavrin::FailedExport("css", out);
}
