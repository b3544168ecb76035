#pragma once
// The frame every data entry follows: R arguments to texts (the first refused argument stops
// the entry with 10003003 and no call), one call of the client library on R's thread, the result
// record converted to an R list, and the record always given back, also when R raises an error
// while the list is made.
#include <Rcpp.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "TavrinAPI.h"
#include "option_args.h"
#include "r_texts.h"
#include "result_lists.h"

namespace tavrin_r {

using Texts = std::vector<std::string>;

// Gives a result record back to the library when the entry leaves, however it leaves.
template <typename Record>
struct RecordGuard {
    Record* record = nullptr;
    RecordGuard() = default;
    RecordGuard(const RecordGuard&) = delete;
    RecordGuard& operator=(const RecordGuard&) = delete;
    ~RecordGuard() {
        if (record != nullptr) releasedata(record);
    }
};

// Converts the arguments in order; 0, or 10003003 at the first refused one (the texts after it
// stay empty).
int ArgumentTexts(std::initializer_list<SEXP> args, Texts& texts);

// Runs a converter so that an R error inside it (allocation, R's name rules) still unwinds the
// C++ frames of the entry, and a refusal of R's data frame rules becomes an R error.
SEXP ProtectedConversion(const std::function<SEXP()>& convert);

// An entry whose call fills a _tagTKDATA: the table list, laid out by the options (last argument).
template <typename Call>
SEXP TableEntry(std::initializer_list<SEXP> args, Call call, int news = 0) {
    Texts texts;
    int code = ArgumentTexts(args, texts);
    RecordGuard<_tagTKDATA> result;
    if (code == 0) code = call(texts, &result.record);
    const std::string& options = texts.back();
    return ProtectedConversion([&] {
        return createlistbytkdata(code, result.record, getbykey(options), getbytoonedataframe(options), news);
    });
}

// An entry whose call fills a _tagTKCtrData: the report list.
template <typename Call>
SEXP ReportEntry(std::initializer_list<SEXP> args, Call call) {
    Texts texts;
    int code = ArgumentTexts(args, texts);
    RecordGuard<_tagTKCtrData> result;
    if (code == 0) code = call(texts, &result.record);
    return ProtectedConversion([&] { return createlistbytkctrdata(code, result.record); });
}

// An entry whose call returns only a code: the status list.
template <typename Call>
SEXP StatusEntry(std::initializer_list<SEXP> args, Call call) {
    Texts texts;
    int code = ArgumentTexts(args, texts);
    if (code == 0) code = call(texts);
    return createlist(code);
}

}  // namespace tavrin_r
