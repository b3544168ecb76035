// Minute bars of capital-flow series and of the history of one security.
#include "entry_frame.h"

using namespace tavrin_r;

// [[Rcpp::export]]
SEXP zrcmc(SEXP codes, SEXP indicators, SEXP starttime, SEXP endtime, SEXP options = R_NilValue) {
    // The lambda reads the texts by position, t[0] for codes up to t[4] for options, so a change
    // in the order of this list must be made in the indices too.
    return TableEntry({codes, indicators, starttime, endtime, options}, [](const Texts& t, _tagTKDATA** out) {
        return cmc(t[0].c_str(), t[1].c_str(), t[2].c_str(), t[3].c_str(), t[4].c_str(), out);
    });
}

// [[Rcpp::export]]
SEXP zrchmc(SEXP codes, SEXP indicators, SEXP starttime, SEXP endtime, SEXP options = R_NilValue) {
    // The positions match those of zrcmc.
    return TableEntry({codes, indicators, starttime, endtime, options}, [](const Texts& t, _tagTKDATA** out) {
        return chmc(t[0].c_str(), t[1].c_str(), t[2].c_str(), t[3].c_str(), t[4].c_str(), out);
    });
}
