// News items and the menu of news content types.
#include "entry_frame.h"

using namespace tavrin_r;

// Items of one date may repeat a code, so the rows of every news frame are numbered 1..N.
// [[Rcpp::export]]
SEXP zrcfn(SEXP codes, SEXP content, int mode, SEXP options = R_NilValue) {
    return TableEntry(
        {codes, content, options},
        [mode](const Texts& t, _tagTKDATA** out) {
            // Only the two modes the library knows; any other is refused without a call.
            if (mode != 1 && mode != 2) return 10003003;
            return cfn(t[0].c_str(), t[1].c_str(), mode, t[2].c_str(), out);
        },
        1);
}

// [[Rcpp::export]]
SEXP zrcfnquery(SEXP options = R_NilValue) {
    return TableEntry({options}, [](const Texts& t, _tagTKDATA** out) { return cfnquery(t[0].c_str(), out); });
}
