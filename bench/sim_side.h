// What the benchmarks that run against an in-process simulator share: its temporary data folder,
// pointing the process-wide server-list manager at it, and stopping it.
#pragma once

#include <openssl/ssl.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <cstring>

#include "bench/replay_peer.h"
#include "core/base_thread.h"
#include "core/settings.h"
#include "interface/TavrinAPI.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "session/server_types.h"
#include "sim/quote_server.h"
#include "tests/sim_settings.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "sim/sim_service.h"
#include "sim/table_encoder.h"
#include "sim/test_ca.h"

namespace tavrin_bench {

// A fresh folder "<temp>/<prefix>XXXXXX/", with the closing slash; empty when none could be made.
inline std::string MakeTempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(&pattern[0]) == nullptr) return std::string();
    return pattern + "/";
}

// Sides kept in a function's static map are destroyed at exit, in the reverse order of the
// registrations. OpenSSL registers its own clean-up at its first use, which is inside the first
// side's start; the map, made before, would be destroyed after it, and the simulator's TLS threads
// ending then would spin on OpenSSL's freed locks. Called before such a map is made, this puts
// OpenSSL's clean-up last.
inline void InitTlsBeforeStaticSides() { OPENSSL_init_ssl(0, nullptr); }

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

// Points the process-wide manager at a peer of this process listening on `port` for every net of
// `serverType`; every other server type stays on the simulator.
inline bool PointManagerAtPeer(tavrin_sim::SimService& sim, const std::string& folder, int serverType, uint16_t port) {
    if (!PointManagerAt(sim, folder, serverType)) return false;
    tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
    if (manager.ParseConfigJson(RedirectServers(sim.DocumentText(), serverType, port)) != 0) return false;
    manager.SwitchToNet(serverType, 1);
    return true;
}

// Points the process-wide manager at a replay peer in front of the simulator's net 1 of
// `serverType` (made in `replay` on first use); every other server type stays on the simulator.
inline bool UseReplay(tavrin_sim::SimService& sim, const std::string& folder, std::unique_ptr<ReplayPeer>& replay,
                      int serverType) {
    if (!replay) replay = std::make_unique<ReplayPeer>(sim.Port(serverType, 1));
    return PointManagerAtPeer(sim, folder, serverType, replay->Port());
}

// A real login on `sim` (its business servers accept only the tokens its own login server
// issued); done again only when a login on another simulator came in between.
inline bool LogInOn(tavrin_sim::SimService& sim) {
    static const tavrin_sim::SimService* loggedInOn = nullptr;
    if (loggedInOn == &sim && tavrin::GetLoginInfoMgr().GetLoginError(true) == 0) return true;
    setenv(tavrin::SettingVariable(tavrin::Setting::CaFile), sim.Ca()->CaCertFile().c_str(), 1);
    tavrin::LibraryRunFlag.Exchange(1);
    tavrin::cuserpwdlogin login;
    if (login.Run(nullptr, "simuser", "simpass", nullptr, nullptr, "RECORDLOGININFO=0", nullptr, 0) != 0) return false;
    loggedInOn = &sim;
    return true;
}

// Starts the simulator in a fresh folder "<temp>/<prefix>XXXXXX/" (kept in `folder`), points the
// client's login server and its `serverType` at it, and starts a session as "simuser"; with a
// `peerPort`, `serverType` is then moved to a peer of this process on that port (after the start,
// which reads the server list afresh). False when any step fails.
inline bool StartSessionSide(tavrin_sim::SimService& sim, const std::string& prefix, std::string& folder,
                             int serverType, uint16_t peerPort = 0) {
    folder = MakeTempFolder(prefix);
    if (folder.empty() || !sim.Start(folder)) return false;
    tavrin_test::ApplySimSettings(sim.SettingsText());
    setserverlistdir(folder.c_str());
    if (!PointManagerAt(sim, folder, tavrin::kServerXDLFW) || !PointManagerAt(sim, folder, serverType)) return false;
    _tagTKLoginInfo account{};
    std::strncpy(account.userName, "simuser", sizeof account.userName - 1);
    std::strncpy(account.password, "simpass", sizeof account.password - 1);
    if (start(&account, "", nullptr) != TK_SUCCESS) return false;
    return peerPort == 0 || PointManagerAtPeer(sim, folder, serverType, peerPort);
}

inline bool StartQuoteSide(tavrin_sim::SimService& sim, const std::string& prefix, std::string& folder) {
    return StartSessionSide(sim, prefix, folder, tavrin_sim::kQuoteServerType);
}

// Makes the (not yet started) simulator answer every code of a type lookup as a share (type 1), so
// that a benchmark may name more codes than its market has.
inline void AnswerEveryCodeAsShare(tavrin_sim::SimService& sim) {
    sim.Handlers().Add("rpt", "Code_Type", [](const tavrin_sim::BusinessRequest& r, const tavrin_sim::Market&) {
        tavrin_sim::TableEncoder table("Code_Type");
        table.AddColumn("SECUCODE", tavrin_sim::WireType::Utf8)
            .AddColumn("SECURITYID", tavrin_sim::WireType::Utf8)
            .AddColumn("SECURITYTYPE", tavrin_sim::WireType::Utf8);
        const std::string list = r.text.Param("secucode");
        for (size_t from = 0; from < list.size();) {
            const size_t comma = std::min(list.find(',', from), list.size());
            const std::string code = list.substr(from, comma - from);
            table.AddRow({tavrin_sim::CellValue::Text(code), tavrin_sim::CellValue::Text(code.substr(0, 6)),
                          tavrin_sim::CellValue::Text("1")});
            from = comma + 1;
        }
        return tavrin_sim::Answer::Data(tavrin_sim::EncodeAnswerBody({table}), false);
    });
}

}  // namespace tavrin_bench
