// The export css: cross-sections of security codes on the common road of the data exports, with
// the percent-indicator list refreshed before the request and the percent values scaled after it.
// Runs on the caller's thread.
#include <string>
#include <vector>

#include "core/log_writer.h"
#include "interface/TavrinAPI.h"
#include "interface/code_info_mgr.h"
#include "interface/data_exports.h"
#include "requests/css_request.h"
#include "requests/percent_flag.h"
#include "requests/percent_scaling.h"
#include "session/login_info_mgr.h"

int css(const char* codes, const char* indicators, const char* options, _tagTKDATA** out) {
    using namespace tavrin;
    if (out == nullptr) return RefuseNullOut("css");
    *out = nullptr;
    if (int code = GetLoginInfoMgr().GetLoginError()) return code;
    if (codes == nullptr) return TK_ERR_IN_PARAM_NULL;

    std::string codeText;
    int kind = kCodeKindSecurity;
    if (int code = ClassifyCallCodes(codes, codeText, kind)) return code;
    if (kind == kCodeKindPortfolio) {
        // Portfolio cross-sections need the portfolio lookup, which this build does not have yet.
        LogError("css on portfolio codes is not supported.\n");
        return TK_ERR_PARAMETER;
    }

    GetPercentFlag().Refresh();  // a stale or empty list only scales less

    std::vector<CodeInfo> infos;
    std::vector<std::string> invalid;
    if (int code = GetCodeInfoMgr().GetCodeInfosEx(codeText.c_str(), infos, invalid, false)) return code;

    ccss request;
    DataCallArguments args;
    args.arg1 = codeText.c_str();
    args.arg2 = indicators;
    args.options = options;
    void* record = nullptr;
    int code = RunDataCall(request, args, &record);

    _tagTKDATA* data = static_cast<_tagTKDATA*>(record);
    code = ScalePercentValues(&data, code, kPercentCallCss, kind);
    *out = code == TK_SUCCESS ? data : nullptr;
    return code;
}
