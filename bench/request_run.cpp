// The whole cquantbusiness::Run of a request against its honest floor, in the same run: a replay
// peer serves reply bytes recorded once from the simulator (compressed once), so neither side
// pays the simulator's work; the floor sends the same frame on a fresh loopback connection, reads
// the reply into a warm buffer and inflates a gzip body with the library's inflater into a warm
// buffer. The ratio shows what the client's road adds: framing, connect by server type, receive,
// inflate into a block of its own, record and report.
// Answers: a small real one, the trading days of 2024 that the `tradedates` call asks for (its
// whole export: checks, build, exchange, decode and record), and a large made-up one (4 MiB of
// table-like bytes through a request kind of this file), plain and gzip. Each "Ratio" case times
// both in every iteration and reports call ÷ floor, on wall time and on the calling thread's CPU
// time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench/ratio.h"
#include "bench/replay_peer.h"
#include "bench/sim_side.h"
#include "core/result_arena.h"
#include "interface/TavrinAPI.h"
#include "interface/quant_business.h"
#include "session/login_info_mgr.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "sim/sim_service.h"

namespace {

constexpr int kServerType = 3;
constexpr size_t kLargeBody = 4 * 1024 * 1024;
// The request names: the real calendar call, and the made-up large answer.
constexpr const char* kTradeDates = "tradedates";
constexpr const char* kLarge = "BenchLarge";

std::string TableLikeBody(size_t size) {
    std::string body(size, '\0');
    uint32_t state = 12345;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // Mostly small digits and separators, as decoded tables look: compresses about 3:1.
        body[i] = static_cast<char>('0' + ((state >> 16) % 12));
    }
    return body;
}

// A request kind as the data calls build them: a record in an arena, then the answer kept.
class BenchRequest : public tavrin::cquantbusiness {
public:
    explicit BenchRequest(std::string name) : requestName_(std::move(name)) {
        SetName("benchrun");
        SetServerType(kServerType);
    }
    int BuildRequest(void** result, std::string& request, const char*, const char*, const char*, const char*,
                     const char*, const void*, int) override {
        auto arena = tavrin::clistchunkwraper::Create(4096);
        _tagTKDATA* record = nullptr;
        if (!arena || !arena->AllocDataHeader(&record)) return TK_ERR_OUT_OF_MEMORY;
        arena.release();
        *result = record;
        request = "$-rpt\r\n$name=" + requestName_ + "\r\n$secucode=600000.SH,000001.SZ\r\n$StartDate=2024-01-02";
        return TK_SUCCESS;
    }
    int ParseAnswer(void**, const char* answer, int64_t answerLength) override {
        benchmark::DoNotOptimize(answer[answerLength - 1]);
        return TK_SUCCESS;
    }

private:
    std::string requestName_;
};

// One simulator as the server type's only source; the manager is pointed at it before each case.
class SimSide {
public:
    explicit SimSide(bool gzip) : sim_(MakeScenario(gzip)) {
        folder_ = tavrin_bench::MakeTempFolder("tavrin-bench-");
        if (folder_.empty()) return;
        const std::string large = TableLikeBody(kLargeBody);
        sim_.Handlers().Add("rpt", kLarge, [large](const tavrin_sim::BusinessRequest&, const tavrin_sim::Market&) {
            return tavrin_sim::Answer::Data(large, false);
        });
        started_ = sim_.Start(folder_);
    }

    ~SimSide() {
        replay_.reset();
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    // Points the process-wide manager at the replay peer in front of this simulator.
    bool Use() {
        return started_ && tavrin_bench::UseReplay(sim_, folder_, replay_, kServerType) && tavrin_bench::LogInOn(sim_);
    }

    void RunRequest(const char* name) {
        if (std::string(name) == kTradeDates) {
            _tagTKDATA* record = nullptr;
            if (tradedates("2024-01-01", "2024-12-31", "", &record) != 0) std::abort();
            benchmark::DoNotOptimize(record->valueArray);
            releasedata(record);
            // The frame the call sent, for the floor.
            if (frames_[name].empty()) frames_[name] = replay_->LastFrame();
            return;
        }
        BenchRequest request(name);
        void* record = nullptr;
        if (request.Run(&record, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0) != 0) std::abort();
        tavrin::clistchunkwraper::ReleaseRecord(record);
    }

    // The floor: the same frame to the replay peer, read and inflated into warm buffers.
    void RoundTrip(const char* name) {
        std::string& frame = frames_[name];
        if (frame.empty() && std::string(name) == kTradeDates) std::abort();  // a call comes first
        if (frame.empty()) {
            BenchRequest request(name);
            void* record = nullptr;
            std::string text;
            request.BuildRequest(&record, text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
            tavrin::clistchunkwraper::ReleaseRecord(record);
            std::unique_ptr<char[]> packed;
            int64_t frameLength = 0;
            request.PackRequest(text, packed, frameLength);
            frame.assign(packed.get(), static_cast<size_t>(frameLength));
        }
        floor_.Exchange(replay_->Port(), frame);
    }

private:
    static tavrin_sim::Scenario MakeScenario(bool gzip) {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.netsPerType = 1;
        scenario.gzipAnswers = gzip;
        return scenario;
    }

    std::string folder_;
    tavrin_sim::SimService sim_;
    bool started_ = false;
    std::unique_ptr<tavrin_bench::ReplayPeer> replay_;
    std::map<std::string, std::string> frames_;
    tavrin_bench::FloorClient floor_;
};

SimSide* Side(bool gzip) {
    static SimSide plain(false);
    static SimSide compressed(true);
    SimSide* side = gzip ? &compressed : &plain;
    return side->Use() ? side : nullptr;
}

void RunAlone(benchmark::State& state, bool gzip, void (SimSide::*operation)(const char*), const char* name) {
    SimSide* side = Side(gzip);
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    side->RunRequest(name);  // records the reply before anything is timed
    for (auto _ : state) (side->*operation)(name);
}

void RunRatio(benchmark::State& state, bool gzip, const char* name) {
    SimSide* side = Side(gzip);
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    side->RunRequest(name);  // records the reply before anything is timed
    tavrin_bench::TimeAgainstFloor(state, [&] { side->RunRequest(name); }, [&] { side->RoundTrip(name); });
}

void BM_TradeDatesPlain_RoundTrip(benchmark::State& state) { RunAlone(state, false, &SimSide::RoundTrip, kTradeDates); }
void BM_TradeDatesPlain_Call(benchmark::State& state) { RunAlone(state, false, &SimSide::RunRequest, kTradeDates); }
void BM_TradeDatesPlain_Ratio(benchmark::State& state) { RunRatio(state, false, kTradeDates); }
void BM_TradeDatesGzip_RoundTrip(benchmark::State& state) { RunAlone(state, true, &SimSide::RoundTrip, kTradeDates); }
void BM_TradeDatesGzip_Call(benchmark::State& state) { RunAlone(state, true, &SimSide::RunRequest, kTradeDates); }
void BM_TradeDatesGzip_Ratio(benchmark::State& state) { RunRatio(state, true, kTradeDates); }
void BM_LargePlain_RoundTrip(benchmark::State& state) { RunAlone(state, false, &SimSide::RoundTrip, kLarge); }
void BM_LargePlain_Run(benchmark::State& state) { RunAlone(state, false, &SimSide::RunRequest, kLarge); }
void BM_LargePlain_Ratio(benchmark::State& state) { RunRatio(state, false, kLarge); }
void BM_LargeGzip_RoundTrip(benchmark::State& state) { RunAlone(state, true, &SimSide::RoundTrip, kLarge); }
void BM_LargeGzip_Run(benchmark::State& state) { RunAlone(state, true, &SimSide::RunRequest, kLarge); }
void BM_LargeGzip_Ratio(benchmark::State& state) { RunRatio(state, true, kLarge); }

BENCHMARK(BM_TradeDatesPlain_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TradeDatesPlain_Call)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TradeDatesPlain_Ratio)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TradeDatesGzip_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TradeDatesGzip_Call)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TradeDatesGzip_Ratio)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LargePlain_RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargePlain_Run)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargePlain_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeGzip_RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeGzip_Run)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeGzip_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
