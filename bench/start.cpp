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

using tavrin_bench::CannedPeer;
using tavrin_bench::Channel;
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
        peers_.tls = tavrin_bench::ServerTls(sim_.Ca()->ServerCertFile(), sim_.Ca()->ServerKeyFile());
        if (!peers_.tls) return false;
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
