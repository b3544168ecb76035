// libFuzzer target of the bar decoders: the first byte picks the compress type (bits 0-1: plain,
// gzip, zlib), the layout (bit 2: bars or capital flow) and whether a factor map applies (bit 3);
// the rest is the reply body. A compressed body goes through the shared decode buffer first. The
// body is checked and built into a record of every column. A fault shows as a crash or a
// sanitizer report; codes are not judged here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/result_arena.h"
#include "intraday/bar_business.h"
#include "intraday/bar_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrin;
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    // An exact copy with the zero byte a received body carries, so a read past it is caught.
    int64_t length = static_cast<int64_t>(size - 1);
    tavrin::WarmBytes body(new char[size]);
    std::copy(data + 1, data + size, body.get());
    body[length] = '\0';

    const int compress = mode & 3;
    if ((compress == 1 || compress == 2) && InflateBarReply(compress, body, length) != 0) return 0;

    int64_t count = 0;
    if (CheckBarBody(body.get(), length, count) != 0) return 0;
    // Factors for the first bar's date only: later dates may miss.
    const std::map<int, double> factors = {{ReadBarRecord(body.get(), 0).date, 0.5}};
    BarRecordShape shape;
    shape.codes = {"600000.SH"};
    for (int column = 0; column <= kBarLastColumn + 1; ++column) {
        shape.names.push_back("C" + std::to_string(column));
        shape.columns.push_back(column);
    }
    shape.layout = (mode & 4) ? BarLayout::CapitalFlow : BarLayout::Bars;
    _tagTKDATA* record = nullptr;
    if (BuildBarRecord(body.get(), count, shape, (mode & 8) ? &factors : nullptr, &record) == 0)
        clistchunkwraper::ReleaseRecord(record);
    return 0;
}
