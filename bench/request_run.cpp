// The whole cquantbusiness::Run of a request against the simulator in-process, against a raw
// loopback round trip of the same frame bytes to the same server (fresh connection, head and body
// read, nothing inflated or decoded). Both pay the simulator's side, so the ratio shows what the
// client's road adds: framing, connect by server type, receive, inflate, record and report.
// Answers: a small one (an echo of the request) and a large one (4 MiB of table-like bytes), each
// from a simulator that sends plain bodies and from one that sends gzip bodies (its compression
// is paid on both sides of the ratio; the client's inflation only by Run).
// Each "Ratio" case times both in every iteration and reports Run time / round-trip time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/ratio.h"
#include "bench/sim_side.h"
#include "core/result_arena.h"
#include "interface/quant_business.h"
#include "sim/sim_service.h"

namespace {

constexpr int kServerType = 3;
constexpr size_t kLargeBody = 4 * 1024 * 1024;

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
        sim_.Handlers().Add("rpt", "BenchSmall", [](const tavrin_sim::BusinessRequest& r, const tavrin_sim::Market&) {
            return tavrin_sim::Answer::Data("echo:" + r.frame.text, false);
        });
        sim_.Handlers().Add("rpt", "BenchLarge", [large](const tavrin_sim::BusinessRequest&, const tavrin_sim::Market&) {
            return tavrin_sim::Answer::Data(large, false);
        });
        started_ = sim_.Start(folder_);
    }

    ~SimSide() { tavrin_bench::StopAndRemove(sim_, folder_); }

    // Points the process-wide manager at this simulator.
    bool Use() { return started_ && tavrin_bench::PointManagerAt(sim_, folder_, kServerType); }

    void RunRequest(const char* name) {
        BenchRequest request(name);
        void* record = nullptr;
        if (request.Run(&record, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0) != 0) std::abort();
        tavrin::clistchunkwraper::ReleaseRecord(record);
        TrimLog();
    }

    // The floor: the same frame on a fresh loopback connection, the reply read whole.
    void RoundTrip(const char* name) {
        BenchRequest request(name);
        void* record = nullptr;
        std::string text;
        request.BuildRequest(&record, text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        tavrin::clistchunkwraper::ReleaseRecord(record);
        std::unique_ptr<char[]> frame;
        int64_t frameLength = 0;
        request.PackRequest(text, frame, frameLength);

        auto socket = tavrin_sim::ConnectLoopback(sim_.Port(kServerType, 1));
        std::string head;
        std::string body;
        if (!socket || !socket->WriteAll(frame.get(), static_cast<size_t>(frameLength)) ||
            !socket->ReadExact(tavrin_sim::kReplyHeadSize, head)) {
            std::abort();
        }
        const size_t total = static_cast<size_t>(tavrin_sim::ParseReplyHead(head).total);
        if (!socket->ReadExact(total - tavrin_sim::kReplyHeadSize, body)) std::abort();
        benchmark::DoNotOptimize(body.data());
        TrimLog();
    }

private:
    static tavrin_sim::Scenario MakeScenario(bool gzip) {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.netsPerType = 1;
        scenario.gzipAnswers = gzip;
        return scenario;
    }

    void TrimLog() {
        if (++requests_ % 256 == 0) sim_.Log().Clear();
    }

    std::string folder_;
    tavrin_sim::SimService sim_;
    bool started_ = false;
    int requests_ = 0;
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
    for (auto _ : state) (side->*operation)(name);
}

void RunRatio(benchmark::State& state, bool gzip, const char* name) {
    SimSide* side = Side(gzip);
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    tavrin_bench::TimeAgainstFloor(state, [&] { side->RunRequest(name); }, [&] { side->RoundTrip(name); });
}

void BM_SmallPlain_RoundTrip(benchmark::State& state) { RunAlone(state, false, &SimSide::RoundTrip, "BenchSmall"); }
void BM_SmallPlain_Run(benchmark::State& state) { RunAlone(state, false, &SimSide::RunRequest, "BenchSmall"); }
void BM_SmallPlain_Ratio(benchmark::State& state) { RunRatio(state, false, "BenchSmall"); }
void BM_LargePlain_RoundTrip(benchmark::State& state) { RunAlone(state, false, &SimSide::RoundTrip, "BenchLarge"); }
void BM_LargePlain_Run(benchmark::State& state) { RunAlone(state, false, &SimSide::RunRequest, "BenchLarge"); }
void BM_LargePlain_Ratio(benchmark::State& state) { RunRatio(state, false, "BenchLarge"); }
void BM_LargeGzip_RoundTrip(benchmark::State& state) { RunAlone(state, true, &SimSide::RoundTrip, "BenchLarge"); }
void BM_LargeGzip_Run(benchmark::State& state) { RunAlone(state, true, &SimSide::RunRequest, "BenchLarge"); }
void BM_LargeGzip_Ratio(benchmark::State& state) { RunRatio(state, true, "BenchLarge"); }

BENCHMARK(BM_SmallPlain_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallPlain_Run)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallPlain_Ratio)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LargePlain_RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargePlain_Run)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargePlain_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeGzip_RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeGzip_Run)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeGzip_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
