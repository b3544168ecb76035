#pragma once
// The simulated service as a whole: starts every server of the server table (sim/server_table.h)
// on ephemeral loopback ports (several addresses per TCP server type, some of which can refuse), writes the data folder the client
// reads ("ServerList.json", "config", "sim.env" and the test CA), logs every request, and stops
// cleanly. Tests run it in-process; the program tavrin-sim wraps it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/business_server.h"
#include "sim/default_handlers.h"
#include "sim/info_server.h"
#include "sim/login_server.h"
#include "sim/market.h"
#include "sim/push_hub.h"
#include "sim/quote_server.h"
#include "sim/request_log.h"
#include "sim/scenario.h"
#include "sim/server_table.h"
#include "sim/session_book.h"
#include "sim/system_server.h"
#include "sim/tcp_listener.h"

namespace tavrin_sim {

class AccountService;
class TestCa;
class UpdateSite;
class WebService;

class SimService {
public:
    explicit SimService(Scenario scenario = Scenario::Default());
    ~SimService();
    SimService(const SimService&) = delete;
    SimService& operator=(const SimService&) = delete;

    // Starts every server and writes the data folder (created when missing). False, with the
    // reason in `error`, when a server cannot start or a file cannot be written.
    bool Start(const std::string& dataDir, std::string* error = nullptr);
    // Stops every server and joins its threads; safe to call twice.
    void Stop();
    // Takes from a scenario read again what may change while the service runs: its faults
    // replace those in force, and its notice on reload goes once to every open system
    // connection. All else (accounts, addresses, the update host, the market) stays as started.
    void Reload(const Scenario& fresh);

    struct Net {
        int type = 0;
        int net = 0;  // from 1
        uint16_t port = 0;
        bool refused = false;
    };
    std::vector<Net> Nets(int type) const;
    // Port of a net (from 1); 0 when there is none.
    uint16_t Port(int type, int net = 1) const;
    // From now on the net refuses connections (its port stays reserved); open connections end.
    void RefuseNet(int type, int net);
    // A refused net listens again on its port.
    void AcceptNet(int type, int net);
    // Ends every open connection of a server type; the servers go on listening.
    void DropConnections(int type);
    // The connections of every server whose handler still runs (each on a thread of its own): a
    // test counting the client's threads in this process leaves them out.
    int ServingConnections();

    RequestLog& Log() { return log_; }
    FaultBook& Faults() { return faults_; }
    HandlerRegistry& Handlers() { return handlers_; }
    SystemServer& System() { return *system_; }
    QuoteServer& Quote() { return *quote_; }
    InfoServer& Info() { return *info_; }
    PushHub& Pushes() { return pushes_; }
    SessionBook& Sessions() { return sessions_; }
    const Market& market() const { return *market_; }
    const Scenario& scenario() const { return scenario_; }

    // The HTTP half (null before Start).
    UpdateSite* Update() { return update_.get(); }
    AccountService* Account() { return account_.get(); }
    WebService* Web() { return web_.get(); }
    const TestCa* Ca() const { return ca_.get(); }

    // The document written as "ServerList.json" and "config" (UTF-8 JSON).
    std::string DocumentText() const { return document_; }
    // "sim.env": `export TAVRIN_...=value` lines for the client's settings.
    std::string SettingsText() const { return settings_; }

    static constexpr const char* kServerListFile = "ServerList.json";
    static constexpr const char* kConfigFile = "config";
    static constexpr const char* kSettingsFile = "sim.env";

private:
    struct NetSlot;
    bool StartTcpServers(std::string& error);
    bool StartHttpServers(const std::string& dataDir, std::string& error);
    int Addresses(const ServerRow& row) const;
    bool AddNet(int type, int net, TcpListener::Handler handler, std::string& error);
    std::string BuildDocument() const;
    std::string BuildSettings() const;

    Scenario scenario_;
    std::unique_ptr<Market> ownMarket_;  // only for a seed other than the default
    const Market* market_;
    RequestLog log_;
    FaultBook faults_;
    HandlerRegistry handlers_;
    SessionBook sessions_;
    PushHub pushes_;
    std::map<int, std::unique_ptr<ConnectionServer>> servers_;  // by server type
    SystemServer* system_ = nullptr;                             // one of them
    QuoteServer* quote_ = nullptr;                               // another
    InfoServer* info_ = nullptr;                                 // and the information server
    std::vector<std::unique_ptr<NetSlot>> nets_;

    std::unique_ptr<TestCa> ca_;
    std::unique_ptr<UpdateSite> update_;
    std::unique_ptr<AccountService> account_;
    std::unique_ptr<WebService> web_;

    std::string document_;
    std::string settings_;
    bool started_ = false;
};

}  // namespace tavrin_sim
