// start, from the call to its success, against the four exchanges it makes, replayed in the same
// run from canned peers (each on a thread of its own, answering with the bytes the simulator gave
// once, so the floor never pays the simulator's work):
//   the update site's version check (plain HTTP, on a connection kept open as libcurl keeps its own),
//   the login exchange (the login frame start sent, on a fresh connection, its answer read whole),
//   the first keep-alive answer (the system server's frames start sent, on a fresh connection, the
//   recorded answers read up to the heartbeat answer),
//   the account service's configuration fetch (HTTPS, on a kept connection; the TLS hand-shake is
//   made once, outside the timing).
// BM_Start_Ratio times start against canned peers of its own, made from the same recording: the
// configuration they hand out names the peers, so every address start learns leads to them.
// BM_Start_Sim_Ratio times start against the simulator itself (its handlers inside the timing).
// "ratio" is start ÷ all four; "ratio_frames" is start ÷ the two framed exchanges alone;
// "start_cpu_ms" is the calling thread's CPU time in start (the library's own work between the
// exchanges, less sensitive to a loaded machine than the wall time), "floor_cpu_ms" the same of
// the floor. stop runs outside the timed part.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio.h"
#include "bench/replay_peer.h"
#include "bench/sim_side.h"
#include "sim/account_service.h"
#include "sim/sim_cipher.h"
#include "sim/test_ca.h"
#include "sim/update_site.h"
#include "interface/TavrinAPI.h"
#include "session/server_types.h"
#include "tests/sim_settings.h"

namespace {

using tavrin_bench::CannedPeer;
using tavrin_bench::Channel;
using tavrin_bench::FindNoCase;
using tavrin_bench::OpenChannel;
using tavrin_bench::ReadHttpMessage;
using tavrin_bench::SslFree;

constexpr uint8_t kHeartbeatAnswerType = 100;

// Reads framed answers until one of `messageType` (0: the first answer); `answers` holds them all.
bool ReadFramedAnswers(Channel& channel, uint8_t messageType, std::string& answers) {
    answers.clear();
    size_t at = 0;
    while (true) {
        while (answers.size() < at + tavrin_bench::kReplyHead) {
            if (!channel.ReadSome(answers)) return false;
        }
        const uint32_t total = tavrin_bench::LengthAt(answers.data() + at);
        if (total < tavrin_bench::kReplyHead) return false;
        while (answers.size() < at + total) {
            if (!channel.ReadSome(answers)) return false;
        }
        const uint8_t type = static_cast<uint8_t>(answers[at + 6]);
        at += total;
        if (messageType == 0 || type == messageType) return answers.size() == at;
    }
}

// What a peer of the timed start makes of the bytes a connection has sent so far: the length of
// the first whole request in `input` (0 while it is incomplete) and the bytes that answer it
// (none for a request that has no answer), or `refused` for a request the recording does not allow.
using RequestJudge = std::function<size_t(const std::string& input, std::string& answer, bool& refused)>;

// A judge for each connection, with the connection's own state.
using JudgeMaker = std::function<RequestJudge()>;

// A peer that the library under timing talks to: it serves every connection at once on one
// thread (poll), as long as the client keeps it open, and answers each request its judge accepts;
// a refused request closes its connection and is counted. Its port is known from the start; it
// serves once Begin has given it its judges.
class ClientPeer {
public:
    explicit ClientPeer(SSL_CTX* tls) : tls_(tls) {
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        port_ = tavrin_bench::ListenOnLoopback(listener_, 16);
    }
    bool Begin(JudgeMaker judges) {
        if (port_ == 0 || wake_ < 0) return false;
        judges_ = std::move(judges);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    ~ClientPeer() {
        const uint64_t one = 1;
        if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) std::abort();
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        if (wake_ >= 0) ::close(wake_);
    }
    ClientPeer(const ClientPeer&) = delete;
    ClientPeer& operator=(const ClientPeer&) = delete;

    uint16_t Port() const { return port_; }
    int Refused() const { return refused_.load(); }

private:
    struct Connection {
        std::unique_ptr<Channel> channel;
        int fd;
        std::string input;
        RequestJudge judge;
    };

    void Serve() {
        tavrin_bench::BlockSigpipeOnThisThread();
        std::vector<std::unique_ptr<Connection>> connections;
        std::vector<pollfd> waits;
        while (true) {
            waits.assign({{wake_, POLLIN, 0}, {listener_, POLLIN, 0}});
            for (const auto& connection : connections) waits.push_back({connection->fd, POLLIN, 0});
            if (::poll(waits.data(), waits.size(), -1) < 0) continue;
            if (waits[0].revents != 0) return;
            for (size_t i = connections.size(); i-- > 0;) {
                if (waits[i + 2].revents != 0 && !Take(*connections[i])) connections.erase(connections.begin() + i);
            }
            if (waits[1].revents != 0) {
                std::unique_ptr<Connection> accepted = Accept();
                if (accepted) connections.push_back(std::move(accepted));
            }
        }
    }

    std::unique_ptr<Connection> Accept() {
        const int fd = tavrin_bench::AcceptOn(listener_);
        if (fd < 0) return nullptr;
        SSL* ssl = nullptr;
        if (!tavrin_bench::AcceptTls(tls_, fd, ssl)) {
            ::close(fd);
            return nullptr;
        }
        auto connection = std::make_unique<Connection>();
        connection->channel = std::make_unique<Channel>(fd, ssl);
        connection->fd = fd;
        connection->judge = judges_();
        return connection;
    }

    // Reads what the connection has and answers every whole request in it; false once it ends.
    bool Take(Connection& connection) {
        do {
            if (!connection.channel->ReadSome(connection.input)) return false;
        } while (connection.channel->Pending());
        std::string answer;
        bool refused = false;
        while (size_t used = connection.judge(connection.input, answer, refused)) {
            connection.input.erase(0, used);
            if (!answer.empty() && !connection.channel->Write(answer)) return false;
            answer.clear();
        }
        if (refused) ++refused_;
        return !refused;
    }

    JudgeMaker judges_;
    SSL_CTX* tls_;
    int listener_ = -1;
    int wake_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> refused_{0};
    std::thread thread_;
};

// The framed request at the front of `input`: its total length, or 0 while it is incomplete
// (`refused` for a head that cannot be one).
size_t FrameAtFront(const std::string& input, bool& refused) {
    if (input.size() < tavrin_bench::kRequestHead) return 0;
    const uint32_t total = tavrin_bench::LengthAt(input.data());
    if (total < tavrin_bench::kRequestHead) {
        refused = true;
        return 0;
    }
    return input.size() < total ? 0 : total;
}

// The HTTP request at the front of `input`: its length, with its request line and body; 0 while
// it is incomplete.
size_t HttpRequestAtFront(const std::string& input, std::string& requestLine, std::string& body) {
    const size_t headEnd = input.find("\r\n\r\n");
    if (headEnd == std::string::npos) return 0;
    const size_t lengthAt = FindNoCase(input, "content-length:", headEnd);
    const size_t bodyBytes = lengthAt == std::string::npos ? 0 : std::strtoul(input.c_str() + lengthAt + 15, nullptr, 10);
    if (input.size() < headEnd + 4 + bodyBytes) return 0;
    requestLine = input.substr(0, input.find("\r\n"));
    body = input.substr(headEnd + 4, bodyBytes);
    return headEnd + 4 + bodyBytes;
}

// The text between `"name":"` and the next quote of a compact JSON text, as [begin, end); false
// when the member is not there.
bool TextMember(const std::string& text, const char* name, size_t& begin, size_t& end) {
    const std::string key = std::string("\"") + name + "\":\"";
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    begin = at + key.size();
    end = text.find('"', begin);
    return end != std::string::npos;
}

// The login frame: byte for byte the recorded one, but for the device code, which the client
// takes from its data folder (each run of the benchmark has a folder of its own) and which the
// login answer does not depend on; it must be a text without escapes. The account, the password
// digest and every option the login sends are judged as recorded, since the recorded answer is
// the answer to them.
RequestJudge LoginJudge(const std::string& recorded, const std::string& answer) {
    return [&recorded, &answer](const std::string& input, std::string& out, bool& refused) -> size_t {
        const size_t total = FrameAtFront(input, refused);
        if (total == 0) return 0;
        size_t begin = 0, end = 0, recordedBegin = 0, recordedEnd = 0;
        const bool same =
            TextMember(input.substr(0, total), "DeviceID", begin, end) &&
            TextMember(recorded, "DeviceID", recordedBegin, recordedEnd) && end > begin &&
            input.find('\\', begin) >= end && input[0] == recorded[0] &&
            input.compare(5, begin - 5, recorded, 5, recordedBegin - 5) == 0 &&  // the head less its length
            input.compare(end, total - end, recorded, recordedEnd, std::string::npos) == 0;
        if (!same) {
            refused = true;
            return 0;
        }
        out = answer;
        return total;
    };
}

// The system connection: the recorded session message once, first, then heartbeats as recorded,
// each answered with the recorded heartbeat answer, for as long as the client keeps it open.
RequestJudge SystemJudge(const std::string& sessionFrame, const std::string& heartbeatFrame,
                         const std::string& heartbeatAnswer) {
    return [&sessionFrame, &heartbeatFrame, &heartbeatAnswer, sessionSeen = false](
               const std::string& input, std::string& out, bool& refused) mutable -> size_t {
        const size_t total = FrameAtFront(input, refused);
        if (total == 0) return 0;
        if (!sessionSeen && input.compare(0, total, sessionFrame) == 0) {
            sessionSeen = true;
            return total;
        }
        if (!sessionSeen || input.compare(0, total, heartbeatFrame) != 0) {
            refused = true;
            return 0;
        }
        out = heartbeatAnswer;
        return total;
    };
}

// An HTTP service: the recorded request line and body (headers name the peer's own port), answered
// as recorded; `choose` may pick another recorded answer by the body.
RequestJudge HttpJudge(std::string requestLine, std::function<const std::string*(const std::string& body)> choose) {
    return [requestLine = std::move(requestLine), choose = std::move(choose)](const std::string& input, std::string& out,
                                                                             bool& refused) -> size_t {
        std::string line, body;
        const size_t total = HttpRequestAtFront(input, line, body);
        if (total == 0) return 0;
        const std::string* answer = line == requestLine ? choose(body) : nullptr;
        if (answer == nullptr) {
            refused = true;
            return 0;
        }
        out = *answer;
        return total;
    };
}

// A request body with its "sign" member set to `sign`; empty when it has none.
std::string BodyWithSign(std::string body, const std::string& sign) {
    size_t begin = 0, end = 0;
    if (!TextMember(body, "sign", begin, end)) return std::string();
    return body.replace(begin, end - begin, sign);
}

// An HTTP request with its body's "sign" member set to `sign`, its Content-Length to match.
std::string WithSign(const std::string& request, const std::string& sign) {
    const size_t headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::string();
    const std::string body = BodyWithSign(request.substr(headEnd + 4), sign);
    if (body.empty()) return std::string();
    std::string head = request.substr(0, headEnd + 2);
    const size_t lengthAt = FindNoCase(head, "content-length:", head.size());
    if (lengthAt == std::string::npos) return std::string();
    head.replace(lengthAt, head.find("\r\n", lengthAt) - lengthAt, "Content-Length: " + std::to_string(body.size()));
    return head + "\r\n" + body;
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return file.good();
}

// The first line of an HTTP request.
std::string RequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// The body of an HTTP request.
std::string RequestBody(const std::string& request) {
    const size_t headEnd = request.find("\r\n\r\n");
    return headEnd == std::string::npos ? std::string() : request.substr(headEnd + 4);
}

class StartSide {
public:
    StartSide() : sim_(tavrin_sim::Scenario::Default()) {
        folder_ = tavrin_bench::MakeTempFolder("tavrin-bench-start-");
        if (folder_.empty() || !sim_.Start(folder_)) return;
        tavrin_test::ApplySimSettings(sim_.SettingsText());
        setserverlistdir(folder_.c_str());
        started_ = tavrin_bench::PointManagerAt(sim_, folder_, tavrin::kServerXDLFW) &&
                   tavrin_bench::PointManagerAt(sim_, folder_, tavrin::kServerXTFW);
        std::memset(&account_, 0, sizeof account_);
        std::strncpy(account_.userName, "simuser", sizeof account_.userName - 1);
        std::strncpy(account_.password, "simpass", sizeof account_.password - 1);
    }
    ~StartSide() {
        stop();
        floor_ = Floor();
        peers_ = Peers();
        client_ = ClientPeers();
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    bool Ready() const { return started_; }

    void Start() {
        if (start(&account_, "", nullptr) == TK_SUCCESS) return;
        std::fprintf(stderr, "start failed; requests the peers refused: %d\n", client_.Refused());
        std::abort();
    }
    void Stop() { stop(); }

    // Runs one start and keeps what it sent; the simulator answers each request once more, and
    // canned peers are made with those answers. Nothing of this is timed.
    bool Record() {
        sim_.Log().Clear();
        Start();
        const auto logins = sim_.Log().Find("login");
        const auto system = sim_.Log().Find("system");
        const auto versions = sim_.Log().Find("update");
        const auto fetches = sim_.Log().Find("account", "/api/file/content");
        Stop();
        if (logins.empty() || system.empty() || versions.empty() || fetches.empty()) return false;
        std::string systemFrames;
        for (const auto& request : system) systemFrames += request.bytes;
        std::string loginAnswer, systemAnswers, versionAnswer, configAnswer;
        if (!AskSim(sim_.Port(tavrin::kServerXDLFW, 1), false, logins.front().bytes, loginAnswer, 0) ||
            !AskSim(sim_.Port(tavrin::kServerXTFW, 1), false, systemFrames, systemAnswers, kHeartbeatAnswerType) ||
            !AskSim(sim_.Update()->Port(), false, versions.back().bytes, versionAnswer, -1) ||
            !AskSim(sim_.Account()->Port(), true, fetches.back().bytes, configAnswer, -1)) {
            return false;
        }
        peers_.tls = tavrin_bench::ServerTls(sim_.Ca()->ServerCertFile(), sim_.Ca()->ServerKeyFile());
        if (!peers_.tls) return false;
        floor_.loginFrame = logins.front().bytes;
        floor_.systemFrames = systemFrames;
        floor_.versionRequest = versions.back().bytes;
        floor_.configRequest = fetches.back().bytes;
        for (const auto& request : system) {
            if (request.name == "session" && client_.sessionFrame.empty()) client_.sessionFrame = request.bytes;
            if (request.name == "heartbeat" && client_.heartbeatFrame.empty()) client_.heartbeatFrame = request.bytes;
        }
        client_.loginFrame = floor_.loginFrame;
        client_.loginAnswer = loginAnswer;
        client_.heartbeatAnswer = systemAnswers;
        client_.versionAnswer = versionAnswer;
        peers_.login = std::make_unique<CannedPeer>(floor_.loginFrame, loginAnswer, nullptr);
        peers_.system = std::make_unique<CannedPeer>(systemFrames, systemAnswers, nullptr);
        peers_.update = std::make_unique<CannedPeer>(floor_.versionRequest, versionAnswer, nullptr);
        peers_.account = std::make_unique<CannedPeer>(floor_.configRequest, configAnswer, peers_.tls.get());
        // The kept HTTP connections, opened outside the timing as libcurl keeps its own.
        floor_.update = OpenChannel(peers_.update->Port(), false);
        floor_.account = OpenChannel(peers_.account->Port(), true);
        return floor_.update && floor_.account;
    }

    // Points the client at canned peers of its own, made from the recording, for the timed start.
    // The configuration the account peer hands out is the simulator's with the login and system
    // addresses (every net), the update site and the account service moved to the peers, enciphered
    // and answered by the simulator once, here; so are the answer to a client whose configuration
    // is that one already and the version check. One start against the peers, untimed, leaves that
    // configuration in the data folder, as any start before the timed ones would.
    bool UsePeers() {
        client_.login = std::make_unique<ClientPeer>(nullptr);
        client_.system = std::make_unique<ClientPeer>(nullptr);
        client_.update = std::make_unique<ClientPeer>(nullptr);
        client_.account = std::make_unique<ClientPeer>(peers_.tls.get());
        const std::string document = PeersDocument();
        if (document.empty() || client_.sessionFrame.empty() || client_.heartbeatFrame.empty()) return false;

        tavrin_sim::AccountService& account = *sim_.Account();
        account.SetConfigDocument(document);
        client_.currentSign = tavrin_sim::Md5Hex(account.ConfigFileText());
        const std::string& fetch = floor_.configRequest;
        const std::string currentFetch = WithSign(fetch, client_.currentSign);
        const bool asked = !currentFetch.empty() &&
                           AskSim(sim_.Account()->Port(), true, fetch, client_.configAnswer, -1) &&
                           AskSim(sim_.Account()->Port(), true, currentFetch, client_.currentAnswer, -1);
        account.SetConfigDocument(sim_.DocumentText());
        if (!asked || client_.configAnswer.find(client_.currentSign) != std::string::npos ||
            client_.configAnswer == client_.currentAnswer) {
            return false;
        }
        client_.currentBody = RequestBody(currentFetch);

        ClientPeers& peers = client_;
        const std::string versionLine = RequestLine(floor_.versionRequest);
        const std::string versionBody = RequestBody(floor_.versionRequest);
        const std::string fetchLine = RequestLine(fetch);
        const bool begun =
            peers.login->Begin([&peers] { return LoginJudge(peers.loginFrame, peers.loginAnswer); }) &&
            peers.system->Begin([&peers] {
                return SystemJudge(peers.sessionFrame, peers.heartbeatFrame, peers.heartbeatAnswer);
            }) &&
            peers.update->Begin([&peers, versionLine, versionBody] {
                return HttpJudge(versionLine, [&peers, versionBody](const std::string& body) {
                    return body == versionBody ? &peers.versionAnswer : nullptr;
                });
            }) &&
            peers.account->Begin([&peers, fetchLine] {
                return HttpJudge(fetchLine, [&peers](const std::string& body) -> const std::string* {
                    const std::string asCurrent = BodyWithSign(body, peers.currentSign);
                    if (asCurrent != peers.currentBody) return nullptr;
                    return body == peers.currentBody ? &peers.currentAnswer : &peers.configAnswer;
                });
            });
        if (!begun) return false;

        // The plain files the simulator left in the data folder (which the client reads before its
        // enciphered copies) and the update host of the settings name the peers as well.
        if (!WriteText(folder_ + tavrin_sim::SimService::kConfigFile, document) ||
            !WriteText(folder_ + tavrin_sim::SimService::kServerListFile, document)) {
            return false;
        }
        setenv(tavrin::SettingVariable(tavrin::Setting::UpdateHost),
               ("127.0.0.1:" + std::to_string(client_.update->Port())).c_str(), 1);
        tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
        if (manager.ParseConfigJson(document) != 0) return false;
        manager.SwitchToNet(tavrin::kServerXDLFW, 1);
        manager.SwitchToNet(tavrin::kServerXTFW, 1);
        Start();
        Stop();
        sim_.Log().Clear();
        return client_.Refused() == 0;
    }

    // Requests that reached the simulator since the client was pointed at the peers.
    size_t SimRequests() {
        size_t requests = 0;
        for (const char* server : {"login", "system", "update", "account"}) requests += sim_.Log().Find(server).size();
        return requests;
    }

    // The floor's framed exchanges: the login and the keep-alive, each on a fresh connection.
    void FramedExchanges() {
        if (!Framed(peers_.login->Port(), floor_.loginFrame, 0) ||
            !Framed(peers_.system->Port(), floor_.systemFrames, kHeartbeatAnswerType)) {
            std::abort();
        }
    }

    // The floor's HTTP exchanges: the version check and the configuration fetch, on kept connections.
    void HttpExchanges() {
        if (!floor_.update->Write(floor_.versionRequest) || !ReadHttpMessage(*floor_.update, answer_) ||
            !floor_.account->Write(floor_.configRequest) || !ReadHttpMessage(*floor_.account, answer_)) {
            std::abort();
        }
    }

private:
    struct Peers {
        std::unique_ptr<SSL_CTX, SslFree> tls;
        std::unique_ptr<CannedPeer> login, system, update, account;
    };
    // The timed start's own peers and what they judge and answer.
    struct ClientPeers {
        std::unique_ptr<ClientPeer> login, system, update, account;
        std::string loginFrame, loginAnswer, sessionFrame, heartbeatFrame, heartbeatAnswer, versionAnswer;
        std::string configAnswer, currentSign, currentBody, currentAnswer;

        int Refused() const {
            int refused = 0;
            for (const ClientPeer* peer : {login.get(), system.get(), update.get(), account.get()}) {
                if (peer != nullptr) refused += peer->Refused();
            }
            return refused;
        }
    };
    struct Floor {
        std::string loginFrame, systemFrames, versionRequest, configRequest;
        std::unique_ptr<Channel> update, account;
    };

    // One exchange with the simulator: framed answers up to `messageType`, or (-1) one HTTP answer.
    static bool AskSim(uint16_t port, bool tls, const std::string& request, std::string& answer, int messageType) {
        std::unique_ptr<Channel> channel = OpenChannel(port, tls);
        if (!channel || !channel->Write(request)) return false;
        if (messageType < 0) return ReadHttpMessage(*channel, answer);
        return ReadFramedAnswers(*channel, static_cast<uint8_t>(messageType), answer);
    }

    // The simulator's configuration with the addresses of the start's exchanges moved to the
    // client peers; empty when it cannot be read.
    std::string PeersDocument() const {
        Json::Value document;
        if (!Json::Reader().parse(sim_.DocumentText(), document)) return std::string();
        for (Json::Value& server : document["ServerList"]) {
            const int type = server["Type"].asInt();
            if (type == tavrin::kServerXDLFW) server["Port"] = client_.login->Port();
            if (type == tavrin::kServerXTFW) server["Port"] = client_.system->Port();
        }
        for (Json::Value& server : document["UrlServerList"]) {
            if (server["Type"].asInt() == tavrin::kServerHQXFW) {
                server["URL"] = "https://127.0.0.1:" + std::to_string(client_.account->Port());
            }
        }
        // "http://127.0.0.1:port/folder/": the same folder on the update peer.
        const std::string checkUrl = document["CheckUrl"].asString();
        const size_t folder = checkUrl.find('/', checkUrl.find("//") + 2);
        if (folder == std::string::npos) return std::string();
        document["CheckUrl"] = "http://127.0.0.1:" + std::to_string(client_.update->Port()) + checkUrl.substr(folder);
        return Json::FastWriter().write(document);
    }

    bool Framed(uint16_t port, const std::string& frames, uint8_t messageType) {
        std::unique_ptr<Channel> channel = OpenChannel(port, false);
        return channel && channel->Write(frames) && ReadFramedAnswers(*channel, messageType, answer_);
    }

    std::string folder_;
    tavrin_sim::SimService sim_;
    bool started_ = false;
    _tagTKLoginInfo account_;
    Peers peers_;
    Floor floor_;
    ClientPeers client_;
    std::string answer_;
};

// Times start against what `side` points the client at, then the floor, in each iteration.
void TimeStart(benchmark::State& state, StartSide& side) {
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> startTime{0};
    std::chrono::duration<double> framedTime{0};
    std::chrono::duration<double> httpTime{0};
    double startCpu = 0;
    double floorCpu = 0;
    for (auto _ : state) {
        const double cpuBegin = tavrin_bench::ThreadCpuSeconds();
        const auto begin = Clock::now();
        side.Start();
        const auto started = Clock::now();
        const double cpuStarted = tavrin_bench::ThreadCpuSeconds();
        startCpu += cpuStarted - cpuBegin;
        side.FramedExchanges();
        const auto framed = Clock::now();
        side.HttpExchanges();
        const auto end = Clock::now();
        floorCpu += tavrin_bench::ThreadCpuSeconds() - cpuStarted;
        state.PauseTiming();
        side.Stop();
        state.ResumeTiming();
        startTime += started - begin;
        framedTime += framed - started;
        httpTime += end - framed;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ratio"] = startTime.count() / (framedTime + httpTime).count();
    state.counters["ratio_frames"] = startTime.count() / framedTime.count();
    state.counters["start_ms"] = startTime.count() * 1e3 / iterations;
    state.counters["start_cpu_ms"] = startCpu * 1e3 / iterations;
    state.counters["floor_cpu_ms"] = floorCpu * 1e3 / iterations;
    state.counters["floor_ms"] = (framedTime + httpTime).count() * 1e3 / iterations;
    state.counters["frames_ms"] = framedTime.count() * 1e3 / iterations;
    state.counters["http_ms"] = httpTime.count() * 1e3 / iterations;
}

// start against canned peers: the library's work and the four exchanges' bytes, nothing else.
void BM_Start_Ratio(benchmark::State& state) {
    StartSide side;
    if (!side.Ready() || !side.Record() || !side.UsePeers()) {
        state.SkipWithError("the simulator did not start, start failed or an exchange could not be recorded");
        return;
    }
    TimeStart(state, side);
    if (side.SimRequests() != 0) state.SkipWithError("start reached the simulator instead of the peers");
}

// start against the simulator, whose handlers (a thread per connection, MD5 and JSON) are timed too.
void BM_Start_Sim_Ratio(benchmark::State& state) {
    StartSide side;
    if (!side.Ready() || !side.Record()) {
        state.SkipWithError("the simulator did not start, start failed or an exchange could not be recorded");
        return;
    }
    TimeStart(state, side);
}

BENCHMARK(BM_Start_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Start_Sim_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
