// libFuzzer target of the snapshot decoder: any bytes as an inflated answer body of a snapshot of
// two codes and five fields, derived ones included (fund valuation when the first byte is odd).
// A fault shows as a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>

#include "core/result_arena.h"
#include "quotes/indicator_mgr.h"
#include "quotes/snapshot_decoder.h"
#include "quotes/snapshot_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrin;
    if (size < 1) return 0;
    SnapshotRequest* request = SnapshotRequest::Create();
    request->codes = {"600000.SH", "000001.SZ"};
    request->rowByKey.Assign({11060000000000, 21000001000000});
    request->stockIndexes = {1, 10};
    request->dates = {"2026-12-14"};
    request->fundValuation = (data[0] & 1) != 0;
    if (request->fundValuation) {
        request->fieldNames = {"DATE", "PRICE"};
        request->requestedIds = {8533, 8531};
    } else {
        request->fieldNames = {"NOW", "CHANGE", "NAME", "INVOLUME", "TRADESTATUS"};
        request->requestedIds = {8002, kChangeId, 8001, kInVolumeId, kTradeStatusId};
    }
    CsqSnapshotDecoder decoder([](const std::string&) { return 1; });
    decoder.DecodeBody(*request, reinterpret_cast<const char*>(data) + 1, static_cast<int64_t>(size - 1));
    request->Release();
    return 0;
}
