#pragma once
// Every request family the simulator serves registers here, each from its own handler file: a
// new family adds one line to RegisterDefaultHandlers and its file (handlers plus the grammar of
// each text, see sim/request_grammar.h).
#include "sim/business_server.h"

namespace tavrin_sim {

void RegisterDefaultHandlers(HandlerRegistry& registry);

}  // namespace tavrin_sim
