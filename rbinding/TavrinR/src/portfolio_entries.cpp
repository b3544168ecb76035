// Portfolios: the list of portfolios, their reports, and creating, funding and deleting them.
// Orders are in order_frame.cpp.
#include <cmath>
#include <cstdint>

#include "entry_frame.h"
#include "log_sink.h"

using namespace tavrin_r;

// [[Rcpp::export]]
SEXP zrpquery(SEXP options = R_NilValue) {
    return TableEntry({options}, [](const Texts& t, _tagTKDATA** out) { return pquery(t[0].c_str(), out); });
}

// [[Rcpp::export]]
SEXP zrpreport(SEXP portfoliocode, SEXP reportkind, SEXP options = R_NilValue) {
    return TableEntry({portfoliocode, reportkind, options}, [](const Texts& t, _tagTKDATA** out) {
        return preport(t[0].c_str(), t[1].c_str(), t[2].c_str(), out);
    });
}

// The fund arrives as R's number and is cut to a whole 64-bit amount here: NA, infinities and
// amounts outside the 64-bit range have no such amount and refuse the call.
// [[Rcpp::export]]
SEXP zrpcreate(SEXP portfoliocode, SEXP portfolioname, double initialfund, SEXP remark,
               SEXP options = R_NilValue) {
    constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
    return StatusEntry({portfoliocode, portfolioname, remark, options}, [initialfund](const Texts& t) {
        if (!std::isfinite(initialfund) || initialfund >= kInt64Bound || initialfund < -kInt64Bound) {
            WriteOwnLine("param error :initialfund must be a finite number.");
            return 10003003;
        }
        return pcreate(t[0].c_str(), t[1].c_str(), static_cast<int64_t>(initialfund), t[2].c_str(), t[3].c_str());
    });
}

// [[Rcpp::export]]
SEXP zrpdelete(SEXP portfoliocode, SEXP options = R_NilValue) {
    return StatusEntry({portfoliocode, options}, [](const Texts& t) { return pdelete(t[0].c_str(), t[1].c_str()); });
}

// The amount arrives as R's number; NA, NaN and the infinities are no amount and refuse the call.
// [[Rcpp::export]]
SEXP zrpctransfer(SEXP portfoliocode, SEXP direction, SEXP date, double amount, SEXP remark,
                  SEXP options = R_NilValue) {
    return StatusEntry({portfoliocode, direction, date, remark, options}, [amount](const Texts& t) {
        if (!std::isfinite(amount)) {
            WriteOwnLine("param error :amount must be a finite number.");
            return 10003003;
        }
        return pctransfer(t[0].c_str(), t[1].c_str(), t[2].c_str(), amount, t[3].c_str(), t[4].c_str());
    });
}
