// start against the simulator in-process, from the call to its success, against the round trips it
// cannot avoid, measured in the same run: the login exchange (the login frame start sent, replayed
// on a fresh connection to the login server, its answer read whole) and the first keep-alive
// answer (the system server's frames start sent, replayed on a fresh connection, read up to the
// heartbeat answer). stop runs outside the timed part.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bench/ratio.h"
#include "bench/replay_peer.h"
#include "bench/sim_side.h"
#include "interface/TavrinAPI.h"
#include "session/server_types.h"
#include "tests/sim_settings.h"

namespace {

constexpr uint8_t kHeartbeatAnswerType = 100;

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
        if (++rounds_ % 256 == 0) sim_.Log().Clear();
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
    int rounds_ = 0;
};

void BM_Start_Ratio(benchmark::State& state) {
    StartSide side;
    if (!side.Ready() || !side.Record()) {
        state.SkipWithError("the simulator did not start or start failed");
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> startTime{0};
    std::chrono::duration<double> floorTime{0};
    for (auto _ : state) {
        const auto begin = Clock::now();
        side.Start();
        const auto started = Clock::now();
        side.RoundTrips();
        const auto end = Clock::now();
        state.PauseTiming();
        side.Stop();
        state.ResumeTiming();
        startTime += started - begin;
        floorTime += end - started;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ratio"] = startTime.count() / floorTime.count();
    state.counters["start_ms"] = startTime.count() * 1e3 / iterations;
    state.counters["floor_ms"] = floorTime.count() * 1e3 / iterations;
}

BENCHMARK(BM_Start_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
