// The export ctr: a special report as a table. Runs on the caller's thread.
#include "interface/TavrinAPI.h"
#include "interface/data_exports.h"
#include "interface/export_guard.h"
#include "reports/report_request.h"

int ctr(const char* reportName, const char* indicators, const char* options, _tagTKCtrData** out) try {
    // A caller without a place for the table gets a code instead of a write through null.
    if (out == nullptr) return tavrin::RefuseNullOut("ctr");
    _tagTKCtrData* table = nullptr;
    const int code = tavrin::CtrCall(&table, reportName, indicators, options);
    *out = table;
    return code;
} catch (...) {
    return tavrin::FailedExport("ctr", out);
}
