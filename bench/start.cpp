// start against the simulator in-process, from the call to its success, against the four exchanges
// it makes, replayed in the same run from canned peers (each on a thread of its own, answering
// with the bytes the simulator gave once, so the floor never pays the simulator's work):
//   the update site's version check (plain HTTP, on a connection kept open as libcurl keeps its own),
//   the login exchange (the login frame start sent, on a fresh connection, its answer read whole),
//   the first keep-alive answer (the system server's frames start sent, on a fresh connection, the
//   recorded answers read up to the heartbeat answer),
//   the account service's configuration fetch (HTTPS, on a kept connection; the TLS hand-shake is
//   made once, outside the timing).
// "ratio" is start ÷ all four; "ratio_frames" is start ÷ the two framed exchanges alone;
// "start_cpu_ms" is the calling thread's CPU time in start (the library's own work between the
// exchanges, less sensitive to a loaded machine than the wall time). stop runs outside the timed part.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench/ratio.h"
#include "bench/replay_peer.h"
#include "bench/sim_side.h"
#include "sim/account_service.h"
#include "sim/test_ca.h"
#include "sim/update_site.h"
#include "interface/TavrinAPI.h"
#include "session/server_types.h"
#include "tests/sim_settings.h"

namespace {

constexpr uint8_t kHeartbeatAnswerType = 100;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// One side of a connection, plain or TLS.
class Channel {
public:
    Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Channel() {
        ssl_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool Write(const std::string& bytes) {
        if (!ssl_) return tavrin_bench::WriteAll(fd_, bytes.data(), bytes.size());
        return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // Appends what one read gives; false on a closed connection.
    bool ReadSome(std::string& into) {
        char piece[16384];
        const long got = ssl_ ? SSL_read(ssl_.get(), piece, sizeof piece) : ::recv(fd_, piece, sizeof piece, 0);
        if (got <= 0) return false;
        into.append(piece, static_cast<size_t>(got));
        return true;
    }
    bool ReadExactly(std::string& into, size_t size) {
        into.clear();
        while (into.size() < size) {
            if (!ReadSome(into)) return false;
        }
        return into.size() == size;
    }

private:
    int fd_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

// A TLS client on `fd` (the simulator's test CA is not checked: the bytes are the point here).
std::unique_ptr<Channel> OpenChannel(uint16_t port, bool tls) {
    const int fd = tavrin_bench::ConnectTo(port);
    if (fd < 0) return nullptr;
    if (!tls) return std::make_unique<Channel>(fd, nullptr);
    static SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = context == nullptr ? nullptr : SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
        if (ssl != nullptr) SSL_free(ssl);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<Channel>(fd, ssl);
}

size_t FindNoCase(const std::string& text, const char* lowerName, size_t end) {
    std::string lower = text.substr(0, end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(lowerName);
}

// Reads one HTTP answer whole: its head, then a body of its Content-Length.
bool ReadHttpAnswer(Channel& channel, std::string& answer) {
    answer.clear();
    size_t headEnd = std::string::npos;
    while ((headEnd = answer.find("\r\n\r\n")) == std::string::npos) {
        if (!channel.ReadSome(answer)) return false;
    }
    const size_t lengthAt = FindNoCase(answer, "content-length:", headEnd);
    if (lengthAt == std::string::npos) return false;
    const size_t total = headEnd + 4 + std::strtoul(answer.c_str() + lengthAt + 15, nullptr, 10);
    while (answer.size() < total) {
        if (!channel.ReadSome(answer)) return false;
    }
    return answer.size() == total;
}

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

// A peer that answers every request of a known length with the same bytes, on as many requests per
// connection as the client sends; one connection at a time, on a thread of its own.
class CannedPeer {
public:
    CannedPeer(std::string request, std::string answer, SSL_CTX* tls)
        : requestBytes_(request.size()), answer_(std::move(answer)), tls_(tls) {
        port_ = tavrin_bench::ListenOnLoopback(listener_, 16);
        if (port_ != 0) thread_ = std::thread([this] { Serve(); });
    }
    ~CannedPeer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    CannedPeer(const CannedPeer&) = delete;
    CannedPeer& operator=(const CannedPeer&) = delete;

    uint16_t Port() const { return port_; }

private:
    void Serve() {
        std::string request;
        while (!stop_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            SSL* ssl = nullptr;
            if (tls_ != nullptr) {
                ssl = SSL_new(tls_);
                if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
                    if (ssl != nullptr) SSL_free(ssl);
                    ::close(fd);
                    continue;
                }
            }
            Channel channel(fd, ssl);
            while (channel.ReadExactly(request, requestBytes_) && channel.Write(answer_)) {
            }
        }
    }

    const size_t requestBytes_;
    const std::string answer_;
    SSL_CTX* tls_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    bool Ready() const { return started_; }

    void Start() {
        if (start(&account_, "", nullptr) != TK_SUCCESS) std::abort();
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
        peers_.tls.reset(SSL_CTX_new(TLS_server_method()));
        if (!peers_.tls || SSL_CTX_use_certificate_chain_file(peers_.tls.get(), sim_.Ca()->ServerCertFile().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(peers_.tls.get(), sim_.Ca()->ServerKeyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
            return false;
        }
        floor_.loginFrame = logins.front().bytes;
        floor_.systemFrames = systemFrames;
        floor_.versionRequest = versions.back().bytes;
        floor_.configRequest = fetches.back().bytes;
        peers_.login = std::make_unique<CannedPeer>(floor_.loginFrame, loginAnswer, nullptr);
        peers_.system = std::make_unique<CannedPeer>(systemFrames, systemAnswers, nullptr);
        peers_.update = std::make_unique<CannedPeer>(floor_.versionRequest, versionAnswer, nullptr);
        peers_.account = std::make_unique<CannedPeer>(floor_.configRequest, configAnswer, peers_.tls.get());
        // The kept HTTP connections, opened outside the timing as libcurl keeps its own.
        floor_.update = OpenChannel(peers_.update->Port(), false);
        floor_.account = OpenChannel(peers_.account->Port(), true);
        return floor_.update && floor_.account;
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
        if (!floor_.update->Write(floor_.versionRequest) || !ReadHttpAnswer(*floor_.update, answer_) ||
            !floor_.account->Write(floor_.configRequest) || !ReadHttpAnswer(*floor_.account, answer_)) {
            std::abort();
        }
    }

private:
    struct Peers {
        std::unique_ptr<SSL_CTX, SslFree> tls;
        std::unique_ptr<CannedPeer> login, system, update, account;
    };
    struct Floor {
        std::string loginFrame, systemFrames, versionRequest, configRequest;
        std::unique_ptr<Channel> update, account;
    };

    // One exchange with the simulator: framed answers up to `messageType`, or (-1) one HTTP answer.
    static bool AskSim(uint16_t port, bool tls, const std::string& request, std::string& answer, int messageType) {
        std::unique_ptr<Channel> channel = OpenChannel(port, tls);
        if (!channel || !channel->Write(request)) return false;
        if (messageType < 0) return ReadHttpAnswer(*channel, answer);
        return ReadFramedAnswers(*channel, static_cast<uint8_t>(messageType), answer);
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
    std::string answer_;
};

void BM_Start_Ratio(benchmark::State& state) {
    StartSide side;
    if (!side.Ready() || !side.Record()) {
        state.SkipWithError("the simulator did not start, start failed or an exchange could not be recorded");
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> startTime{0};
    std::chrono::duration<double> framedTime{0};
    std::chrono::duration<double> httpTime{0};
    double startCpu = 0;
    for (auto _ : state) {
        const double cpuBegin = tavrin_bench::ThreadCpuSeconds();
        const auto begin = Clock::now();
        side.Start();
        const auto started = Clock::now();
        startCpu += tavrin_bench::ThreadCpuSeconds() - cpuBegin;
        side.FramedExchanges();
        const auto framed = Clock::now();
        side.HttpExchanges();
        const auto end = Clock::now();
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
    state.counters["floor_ms"] = (framedTime + httpTime).count() * 1e3 / iterations;
    state.counters["frames_ms"] = framedTime.count() * 1e3 / iterations;
    state.counters["http_ms"] = httpTime.count() * 1e3 / iterations;
}

BENCHMARK(BM_Start_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
