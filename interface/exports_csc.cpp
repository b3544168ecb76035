// The bar exports csc, cmc and chmc: one series of bars of one security, each call on the
// caller's thread through CscCall with its own call kind (date window and usage object).
#include "interface/TavrinAPI.h"
#include "interface/data_exports.h"
#include "interface/export_guard.h"
#include "intraday/bar_request.h"

namespace {

int BarExport(const char* name, int callKind, const char* code, const char* indicators, const char* startTime,
              const char* endTime, const char* options, _tagTKDATA** out) {
    if (out == nullptr) return tavrin::RefuseNullOut(name);
    return tavrin::CscCall(tavrin::GetCsc(), out, code, indicators, startTime, endTime, options, callKind);
}

}  // namespace

int csc(const char* code, const char* indicators, const char* startTime, const char* endTime, const char* options,
        _tagTKDATA** out) try {
    return BarExport("csc", tavrin::kCscCall, code, indicators, startTime, endTime, options, out);
} catch (...) {
    return tavrin::FailedExport("csc", out);
}

int cmc(const char* code, const char* indicators, const char* startTime, const char* endTime, const char* options,
        _tagTKDATA** out) try {
    return BarExport("cmc", tavrin::kCmcCall, code, indicators, startTime, endTime, options, out);
} catch (...) {
    return tavrin::FailedExport("cmc", out);
}

int chmc(const char* code, const char* indicators, const char* startTime, const char* endTime, const char* options,
         _tagTKDATA** out) try {
    return BarExport("chmc", tavrin::kChmcCall, code, indicators, startTime, endTime, options, out);
} catch (...) {
    return tavrin::FailedExport("chmc", out);
}
