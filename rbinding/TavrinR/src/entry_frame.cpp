#include "entry_frame.h"

#include <exception>

namespace tavrin_r {

int ArgumentTexts(std::initializer_list<SEXP> args, Texts& texts) {
    texts.assign(args.size(), std::string());
    size_t k = 0;
    for (SEXP arg : args) {
        const int code = SEXP2string(arg, texts[k++]);
        if (code != 0) return code;
    }
    return 0;
}

SEXP ProtectedConversion(const std::function<SEXP()>& convert) {
    std::string refusal;
    SEXP list = Rcpp::unwindProtect([&]() -> SEXP {
        // No C++ exception may cross R's frames: it is caught here and raised after them.
        try {
            return convert();
        } catch (const std::exception& e) {
            refusal = e.what();
            return R_NilValue;
        }
    });
    if (!refusal.empty()) Rcpp::stop(refusal);
    return list;
}

}  // namespace tavrin_r
