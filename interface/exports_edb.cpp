// The economic-database exports: edb (values) and edbquery (indicator details). Both hand their
// arguments to the request bodies unchanged; each runs on the caller's thread.
#include "interface/TavrinAPI.h"
#include "reports/edb_query.h"
#include "reports/edb_request.h"

int edb(const char* indicatorIds, const char* options, _tagTKDATA** out) {
    tavrin::GetEdbWraper();
    return tavrin::EdbCall(indicatorIds, options, out);
}

int edbquery(const char* indicatorIds, const char* columnNames, const char* options, _tagTKDATA** out) {
    return tavrin::EdbQueryCall(tavrin::GetEdbWraper(), indicatorIds, columnNames, options, out);
}
