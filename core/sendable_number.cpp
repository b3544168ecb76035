/*
 * Failure path shared by the header's checks: logs the value and returns an error code.
 */
#include "core/sendable_number.h"

#include "core/log_writer.h"
#include "interface/TavrinAPI.h"

namespace tavrin {

int RefuseUnsendable(const char* what, double value) {
    LogError("%s %g is not a number that can be sent.\n", what, value);
    return TK_ERR_PARAMETER;
}

}  // namespace tavrin
