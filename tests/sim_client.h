#pragma once
// Points the client's server-list manager at a running simulator: its data folder, its server
// list and configuration, and the first address of the login, system and business server types
// made current.
#include <gtest/gtest.h>

#include <string>

#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "sim/sim_service.h"

namespace tavrin_test {

inline ::testing::AssertionResult PointClientAtSim(tavrin_sim::SimService& sim, const std::string& folder) {
    tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
    manager.SetServerListPath(folder.c_str());
    const int code = manager.ParseConfigJson(sim.DocumentText());
    if (code != 0) return ::testing::AssertionFailure() << "the simulator's configuration gave " << code;
    for (int type : tavrin_sim::kBusinessServerTypes) tavrin::SwitchToNet(manager, type, 1);
    tavrin::SwitchToNet(manager, tavrin_sim::kLoginServerType, 1);
    tavrin::SwitchToNet(manager, tavrin_sim::kSystemServerType, 1);
    return ::testing::AssertionSuccess();
}

}  // namespace tavrin_test
