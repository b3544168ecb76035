// The economic database.
#include "entry_frame.h"

using namespace tavrin_r;

// [[Rcpp::export]]
SEXP zredb(SEXP indicatorids, SEXP options = R_NilValue) {
    return TableEntry({indicatorids, options}, [](const Texts& t, _tagTKDATA** out) {
        // The texts follow the order of the argument list, so t[1] is the option text, which
        // TableEntry also reads as the last one to lay out the table.
        return edb(t[0].c_str(), t[1].c_str(), out);
    });
}

// [[Rcpp::export]]
SEXP zredbquery(SEXP indicatorids, SEXP columns, SEXP options = R_NilValue) {
    return TableEntry({indicatorids, columns, options}, [](const Texts& t, _tagTKDATA** out) {
        return edbquery(t[0].c_str(), t[1].c_str(), t[2].c_str(), out);
    });
}
