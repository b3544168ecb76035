/*
 * Turns the exception being handled into an export's return value; a subscription's null err is
 * simply skipped.
 */
#include "interface/export_guard.h"

#include "core/allocation_failure.h"

namespace tavrin {

int FailedExport(const char* exportName) noexcept { return LogHandledException(exportName); }

int FailedSubscription(const char* exportName, int* err) noexcept {
    const int code = FailedExport(exportName);
    if (err != nullptr) *err = code;
    return -1;
}

}  // namespace tavrin
