// The economic-database exports: edb (values) and edbquery (indicator details). Both hand their
// arguments to the request bodies unchanged; each runs on the caller's thread.
#include "interface/TavrinAPI.h"
#include "interface/export_guard.h"
#include "reports/edb_query.h"
#include "reports/edb_request.h"

int edb(const char* indicatorIds, const char* options, _tagTKDATA** out) try {
    tavrin::GetEdbWraper();
    return tavrin::EdbCall(indicatorIds, options, out);
} catch (...) {
    return tavrin::FailedExport("edb", out);
}

int edbquery(const char* indicatorIds, const char* columnNames, const char* options, _tagTKDATA** out) try {
    return tavrin::EdbQueryCall(tavrin::GetEdbWraper(), indicatorIds, columnNames, options, out);
} catch (...) {
    return tavrin::FailedExport("edbquery", out);
}
