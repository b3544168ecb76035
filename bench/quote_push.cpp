// Quote pushes from memory: pre-built frames of push blocks (1, 10 and 50 quotes, gzip or zlib)
// cut by the frame reader, inflated and decoded by a csq record whose callback reads one field,
// against the floor of inflating the same bodies, where they lie in the same bytes, with the
// decoder's own inflater (one reused decompressor, a warm buffer). Every block is a begin pack, so
// each one also empties the record's table.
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

std::vector<int16_t> Fields() { return {8002, 8006, 8044, 8028, 8040, 8042}; }

struct Stream {
    std::string bytes;                                 // kFramesPerRun frames
    std::vector<std::pair<size_t, int32_t>> bodies;    // offset and length of each body in `bytes`
    std::vector<std::string> codes;
    std::vector<int64_t> keys;
};

Stream BuildStream(int quotes, uint8_t compress) {
    Stream stream;
    const auto& securities = tavrin_sim::Market::Default().Securities();
    std::vector<tavrin_sim::SimPushRecord> records;
    const std::vector<int16_t> ids = Fields();
    for (int q = 0; q < quotes; ++q) {
        const auto& security = securities[static_cast<size_t>(q) % securities.size()];
        tavrin_sim::SimPushRecord record;
        record.key = tavrin_sim::SimQuoteKey(security) + q / static_cast<int>(securities.size());
        record.mask = (int64_t(1) << ids.size()) - 1;
        for (int16_t id : ids) record.values += tavrin_sim::QuoteCell(tavrin_sim::QuoteFieldWireType(id), security.basePrice);
        records.push_back(record);
        stream.codes.push_back(security.code + std::to_string(q));
        stream.keys.push_back(record.key);
    }
    const std::string body = tavrin_sim::BuildQuotePushBody(true, ids, records);
    for (int f = 0; f < kFramesPerRun; ++f) {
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


void PushPipeline(benchmark::State& state) {
    const int quotes = static_cast<int>(state.range(0));
    const uint8_t compress = static_cast<uint8_t>(state.range(1));
    const Stream stream = BuildStream(quotes, compress);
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
    benchmark::DoNotOptimize(inflatedBytes);
    benchmark::DoNotOptimize(sum);
    record->Release();
}

BENCHMARK(PushPipeline)->ArgsProduct({{1, 10, 50}, {1, 2}})->UseManualTime();

}  // namespace
