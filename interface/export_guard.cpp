#include "interface/export_guard.h"

#include <cstdio>
#include <exception>
#include <new>

#include "core/log_writer.h"

namespace tavrin {

int FailedExport(const char* exportName) noexcept {
    int code = TK_ERR_INTERNAL;
    char what[128] = "unknown exception";  // no allocation while memory may be short
    try {
        throw;
    } catch (const std::bad_alloc&) {
        code = TK_ERR_OUT_OF_MEMORY;
        std::snprintf(what, sizeof what, "out of memory");
    } catch (const std::exception& failure) {
        std::snprintf(what, sizeof what, "%s", failure.what());
    } catch (...) {
    }
    // The line is formatted into the log writer's own buffer; should the log callback throw
    // anyway, the code still reaches the caller.
    try {
        LogError("[%s] fail: [%d] %s\n", exportName, code, what);
    } catch (...) {
    }
    return code;
}

int FailedSubscription(const char* exportName, int* err) noexcept {
    const int code = FailedExport(exportName);
    if (err != nullptr) *err = code;
    return -1;
}

}  // namespace tavrin
