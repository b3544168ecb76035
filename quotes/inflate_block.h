#pragma once
// Inflation of compressed quote blocks (compress flag 1 gzip, 2 zlib) into a buffer that the
// decoder keeps: it starts at 10 MiB, grows by an estimate of eight times the compressed size in
// 10 MiB steps and never passes 200 MiB. A block is a whole deflate stream, so it inflates in one
// pass with libdeflate (about twice zlib's speed on these bodies) through one decompressor per
// decoder, reused for every block; the buffer is neither zeroed per block nor shrunk (except to the
// fallback size after a failed growth). One thread uses a decoder at a time.
#include <cstddef>
#include <cstdint>
#include <memory>

struct libdeflate_decompressor;

namespace tavrin {

class InflateBlock {
public:
    static constexpr int64_t kMiB = 1048576;
    static constexpr int64_t kStepBytes = 10 * kMiB;
    static constexpr int64_t kMaxBytes = 200 * kMiB;

    explicit InflateBlock(int64_t fallbackBytes = kStepBytes);
    ~InflateBlock();
    InflateBlock(const InflateBlock&) = delete;
    InflateBlock& operator=(const InflateBlock&) = delete;

    // A plain block (any other flag) is handed back as it is. 0 with `out`/`outLength` set;
    // 10000005 for a damaged block or one above the largest buffer (logged where the cause is the
    // buffer); 10000003 (logged) when the buffer or the decompressor cannot be allocated (both are
    // asked for again at the next block).
    int Inflate(const char* data, int32_t length, uint8_t compressFlag, const char*& out, int64_t& outLength);
    int64_t BufferBytes() const { return capacity_; }
    // How many bytes from `out` of the latest Inflate may be read: to the buffer's end for an
    // inflated block (old bytes past its output), the block itself for a plain one.
    int64_t ReadableBytes(const char* out, int64_t outLength) const {
        return out != nullptr && out == buffer_.get() ? capacity_ : outLength;
    }

private:
    enum class Outcome { Done, NoRoom, Damaged, NoMemory };
    // `produced` holds the output length when Done.
    Outcome Run(const char* data, int32_t length, uint8_t compressFlag, int64_t& produced);
    bool Resize(int64_t bytes);
    int64_t NextSize(int32_t length) const;

    const int64_t fallbackBytes_;
    // The buffer starts on a cache line: the small blocks of a push then span as few lines as they can.
    static constexpr std::size_t kBufferAlign = 64;
    struct BufferFree {
        void operator()(char* bytes) const;
    };
    std::unique_ptr<char[], BufferFree> buffer_;
    int64_t capacity_ = 0;
    struct DecompressorFree {
        void operator()(libdeflate_decompressor* decompressor) const;
    };
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor_;
};

}  // namespace tavrin
