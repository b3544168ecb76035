// libFuzzer target of the intraday decoders: the first byte picks the decoder and the package kind
// (stock series, stock series with an after-hours section, futures, funds), the rest is an inflated
// body, compressed here as the servers would send it and decoded into messages for a registered
// callback. A fault shows as a crash or a sanitizer report.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "intraday/cst_decoders.h"
#include "intraday/cst_mgr.h"

namespace {

std::string Gzip(const uint8_t* data, size_t size) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, size), '\0');
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

int Touch(const _tagTKMSG* message, void*) {
    // Reads every cell, so that a value outside the message's memory is reported.
    volatile int sum = message->err;
    if (const _tagTKDATA* data = message->data) {
        for (int i = 0; i < data->valueCount; ++i) sum += data->valueArray[i].vtype;
        for (int i = 0; i < data->dateArray.size; ++i) sum += data->dateArray.entries[i].length;
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrin;
    if (size < 1) return 0;
    ccstbase* decoders[] = {&GetCstCustomStock(), &GetCstCustomStock(), &GetCstFinancialFutures(), &GetCstFundStock()};
    const uint8_t kinds[] = {kCstKindSeries, kCstKindSeriesAfterHours, kCstKindSeries, kCstKindFund};
    const int pick = data[0] % 4;
    ccstbase& decoder = *decoders[pick];
    // One subscription per decoder for the whole run: only its first message waits 200 ms.
    static int32_t serials[4] = {0, 0, 0, 0};
    if (serials[pick] == 0) {
        decoder.EnsureDecodeBuffers();
        serials[pick] = decoder.RegisterCallback(Touch, nullptr);
    }
    const int32_t serial = serials[pick];
    GetCstMgr().SetClosedIndicators(serial, {284, 286});
    std::string body = Gzip(data + 1, size - 1);
    CstPackage package;
    package.length = static_cast<int32_t>(kCstReplyHeadBytes + body.size());
    package.kind = kinds[pick];
    package.serialId = serial;
    package.rawSize = static_cast<int32_t>(size - 1);
    package.body = &body[0];
    decoder.Decode(package);
    return 0;
}
