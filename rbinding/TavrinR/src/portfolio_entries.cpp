// Portfolios: the list of portfolios and their reports.
#include "entry_frame.h"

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
