#pragma once
// Texts between R and the client library: R arguments to texts in the ANSI code page, the
// library's texts to R strings marked UTF-8, and R's rules for the names of data frame columns.
#include <Rcpp.h>

#include <cstddef>
#include <string>
#include <vector>

#include "TavrinAPI.h"

namespace tavrin_r {

// A character vector joined with "," (NA gives "NA"), R NULL the empty text; 0. Any other type:
// one own log line and 10003003, `out` unchanged.
int SEXP2string(SEXP object, std::string& out);

// A CHARSXP marked UTF-8 of a NUL-terminated library text (NULL gives ""). Converters of many
// cells look the code page up once (tavrin::AnsiCodePage) and pass it.
SEXP LibraryChar(const char* ansi, int codePage);
SEXP LibraryChar(const char* ansi);
inline SEXP LibraryChar(const TKString& text) { return LibraryChar(text.pChar); }

// The CHARSXPs of the texts of one conversion, each distinct text made once: R's own cache of
// strings hashes every text it is given into one global table, which costs far more per cell than
// a small table of this conversion's texts. The texts must stay in place (the record's memory)
// while the cache lives; it holds every CHARSXP it made, so they live at least as long.
class LibraryCharCache {
public:
    LibraryCharCache();
    // As LibraryChar(ansi) of the cache's code page.
    SEXP Get(const char* ansi);
    int CodePage() const { return codePage_; }

private:
    struct Slot {
        const char* text = nullptr;  // null: free
        size_t length = 0;
        size_t hash = 0;
        R_xlen_t made = 0;  // index in made_
    };
    SEXP Make(const char* ansi, size_t length, size_t hash, Slot& slot);
    void Grow();

    int codePage_;
    std::vector<Slot> slots_;  // open addressing, a power of two, less than half full
    Rcpp::RObject made_;       // a character vector of the CHARSXPs made, filled from the front
    R_xlen_t count_ = 0;
    size_t lookups_ = 0;
    bool passThrough_ = false;  // the texts hardly repeat: LibraryChar straight away
};

// A character vector of the texts of an array, each made once.
SEXP LibraryTexts(const TKStringArray& texts);

// Column names as R's data frames repair them: make.names(names, unique = TRUE).
SEXP RepairedNames(SEXP names);

// Looks up what the converters need from R; called once at load.
void LookUpRFunctions();

}  // namespace tavrin_r
