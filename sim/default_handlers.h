#pragma once
// Every request family the simulator serves registers here, each from its own handler file: a
// new family adds one line to RegisterDefaultHandlers and its file (handlers plus the grammar of
// each text, see sim/request_grammar.h).
#include "sim/business_server.h"

namespace tavrin_sim {

class Market;
class SessionBook;
struct Scenario;

// The handlers keep references to the market and the session book: both must outlive the registry.
void RegisterDefaultHandlers(HandlerRegistry& registry, const Scenario& scenario, const Market& market,
                             SessionBook& sessions);

}  // namespace tavrin_sim
