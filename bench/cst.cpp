// Inner stage, no socket: cst decoding from memory. The data packages the intraday server answers
// a stock series with (10 shares, one trading day of 3-second snapshots, the columns TIME, NOW,
// VOLUME, BUYVOLUME1 and AMOUNT), built once by the simulator's writer, handed to the stock decoder
// (inflation, decode of every row, one message per code block to a callback that reads one cell),
// against the floor of inflating the same gzip bodies into a warm buffer with the library's
// inflater. Receiving is left out on both sides (bench/cst_loopback.cpp has the whole path);
// "ratio" and "cpu_ratio" compare the decode thread's work with the floor's, and "ns_per_row" gives
// the decoder's CPU per snapshot row.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "intraday/cst_decoders.h"
#include "intraday/cst_frames.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_inflater.h"
#include "sim/intraday_server.h"
#include "sim/market.h"
#include "sim/push_hub.h"
#include "sim/request_log.h"
#include "sim/scenario.h"

namespace {

constexpr int kCodes = 10;

struct Delivered {
    int64_t messages = 0;
    double sum = 0;
};

int ReadOneCell(const _tagTKMSG* message, void* user) {
    auto* delivered = static_cast<Delivered*>(user);
    ++delivered->messages;
    if (message->data != nullptr && message->data->valueArray != nullptr) {
        delivered->sum += message->data->valueArray[0].value.doubleValue;
    }
    return 0;
}

// The data packages of one request, as the simulator's intraday server sends them.
std::vector<std::string> BuildPackages(int32_t serialId, int64_t& rows) {
    const tavrin_sim::Market& market = tavrin_sim::Market::Default();
    tavrin_sim::FaultBook faults;
    tavrin_sim::RequestLog log;
    tavrin_sim::PushHub hub({});
    tavrin_sim::IntradayServer server(tavrin_sim::kIntradayStockType, market, faults, log, hub);
    tavrin_sim::IntradayRequest request;
    request.kind = tavrin::kCstKindSeries;
    request.serialId = serialId;
    for (const auto& security : market.Securities()) {
        if (static_cast<int>(request.codes.size()) == kCodes) break;
        if (security.securityType == 1 || security.securityType == 2) request.codes.push_back(security.code);
    }
    const int day = market.TradingDays(tavrin_sim::kShanghai, 20240101, 20240131).front();
    request.start = static_cast<int64_t>(day) * 1000000 + 93000;
    request.end = static_cast<int64_t>(day) * 1000000 + 150000;
    request.ids = {2, 6, 9, 11, 35};
    std::vector<std::string> packages;
    rows = 0;
    for (std::string& package : server.Answer(request)) {
        const tavrin::CstPackage head = tavrin::CstPackage::ReadHead(package.data());
        if (head.IsEnd()) continue;
        packages.push_back(std::move(package));
    }
    for (const auto& code : request.codes) {
        const tavrin_sim::Security* security = market.Find(code);
        rows += static_cast<int64_t>(
            tavrin_sim::IntradaySeries(market, *security, request.start, request.end, false).size());
    }
    return packages;
}

void BM_CstDecodeInner_Ratio(benchmark::State& state) {
    tavrin::ccstcustomstock& decoder = tavrin::GetCstCustomStock();
    decoder.EnsureDecodeBuffers();
    Delivered delivered;
    const int32_t serialId = decoder.RegisterCallback(ReadOneCell, &delivered);
    int64_t rows = 0;
    std::vector<std::string> packages = BuildPackages(serialId, rows);
    if (packages.empty()) {
        decoder.RemoveCallback(serialId);
        state.SkipWithError("the simulator built no package");
        return;
    }
    std::unique_ptr<char[]> inflated;
    int64_t inflatedCapacity = 0;
    auto decodeAll = [&] {
        for (std::string& package : packages) {
            tavrin::CstPackage head = tavrin::CstPackage::ReadHead(package.data());
            head.body = &package[tavrin::kCstReplyHeadBytes];
            decoder.Decode(head);
        }
    };
    auto inflateAll = [&] {
        for (const std::string& package : packages) {
            const tavrin::CstPackage head = tavrin::CstPackage::ReadHead(package.data());
            if (inflatedCapacity < head.rawSize) {
                inflated.reset(new char[static_cast<size_t>(head.rawSize)]);
                inflatedCapacity = head.rawSize;
            }
            int64_t produced = 0;
            if (tavrin::InflateGzipInto(package.data() + tavrin::kCstReplyHeadBytes, head.BodyLength(), inflated.get(),
                                        inflatedCapacity, produced) != 0) {
                std::abort();
            }
            benchmark::DoNotOptimize(inflated.get());
        }
    };
    decodeAll();  // warm: the arena, the inflate buffer and the callback's record
    inflateAll();
    const int64_t warmMessages = delivered.messages;
    tavrin_bench::TimeAgainstFloor(state, decodeAll, inflateAll);
    decoder.RemoveCallback(serialId);
    if (warmMessages == 0 || delivered.messages != warmMessages * static_cast<int64_t>(state.iterations() + 1)) {
        state.SkipWithError("the decoder did not deliver every block");
        return;
    }
    state.counters["packages"] = static_cast<double>(packages.size());
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["ns_per_row"] = state.counters["stage_cpu_ms"].value * 1e6 / static_cast<double>(rows);
    state.SetLabel("inner: decode only, no socket");
    benchmark::DoNotOptimize(delivered.sum);
}

BENCHMARK(BM_CstDecodeInner_Ratio)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
