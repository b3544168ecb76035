#include "r_texts.h"

#include <Rcpp.h>

#include <cstring>
#include <functional>
#include <string_view>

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

namespace {

constexpr size_t kFirstSlots = 64;
// After this many lookups, a cache that made most of its texts anew steps aside: texts that
// hardly repeat (news titles) would pay its hashing on top of R's.
constexpr size_t kTrialLookups = 4096;

}  // namespace

LibraryCharCache::LibraryCharCache()
    : codePage_(tavrin::AnsiCodePage()), slots_(kFirstSlots), made_(Rf_allocVector(STRSXP, kFirstSlots / 2)) {}

SEXP LibraryCharCache::Get(const char* ansi) {
    if (ansi == nullptr || passThrough_) return LibraryChar(ansi, codePage_);
    const size_t length = std::strlen(ansi);
    const size_t hash = std::hash<std::string_view>{}(std::string_view(ansi, length));
    if (++lookups_ == kTrialLookups && static_cast<size_t>(count_) * 4 > kTrialLookups * 3) passThrough_ = true;
    const size_t mask = slots_.size() - 1;
    for (size_t k = hash & mask;; k = (k + 1) & mask) {
        Slot& slot = slots_[k];
        if (slot.text == nullptr) return Make(ansi, length, hash, slot);
        if (slot.hash == hash && slot.length == length && std::memcmp(slot.text, ansi, length) == 0) {
            return STRING_ELT(made_, slot.made);
        }
    }
}

SEXP LibraryCharCache::Make(const char* ansi, size_t length, size_t hash, Slot& slot) {
    SEXP made = LibraryChar(ansi, codePage_);
    SET_STRING_ELT(made_, count_, made);  // held before anything else allocates
    slot = {ansi, length, hash, count_};
    if (++count_ * 2 >= static_cast<R_xlen_t>(slots_.size())) Grow();
    return made;
}

void LibraryCharCache::Grow() {
    std::vector<Slot> slots(slots_.size() * 2);
    const size_t mask = slots.size() - 1;
    for (const Slot& slot : slots_) {
        if (slot.text == nullptr) continue;
        size_t k = slot.hash & mask;
        while (slots[k].text != nullptr) k = (k + 1) & mask;
        slots[k] = slot;
    }
    slots_ = std::move(slots);
    Rcpp::Shield<SEXP> made(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(slots_.size() / 2)));
    for (R_xlen_t k = 0; k < count_; ++k) SET_STRING_ELT(made, k, STRING_ELT(made_, k));
    made_ = made;
}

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
