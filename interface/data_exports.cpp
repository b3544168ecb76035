#include "interface/data_exports.h"

#include <algorithm>
#include <string_view>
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
    normalized = WithoutBlanks(codes);
    if (normalized.empty()) return TK_ERR_IN_PARAM_NULL;
    // A list of commas alone names no portfolio: it goes on as security codes, whose request
    // refuses it. The pieces are looked at in place: a long list is not copied once more.
    kind = kCodeKindSecurity;
    const std::string_view list = normalized;
    int portfolios = -1;  // unknown until the first piece
    bool mixed = false;
    size_t start = 0;
    const auto takePiece = [&](size_t end) {
        if (end > start) {
            const int isPortfolio = HasSuffixNoCase(list.substr(start, end - start), ".PF") ? 1 : 0;
            if (portfolios < 0) portfolios = isPortfolio;
            mixed = mixed || isPortfolio != portfolios;
        }
        start = end + 1;
    };
    ForEachPlaceOf(list, ',', takePiece);
    takePiece(list.size());
    if (mixed) {
        LogError("not support mixed codes and group.\n");
        return TK_ERR_MIXED_MARKET;
    }
    kind = portfolios == 1 ? kCodeKindPortfolio : kCodeKindSecurity;
    return TK_SUCCESS;
}

int RefuseNullOut(const char* exportName) {
    LogError("%s out param is null.\n", exportName);
    return TK_ERR_OUT_PARAM_NULL;
}

}  // namespace tavrin
