// zrcst: an intraday series subscription whose messages reach an R function on R's thread.
#include <Rcpp.h>

#include <chrono>
#include <mutex>

#include "core/lasting_instance.h"
#include "core/timing.h"
#include "cst_queue.h"
#include "entry_frame.h"
#include "log_sink.h"

namespace tavrin_r {
namespace {

// Held while a zrcst runs its R function; only R's thread takes it, so finding it held means a
// zrcst called from inside that function.
std::mutex& CallbackLock() { return tavrin::LastingInstance<std::mutex>(); }

SEXP CstList(int code, int serialId) {
    Rcpp::List status(createlist(code));
    status.push_back(Rf_ScalarInteger(serialId), "serialid");
    return status;
}

// Delivers the queued messages, oldest first, to `function` until the feed has been silent for
// the idle time; Ctrl-C and R errors end it (the copies not yet delivered stay queued).
void cstloop(SEXP function) {
    const std::chrono::milliseconds idle(tavrin::TimingMs(tavrin::Timing::RCstIdleMs));
    IntradayQueue().Drain(idle, std::chrono::milliseconds(100), [] { Rcpp::checkUserInterrupt(); },
                          [function](const _tagTKMSG& message) {
                              ProtectedConversion([&] {
                                  Rcpp::Shield<SEXP> list(createlistbytkmsg(&message));
                                  Rcpp::Shield<SEXP> call(Rf_lang2(function, list));
                                  Rf_eval(call, R_GlobalEnv);
                                  return R_NilValue;
                              });
                          });
}

}  // namespace
}  // namespace tavrin_r

using namespace tavrin_r;

// [[Rcpp::export]]
SEXP zrcst(SEXP codes, SEXP indicators, SEXP starttime, SEXP endtime, SEXP options, SEXP callback) {
    std::unique_lock<std::mutex> running(CallbackLock(), std::try_to_lock);
    if (!running.owns_lock()) {
        WriteOwnLine("param error :zrcst may not be called from inside its own function.");
        return CstList(10003003, 0);
    }
    // Without a function its messages could be neither delivered nor cancelled: no subscription.
    if (!Rf_isFunction(callback)) {
        WriteOwnLine("param error :please input a function as the callback of zrcst.");
        return CstList(10003003, 0);
    }
    Rcpp::RObject function(callback);
    Texts texts;
    int code = ArgumentTexts({codes, indicators, starttime, endtime, options}, texts);
    if (code != 0) return CstList(code, 0);
    const int serialId = cst(texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), texts[3].c_str(), texts[4].c_str(),
                             cstdatacallback, nullptr, &code);
    if (code == 0) cstloop(function);
    return CstList(code, serialId);
}
