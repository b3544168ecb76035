// Inner stage, no socket: quote pushes from memory. Pre-built frames of push blocks (1, 10 and 300
// codes a pack, gzip or zlib) cut by the frame reader, inflated and decoded by a csq record whose
// callback reads one field, all on the calling thread, against the floor of inflating the same
// bodies, where they lie in the same bytes, with the decoder's own inflater (one reused
// decompressor, a warm buffer). No socket, connection thread, queue or wake-up:
// bench/quote_push_loopback.cpp has the whole path. Two streams: every block a begin pack (each
// one empties the record's table), or one begin pack followed by following packs whose prices
// move, as a subscription sees them after its first push. Codes beyond the market's securities
// reuse their fields under keys of their own. "cpu_us_per_push" is the calling thread's CPU per
// push of the decoding side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "quotes/csq_record.h"
#include "quotes/inflate_block.h"
#include "quotes/quote_frames.h"
#include "quotes/replay_sink.h"
#include "sim/market.h"
#include "sim/quote_server.h"

namespace {

using namespace tavrin;

constexpr int kFramesPerRun = 200;
// Above every key of the market (digit keys have 14 digits).
constexpr int64_t kKeyRoundStride = 1'000'000'000'000'000;
enum Packs { kBeginPacks = 0, kFollowingPacks = 1 };

std::vector<int16_t> Fields() { return {8002, 8006, 8044, 8028, 8040, 8042}; }

struct Stream {
    std::string bytes;                                 // kFramesPerRun frames
    std::vector<std::pair<size_t, int32_t>> bodies;    // offset and length of each body in `bytes`
    std::vector<std::string> codes;
    std::vector<int64_t> keys;
};

// The records of one pack: every field of every code, its price moved by `tick` hundredths.
std::vector<tavrin_sim::SimPushRecord> PackRecords(const Stream& stream, int tick) {
    const auto& securities = tavrin_sim::Market::Default().Securities();
    const std::vector<int16_t> ids = Fields();
    std::vector<tavrin_sim::SimPushRecord> records;
    for (size_t q = 0; q < stream.keys.size(); ++q) {
        const auto& security = securities[q % securities.size()];
        tavrin_sim::SimPushRecord record;
        record.key = stream.keys[q];
        record.mask = (int64_t(1) << ids.size()) - 1;
        const double price = security.basePrice + 0.01 * static_cast<double>((tick + static_cast<int>(q)) % 50);
        for (int16_t id : ids) record.values += tavrin_sim::QuoteCell(tavrin_sim::QuoteFieldWireType(id), price);
        records.push_back(record);
    }
    return records;
}

Stream BuildStream(int quotes, uint8_t compress, Packs packs) {
    Stream stream;
    const auto& securities = tavrin_sim::Market::Default().Securities();
    for (int q = 0; q < quotes; ++q) {
        const auto& security = securities[static_cast<size_t>(q) % securities.size()];
        stream.codes.push_back(security.code + std::to_string(q));
        // Each round of the market's securities in a range of keys of its own: a key one above
        // another code's could be a neighbouring share's (digit keys), and codes sharing a key
        // would send every pack down the decoder's path for out-of-order records.
        const int64_t round = q / static_cast<int>(securities.size());
        stream.keys.push_back(tavrin_sim::SimQuoteKey(security) + round * kKeyRoundStride);
    }
    const std::vector<int16_t> ids = Fields();
    for (int f = 0; f < kFramesPerRun; ++f) {
        const bool begin = f == 0 || packs == kBeginPacks;
        const std::string body = tavrin_sim::BuildQuotePushBody(begin, ids, PackRecords(stream, begin ? 0 : f));
        std::string frame = tavrin_sim::BuildQuoteReply(kQuoteFields, 1, body, compress);
        stream.bodies.emplace_back(stream.bytes.size() + kQuoteRspHeadBytes,
                                   static_cast<int32_t>(frame.size() - kQuoteRspHeadBytes));
        stream.bytes += frame;
    }
    return stream;
}

int ReadOneField(const _tagTKMSG* message, void* user) {
    if (message->data != nullptr) *static_cast<double*>(user) += message->data->valueArray[0].value.floatValue;
    return 0;
}


void PushDecodeInner(benchmark::State& state) {
    const int quotes = static_cast<int>(state.range(0));
    const uint8_t compress = static_cast<uint8_t>(state.range(1));
    const Stream stream = BuildStream(quotes, compress, static_cast<Packs>(state.range(2)));
    CsqRecordSetup setup;
    setup.serialId = 1;
    setup.msgType = kQuoteFields;
    setup.pushType = 2;
    setup.codes = stream.codes;
    setup.keys = stream.keys;
    setup.fieldNames = {"NOW", "VOLUME", "PRECLOSE", "HIGH", "LOW", "OPEN"};
    setup.requestedIds = Fields();
    setup.sentIdCount = static_cast<int>(setup.requestedIds.size());
    double sum = 0;
    setup.callback = ReadOneField;
    setup.user = &sum;
    std::vector<int64_t> sortedKeys = stream.keys;
    std::sort(sortedKeys.begin(), sortedKeys.end());
    if (std::adjacent_find(sortedKeys.begin(), sortedKeys.end()) != sortedKeys.end()) {
        state.SkipWithError("two codes share a key");
        return;
    }
    csqreqinfo* record = nullptr;
    if (csqreqinfo::Create(setup, record) != 0) {
        state.SkipWithError("record");
        return;
    }
    RecordReplaySink sink(*record, kMaxQuoteBodyBytes);
    QuoteFrameReader reader;
    // The floor's inflater is the decoder's class, with its buffer as warm as the decoder's.
    InflateBlock floorInflater;
    int64_t inflatedBytes = 0;
    auto inflateAll = [&] {
        for (const auto& body : stream.bodies) {
            const char* out = nullptr;
            int64_t outLength = 0;
            if (floorInflater.Inflate(stream.bytes.data() + body.first, body.second, compress, out, outLength) != 0) {
                std::abort();
            }
            inflatedBytes += outLength;
            benchmark::DoNotOptimize(out);
        }
    };
    // Warm: the first delivery's pause, the inflate buffers and the arenas are behind us.
    reader.Feed(stream.bytes.data(), stream.bytes.size(), sink);
    inflateAll();
    tavrin_bench::TimeAgainstFloor(
        state, [&] { reader.Feed(stream.bytes.data(), stream.bytes.size(), sink); }, inflateAll);
    state.counters["cpu_us_per_push"] =
        state.counters["stage_cpu_ms"].value * 1e3 / static_cast<double>(kFramesPerRun);
    state.SetLabel("inner: frame reader, decode and callback; no socket");
    benchmark::DoNotOptimize(inflatedBytes);
    benchmark::DoNotOptimize(sum);
    record->Release();
}

// Arguments: codes a pack, compression (1 gzip, 2 zlib), packs (0 begin packs only, 1 following).
BENCHMARK(PushDecodeInner)
    ->ArgNames({"codes", "compress", "following"})
    ->ArgsProduct({{1, 10, 300}, {1, 2}, {kBeginPacks, kFollowingPacks}})
    ->UseManualTime();

}  // namespace
