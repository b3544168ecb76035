// The exports of the trading-calendar calls: tradedates, tradedatesnum and getdate.
#include "interface/TavrinAPI.h"
#include "interface/data_exports.h"
#include "interface/export_guard.h"
#include "requests/trade_dates.h"

using tavrin::DataCallArguments;

int tradedates(const char* startDate, const char* endDate, const char* options, _tagTKDATA** out) try {
    tavrin::ctradedates request;
    DataCallArguments args;
    // Dates go into the third and fourth places; the first two, for codes and indicators, stay
    // null here.
    args.arg3 = startDate;
    args.arg4 = endDate;
    args.options = options;
    return tavrin::RunDataExport("tradedates", request, args, out);
} catch (...) {
    return tavrin::FailedExport("tradedates", out);
}

// The count is written only on success; no record reaches the caller.
int tradedatesnum(const char* startDate, const char* endDate, const char* options, int* count) try {
    // Checked here because this call goes straight to RunDataCall, which does not know about
    // count.
    if (count == nullptr) return tavrin::RefuseNullOut("tradedatesnum");
    tavrin::ctradedatesnum request;
    DataCallArguments args;
    args.arg3 = startDate;
    args.arg4 = endDate;
    args.options = options;
    // RunDataCall clears and may fill this slot, so it needs a real address even though the answer
    // is read from the request object.
    void* noRecord = nullptr;
    const int code = tavrin::RunDataCall(request, args, &noRecord);
    if (code == TK_SUCCESS) *count = request.Count();
    return code;
} catch (...) {
    // The form without an out-pointer: after an exception count keeps the value the caller had in
    // it.
    return tavrin::FailedExport("tradedatesnum");
}

// Exported as "getdate" (see TavrinAPI.h).
int tavrin_getdate(const char* date, int offset, const char* options, _tagTKDATA** out) try {
    tavrin::cgetdate request;
    DataCallArguments args;
    // A single date travels in the start date's place, and the end date stays null.
    args.arg3 = date;
    args.options = options;
    args.number = offset;
    return tavrin::RunDataExport("getdate", request, args, out);
} catch (...) {
    return tavrin::FailedExport("getdate", out);
}
