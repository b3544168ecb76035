/*
 * Tells failed allocations from other exceptions by type and, for the JSON library, also by
 * message text; the rethrowing and logging functions both rest on that one test.
 */
#include "core/allocation_failure.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/log_writer.h"
#include "interface/TavrinAPI.h"

namespace tavrin {
namespace {

// What the JSON library says when its own allocation of a value's text fails.
constexpr const char* kJsonAllocationText = "Failed to allocate";

}  // namespace

bool IsAllocationFailure(const std::exception& failure) noexcept {
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return true;
    return dynamic_cast<const Json::Exception*>(&failure) != nullptr &&
           std::strstr(failure.what(), kJsonAllocationText) != nullptr;
}

void RethrowAllocationFailure(const std::exception& failure) {
    if (IsAllocationFailure(failure)) throw std::bad_alloc();
}

// Called with no exception being handled, the bare throw below ends the process through
// std::terminate.
int LogHandledException(const char* where) noexcept {
    // Stands for exceptions not derived from std::exception too, which also keep the text "unknown
    // exception".
    int code = TK_ERR_INTERNAL;
    char what[128] = "unknown exception";  // no allocation while memory may be short
    try {
        throw;
    } catch (const std::exception& failure) {
        const bool allocation = IsAllocationFailure(failure);
        if (allocation) code = TK_ERR_OUT_OF_MEMORY;
        // Cuts the text at 127 characters; "%s" keeps percent signs in it from being read as
        // formats.
        std::snprintf(what, sizeof what, "%s", allocation ? "out of memory" : failure.what());
    } catch (...) {
    }
    // An exception leaving this noexcept function would end the process.
    try {
        LogError("[%s] fail: [%d] %s\n", where, code, what);
    } catch (...) {
    }
    return code;
}

}  // namespace tavrin
