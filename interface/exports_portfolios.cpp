// The exports of the portfolios: pquery (the own or the followed list), preport (one portfolio's
// report), porder (a batch of orders), pcreate, pctransfer and pdelete. Each runs on the caller's
// thread.
#include <string>

#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/data_exports.h"
#include "interface/export_guard.h"
#include "interface/option_text.h"
#include "reports/portfolio_admin.h"
#include "reports/portfolio_order.h"
#include "reports/portfolio_query.h"
#include "reports/portfolio_report.h"

namespace {

// The portfolio operations hand no record to their caller; only the code.
int RunOperation(tavrin::cquantbusiness& request, const tavrin::DataCallArguments& args) {
    void* noRecord = nullptr;
    return tavrin::RunDataCall(request, args, &noRecord);
}

}  // namespace

int pquery(const char* options, _tagTKDATA** out) try {
    using namespace tavrin;
    DataCallArguments args;
    args.options = options;
    if (GetOption(NormalizeOptions(options), "COMBINETYPE=", "0") == "1") {
        cpqueryfollow request;
        return RunDataExport("pquery", request, args, out);
    }
    cpquery request;
    return RunDataExport("pquery", request, args, out);
} catch (...) {
    return tavrin::FailedExport("pquery", out);
}

// The report kind is looked at only after the portfolio lookup. No record is left behind on any
// failure, and the caller's pointer is then null.
int preport(const char* portfolioCode, const char* reportKind, const char* options, _tagTKDATA** out) try {
    using namespace tavrin;
    if (out == nullptr) return RefuseNullOut("preport");
    *out = nullptr;
    if (portfolioCode == nullptr) return TK_ERR_IN_PARAM_NULL;
    GroupInfo info;
    if (int code = LookupPortfolio(portfolioCode, options, info)) return code;
    GetPreportWraper();
    return PreportCall(info, reportKind, options, out);
} catch (...) {
    return tavrin::FailedExport("preport", out);
}

// The portfolio is looked up first; a POP portfolio takes no orders.
int porder(const _tagTKOrderInfo* orders, int count, const char* portfolioCode, const char* remark,
           const char* options) try {
    using namespace tavrin;
    if (portfolioCode == nullptr) return TK_ERR_IN_PARAM_NULL;
    GroupInfo info;
    if (int code = LookupPortfolio(portfolioCode, options, info)) return code;
    if (info.Level == kPopGroupLevel) return TK_ERR_POP_GROUP;
    cporder request;
    const OrderBatch batch{orders, count};
    DataCallArguments args;
    args.arg1 = info.AccountId.c_str();
    args.arg2 = remark;
    args.options = options;
    args.extra = &batch;
    return RunOperation(request, args);
} catch (...) {
    return tavrin::FailedExport("porder");
}

int pcreate(const char* portfolioCode, const char* portfolioName, int64_t initialFund, const char* remark,
            const char* options) try {
    using namespace tavrin;
    if (portfolioCode == nullptr) return TK_ERR_IN_PARAM_NULL;
    std::string code;
    if (int failure = StripPortfolioSuffix(portfolioCode, code)) return failure;
    cpcreate request;
    DataCallArguments args;
    args.arg1 = code.c_str();
    args.arg2 = portfolioName;
    args.arg3 = remark;
    args.options = options;
    args.extra = &initialFund;
    return RunOperation(request, args);
} catch (...) {
    return tavrin::FailedExport("pcreate");
}

// Every check and the portfolio lookups happen while the request is built.
int pctransfer(const char* portfolioCode, const char* direction, const char* date, double amount,
               const char* remark, const char* options) try {
    using namespace tavrin;
    cpctransfer request;
    DataCallArguments args;
    args.arg1 = portfolioCode;
    args.arg2 = direction;
    args.arg3 = date;
    args.arg4 = remark;
    args.options = options;
    args.extra = &amount;
    return RunOperation(request, args);
} catch (...) {
    return tavrin::FailedExport("pctransfer");
}

// The caller's options reach the lookup only; the delete text is sent with none.
int pdelete(const char* portfolioCode, const char* options) try {
    using namespace tavrin;
    if (portfolioCode == nullptr) return TK_ERR_IN_PARAM_NULL;
    GroupInfo info;
    if (int code = LookupPortfolio(portfolioCode, options, info)) return code;
    cpdelete request;
    const std::string combinStyle = IntToString(info.CombinStyle);
    DataCallArguments args;
    args.arg1 = info.PortfolioId.c_str();
    args.arg2 = combinStyle.c_str();
    args.number = info.Level;
    return RunOperation(request, args);
} catch (...) {
    return tavrin::FailedExport("pdelete");
}
