// Real-time quotes taken once, as a table.
#include "entry_frame.h"

using namespace tavrin_r;

// [[Rcpp::export]]
SEXP zrcsqsnapshot(SEXP codes, SEXP indicators, SEXP options = R_NilValue) {
    return TableEntry({codes, indicators, options}, [](const Texts& t, _tagTKDATA** out) {
        return csqsnapshot(t[0].c_str(), t[1].c_str(), t[2].c_str(), out);
    });
}

// The subscription and redemption statistics of funds (chq fields), taken once; the options text
// is not read by the library.
// [[Rcpp::export]]
SEXP zrchqsnapshot(SEXP codes, SEXP indicators, SEXP options = R_NilValue) {
    return TableEntry({codes, indicators, options}, [](const Texts& t, _tagTKDATA** out) {
        return chqsnapshot(t[0].c_str(), t[1].c_str(), t[2].c_str(), out);
    });
}
