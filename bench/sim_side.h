// What the benchmarks that run against an in-process simulator share: its temporary data folder,
// pointing the process-wide server-list manager at it, and stopping it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "bench/replay_peer.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "sim/sim_service.h"

namespace tavrin_bench {

// A fresh folder "<temp>/<prefix>XXXXXX/", with the closing slash; empty when none could be made.
inline std::string MakeTempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(&pattern[0]) == nullptr) return std::string();
    return pattern + "/";
}

// Stops the simulator and removes its folder (if one was made).
inline void StopAndRemove(tavrin_sim::SimService& sim, const std::string& folder) {
    sim.Stop();
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

// Points the process-wide manager at the simulator, on its net 1 of `serverType`.
inline bool PointManagerAt(tavrin_sim::SimService& sim, const std::string& folder, int serverType) {
    tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
    manager.SetServerListPath(folder.c_str());
    if (manager.ParseConfigJson(sim.DocumentText()) != 0) return false;
    manager.SwitchToNet(serverType, 1);
    return true;
}

// Points the process-wide manager at a replay peer in front of the simulator's net 1 of
// `serverType` (made in `replay` on first use); every other server type stays on the simulator.
inline bool UseReplay(tavrin_sim::SimService& sim, const std::string& folder, std::unique_ptr<ReplayPeer>& replay,
                      int serverType) {
    if (!replay) replay = std::make_unique<ReplayPeer>(sim.Port(serverType, 1));
    if (!PointManagerAt(sim, folder, serverType)) return false;
    tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
    if (manager.ParseConfigJson(replay->Redirect(sim.DocumentText(), serverType)) != 0) return false;
    manager.SwitchToNet(serverType, 1);
    return true;
}

}  // namespace tavrin_bench
