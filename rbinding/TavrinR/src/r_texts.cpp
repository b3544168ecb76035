#include "r_texts.h"

#include <Rcpp.h>

#include "log_sink.h"
#include "platform/codepage.h"

namespace tavrin_r {
namespace {

// base::make.names, looked up once and kept from R's garbage collector for the life of the
// process. It is never released: at process exit R may already be gone. Null until looked up (not
// R_NilValue, which is no constant before R has started).
SEXP g_makeNames = nullptr;

// The R text as the library reads it: UTF-8 from R, in the ANSI code page for the library.
bool ElementText(SEXP element, std::string& out) {
    if (element == NA_STRING) {
        out = "NA";
        return true;
    }
    const char* utf8 = Rf_translateCharUTF8(element);
    if (tavrin::AnsiCodePage() == tavrin::kCodePageUtf8) {
        out = utf8;
        return true;
    }
    return tavrin::ConvertCodePage(utf8, tavrin::kCodePageUtf8, tavrin::AnsiCodePage(), out);
}

}  // namespace

int SEXP2string(SEXP object, std::string& out) {
    if (object == R_NilValue) {
        out.clear();
        return 0;
    }
    if (TYPEOF(object) != STRSXP) {
        WriteOwnLine("param error :please input character or NULL.");
        return 10003003;
    }
    const R_xlen_t count = XLENGTH(object);
    if (count == 0) return 0;
    std::string joined;
    std::string piece;
    for (R_xlen_t k = 0; k < count; ++k) {
        if (!ElementText(STRING_ELT(object, k), piece)) {
            WriteOwnLine("param error :text not representable in the ANSI code page.");
            return 10003003;
        }
        if (k > 0) joined += ',';
        joined += piece;
    }
    out = std::move(joined);
    return 0;
}


SEXP LibraryChar(const char* ansi, int codePage) {
    if (ansi == nullptr) return R_BlankString;
    if (codePage == tavrin::kCodePageUtf8) return Rf_mkCharCE(ansi, CE_UTF8);
    std::string utf8;
    tavrin::ConvertCodePage(ansi, codePage, tavrin::kCodePageUtf8, utf8);
    return Rf_mkCharLenCE(utf8.data(), static_cast<int>(utf8.size()), CE_UTF8);
}

SEXP LibraryChar(const char* ansi) { return LibraryChar(ansi, tavrin::AnsiCodePage()); }

SEXP LibraryTexts(const TKStringArray& texts) {
    const int count = texts.entries == nullptr || texts.size < 0 ? 0 : texts.size;
    const int codePage = tavrin::AnsiCodePage();
    Rcpp::Shield<SEXP> out(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) SET_STRING_ELT(out, k, LibraryChar(texts.entries[k].pChar, codePage));
    return out;
}

SEXP RepairedNames(SEXP names) {
    Rcpp::Shield<SEXP> call(Rf_lang3(g_makeNames, names, Rf_ScalarLogical(TRUE)));
    SET_TAG(CDDR(call), Rf_install("unique"));
    return Rf_eval(call, R_BaseEnv);
}

void LookUpRFunctions() {
    if (g_makeNames != nullptr) return;
    SEXP found = Rf_findFun(Rf_install("make.names"), R_BaseEnv);
    R_PreserveObject(found);
    g_makeNames = found;
}

}  // namespace tavrin_r
