/*
 * Ties each TCP server type number to the code that builds its server, and gives type numbers
 * their short names. A factory takes the shared parts and returns the server behind the
 * ConnectionServer interface, so whoever walks the table needs no concrete class. The table is
 * built once, on first use. The names sit in a separate list that also covers types without a row
 * in the table.
 */
#include "sim/server_table.h"

#include "sim/bar_server.h"
#include "sim/business_server.h"
#include "sim/intraday_server.h"
#include "sim/info_server.h"
#include "sim/login_server.h"
#include "sim/quote_server.h"
#include "sim/sector_handlers.h"
#include "sim/system_server.h"

namespace tavrin_sim {
namespace {

// The numbers jump from 22 to 201, so the list is searched by type and not indexed.
constexpr std::pair<int, const char*> kServerTypeNames[] = {
    {1, "DLFW"},   {2, "XTFW"},   {3, "ZBFW"},   {4, "DARA"},    {5, "XGFW"},    {6, "HGZB"},   {7, "ZURE"},
    {8, "RNTJ"},   {9, "QHTJ"},   {10, "LSFZ"},  {11, "SHFZ"},   {12, "ZHZB"},   {13, "QXFW"},  {14, "SHHQ"},
    {15, "SHHQWP"}, {16, "LBXY"}, {17, "VEDI"},  {18, "JJGZMB"}, {19, "XDLFW"},  {20, "BBFW"},  {21, "JJTJ"},
    {22, "ZXGFW"}, {201, "HLSFZ"}, {202, "HQXFW"}, {203, "CSDIN"},
};

// All factories share one signature so that they fit ServerRow. Those whose class serves a single
// type leave the type argument unnamed.
std::unique_ptr<ConnectionServer> MakeLoginServer(ServerParts& parts, int) {
    return std::make_unique<LoginServer>(parts.scenario, parts.faults, parts.log, parts.sessions);
}

std::unique_ptr<ConnectionServer> MakeSystemServer(ServerParts& parts, int) {
    return std::make_unique<SystemServer>(parts.scenario, parts.faults, parts.log, parts.sessions, parts.pushes);
}

std::unique_ptr<ConnectionServer> MakeBusinessServer(ServerParts& parts, int type) {
    BusinessServerSettings settings;
    settings.serverType = type;
    // The flag is read when the server is built, so a later change to the scenario does not reach
    // this copy.
    settings.gzipAnswers = parts.scenario.gzipAnswers;
    return std::make_unique<BusinessServer>(settings, parts.handlers, parts.market, parts.faults, parts.log,
                                            parts.sessions);
}

std::unique_ptr<ConnectionServer> MakeBoardServer(ServerParts& parts, int) {
    return std::make_unique<BoardServer>(parts.market, parts.faults, parts.log);
}

std::unique_ptr<ConnectionServer> MakeQuoteServer(ServerParts& parts, int) {
    auto server = std::make_unique<QuoteServer>(parts.market, parts.faults, parts.log, parts.sessions, parts.pushes);
    // ApplyScript is not part of ConnectionServer, so it is called while the concrete type is
    // still at hand, before the server can take a connection.
    server->ApplyScript(parts.scenario.quotes);
    return server;
}

// One class covers both bar types, so the type is passed on to tell the instances apart.
std::unique_ptr<ConnectionServer> MakeBarServer(ServerParts& parts, int type) {
    return std::make_unique<BarServer>(type, parts.scenario, parts.market, parts.faults, parts.log);
}

std::unique_ptr<ConnectionServer> MakeIntradayServer(ServerParts& parts, int type) {
    return std::make_unique<IntradayServer>(type, parts.market, parts.faults, parts.log, parts.pushes);
}

std::unique_ptr<ConnectionServer> MakeInfoServer(ServerParts& parts, int) {
    return std::make_unique<InfoServer>(parts.market, parts.faults, parts.log, parts.sessions, parts.pushes);
}

}  // namespace

// The business servers differ only in their type: the handlers decide what each one serves.
const std::vector<int> kBusinessServerTypes = {3, 4, 5, 6, 12, 20, 22};

const std::vector<ServerRow>& TcpServerTable() {
    // A local static is initialised once even if several threads call first. It reads
    // kBusinessServerTypes, which is itself filled during program start-up, so this function must
    // not be called from another file's static initialiser.
    static const std::vector<ServerRow> rows = [] {
        std::vector<ServerRow> table = {
            {kLoginServerType, 0, MakeLoginServer},
            {kSystemServerType, 0, MakeSystemServer},
            {kBoardServerType, 0, MakeBoardServer},
            {kQuoteServerType, 0, MakeQuoteServer},
            {kIntradayStockType, 0, MakeIntradayServer},
            {kIntradayFuturesType, 0, MakeIntradayServer},
            {kIntradayFundType, 0, MakeIntradayServer},
            {kInfoServerType, 0, MakeInfoServer},
        };
        for (int type : kBusinessServerTypes) table.push_back({type, 0, MakeBusinessServer});
        table.push_back({kBarHistoryServerType, 0, MakeBarServer});
        table.push_back({kBarRealServerType, 0, MakeBarServer});
        return table;
    }();
    return rows;
}

const char* ServerTypeName(int type) {
    for (const auto& row : kServerTypeNames) {
        if (row.first == type) return row.second;
    }
    return "None";
}

}  // namespace tavrin_sim
