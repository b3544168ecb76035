/*
 * Brings R up inside a C++ process and evaluates R code in it. StartEmbeddedR works once, behind a
 * function-local static, and already relies on EvalR to load Rcpp before the binding's lookups
 * follow. EvalR turns R failures into C++ exceptions.
 */
#include "embedded_r.h"

#include <R_ext/Parse.h>
#include <Rembedded.h>
#define CSTACK_DEFNS
#include <Rinterface.h>

#include <cstdlib>
#include <stdexcept>

#include "module_state.h"
#include "r_texts.h"

namespace tavrin_r {

void StartEmbeddedR() {
    static const bool started = [] {
        // The 0 keeps an R_HOME that the environment already sets.
        setenv("R_HOME", TAVRIN_R_HOME, 0);
        // A crash stays the program's own (no R prompt asking what to do), and R never reads stdin.
        R_SignalHandlers = 0;
        char name[] = "R", vanilla[] = "--vanilla", silent[] = "--silent", noEcho[] = "--no-echo";
        char* argv[] = {name, vanilla, silent, noEcho};
        Rf_initEmbeddedR(4, argv);
        // Comes after the start because Rf_initEmbeddedR itself switches interactive mode on.
        R_Interactive = FALSE;
        EvalR("invisible(loadNamespace('Rcpp'))");
        State();
        LookUpRFunctions();
        return true;
    }();
    (void)started;
}

SEXP EvalR(const std::string& code) {
    SEXP text = PROTECT(Rf_mkString(code.c_str()));
    ParseStatus status = PARSE_NULL;
    SEXP expressions = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
    if (status != PARSE_OK) {
        // A C++ throw does not unwind R's protection stack, so both entries are released first.
        UNPROTECT(2);
        throw std::runtime_error("R cannot parse: " + code);
    }
    // Stays the result when the code holds no expression.
    SEXP value = R_NilValue;
    for (R_xlen_t k = 0; k < XLENGTH(expressions); ++k) {
        int failed = 0;
        value = R_tryEval(VECTOR_ELT(expressions, k), R_GlobalEnv, &failed);
        if (failed) {
            UNPROTECT(2);
            throw std::runtime_error(std::string("R error: ") + R_curErrorBuf());
        }
    }
    UNPROTECT(2);
    return value;
}

}  // namespace tavrin_r
