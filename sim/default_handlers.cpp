/*
 * Fills the registry one family at a time. The portfolio, economic data and metered families also
 * receive an IssuedSessions made from the same scenario and session book, so they check requests
 * against common session data.
 */
#include "sim/default_handlers.h"

#include "sim/calendar_handlers.h"
#include "sim/code_type_handlers.h"
#include "sim/csd_handlers.h"
#include "sim/css_handlers.h"
#include "sim/edb_handlers.h"
#include "sim/issued_sessions.h"
#include "sim/metered_handlers.h"
#include "sim/portfolio_handlers.h"
#include "sim/report_handlers.h"
#include "sim/sector_handlers.h"

namespace tavrin_sim {

void RegisterDefaultHandlers(HandlerRegistry& registry, const Scenario& scenario, const Market& market,
                             SessionBook& sessions) {
    RegisterCodeTypeHandlers(registry);
    RegisterCalendarHandlers(registry);
    RegisterCsdHandlers(registry);
    RegisterCrossSectionHandlers(registry);
    RegisterSectorHandlers(registry);
    // The portfolio family wraps the cross-section handler of securities: it registers after it.
    RegisterPortfolioHandlers(registry, market, IssuedSessions(scenario, sessions));
    RegisterEdbHandlers(registry, IssuedSessions(scenario, sessions));
    RegisterReportHandlers(registry);
    // The metered family takes the scenario's screening token in addition to the issued sessions.
    RegisterMeteredHandlers(registry, IssuedSessions(scenario, sessions), scenario.screeningToken);
}

}  // namespace tavrin_sim
