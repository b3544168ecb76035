#include "interface/answer_inflater.h"

#include <libdeflate.h>

#include <atomic>
#include <new>

#include "core/log_writer.h"
#include "core/thread_exit_slot.h"
#include "interface/TavrinAPI.h"

namespace tavrin {
namespace {

constexpr int64_t kGzipHeaderBytes = 10;
constexpr int64_t kGzipTrailerBytes = 8;
// Deflate turns each 258-byte match into at least two bits: no stream expands beyond this ratio,
// so a trailer that claims more is a lie told before a single byte is inflated.
constexpr int64_t kMaxDeflateRatio = 1032;

std::atomic<int64_t> g_passes{0};

double Megabytes(int64_t bytes) { return static_cast<double>(bytes) / kInflateMegabyte; }

void FreeDecompressor(libdeflate_decompressor* decompressor) { libdeflate_free_decompressor(decompressor); }

// One decompressor per thread, kept for the thread's life: it holds only tables, no output. One
// that could not be allocated, or not kept, is asked for again at the thread's next inflation.
libdeflate_decompressor* ThreadDecompressor() {
    using Slot = ThreadExitSlot<libdeflate_decompressor, FreeDecompressor>;
    if (libdeflate_decompressor* decompressor = Slot::Get()) return decompressor;
    return Slot::Keep(libdeflate_alloc_decompressor());
}

// The size the last four bytes of a gzip member give (the inflated size modulo 2^32).
int64_t TrailerSize(const char* compressed, int64_t compressedLength) {
    const auto* end = reinterpret_cast<const unsigned char*>(compressed + compressedLength);
    return static_cast<int64_t>(end[-4]) | static_cast<int64_t>(end[-3]) << 8 |
           static_cast<int64_t>(end[-2]) << 16 | static_cast<int64_t>(end[-1]) << 24;
}

}  // namespace

int InflateAnswerBody(const char* compressed, int64_t compressedLength, WarmBytes& inflated,
                      int64_t& inflatedLength, int64_t maxBytes) {
    inflated.reset();
    inflatedLength = 0;
    if (compressed == nullptr || compressedLength < kGzipHeaderBytes + kGzipTrailerBytes) return TK_ERR_GZIP;

    const int64_t size = TrailerSize(compressed, compressedLength);
    if (size > maxBytes) {
        LogError("your data size [%.2f MB], gzip decode buffer size [%.2f MB] not enough.\n",
                 Megabytes(compressedLength), Megabytes(maxBytes));
        LogError("gzip decode buffer is max size %lld MB, drop this data.\n",
                 static_cast<long long>(maxBytes / kInflateMegabyte));
        return TK_ERR_GZIP;
    }
    if (size > compressedLength * kMaxDeflateRatio) {
        LogError("gzip data of %lld bytes cannot inflate to %lld bytes, drop this data.\n",
                 static_cast<long long>(compressedLength), static_cast<long long>(size));
        return TK_ERR_GZIP;
    }
    // Not zeroed: every byte up to `size` is written by the inflation or the answer is dropped.
    WarmBytes block = TakeWarmBlock(static_cast<size_t>(size) + 1);
    if (!block) {
        LogInfo("gzip decode buffer create %.2f MB fail, drop this data.\n", Megabytes(size));
        return TK_ERR_OUT_OF_MEMORY;
    }
    int64_t produced = 0;
    const int code = InflateGzipInto(compressed, compressedLength, block.get(), size, produced);
    if (code != TK_SUCCESS) return code;
    // A stream that ends before the size its trailer gives is damaged as well.
    if (produced != size) return TK_ERR_GZIP;
    block[size] = '\0';
    inflated = std::move(block);
    inflatedLength = size;
    return TK_SUCCESS;
}

int InflateGzipInto(const char* compressed, int64_t compressedLength, char* out, int64_t capacity,
                    int64_t& produced) {
    produced = 0;
    if (compressed == nullptr || compressedLength <= 0 || out == nullptr || capacity < 0) return TK_ERR_GZIP;
    libdeflate_decompressor* decompressor = ThreadDecompressor();
    if (decompressor == nullptr) {
        LogError("gzip decompressor create fail, drop this data.\n");
        return TK_ERR_OUT_OF_MEMORY;
    }
    g_passes.fetch_add(1, std::memory_order_relaxed);
    size_t actual = 0;
    const libdeflate_result result =
        libdeflate_gzip_decompress(decompressor, compressed, static_cast<size_t>(compressedLength), out,
                                   static_cast<size_t>(capacity), &actual);
    if (result != LIBDEFLATE_SUCCESS) return TK_ERR_GZIP;
    produced = static_cast<int64_t>(actual);
    return TK_SUCCESS;
}

int64_t InflatePassCount() { return g_passes.load(std::memory_order_relaxed); }

int GunzipAnswer(WarmBytes& compressed, int64_t compressedLength, WarmBytes& inflated,
                 int64_t& inflatedLength) {
    const int code = InflateAnswerBody(compressed.get(), compressedLength, inflated, inflatedLength);
    compressed.reset();
    return code;
}

}  // namespace tavrin
