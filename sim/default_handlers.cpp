#include "sim/default_handlers.h"

#include "sim/calendar_handlers.h"
#include "sim/code_type_handlers.h"
#include "sim/csd_handlers.h"

namespace tavrin_sim {

void RegisterDefaultHandlers(HandlerRegistry& registry) {
    RegisterCodeTypeHandlers(registry);
    RegisterCalendarHandlers(registry);
    RegisterCsdHandlers(registry);
}

}  // namespace tavrin_sim
