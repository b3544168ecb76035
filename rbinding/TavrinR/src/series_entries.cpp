// Time series, cross-sections, sectors and screening.
#include "entry_frame.h"

using namespace tavrin_r;

// [[Rcpp::export]]
SEXP zrcsd(SEXP codes, SEXP indicators, SEXP startdate, SEXP enddate, SEXP options = R_NilValue) {
    // The position in the braces is the index in t, so the two must change together: here t[2] and
    // t[3] are the start and end dates and t[4] the options.
    return TableEntry({codes, indicators, startdate, enddate, options}, [](const Texts& t, _tagTKDATA** out) {
        return csd(t[0].c_str(), t[1].c_str(), t[2].c_str(), t[3].c_str(), t[4].c_str(), out);
    });
}

// [[Rcpp::export]]
SEXP zrcss(SEXP codes, SEXP indicators, SEXP options = R_NilValue) {
    // No dates of its own among the arguments, so the options move up to t[2].
    return TableEntry({codes, indicators, options}, [](const Texts& t, _tagTKDATA** out) {
        return css(t[0].c_str(), t[1].c_str(), t[2].c_str(), out);
    });
}

// [[Rcpp::export]]
SEXP zrcses(SEXP sectorcodes, SEXP indicators, SEXP options = R_NilValue) {
    // Sector codes take the place that security codes have in zrcss.
    return TableEntry({sectorcodes, indicators, options}, [](const Texts& t, _tagTKDATA** out) {
        return cses(t[0].c_str(), t[1].c_str(), t[2].c_str(), out);
    });
}

// [[Rcpp::export]]
SEXP zrsector(SEXP sectorcode, SEXP date, SEXP options = R_NilValue) {
    // Takes a single date at t[1], not a range.
    return TableEntry({sectorcode, date, options}, [](const Texts& t, _tagTKDATA** out) {
        return sector(t[0].c_str(), t[1].c_str(), t[2].c_str(), out);
    });
}

// [[Rcpp::export]]
SEXP zrcps(SEXP codes, SEXP indicators, SEXP conditions, SEXP options = R_NilValue) {
    // The conditions come before the options, which makes the options t[3] here.
    return TableEntry({codes, indicators, conditions, options}, [](const Texts& t, _tagTKDATA** out) {
        return cps(t[0].c_str(), t[1].c_str(), t[2].c_str(), t[3].c_str(), out);
    });
}
