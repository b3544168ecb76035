// Special reports, indicator checks and security categories: tables of rows and named columns.
#include "entry_frame.h"

using namespace tavrin_r;

// [[Rcpp::export]]
SEXP zrctr(SEXP reportname, SEXP indicators, SEXP options = R_NilValue) {
    return ReportEntry({reportname, indicators, options}, [](const Texts& t, _tagTKCtrData** out) {
        return ctr(t[0].c_str(), t[1].c_str(), t[2].c_str(), out);
    });
}

// [[Rcpp::export]]
SEXP zrcfc(SEXP codes, SEXP indicators, SEXP options = R_NilValue) {
    return ReportEntry({codes, indicators, options}, [](const Texts& t, _tagTKCtrData** out) {
        return cfc(t[0].c_str(), t[1].c_str(), t[2].c_str(), out);
    });
}

// [[Rcpp::export]]
SEXP zrcec(SEXP codes, SEXP options = R_NilValue) {
    return ReportEntry({codes, options}, [](const Texts& t, _tagTKCtrData** out) {
        return cec(t[0].c_str(), t[1].c_str(), out);
    });
}
