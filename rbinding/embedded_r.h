#pragma once
// R embedded in a C++ program, for the tests and the benchmark of the binding's converters: R is
// started once with R's own embedding interface, the Rcpp namespace is loaded (Rcpp's helpers
// reach it through R's registered C callables) and the binding makes its lookups as at load.
#include <Rinternals.h>

#include <string>

namespace tavrin_r {

// Starts R on the first call; later calls return at once. Runs on the program's main thread,
// where every later R call must run too.
void StartEmbeddedR();

// Evaluates R code in the global environment and returns the value of its last expression
// (unprotected). A parse or R error throws std::runtime_error with R's message.
SEXP EvalR(const std::string& code);

}  // namespace tavrin_r
