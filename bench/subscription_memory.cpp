// What csq subscriptions cost in resident memory, with the library's default settings, against the
// in-process simulator (its own memory is in every figure; "baseline_mb" is the process logged in,
// before the case):
//   SubscribeCancelStorm: 8 threads each subscribe to 2 codes, wait for the first push and cancel,
//     kRounds times; "peak_rss_mb" is the process's peak resident memory over the storm (the peak
//     is reset at its start), with every ring freed into the kept-block store and taken again.
//   IdleSubscriptions: 20 subscriptions of 2 codes each, every one past its first push, held idle;
//     "rss_mb" is the process's resident memory while they are held. Run after the storm, so that
//     their rings come from the store as a long-running host's would.
// Not timed: each case runs once and reports counters.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/sim_side.h"
#include "interface/TavrinAPI.h"
#include "session/server_types.h"
#include "sim/account_service.h"
#include "sim/quote_server.h"
#include "sim/sim_service.h"
#include "tests/sim_settings.h"

namespace {

constexpr int kStormThreads = 8;
constexpr int kRounds = 40;
constexpr int kIdleSubscriptions = 20;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double StatusMb(const char* field) {
    FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) return 0;
    char line[256];
    const size_t length = std::strlen(field);
    unsigned long long kilobytes = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kilobytes = std::strtoull(line + length + 1, nullptr, 10);
        }
    }
    std::fclose(file);
    return static_cast<double>(kilobytes) / 1024.0;
}

// Starts VmHWM again from the present resident memory.
void ResetPeak() {
    FILE* file = std::fopen("/proc/self/clear_refs", "w");
    if (file == nullptr) return;
    std::fputs("5", file);
    std::fclose(file);
}

int CountPush(const _tagTKMSG* message, void* user) {
    if (message->data != nullptr) static_cast<std::atomic<int>*>(user)->fetch_add(1);
    return 0;
}

bool WaitForPush(const std::atomic<int>& pushes) {
    for (int wait = 0; wait < 2000; ++wait) {
        if (pushes.load() > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The simulator in-process, logged in, with room for every subscription of the cases.
class Side {
public:
    Side() : sim_(tavrin_sim::Scenario::Default()) {
        folder_ = tavrin_bench::MakeTempFolder("tavrin-bench-submem-");
        if (folder_.empty() || !sim_.Start(folder_)) return;
        Json::Value permission = tavrin_sim::CsqSpecialPermission("300");
        permission["limitNum"] = std::to_string(kIdleSubscriptions + kStormThreads);
        sim_.Account()->SetSpecialPermission(permission);
        tavrin_test::ApplySimSettings(sim_.SettingsText());
        setserverlistdir(folder_.c_str());
        if (!tavrin_bench::PointManagerAt(sim_, folder_, tavrin::kServerXDLFW) ||
            !tavrin_bench::PointManagerAt(sim_, folder_, tavrin_sim::kQuoteServerType)) {
            return;
        }
        _tagTKLoginInfo account{};
        std::strncpy(account.userName, "simuser", sizeof account.userName - 1);
        std::strncpy(account.password, "simpass", sizeof account.password - 1);
        if (start(&account, "", nullptr) != TK_SUCCESS) return;
        for (const auto& security : sim_.market().Securities()) {
            if (security.securityType == 1 || security.securityType == 2) shares_.push_back(security.code);
        }
        ready_ = shares_.size() >= 2;
    }
    ~Side() {
        csqcancel(0);
        stop();
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    bool Ready() const { return ready_; }
    // Two codes, chosen by `n`.
    std::string Codes(int n) const {
        return shares_[n % shares_.size()] + "," + shares_[(n + 1) % shares_.size()];
    }

private:
    tavrin_sim::SimService sim_;
    std::string folder_;
    std::vector<std::string> shares_;
    bool ready_ = false;
};

Side& TheSide() {
    tavrin_bench::InitTlsBeforeStaticSides();
    static Side side;
    return side;
}

void SubscribeCancelStorm(benchmark::State& state) {
    Side& side = TheSide();
    if (!side.Ready()) {
        state.SkipWithError("simulator or login");
        return;
    }
    for (auto _ : state) {
        const double baseline = StatusMb("VmRSS");
        ResetPeak();
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kStormThreads; ++t) {
            threads.emplace_back([&side, &failures, t] {
                for (int round = 0; round < kRounds; ++round) {
                    std::atomic<int> pushes{0};
                    int err = -1;
                    const int serial = csq(side.Codes(t + round).c_str(), "NOW,VOLUME", "PUSHTYPE=2", CountPush,
                                           &pushes, &err);
                    if (err != 0) {
                        failures.fetch_add(1);
                        continue;
                    }
                    if (!WaitForPush(pushes)) failures.fetch_add(1);
                    csqcancel(serial);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        state.counters["baseline_mb"] = baseline;
        state.counters["peak_rss_mb"] = StatusMb("VmHWM");
        state.counters["rss_after_mb"] = StatusMb("VmRSS");
        state.counters["failures"] = failures.load();
    }
}
BENCHMARK(SubscribeCancelStorm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void IdleSubscriptions(benchmark::State& state) {
    Side& side = TheSide();
    if (!side.Ready()) {
        state.SkipWithError("simulator or login");
        return;
    }
    for (auto _ : state) {
        const double baseline = StatusMb("VmRSS");
        std::vector<std::atomic<int>> pushes(kIdleSubscriptions);
        std::vector<int> serials;
        int failures = 0;
        for (int n = 0; n < kIdleSubscriptions; ++n) {
            int err = -1;
            const int serial = csq(side.Codes(n).c_str(), "NOW,VOLUME", "PUSHTYPE=2", CountPush, &pushes[n], &err);
            if (err != 0) {
                ++failures;
                continue;
            }
            serials.push_back(serial);
            if (!WaitForPush(pushes[n])) ++failures;
        }
        state.counters["baseline_mb"] = baseline;
        state.counters["rss_mb"] = StatusMb("VmRSS");
        state.counters["subscriptions"] = static_cast<double>(serials.size());
        state.counters["failures"] = failures;
        for (int serial : serials) csqcancel(serial);
    }
}
BENCHMARK(IdleSubscriptions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
