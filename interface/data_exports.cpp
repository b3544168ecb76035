#include "interface/data_exports.h"

#include <vector>

#include "core/log_writer.h"
#include "core/text_helpers.h"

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
    if (normalized.empty()) return TK_ERR_IN_PARAM_NULL;
    // A list of commas alone names no portfolio: it goes on as security codes, whose request
    // refuses it.
    std::vector<std::string> pieces;
    kind = kCodeKindSecurity;
    if (SplitString(normalized, ",", pieces) == 0) return TK_SUCCESS;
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
