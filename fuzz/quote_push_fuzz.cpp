// libFuzzer target of the quote push path: any bytes as a received stream, cut into frames by the
// frame reader, and every data frame decoded by a csq record of two codes and four fields (push
// type taken from the first byte). A fault shows as a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quotes/csq_record.h"
#include "quotes/quote_frames.h"
#include "quotes/replay_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrin;
    if (size < 1) return 0;
    CsqRecordSetup setup;
    setup.serialId = 1;
    setup.msgType = kQuoteFields;
    setup.pushType = data[0] % 3;
    setup.codes = {"600000.SH", "000001.SZ"};
    setup.keys = {11060000000000, 21000001000000};
    setup.stockIndexes = {1, 10};
    setup.fieldNames = {"NOW", "CHANGE", "NAME", "INVOLUME"};
    setup.requestedIds = {8002, -1, 8001, -3, 8044, 8265, 8006, 8061};
    setup.sentIdCount = 6;
    csqreqinfo* record = nullptr;
    if (csqreqinfo::Create(setup, record) != 0) return 0;
    {
        RecordReplaySink sink(*record, 1 << 20);
        QuoteFrameReader reader;
        reader.Feed(reinterpret_cast<const char*>(data) + 1, size - 1, sink);
    }
    record->Release();
    return 0;
}
