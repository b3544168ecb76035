#pragma once
// The quote tests' connection set-up: the simulator's first quote net, and reconnects after 50 ms
// so that a test that drops a connection does not wait the real 10 s.
#include "core/timing.h"
#include "session/server_list_mgr.h"
#include "sim/server_table.h"

namespace tavrin_test {

inline void UseFirstQuoteNet() {
    tavrin::GetServerListMgr().SwitchToNet(tavrin_sim::kQuoteServerType, 1);
    tavrin::OverrideTiming(tavrin::Timing::QuoteReconnectWaitMs, 50);
}

}  // namespace tavrin_test
