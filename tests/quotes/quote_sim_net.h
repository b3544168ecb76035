#pragma once
// The quote tests' connection set-up: the simulator's first quote net, and reconnects after 50 ms
// so that a test that drops a connection does not wait the real 10 s.
#include "core/timing.h"
#include "quotes/snapshot_usage_thread.h"
#include "session/server_list_mgr.h"
#include "sim/server_table.h"

namespace tavrin_test {

inline void UseFirstQuoteNet() {
    tavrin::GetServerListMgr().SwitchToNet(tavrin_sim::kQuoteServerType, 1);
    tavrin::OverrideTiming(tavrin::Timing::QuoteReconnectWaitMs, 50);
}

// Makes a family's next snapshot authorise first. The counts of earlier snapshots run on the
// usage thread and each sets the flag when its answer comes, so that thread is joined before the
// flag is cleared (the next snapshot starts it again): a late count cannot set it back.
inline void ForgetSnapshotAuthorisation(tavrin::SnapshotUsageThread& usage) {
    usage.StopMe();
    usage.WaitThreadStop();
    usage.authorised.store(0);
}

}  // namespace tavrin_test
