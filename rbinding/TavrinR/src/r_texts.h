#pragma once
// Texts between R and the client library: R arguments to texts in the ANSI code page, the
// library's texts to R strings marked UTF-8, and R's rules for the names of data frame columns.
#include <Rinternals.h>

#include <string>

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

// A character vector of the texts of an array, each made once.
SEXP LibraryTexts(const TKStringArray& texts);

// Column names as R's data frames repair them: make.names(names, unique = TRUE).
SEXP RepairedNames(SEXP names);

// Looks up what the converters need from R; called once at load.
void LookUpRFunctions();

}  // namespace tavrin_r
