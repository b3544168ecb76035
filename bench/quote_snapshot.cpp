// The snapshot answer of 100 codes x 10 fields from memory: the pre-built gzip body inflated and
// decoded into a fresh caller's result record (as the snapshot connection does for each answer),
// against the floor of inflating the same body with one reused zlib stream.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/ratio.h"
#include "quotes/indicator_mgr.h"
#include "quotes/quote_frames.h"
#include "quotes/snapshot_decoder.h"
#include "quotes/snapshot_registry.h"
#include "sim/market.h"
#include "sim/quote_server.h"

namespace {

using namespace tavrin;

constexpr int kCodes = 100;
// The order matters: cell values are appended in this order, and the pack's id list, the field
// names and the requested ids all follow it.
const std::vector<int16_t> kFields = {8002, 8006, 8044, 8028, 8040, 8042, 8265, 8061, 8001, 8103};

void SnapshotDecode(benchmark::State& state) {
    const auto& securities = tavrin_sim::Market::Default().Securities();
    std::vector<tavrin_sim::SimPushRecord> records;
    std::vector<std::string> codes;
    std::vector<int64_t> keys;
    for (int q = 0; q < kCodes; ++q) {
        const auto& security = securities[static_cast<size_t>(q) % securities.size()];
        tavrin_sim::SimPushRecord record;
        // Keys run from 1000000 to 1000099, one per row, so they stay distinct even when the
        // modulo above picks the same security twice.
        record.key = 1000000 + q;
        // Ten fields give (1 << 10) - 1 = 1023, one set bit for each id in kFields.
        record.mask = (int64_t(1) << kFields.size()) - 1;
        for (int16_t id : kFields) {
            record.values += tavrin_sim::QuoteCell(tavrin_sim::QuoteFieldWireType(id), security.basePrice + q, security.code);
        }
        records.push_back(record);
        codes.push_back(security.code);
        keys.push_back(record.key);
    }
    const std::string frame =
        tavrin_sim::BuildQuoteReply(kQuoteFields, 1, tavrin_sim::BuildQuotePushBody(true, kFields, records), 1);
    const QuoteRspHead head = QuoteRspHead::ReadFrom(frame.data());
    const std::string body = frame.substr(kQuoteRspHeadBytes);

    std::vector<std::string> names;
    // Find's result is dereferenced unchecked, so an id added to kFields must be one the indicator
    // manager knows.
    for (int16_t id : kFields) names.push_back(GetIndicatorMgr().Find(id)->code);
    CsqSnapshotDecoder decoder([](const std::string&) { return 1; });
    // Building, filling and releasing the request happen inside the timed call, so their cost
    // counts against the decoder and has no counterpart in the floor.
    auto decodeOnce = [&] {
        SnapshotRequest* request = SnapshotRequest::Create();
        request->codes = codes;
        request->rowByKey.Assign(keys);
        request->stockIndexes.assign(kCodes, 1);
        request->fieldNames = names;
        request->requestedIds = kFields;
        request->dates = {"2026-12-14"};
        // SkipWithError does not leave the lambda, so the request is still released after a failed
        // decode.
        if (decoder.DecodeSnapshot(*request, head, body.data()) != 0) state.SkipWithError("decode");
        benchmark::DoNotOptimize(request->result);
        request->Release();
    };
    z_stream floorStream{};
    // 31 is the largest window, 15 bits, plus 16 for a gzip wrapper, matching the compression
    // argument 1 given to BuildQuoteReply.
    inflateInit2(&floorStream, 31);
    std::string out(1 << 20, '\0');
    decodeOnce();  // warm: the inflate buffer exists
    tavrin_bench::TimeAgainstFloor(state, decodeOnce, [&] {
        // Rewinds the finished stream while keeping its allocated state; without it the next
        // inflate would produce no output.
        inflateReset2(&floorStream, 31);
        floorStream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        floorStream.avail_in = static_cast<uInt>(body.size());
        floorStream.next_out = reinterpret_cast<Bytef*>(&out[0]);
        floorStream.avail_out = static_cast<uInt>(out.size());
        // Z_FINISH expects the whole body to fit in the 1 MiB buffer in one call.
        inflate(&floorStream, Z_FINISH);
        benchmark::DoNotOptimize(out.data());
    });
    inflateEnd(&floorStream);
}

BENCHMARK(SnapshotDecode)->UseManualTime();

}  // namespace
