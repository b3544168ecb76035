#include "r_texts.h"

#include <Rcpp.h>

#include "platform/codepage.h"

namespace tavrin_r {
namespace {

// base::make.names, looked up once and kept from R's garbage collector for the life of the
// process. It is never released: at process exit R may already be gone.
SEXP g_makeNames = R_NilValue;

}  // namespace

SEXP LibraryChar(const char* ansi) {
    if (ansi == nullptr) return R_BlankString;
    if (tavrin::AnsiCodePage() == tavrin::kCodePageUtf8) return Rf_mkCharCE(ansi, CE_UTF8);
    const std::string utf8 = tavrin::AnsiToUtf8(ansi);
    return Rf_mkCharLenCE(utf8.data(), static_cast<int>(utf8.size()), CE_UTF8);
}

SEXP LibraryTexts(const TKStringArray& texts) {
    const int count = texts.entries == nullptr || texts.size < 0 ? 0 : texts.size;
    Rcpp::Shield<SEXP> out(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) SET_STRING_ELT(out, k, LibraryChar(texts.entries[k]));
    return out;
}

SEXP RepairedNames(SEXP names) {
    Rcpp::Shield<SEXP> call(Rf_lang3(g_makeNames, names, Rf_ScalarLogical(TRUE)));
    SET_TAG(CDDR(call), Rf_install("unique"));
    return Rf_eval(call, R_BaseEnv);
}

void LookUpRFunctions() {
    if (g_makeNames != R_NilValue) return;
    SEXP found = Rf_findFun(Rf_install("make.names"), R_BaseEnv);
    R_PreserveObject(found);
    g_makeNames = found;
}

}  // namespace tavrin_r
