// csc of one stock, PERIOD=1, ISHISTORY=1, about two years of one-minute bars (about 120,000 bars ×
// 8 indicators, 1e6 cells), from the call to the record, against its floor measured in the same
// run: the same reply bytes (built once from the simulator's bars and compressed once) served by a
// replay peer over a fresh loopback connection, read into a warm buffer and inflated into a warm
// buffer. The call adds the code, option and window checks, three account-service posts over
// HTTPS (an authorisation before the request, then an authorisation and a count, posted from a
// thread of their own while the record is built), the receive, the inflation in the shared decode
// buffer (lent to the decoder, not copied) and the record built from it in one sweep (about 36 MB
// of cells, date entries and texts).
//   BM_Csc_Ratio/0       warm: arena blocks kept by the chunk pool between calls
//   BM_Csc_Ratio/1       cold: the pool trimmed before each call, so every arena page is fresh
//   BM_Csc_AccountShare  the three account-service posts alone against the whole call
//   BM_Cmc_Ratio         cmc of the same stock over its whole window (today minus 29 days to
//                        yesterday: about 20 trading days, 4,800 bars, 40k cells), warm
//   BM_Chmc_Ratio        chmc of the same two years as csc (about 1e6 cells, authorised with the
//                        market-year list before the request), warm
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio.h"
#include "bench/sim_side.h"
#include "core/base_thread.h"
#include "core/dates.h"
#include "core/log_writer.h"
#include "core/memory_chunk_pool.h"
#include "core/settings.h"
#include "interface/TavrinAPI.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "sim/bar_server.h"
#include "sim/quote_server.h"
#include "sim/test_ca.h"

namespace {

constexpr int kBarServerType = 10;
constexpr const char* kCode = "600000.SH";
constexpr const char* kIndicators = "DATE,TIME,OPEN,HIGH,LOW,CLOSE,VOLUME,AMOUNT";

// Answers every connection's 45-byte request with the same reply bytes and closes it.
class BarReplayPeer {
public:
    explicit BarReplayPeer(std::string reply) : reply_(std::move(reply)) {
        port_ = tavrin_bench::ListenOnLoopback(listener_, 16);
        if (port_ != 0) thread_ = std::thread([this] { Serve(); });
    }
    ~BarReplayPeer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    uint16_t Port() const { return port_; }

private:
    void Serve() {
        char frame[45];
        while (!stop_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            if (tavrin_bench::ReadAll(fd, frame, sizeof frame)) tavrin_bench::WriteAll(fd, reply_.data(), reply_.size());
            ::close(fd);
        }
    }

    const std::string reply_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string Iso(int date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date / 10000, date / 100 % 100, date % 100);
    return text;
}

// The bar call a side makes.
enum class BarCall { Csc, Cmc, Chmc };

class SimSide {
public:
    explicit SimSide(BarCall call) : call_(call), sim_(MakeScenario()) {
        folder_ = tavrin_bench::MakeTempFolder("tavrin-bench-csc-");
        if (folder_.empty() || !sim_.Start(folder_)) return;
        // Up to yesterday: two years (inside csc's three-year window), or cmc's whole window.
        const int today = tavrin::GetTodayInt();
        end_ = Iso(tavrin::AddDays(today, -1));
        start_ = Iso(call_ == BarCall::Cmc ? tavrin::AddDays(today, -29) : tavrin::AddYears(today, -2));
        const tavrin_sim::Security* security = sim_.market().Find(kCode);
        const std::vector<tavrin_sim::SimBar> bars = tavrin_sim::RequestBars(
            sim_.market(), *security, tavrin::ParseDateText(start_), tavrin::ParseDateText(end_), 1);
        bars_ = bars.size();
        reply_ = tavrin_sim::BuildQuoteReply(17260, 1, tavrin_sim::BarReplyBody(bars), 2);
        peer_ = std::make_unique<BarReplayPeer>(reply_);
        started_ = peer_->Port() != 0;
    }
    ~SimSide() {
        peer_.reset();
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    // The manager on the simulator, the bar servers on the replay peer, and a real login (the
    // account service accepts only the tokens its login server issued).
    bool Use() {
        if (!started_ || !tavrin_bench::PointManagerAt(sim_, folder_, tavrin_sim::kLoginServerType)) return false;
        Json::Value document;
        Json::Reader().parse(sim_.DocumentText(), document);
        for (Json::Value& server : document["ServerList"]) {
            if (server["Type"].asInt() == kBarServerType) server["Port"] = peer_->Port();
        }
        tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
        if (manager.ParseConfigJson(Json::FastWriter().write(document)) != 0) return false;
        manager.SwitchToNet(kBarServerType, 1);
        return tavrin_bench::LogInOn(sim_);
    }

    void Call() {
        _tagTKDATA* record = nullptr;
        const char* options = "PERIOD=1,ISHISTORY=1";
        const int code = call_ == BarCall::Csc   ? csc(kCode, kIndicators, start_.c_str(), end_.c_str(), options, &record)
                         : call_ == BarCall::Cmc ? cmc(kCode, kIndicators, start_.c_str(), end_.c_str(), options, &record)
                                                 : chmc(kCode, kIndicators, start_.c_str(), end_.c_str(), options, &record);
        if (code != 0) std::abort();
        benchmark::DoNotOptimize(record->valueArray);
        releasedata(record);
    }

    // The floor: a fresh connection to the replay peer, the reply read and inflated into warm buffers.
    void RoundTrip() {
        const int fd = tavrin_bench::ConnectTo(peer_->Port());
        if (fd < 0) std::abort();
        const char frame[45] = {};
        if (!tavrin_bench::WriteAll(fd, frame, sizeof frame)) std::abort();
        received_.resize(reply_.size());
        if (!tavrin_bench::ReadAll(fd, &received_[0], received_.size())) std::abort();
        ::close(fd);
        inflated_.resize(tavrin_sim::BarReplyBody({}).size() + 60 * bars_);
        size_t actual = 0;
        if (libdeflate_zlib_decompress(decompressor_, received_.data() + 17, received_.size() - 17, &inflated_[0],
                                       inflated_.size(), &actual) != LIBDEFLATE_SUCCESS)
            std::abort();
        benchmark::DoNotOptimize(inflated_.data());
    }

    // The account-service posts one call makes.
    void AccountPosts() {
        const std::string token = tavrin::GetLoginInfoMgr().GetToken();
        if (tavrin::FlowAuthAndCount(tavrin::GetCscFlowAccess(), token.c_str(), 0, 1, nullptr) != 0 ||
            tavrin::FlowAuthAndCount(tavrin::GetCscFlowAccess(), token.c_str(), static_cast<int>(bars_), 1, nullptr) != 0)
            std::abort();
    }

    size_t Bars() const { return bars_; }
    size_t ReplyBytes() const { return reply_.size(); }

private:
    static tavrin_sim::Scenario MakeScenario() {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.netsPerType = 1;
        return scenario;
    }

    BarCall call_;
    std::string folder_;
    tavrin_sim::SimService sim_;
    std::unique_ptr<BarReplayPeer> peer_;
    bool started_ = false;
    std::string start_, end_, reply_;
    size_t bars_ = 0;
    std::string received_, inflated_;
    libdeflate_decompressor* decompressor_ = libdeflate_alloc_decompressor();
};

SimSide* Side(BarCall call = BarCall::Csc) {
    tavrin_bench::InitTlsBeforeStaticSides();
    static std::map<BarCall, std::unique_ptr<SimSide>> sides;
    std::unique_ptr<SimSide>& side = sides[call];
    if (!side) side = std::make_unique<SimSide>(call);
    return side->Use() ? side.get() : nullptr;
}

void BM_Csc_Ratio(benchmark::State& state) {
    SimSide* side = Side();
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    const bool cold = state.range(0) == 1;
    side->Call();  // the code cache and the decode buffer as earlier calls leave them
    side->RoundTrip();  // and the floor's buffers as warm
    tavrin_bench::TimeAgainstFloor(
        state,
        [&] {
            if (cold) {
                tavrin::ChunkBlockPool::Instance().Trim();
                malloc_trim(0);
            }
            side->Call();
        },
        [&] { side->RoundTrip(); });
    state.counters["bars"] = static_cast<double>(side->Bars());
    state.counters["cells"] = static_cast<double>(side->Bars() * 8);
    state.counters["reply_bytes"] = static_cast<double>(side->ReplyBytes());
}

void BM_Csc_AccountShare(benchmark::State& state) {
    SimSide* side = Side();
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    side->Call();
    // "ratio" here is the share of the whole call that the account-service posts take.
    tavrin_bench::TimeAgainstFloor(state, [&] { side->AccountPosts(); }, [&] { side->Call(); });
}

// cmc and chmc, warm, against the same floor.
void RunWarm(benchmark::State& state, BarCall call) {
    SimSide* side = Side(call);
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    side->Call();  // both sides warm: the call's caches and the floor's buffers
    side->RoundTrip();
    tavrin_bench::TimeAgainstFloor(state, [&] { side->Call(); }, [&] { side->RoundTrip(); });
    state.counters["bars"] = static_cast<double>(side->Bars());
    state.counters["cells"] = static_cast<double>(side->Bars() * 8);
}

void BM_Cmc_Ratio(benchmark::State& state) { RunWarm(state, BarCall::Cmc); }
void BM_Chmc_Ratio(benchmark::State& state) { RunWarm(state, BarCall::Chmc); }

BENCHMARK(BM_Csc_Ratio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cmc_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Chmc_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Csc_AccountShare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
