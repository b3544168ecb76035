// The export csd: time series of security codes on the common road of the data exports, with the
// percent-indicator list refreshed before the request and the percent values scaled after it.
// Runs on the caller's thread.
#include <string>
#include <vector>

#include "core/log_writer.h"
#include "interface/TavrinAPI.h"
#include "interface/code_info_mgr.h"
#include "interface/data_exports.h"
#include "requests/csd_request.h"
#include "requests/percent_flag.h"
#include "requests/percent_scaling.h"
#include "session/login_info_mgr.h"

int csd(const char* codes, const char* indicators, const char* startDate, const char* endDate, const char* options,
        _tagTKDATA** out) {
    using namespace tavrin;
    if (out == nullptr) return RefuseNullOut("csd");
    *out = nullptr;
    if (int code = GetLoginInfoMgr().GetLoginError()) return code;
    if (codes == nullptr) return TK_ERR_IN_PARAM_NULL;

    std::string codeText;
    int kind = kCodeKindSecurity;
    if (int code = ClassifyCallCodes(codes, codeText, kind)) return code;
    if (kind == kCodeKindPortfolio) {
        // Portfolio series need the portfolio lookup, which this build does not have yet.
        LogError("csd on portfolio codes is not supported.\n");
        return TK_ERR_PARAMETER;
    }

    GetPercentFlag().Refresh();  // a stale or empty list only scales less

    std::vector<CodeInfo> infos;
    std::vector<std::string> invalid;
    if (int code = GetCodeInfoMgr().GetCodeInfosEx(codeText.c_str(), infos, invalid, false)) return code;

    ccsd3 request;
    DataCallArguments args;
    args.arg1 = codeText.c_str();
    args.arg2 = indicators;
    args.arg3 = startDate;
    args.arg4 = endDate;
    args.options = options;
    void* record = nullptr;
    int code = RunDataCall(request, args, &record);

    // Scaled before it is handed out: a record freed by the scaling never reaches the caller.
    _tagTKDATA* data = static_cast<_tagTKDATA*>(record);
    code = ScalePercentValues(&data, code, kPercentCallCsd, kind);
    *out = code == TK_SUCCESS ? data : nullptr;
    return code;
}
