// Trading-calendar routines.
#include "entry_frame.h"

using namespace tavrin_r;

// [[Rcpp::export]]
SEXP zrtradedates(SEXP startdate, SEXP enddate, SEXP options = R_NilValue) {
    return TableEntry({startdate, enddate, options}, [](const Texts& t, _tagTKDATA** out) {
        return tradedates(t[0].c_str(), t[1].c_str(), t[2].c_str(), out);
    });
}

// [[Rcpp::export]]
SEXP zrtradedatesnum(SEXP startdate, SEXP enddate, SEXP options = R_NilValue) {
    Texts texts;
    // Stays 0 when the arguments cannot be converted, so the list still has a defined count beside
    // the error code.
    int count = 0;
    int code = ArgumentTexts({startdate, enddate, options}, texts);
    if (code == 0) code = tradedatesnum(texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), &count);
    return CountList(code, count);
}

// [[Rcpp::export]]
SEXP zrgettradedate(SEXP date, int offset, SEXP options = R_NilValue) {
    // The offset is captured as a number and takes no place among the texts, which is why options
    // is t[1] here.
    return TableEntry({date, options}, [offset](const Texts& t, _tagTKDATA** out) {
        return tavrin_getdate(t[0].c_str(), offset, t[1].c_str(), out);
    });
}
