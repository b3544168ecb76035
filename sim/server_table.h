#pragma once
// The TCP servers of the simulated service, one row per server type: the type, how many
// addresses it listens on, and the factory that builds its server from the service's shared
// parts. Adding a server type is one row here plus its file: a handler file for a business
// server (registered in sim/default_handlers.cpp), or a server that joins the push hub.
#include <functional>
#include <memory>
#include <vector>

namespace tavrin_sim {

class FaultBook;
class HandlerRegistry;
class Market;
class PushHub;
class RequestLog;
class SessionBook;
class SimSocket;
struct Scenario;

// TCP server types of the simulator.
constexpr int kSystemServerType = 2;
constexpr int kLoginServerType = 19;
constexpr int kQuoteServerType = 7;
extern const std::vector<int> kBusinessServerTypes;  // 3, 4, 5, 6, 12, 20, 22
// HTTP server types named by URL in the documents.
constexpr int kAccountServerType = 202;
constexpr int kWebServerType = 203;

// The four-to-six-letter name of a server type ("ZBFW"), "None" for a number without one.
const char* ServerTypeName(int type);

// A server whose Serve runs each connection on the listener's connection thread.
class ConnectionServer {
public:
    virtual ~ConnectionServer() = default;
    virtual void Serve(SimSocket& socket) = 0;
};

// What every server may use; owned by the SimService and outliving its servers.
struct ServerParts {
    const Scenario& scenario;
    const Market& market;
    FaultBook& faults;
    RequestLog& log;
    SessionBook& sessions;
    HandlerRegistry& handlers;
    PushHub& pushes;
};

struct ServerRow {
    int type;
    int addresses;  // 0: the scenario's netsPerType
    std::function<std::unique_ptr<ConnectionServer>(ServerParts& parts, int type)> factory;
};

const std::vector<ServerRow>& TcpServerTable();

}  // namespace tavrin_sim
