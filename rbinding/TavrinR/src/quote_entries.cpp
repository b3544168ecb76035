// Real-time quotes taken once, as a table.
#include "entry_frame.h"

using namespace tavrin_r;

// [[Rcpp::export]]
SEXP zrcsqsnapshot(SEXP codes, SEXP indicators, SEXP options = R_NilValue) {
    return TableEntry({codes, indicators, options}, [](const Texts& t, _tagTKDATA** out) {
        return csqsnapshot(t[0].c_str(), t[1].c_str(), t[2].c_str(), out);
    });
}
