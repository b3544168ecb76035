// A failed allocation is told apart from other exceptions in one place: std::bad_alloc, and the
// JSON library's own exception when it says it could not allocate, give 10000003 (a library
// thread's failed step, an export's failure); the JSON library's true faults (a value of the wrong
// kind, a bad document) and anything else stay 10000007, and a handler that reads them as a
// verdict on data still gets them, while a failed allocation leaves it as std::bad_alloc.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "core/allocation_failure.h"
#include "core/base_thread.h"
#include "interface/TavrinAPI.h"

namespace allocation_failure_test {

using tavrin::IsAllocationFailure;
using tavrin::RethrowAllocationFailure;

struct ThrownCase {
    const char* name;
    std::function<void()> raise;
    bool allocation;
};

// The JSON library raises its own exceptions as it does for its values: a text of its own that
// it cannot copy, and a number asked of a text.
void JsonTextNotCopied() {
    throw Json::RuntimeError("in Json::Value::duplicateStringValue(): Failed to allocate string value buffer");
}
void JsonPrefixedTextNotCopied() {
    throw Json::RuntimeError("in Json::Value::duplicateAndPrefixStringValue(): Failed to allocate string value buffer");
}
void JsonWrongKind() { (void)Json::Value("text").asInt(); }

const ThrownCase kCases[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }, true},
    {"JSON text not copied", JsonTextNotCopied, true},
    {"JSON prefixed text not copied", JsonPrefixedTextNotCopied, true},
    {"JSON value of the wrong kind", JsonWrongKind, false},
    {"JSON fault naming no allocation", [] { throw Json::LogicError("Failed to parse"); }, false},
    // Only the JSON library's text is read as a failed allocation.
    {"another library's text", [] { throw std::runtime_error("Failed to allocate a socket"); }, false},
    {"not a std::exception", [] { throw 42; }, false},
};

TEST(AllocationFailure, TellsAFailedAllocationFromEveryOtherException) {
    for (const ThrownCase& c : kCases) {
        SCOPED_TRACE(c.name);
        int code = 0;
        try {
            c.raise();
        } catch (...) {
            code = tavrin::FailedThreadStep("test");
        }
        EXPECT_EQ(code, c.allocation ? TK_ERR_OUT_OF_MEMORY : TK_ERR_INTERNAL);

        bool rethrownAsBadAlloc = false;
        bool keptForTheHandler = false;
        try {
            try {
                c.raise();
            } catch (const std::exception& failure) {
                EXPECT_EQ(IsAllocationFailure(failure), c.allocation);
                RethrowAllocationFailure(failure);
                keptForTheHandler = true;
            }
        } catch (const std::bad_alloc&) {
            rethrownAsBadAlloc = true;
        } catch (...) {
            keptForTheHandler = true;  // not a std::exception: never the handler's to read
        }
        EXPECT_EQ(rethrownAsBadAlloc, c.allocation);
        EXPECT_EQ(keptForTheHandler, !c.allocation);
    }
}

}  // namespace allocation_failure_test
