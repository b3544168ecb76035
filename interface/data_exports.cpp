#include "interface/data_exports.h"

#include <vector>

#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "requests/percent_scaling.h"
#include "requests/trade_dates.h"

namespace tavrin {

int RunDataCall(cquantbusiness& request, const DataCallArguments& args, void** result) {
    *result = nullptr;
    int code = request.CheckLogin();
    if (code == TK_SUCCESS) {
        code = request.Run(result, args.arg1, args.arg2, args.arg3, args.arg4, args.options, args.extra,
                           args.number);
    }
    return code;
}

int ClassifyCallCodes(const char* codes, std::string& normalized, int& kind) {
    normalized.clear();
    for (const char* c = codes; *c != '\0'; ++c) {
        if (*c != ' ') normalized.push_back(*c);
    }
    std::vector<std::string> pieces;
    if (SplitString(normalized, ",", pieces) == 0) return TK_ERR_IN_PARAM_NULL;
    const bool portfolios = HasSuffixNoCase(pieces.front(), ".PF");
    for (const std::string& piece : pieces) {
        if (HasSuffixNoCase(piece, ".PF") != portfolios) {
            LogError("not support mixed codes and group.\n");
            return TK_ERR_MIXED_MARKET;
        }
    }
    kind = portfolios ? kCodeKindPortfolio : kCodeKindSecurity;
    return TK_SUCCESS;
}

int RefuseNullOut(const char* exportName) {
    LogError("%s out param is null.\n", exportName);
    return TK_ERR_OUT_PARAM_NULL;
}

}  // namespace tavrin

using tavrin::DataCallArguments;

int tradedates(const char* startDate, const char* endDate, const char* options, _tagTKDATA** out) {
    tavrin::ctradedates request;
    DataCallArguments args;
    args.arg3 = startDate;
    args.arg4 = endDate;
    args.options = options;
    return tavrin::RunDataExport("tradedates", request, args, out);
}

// The count is written only on success; no record reaches the caller.
int tradedatesnum(const char* startDate, const char* endDate, const char* options, int* count) {
    if (count == nullptr) return tavrin::RefuseNullOut("tradedatesnum");
    tavrin::ctradedatesnum request;
    DataCallArguments args;
    args.arg3 = startDate;
    args.arg4 = endDate;
    args.options = options;
    void* noRecord = nullptr;
    const int code = tavrin::RunDataCall(request, args, &noRecord);
    if (code == TK_SUCCESS) *count = request.Count();
    return code;
}

// Exported as "getdate" (see TavrinAPI.h).
int tavrin_getdate(const char* date, int offset, const char* options, _tagTKDATA** out) {
    tavrin::cgetdate request;
    DataCallArguments args;
    args.arg3 = date;
    args.options = options;
    args.number = offset;
    return tavrin::RunDataExport("getdate", request, args, out);
}
