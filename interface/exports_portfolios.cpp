// The exports of the portfolio lookups and reports: pquery (the own or the followed list) and
// preport (one portfolio's report). Each runs on the caller's thread.
#include "interface/TavrinAPI.h"
#include "interface/data_exports.h"
#include "interface/option_text.h"
#include "reports/portfolio_query.h"
#include "reports/portfolio_report.h"

int pquery(const char* options, _tagTKDATA** out) {
    using namespace tavrin;
    DataCallArguments args;
    args.options = options;
    if (GetOption(NormalizeOptions(options), "COMBINETYPE=", "0") == "1") {
        cpqueryfollow request;
        return RunDataExport("pquery", request, args, out);
    }
    cpquery request;
    return RunDataExport("pquery", request, args, out);
}

// The report kind is looked at only after the portfolio lookup. No record is left behind on any
// failure, and the caller's pointer is then null.
int preport(const char* portfolioCode, const char* reportKind, const char* options, _tagTKDATA** out) {
    using namespace tavrin;
    if (out == nullptr) return RefuseNullOut("preport");
    *out = nullptr;
    if (portfolioCode == nullptr) return TK_ERR_IN_PARAM_NULL;
    GroupInfo info;
    if (int code = LookupPortfolio(portfolioCode, options, info)) return code;
    GetPreportWraper();
    return PreportCall(info, reportKind, options, out);
}
