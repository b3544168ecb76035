#include "quotes/inflate_block.h"

#include <zlib.h>

#include <new>

#include "core/log_writer.h"

namespace tavrin {
namespace {

constexpr int kGzipBits = 16 + MAX_WBITS;
constexpr int kZlibBits = MAX_WBITS;

double Megabytes(int64_t bytes) { return static_cast<double>(bytes) / InflateBlock::kMiB; }

}  // namespace

InflateBlock::InflateBlock(int64_t fallbackBytes) : fallbackBytes_(fallbackBytes) {}

InflateBlock::~InflateBlock() {
    if (stream_ && streamBits_ != 0) inflateEnd(stream_.get());
}

int InflateBlock::Inflate(const char* data, int32_t length, uint8_t compressFlag, const char*& out,
                          int64_t& outLength) {
    out = nullptr;
    outLength = 0;
    if (compressFlag != 1 && compressFlag != 2) {
        if (data == nullptr || length <= 0) return TK_ERR_GZIP;
        out = data;
        outLength = length;
        return TK_SUCCESS;
    }
    if (capacity_ == 0 && !Resize(kStepBytes)) return TK_ERR_GZIP;
    if (data == nullptr || length <= 0) return TK_ERR_GZIP;
    while (true) {
        int64_t produced = 0;
        int result = (compressFlag == 1 && length >= capacity_) ? Z_BUF_ERROR
                                                                 : Run(data, length, compressFlag, produced);
        if (result == Z_OK) {
            out = buffer_.get();
            outLength = produced;
            return TK_SUCCESS;
        }
        if (result != Z_BUF_ERROR) return TK_ERR_GZIP;
        LogError("your data size [%.2f MB], gzip decode buffer size [%.2f MB] not enough.\n", Megabytes(length),
                 Megabytes(capacity_));
        if (capacity_ >= kMaxBytes) {
            LogError("gzip decode buffer is max size 200 MB, drop this data.\n");
            return TK_ERR_GZIP;
        }
        const int64_t next = NextSize(length);
        if (!Resize(next)) {
            LogError("gzip decode buffer create %.2f MB fail, drop this data.\n", Megabytes(next));
            LogInfo("i will create 10 MB memory buffer for next gzip decode.\n");
            if (Resize(fallbackBytes_)) {
                LogInfo("create 10 MB memory buffer success.\n");
            } else {
                LogError("create 10 MB memory buffer fail.\n");
            }
            return TK_ERR_GZIP;
        }
        LogInfo("gzip decode buffer create %.2f MB success.\n", Megabytes(next));
    }
}

int InflateBlock::Run(const char* data, int32_t length, uint8_t compressFlag, int64_t& produced) {
    const int bits = compressFlag == 1 ? kGzipBits : kZlibBits;
    if (!stream_) stream_.reset(new (std::nothrow) z_stream_s{});
    if (!stream_) return Z_MEM_ERROR;
    if (streamBits_ == 0) {
        if (inflateInit2(stream_.get(), bits) != Z_OK) return Z_MEM_ERROR;
    } else if (inflateReset2(stream_.get(), bits) != Z_OK) {
        return Z_STREAM_ERROR;
    }
    streamBits_ = bits;
    z_stream& s = *stream_;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    s.avail_in = static_cast<uInt>(length);
    s.next_out = reinterpret_cast<Bytef*>(buffer_.get());
    s.avail_out = static_cast<uInt>(capacity_);
    const int result = inflate(&s, Z_FINISH);
    if (result == Z_STREAM_END) {
        produced = capacity_ - s.avail_out;
        return Z_OK;
    }
    // Out of room with input left, or the input ended early: only the first asks for a bigger buffer.
    if ((result == Z_BUF_ERROR || result == Z_OK) && s.avail_out == 0) return Z_BUF_ERROR;
    return result == Z_OK || result == Z_BUF_ERROR ? Z_DATA_ERROR : result;
}

// Eight times the compressed size, in whole 10 MiB steps, at least one step more than now.
int64_t InflateBlock::NextSize(int32_t length) const {
    const int64_t t = (static_cast<int64_t>(length) * 8) / kStepBytes;
    int64_t next = (t + 1) * kStepBytes;
    if (next <= capacity_) next = capacity_ + kStepBytes;
    return next > kMaxBytes ? kMaxBytes : next;
}

bool InflateBlock::Resize(int64_t bytes) {
    buffer_.reset();
    capacity_ = 0;
    buffer_.reset(new (std::nothrow) char[static_cast<size_t>(bytes)]);
    if (!buffer_) return false;
    capacity_ = bytes;
    return true;
}

}  // namespace tavrin
