#pragma once
// What an export answers when its work throws: no exception leaves the library. Every export in
// interface/exports_*.cpp and the session calls end their body in a function-try-block whose
// handler is one of these:
//
//   int css(const char* codes, const char* indicators, const char* options, _tagTKDATA** out) try {
//       ...
//   } catch (...) {
//       return tavrin::FailedExport("css", out);
//   }
//
// A failed allocation (core/allocation_failure.h) gives 10000003, anything else 10000007, each
// with one log line. Records built
// on the way are owned by the objects that built them and go with the unwinding stack; the
// caller's out-pointer is null again, so no record is handed out. Call these only from inside a
// catch handler (they look at the exception being handled). Run on the caller's thread.
#include "interface/TavrinAPI.h"

namespace tavrin {

// The code of the exception being handled, logged with the export's name.
int FailedExport(const char* exportName) noexcept;

// The same for an export that hands out a record: `*out` is null afterwards.
template <class Record>
int FailedExport(const char* exportName, Record** out) noexcept {
    if (out != nullptr) *out = nullptr;
    return FailedExport(exportName);
}

// The same for a subscription: its code goes to `*err`, and -1 says that none was made.
int FailedSubscription(const char* exportName, int* err) noexcept;

}  // namespace tavrin
