#pragma once
// Texts of the client library (ANSI code page) as R strings marked UTF-8, and R's rules for the
// names of data frame columns.
#include <Rinternals.h>

#include <string>

#include "TavrinAPI.h"

namespace tavrin_r {

// A CHARSXP marked UTF-8 of a NUL-terminated library text (NULL gives "").
SEXP LibraryChar(const char* ansi);
inline SEXP LibraryChar(const TKString& text) { return LibraryChar(text.pChar); }

// A character vector of the texts of an array, each made once.
SEXP LibraryTexts(const TKStringArray& texts);

// Column names as R's data frames repair them: make.names(names, unique = TRUE).
SEXP RepairedNames(SEXP names);

// Looks up what the converters need from R; called once at load.
void LookUpRFunctions();

}  // namespace tavrin_r
