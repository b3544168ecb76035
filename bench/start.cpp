// start against the simulator in-process, from the call to its success, against the round trips it
// cannot avoid, measured in the same run: the login exchange (the login frame start sent, replayed
// on a fresh connection to the login server, its answer read whole) and the first keep-alive
// answer (the system server's frames start sent, replayed on a fresh connection, read up to the
// heartbeat answer). stop runs outside the timed part.
//
// start makes two more exchanges in its sequence: the update site's version check before the
// login and the account service's configuration fetch after it. A second floor adds them, each
// replayed with the bytes this start sent, on a connection kept open as libcurl keeps its own
// (plain HTTP to the update site, TLS to the account service).
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "bench/ratio.h"
#include "bench/replay_peer.h"
#include "bench/sim_side.h"
#include "sim/account_service.h"
#include "sim/update_site.h"
#include "interface/TavrinAPI.h"
#include "session/server_types.h"
#include "tests/sim_settings.h"

namespace {

constexpr uint8_t kHeartbeatAnswerType = 100;

// One HTTP/1.1 connection kept open across exchanges, plain or TLS (the simulator's test CA is
// not checked: the bytes are the point here, not the peer).
class KeptHttpConnection {
public:
    KeptHttpConnection(uint16_t port, bool tls) : fd_(tavrin_bench::ConnectTo(port)) {
        if (fd_ < 0 || !tls) return;
        context_.reset(SSL_CTX_new(TLS_client_method()));
        if (!context_) return;
        ssl_.reset(SSL_new(context_.get()));
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_connect(ssl_.get()) != 1) ssl_.reset();
        tlsFailed_ = !ssl_;
    }
    ~KeptHttpConnection() {
        ssl_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    KeptHttpConnection(const KeptHttpConnection&) = delete;
    KeptHttpConnection& operator=(const KeptHttpConnection&) = delete;

    bool Ready() const { return fd_ >= 0 && !tlsFailed_; }

    // Sends `request` whole and reads one answer: its head, then a body of its Content-Length.
    bool Exchange(const std::string& request) {
        if (!Write(request)) return false;
        std::string answer;
        size_t headEnd = std::string::npos;
        while ((headEnd = answer.find("\r\n\r\n")) == std::string::npos) {
            if (!ReadSome(answer)) return false;
        }
        const size_t lengthAt = FindNoCase(answer, "content-length:", headEnd);
        if (lengthAt == std::string::npos) return false;
        const size_t total = headEnd + 4 + std::strtoul(answer.c_str() + lengthAt + 15, nullptr, 10);
        while (answer.size() < total) {
            if (!ReadSome(answer)) return false;
        }
        return answer.size() == total;
    }

private:
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };

    static size_t FindNoCase(const std::string& text, const char* lowerName, size_t end) {
        std::string lower = text.substr(0, end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.find(lowerName);
    }
    bool Write(const std::string& bytes) {
        if (!ssl_) return tavrin_bench::WriteAll(fd_, bytes.data(), bytes.size());
        return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    bool ReadSome(std::string& into) {
        char piece[16384];
        const long got = ssl_ ? SSL_read(ssl_.get(), piece, sizeof piece) : ::recv(fd_, piece, sizeof piece, 0);
        if (got <= 0) return false;
        into.append(piece, static_cast<size_t>(got));
        return true;
    }

    int fd_;
    std::unique_ptr<SSL_CTX, SslFree> context_;
    std::unique_ptr<SSL, SslFree> ssl_;
    bool tlsFailed_ = false;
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
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    bool Ready() const { return started_; }

    void Start() {
        if (start(&account_, "", nullptr) != TK_SUCCESS) std::abort();
    }
    void Stop() { stop(); }

    // Keeps the frames of one start: the login frame and what went to the system server.
    bool Record() {
        sim_.Log().Clear();
        Start();
        const auto logins = sim_.Log().Find("login");
        const auto system = sim_.Log().Find("system");
        Stop();
        if (logins.empty() || system.empty()) return false;
        loginFrame_ = logins.front().bytes;
        systemFrames_.clear();
        for (const auto& request : system) systemFrames_ += request.bytes;
        return true;
    }

    // The floor: the login exchange and the keep-alive exchange, each on a fresh connection.
    void RoundTrips() {
        Exchange(sim_.Port(tavrin::kServerXDLFW, 1), loginFrame_, 0);
        Exchange(sim_.Port(tavrin::kServerXTFW, 1), systemFrames_, kHeartbeatAnswerType);
    }

    // The HTTP requests of the start that just ran, found in the simulator's log outside the timing.
    bool TakeHttpRequests() {
        const auto versions = sim_.Log().Find("update");
        const auto fetches = sim_.Log().Find("account", "/api/file/content");
        if (versions.empty() || fetches.empty()) return false;
        versionRequest_ = versions.back().bytes;
        configRequest_ = fetches.back().bytes;
        if (++rounds_ % 256 == 0) sim_.Log().Clear();
        return true;
    }

    // The two exchanges start makes besides the floor's, on kept connections.
    bool HttpRoundTrips() {
        return updateSite_->Ready() && accountSite_->Ready() && updateSite_->Exchange(versionRequest_) &&
               accountSite_->Exchange(configRequest_);
    }

    // Opens the kept connections outside the timing (a TLS hand-shake is not part of the floor).
    bool OpenHttpConnections() {
        updateSite_ = std::make_unique<KeptHttpConnection>(sim_.Update()->Port(), false);
        accountSite_ = std::make_unique<KeptHttpConnection>(sim_.Account()->Port(), true);
        return updateSite_->Ready() && accountSite_->Ready();
    }

private:
    // Sends `frames` and reads answers until one of `messageType` (0: the first answer).
    static void Exchange(uint16_t port, const std::string& frames, uint8_t messageType) {
        const int fd = tavrin_bench::ConnectTo(port);
        if (fd < 0 || !tavrin_bench::WriteAll(fd, frames.data(), frames.size())) std::abort();
        std::string answer;
        while (true) {
            char head[tavrin_bench::kReplyHead];
            if (!tavrin_bench::ReadAll(fd, head, sizeof head)) std::abort();
            const uint32_t total = tavrin_bench::LengthAt(head);
            if (total < tavrin_bench::kReplyHead) std::abort();
            answer.resize(total - tavrin_bench::kReplyHead);
            if (!answer.empty() && !tavrin_bench::ReadAll(fd, &answer[0], answer.size())) std::abort();
            if (messageType == 0 || static_cast<uint8_t>(head[6]) == messageType) break;
        }
        ::close(fd);
    }

    std::string folder_;
    tavrin_sim::SimService sim_;
    bool started_ = false;
    _tagTKLoginInfo account_;
    std::string loginFrame_;
    std::string systemFrames_;
    std::string versionRequest_;
    std::string configRequest_;
    std::unique_ptr<KeptHttpConnection> updateSite_;
    std::unique_ptr<KeptHttpConnection> accountSite_;
    int rounds_ = 0;
};

void BM_Start_Ratio(benchmark::State& state) {
    StartSide side;
    if (!side.Ready() || !side.Record() || !side.OpenHttpConnections()) {
        state.SkipWithError("the simulator did not start or start failed");
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> startTime{0};
    std::chrono::duration<double> floorTime{0};
    std::chrono::duration<double> httpTime{0};
    for (auto _ : state) {
        const auto begin = Clock::now();
        side.Start();
        const auto started = Clock::now();
        side.RoundTrips();
        const auto end = Clock::now();
        state.PauseTiming();
        if (!side.TakeHttpRequests()) {
            state.SkipWithError("start made no version check or configuration fetch");
            break;
        }
        const auto httpBegin = Clock::now();
        const bool answered = side.HttpRoundTrips();
        const auto httpEnd = Clock::now();
        side.Stop();
        if (!answered) {
            state.SkipWithError("a replayed HTTP exchange failed");
            break;
        }
        state.ResumeTiming();
        startTime += started - begin;
        floorTime += end - started;
        httpTime += httpEnd - httpBegin;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ratio"] = startTime.count() / floorTime.count();
    state.counters["ratio_all"] = startTime.count() / (floorTime + httpTime).count();
    state.counters["start_ms"] = startTime.count() * 1e3 / iterations;
    state.counters["floor_ms"] = floorTime.count() * 1e3 / iterations;
    state.counters["http_ms"] = httpTime.count() * 1e3 / iterations;
}

BENCHMARK(BM_Start_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
