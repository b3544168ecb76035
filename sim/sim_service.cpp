/*
 * Runs a whole simulated service inside one process: TCP listeners and HTTP servers on loopback
 * ports, and the files that tell a client where to find them. Start builds the TCP servers, opens
 * their nets, starts the HTTP servers, and only then writes the documents, since these carry the
 * ports and URLs just obtained. The slots in nets_ are the shared state: start-up fills them,
 * RefuseNet and AcceptNet switch them between listening and refusing, and BuildDocument lists them
 * in order. Stop undoes a full or a partial start.
 */
#include "sim/sim_service.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sim/account_service.h"
#include "sim/intraday_server.h"
#include "sim/test_ca.h"
#include "sim/update_site.h"
#include "sim/web_service.h"

namespace tavrin_sim {

namespace {

// A loopback port held by a bound socket that never listens: connections to it are refused, and
// no other program can take the port meanwhile.
int ReserveRefusingPort(uint16_t port, uint16_t& boundPort) {
    // Returns the descriptor, which the caller must keep open for as long as the port is to
    // refuse, or -1 on failure. boundPort is written only on success.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets the bind succeed while old connections of the same port still linger, as they can when
    // RefuseNet takes over a port that a listener has just left.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks a free port at bind, so getsockname has to read back which one
    // it was.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    boundPort = ntohs(addr.sin_port);
    return fd;
}

bool WriteFile(const std::filesystem::path& path, const std::string& text, std::string& error) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // A file that could not be opened also ends here, because the failed open already puts the
    // stream in a failed state.
    if (!file.good()) {
        error = "cannot write " + path.string();
        return false;
    }
    return true;
}

Json::Value IntArray(std::initializer_list<int> values) {
    Json::Value array(Json::arrayValue);
    for (int v : values) array.append(v);
    return array;
}

// One row of the document's type tables: TypeTable("share", 1, {1, 2, 216}) gives name "share",
// value 1 and types [1, 2, 216].
Json::Value TypeTable(const char* name, int value, std::initializer_list<int> types) {
    Json::Value row(Json::objectValue);
    row["name"] = name;
    row["value"] = value;
    row["types"] = IntArray(types);
    return row;
}

// A value for a shell line: bare when it is made of safe characters, else single-quoted.
std::string ShellValue(const std::string& value) {
    // An empty value counts as not bare and comes out as a pair of quotes, so the export line
    // still shows a value.
    bool safe = !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string("/._-:+=,@").find(static_cast<char>(c)) != std::string::npos;
    });
    if (safe) return value;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

// One address of one server type. It either listens through listener or refuses through
// refusingFd; port stays the same across the change, so the address a client has already read
// remains right.
struct SimService::NetSlot {
    int type = 0;
    int net = 0;
    uint16_t port = 0;
    TcpListener::Handler handler;  // what the net's connections run, kept for AcceptNet
    std::unique_ptr<TcpListener> listener;
    int refusingFd = -1;

    // Stops the listener before the slot's members go, and gives a reserved port back. Clearing
    // nets_ relies on this to end the TCP side.
    ~NetSlot() {
        if (listener) listener->Stop();
        if (refusingFd >= 0) close(refusingFd);
    }
};

// The members initialise in their declared order, so scenario_ is already filled when pushes_
// reads from it. The parameter has been moved from by then, which is why the body uses scenario_
// throughout.
SimService::SimService(Scenario scenario) : scenario_(std::move(scenario)), pushes_(scenario_.pushes) {
    // Building a market walks every price once; the default one is built once per process.
    if (scenario_.marketSeed == Market::kDefaultSeed) {
        market_ = &Market::Default();
    } else {
        ownMarket_ = std::make_unique<Market>(scenario_.marketSeed);
        market_ = ownMarket_.get();
    }
    for (const FaultRule& rule : scenario_.faults) faults_.Add(rule);
    // Comes last because it dereferences market_, which the branches above have just set.
    RegisterDefaultHandlers(handlers_, scenario_, *market_, sessions_);
}

// Stopping here, before any member is destroyed, ends the connection threads while the scenario,
// log and servers they work with still exist.
SimService::~SimService() { Stop(); }

bool SimService::Start(const std::string& dataDir, std::string* error) {
    std::string reason;
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    // Tests ec and not the call's result, which is also false when the folder already exists. The
    // chain stops at the first failure, whose cause is then in reason.
    bool ok = !ec && StartTcpServers(reason) && StartHttpServers(dataDir, reason);
    if (ok) {
        // Both texts are built once the servers run, because they hold ports, URLs and the public
        // key that exist only from then on.
        document_ = BuildDocument();
        settings_ = BuildSettings();
        if (update_) update_->SetServerList(document_);
        if (account_) account_->SetConfigDocument(document_);
        const std::filesystem::path dir(dataDir);
        ok = WriteFile(dir / kServerListFile, document_, reason) && WriteFile(dir / kConfigFile, document_, reason) &&
             WriteFile(dir / kSettingsFile, settings_, reason);
    } else if (ec) {
        reason = "cannot create " + dataDir + ": " + ec.message();
    }
    // Set on failure too: Stop returns at once when this is false, and the servers that did start
    // would be left running.
    started_ = true;
    if (!ok) {
        Stop();
        if (error != nullptr) *error = reason;
    }
    return ok;
}

void SimService::Stop() {
    if (!started_) return;
    started_ = false;
    // Every listener is woken before any is joined, so that the stop takes one step, not one per net.
    for (const auto& slot : nets_) {
        if (slot->listener) slot->listener->RequestStop();
    }
    // servers_ is left filled, so the raw server pointers held by the handlers stay valid while
    // the last connection threads end.
    nets_.clear();  // joins every TCP listener's threads
    if (update_) update_->Stop();
    if (account_) account_->Stop();
    if (web_) web_->Stop();
}

void SimService::Reload(const Scenario& fresh) {
    faults_.Clear();
    for (const FaultRule& rule : fresh.faults) faults_.Add(rule);
    // system_ is null until Start has built the servers, so an earlier reload changes only the
    // faults.
    if (system_ == nullptr || fresh.noticeOnReload.empty()) return;
    // Only the exact text "disconnected" selects the first notice; any other non-empty text sends
    // LoggedInElsewhere.
    system_->Push(fresh.noticeOnReload == "disconnected" ? SystemNotice::Disconnected : SystemNotice::LoggedInElsewhere);
}

// Works in two passes: every server object is built before the first port opens, so system_,
// quote_ and info_ are set before a client can connect. When a net fails, those already opened
// stay in nets_ for Start to close through Stop.
bool SimService::StartTcpServers(std::string& error) {
    ServerParts parts{scenario_, *market_, faults_, log_, sessions_, handlers_, pushes_};
    int mostAddresses = 0;
    for (const ServerRow& row : TcpServerTable()) {
        std::unique_ptr<ConnectionServer>& server = servers_[row.type];
        server = row.factory(parts, row.type);
        if (row.type == kSystemServerType) system_ = dynamic_cast<SystemServer*>(server.get());
        if (row.type == kQuoteServerType) quote_ = dynamic_cast<QuoteServer*>(server.get());
        if (row.type == kInfoServerType) info_ = dynamic_cast<InfoServer*>(server.get());
        // The largest address count bounds the net loop below. With counts 2 and 1 for types A and
        // B, the nets open as A1, B1, A2.
        mostAddresses = std::max(mostAddresses, Addresses(row));
    }
    // Net by net, so that the server list names every type's first address before any second one.
    for (int net = 1; net <= mostAddresses; ++net) {
        for (const ServerRow& row : TcpServerTable()) {
            if (net > Addresses(row)) continue;
            ConnectionServer* server = servers_[row.type].get();
            // Connection threads of the listeners run the server's Serve.
            if (!AddNet(row.type, net, [server](SimSocket& s) { server->Serve(s); }, error)) return false;
        }
    }
    return true;
}

// A positive count in the row is fixed for that type; otherwise the scenario decides.
int SimService::Addresses(const ServerRow& row) const {
    return row.addresses > 0 ? row.addresses : scenario_.netsPerType;
}

bool SimService::AddNet(int type, int net, TcpListener::Handler handler, std::string& error) {
    auto slot = std::make_unique<NetSlot>();
    slot->type = type;
    slot->net = net;
    // Copied before the move below, because AcceptNet needs the handler again to build a new
    // listener.
    slot->handler = handler;
    bool refused = std::find(scenario_.refusedNets.begin(), scenario_.refusedNets.end(), std::make_pair(type, net)) !=
                   scenario_.refusedNets.end();
    if (refused) {
        slot->refusingFd = ReserveRefusingPort(0, slot->port);
    } else {
        slot->listener = std::make_unique<TcpListener>(std::move(handler));
        if (slot->listener->Start(0)) slot->port = slot->listener->Port();
    }
    // One test covers both branches, since each sets the port only after success. The unfinished
    // slot is destroyed on return and never enters nets_.
    if (slot->port == 0) {
        error = std::string("cannot listen for ") + ServerTypeName(type) + " net " + std::to_string(net);
        return false;
    }
    nets_.push_back(std::move(slot));
    return true;
}

// ---- The HTTP half: test CA, update site, account service, web service. ----
bool SimService::StartHttpServers(const std::string& dataDir, std::string& error) {
    // The CA comes first because the account service needs it to start.
    ca_ = TestCa::Create(dataDir, &error);
    if (!ca_) return false;
    update_ = std::make_unique<UpdateSite>(&log_);
    account_ = std::make_unique<AccountService>(&log_);
    web_ = std::make_unique<WebService>(&log_);
    // Set before the web service starts, so the check is in place for its first request. It reads
    // sessions_ through this, so the service must be stopped before this object goes.
    web_->SetTokenCheck([this](const std::string& token) {
        return sessions_.KnownToken(token);
    });
    // The first failure ends the chain and names its server. Servers already started keep running
    // until Start calls Stop.
    if (!update_->Start()) error = "cannot start the update site";
    else if (!account_->Start(*ca_)) error = "cannot start the account service";
    else if (!web_->Start()) error = "cannot start the web service";
    else return true;
    return false;
}

std::vector<SimService::Net> SimService::Nets(int type) const {
    std::vector<Net> nets;
    for (const auto& slot : nets_) {
        if (slot->type == type) nets.push_back(Net{slot->type, slot->net, slot->port, slot->refusingFd >= 0});
    }
    return nets;
}

// Also answers for a refused net, whose port is kept.
uint16_t SimService::Port(int type, int net) const {
    for (const auto& slot : nets_) {
        if (slot->type == type && slot->net == net) return slot->port;
    }
    return 0;
}

void SimService::RefuseNet(int type, int net) {
    for (const auto& slot : nets_) {
        if (slot->type != type || slot->net != net || slot->refusingFd >= 0) continue;
        // The listener must let go of the port before the next step can bind it.
        if (slot->listener) slot->listener->Stop();
        uint16_t port = 0;
        // Asks for the slot's own port and takes the result in a local variable, so slot->port
        // keeps its value whatever the outcome.
        slot->refusingFd = ReserveRefusingPort(slot->port, port);
    }
}

void SimService::AcceptNet(int type, int net) {
    for (const auto& slot : nets_) {
        if (slot->type != type || slot->net != net || slot->refusingFd < 0) continue;
        // The reserving socket has to be closed first, or the new listener could not bind the same
        // port.
        close(slot->refusingFd);
        slot->refusingFd = -1;
        slot->listener = std::make_unique<TcpListener>(slot->handler);
        // After a failed start the slot holds no listener, a state the null checks in the other
        // methods allow for.
        if (!slot->listener->Start(slot->port)) slot->listener.reset();
    }
}

void SimService::DropConnections(int type) {
    for (const auto& slot : nets_) {
        // A net refused from the start has never had a listener, hence the null check.
        if (slot->type == type && slot->listener) slot->listener->DropConnections();
    }
}

int SimService::ServingConnections() {
    int serving = 0;
    for (const auto& slot : nets_) {
        if (slot->listener) serving += slot->listener->Serving();
    }
    return serving;
}

std::string SimService::BuildDocument() const {
    Json::Value doc(Json::objectValue);
    doc["ServerListVersion"] = scenario_.serverListVersion;
    if (update_) doc["CheckUrl"] = update_->CheckUrl();
    doc["CheckSecond"] = 300;
    doc["CsqHeartSecond"] = 40;
    // Left out of the document altogether when the scenario gives zero or less.
    if (scenario_.snapshotFrequenceMs > 0) doc["SnapshotFrequence"] = scenario_.snapshotFrequenceMs;
    doc["CsqLoginFrequence"] = scenario_.csqLoginFrequenceMs;

    Json::Value servers(Json::arrayValue);
    // Refused nets are listed like the others, so a client learns of a refusal only by connecting.
    // The order is that of StartTcpServers.
    for (const auto& slot : nets_) {
        Json::Value s(Json::objectValue);
        s["Type"] = slot->type;
        s["Net"] = slot->net;
        s["Port"] = slot->port;
        s["Host"] = "127.0.0.1";
        s["InnerPort"] = 0;
        s["InnerHost"] = "";
        s["Name"] = std::string("sim-") + ServerTypeName(slot->type) + "-" + std::to_string(slot->net);
        s["NetName"] = "loopback";
        s["SerName"] = ServerTypeName(slot->type);
        s["URL"] = "";
        s["BAK"] = 0;
        servers.append(s);
    }
    doc["ServerList"] = servers;

    Json::Value urls(Json::arrayValue);
    auto addUrl = [&urls](int type, const std::string& url) {
        Json::Value s(Json::objectValue);
        s["Type"] = type;
        s["Net"] = 1;
        s["Name"] = std::string("sim-") + ServerTypeName(type) + "-1";
        s["URL"] = url;
        s["BAK"] = 0;
        urls.append(s);
    };
    if (account_) addUrl(kAccountServerType, account_->HttpsUrl());
    if (web_) addUrl(kWebServerType, web_->Url());
    doc["UrlServerList"] = urls;

    // Security types of the simulated market (sim/market.cpp).
    doc["HuShenType"] = IntArray({1, 2, 3, 4, 216, 222, 236});
    doc["GangGuType"] = IntArray({71, 72, 73, 74, 79});
    doc["ZhongJinSuoType"] = IntArray({12, 51, 57});
    doc["isSupport"] = IntArray({1, 2, 216, 222, 236});
    doc["TradeStatusSupportType"] = IntArray({1, 2, 216});
    doc["JJGZSupportType"] = IntArray({222});
    // chq serves the exchange-traded funds (sim/quote_server.cpp).
    doc["ChqSupportType"] = IntArray({kChqSupportType});
    doc["ChqSubsribeMaxCount"] = scenario_.chqSubscribeMaxCount;
    doc["GetStockIndexByType"] = Json::Value(Json::arrayValue);
    doc["GetStockIndexByType"].append(TypeTable("share", 1, {1, 2, 216}));
    // Intraday series families: Hong Kong shares with the shares, open-end funds, CFFEX index and
    // bond futures; growth-board shares have an after-hours section.
    doc["GetStockIndexByType"].append(TypeTable("hkshare", 1, {71}));
    doc["GetStockIndexByType"].append(TypeTable("fund", 5, {226}));
    doc["GetStockIndexByType"].append(TypeTable("indexfuture", 7, {12}));
    doc["GetStockIndexByType"].append(TypeTable("bondfuture", 13, {51}));
    doc["cstpanhou"] = Json::Value(Json::arrayValue);
    for (int type : IntradayAfterHoursTypes()) doc["cstpanhou"].append(type);
    // Bar kinds of the bar servers (1 adjusted bars, 2 bars, 3 and 4 capital flow) and the
    // greatest period of each; indices and bonds have none.
    doc["getvestrainterfacetype"] = Json::Value(Json::arrayValue);
    // Adds the greatest period to an ordinary type row: "stock" becomes value 1, its four types
    // and maxcnt 240.
    auto addBarKind = [&doc](const char* name, int kind, int maxPeriod, std::initializer_list<int> types) {
        Json::Value entry = TypeTable(name, kind, types);
        entry["maxcnt"] = maxPeriod;
        doc["getvestrainterfacetype"].append(entry);
    };
    addBarKind("stock", 1, 240, {1, 2, 216, 222});
    addBarKind("futures", 2, 240, {12});
    addBarKind("northflow", 3, 1, {224});
    addBarKind("southflow", 4, 1, {225});
    doc["isRightOptype"] = Json::Value(Json::arrayValue);
    doc["isRightOptype"].append(TypeTable("share", 1, {1, 2, 216, 222}));
    // Portfolio orders: shares in whole units, bonds with a rate (order types 3 and 4), funds
    // neither (sim/portfolio_operations.cpp).
    doc["isRightOptype"].append(TypeTable("bond", 2, {236}));
    doc["getSpecialType"] = Json::Value(Json::arrayValue);
    doc["getSpecialType"].append(TypeTable("share", 1, {1, 2, 216}));
    doc["getSpecialType"].append(TypeTable("bond", 2, {236}));
    Json::Value prefixes(Json::arrayValue);
    for (const auto& row : {std::make_pair("SH", 1), std::make_pair("SZ", 0)}) {
        Json::Value p(Json::objectValue);
        p["prefix"] = row.first;
        p["index"] = row.second;
        prefixes.append(p);
    }
    doc["csqprefixindex"] = prefixes;
    // Quote keys: these types pack their code digits (sim/quote_server.cpp), the others use the
    // security id, so a client that sends security ids for shares fails.
    doc["SecurityIdConvetType"] = IntArray({1, 2, 216});
    doc["GetMarketIndexByType"] = Json::Value(Json::arrayValue);
    doc["GetMarketIndexByType"].append(TypeTable("SH", 2, {1, 3, 222, 236}));
    doc["GetMarketIndexByType"].append(TypeTable("SZ", 3, {2, 4, 216}));

    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, doc) + "\n";
}

std::string SimService::BuildSettings() const {
    std::string text = "# Settings of the client for this simulated service: source this file.\n";
    if (ca_) text += "export TAVRIN_CA_FILE=" + ShellValue(ca_->CaCertFile()) + "\n";
    // Base64 text uses only letters, digits, "+", "/" and "=", all in ShellValue's bare set, so
    // the key appears without quotes.
    if (account_) text += "export TAVRIN_ACCOUNT_RSA_PUBLIC_KEY=" + ShellValue(account_->RsaPublicKeyBase64()) + "\n";
    if (update_) text += "export TAVRIN_UPDATE_HOST=" + ShellValue(update_->Host()) + "\n";
    text += "export TAVRIN_APP_ID=" + ShellValue(scenario_.applicationId) + "\n";
    text += "export TAVRIN_SCREENING_TOKEN=" + ShellValue(scenario_.screeningToken) + "\n";
    return text;
}

}  // namespace tavrin_sim
