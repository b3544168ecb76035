// The export ctr: a special report as a table. Runs on the caller's thread.
#include "interface/TavrinAPI.h"
#include "interface/data_exports.h"
#include "reports/report_request.h"

int ctr(const char* reportName, const char* indicators, const char* options, _tagTKCtrData** out) {
    // A caller without a place for the table gets a code instead of a write through null.
    if (out == nullptr) return tavrin::RefuseNullOut("ctr");
    _tagTKCtrData* table = nullptr;
    const int code = tavrin::CtrCall(&table, reportName, indicators, options);
    *out = table;
    return code;
}
