#pragma once
// The common road of the synchronous data exports: the caller's out-pointer checked, the session's
// login checked through the request object, the object run, and its record handed out only
// together with code 0.
//
//   extern "C" int tradedates(const char* start, const char* end, const char* options, _tagTKDATA** out) {
//       ctradedates request;
//       DataCallArguments args;
//       args.arg3 = start; args.arg4 = end; args.options = options;
//       return RunDataExport("tradedates", request, args, out);
//   }
//
// Runs on the caller's thread; the request object lives on the export's stack for the one call.
#include <string>

#include "interface/TavrinAPI.h"
#include "interface/quant_business.h"

namespace tavrin {

// The eight arguments of cquantbusiness::Run after the result slot, in their fixed positions:
// 1 codes, 2 indicators, 3 start date or single date, 4 end date, the options, a class-specific
// object, and the number (the day offset of getdate).
struct DataCallArguments {
    const char* arg1 = nullptr;
    const char* arg2 = nullptr;
    const char* arg3 = nullptr;
    const char* arg4 = nullptr;
    const char* options = nullptr;
    const void* extra = nullptr;
    int number = 0;
};

// The login check (its code is the call's result, and nothing is sent), then Run. `*result` is
// cleared first and holds a record only when 0 is returned.
int RunDataCall(cquantbusiness& request, const DataCallArguments& args, void** result);

// The code list of csd and css without blanks, and its kind: security codes (kCodeKindSecurity),
// or portfolio codes (kCodeKindPortfolio, codes ending in ".PF"). An empty list gives 10003001; a
// list that mixes both kinds is refused with 10003018.
int ClassifyCallCodes(const char* codes, std::string& normalized, int& kind);

// 10003002, logged, for an out-pointer the call cannot write to.
int RefuseNullOut(const char* exportName);

// RunDataCall for an export that hands a record to its caller; a null `out` gives 10003002.
template <class Record>
int RunDataExport(const char* exportName, cquantbusiness& request, const DataCallArguments& args,
                  Record** out) {
    if (out == nullptr) return RefuseNullOut(exportName);
    void* record = nullptr;
    const int code = RunDataCall(request, args, &record);
    *out = static_cast<Record*>(record);
    return code;
}

}  // namespace tavrin
