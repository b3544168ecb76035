/*
 * Turns a quote block into readable bytes, either by passing a plain one through or by
 * decompressing it into a buffer that the object keeps between calls. Inflate drives a loop: Run
 * tries the current buffer, and when the output does not fit, NextSize picks a larger size, Resize
 * replaces the buffer and the same input is decompressed again from its start. The result points
 * into that shared buffer, so the next compressed block overwrites it or frees it.
 */
#include "quotes/inflate_block.h"

#include <libdeflate.h>

#include <new>

#include "core/log_writer.h"

namespace tavrin {
namespace {

double Megabytes(int64_t bytes) { return static_cast<double>(bytes) / InflateBlock::kMiB; }

}  // namespace

InflateBlock::InflateBlock(int64_t fallbackBytes) : fallbackBytes_(fallbackBytes) {}

InflateBlock::~InflateBlock() = default;

void InflateBlock::DecompressorFree::operator()(libdeflate_decompressor* decompressor) const {
    libdeflate_free_decompressor(decompressor);
}

int InflateBlock::Inflate(const char* data, int32_t length, uint8_t compressFlag, const char*& out,
                          int64_t& outLength) {
    out = nullptr;
    outLength = 0;
    // No copy is made here: out aliases the caller's data and lasts only as long as that memory
    // does.
    if (compressFlag != 1 && compressFlag != 2) {
        if (data == nullptr || length <= 0) return TK_ERR_GZIP;
        out = data;
        outLength = length;
        return TK_SUCCESS;
    }
    // Capacity is 0 before the first compressed block and also after a failed Resize, so this
    // covers both cases.
    if (capacity_ == 0 && !Resize(kStepBytes)) {
        LogError("gzip decode buffer create %.2f MB fail, drop this data.\n", Megabytes(kStepBytes));
        return TK_ERR_OUT_OF_MEMORY;
    }
    if (data == nullptr || length <= 0) return TK_ERR_GZIP;
    while (true) {
        int64_t produced = 0;
        // A gzip body at least as long as the buffer is taken as not fitting without a trial run;
        // a zlib body is always tried.
        const Outcome result = (compressFlag == 1 && length >= capacity_) ? Outcome::NoRoom
                                                                           : Run(data, length, compressFlag, produced);
        if (result == Outcome::Done) {
            out = buffer_.get();
            outLength = produced;
            return TK_SUCCESS;
        }
        if (result == Outcome::Damaged) return TK_ERR_GZIP;
        if (result == Outcome::NoMemory) {
            LogError("gzip decompressor create fail, drop this data.\n");
            return TK_ERR_OUT_OF_MEMORY;
        }
        LogError("your data size [%.2f MB], gzip decode buffer size [%.2f MB] not enough.\n", Megabytes(length),
                 Megabytes(capacity_));
        if (capacity_ >= kMaxBytes) {
            LogError("gzip decode buffer is max size 200 MB, drop this data.\n");
            return TK_ERR_GZIP;
        }
        // NextSize exceeds the current capacity whenever that is below the maximum, so the loop
        // must end.
        const int64_t next = NextSize(length);
        if (!Resize(next)) {
            LogError("gzip decode buffer create %.2f MB fail, drop this data.\n", Megabytes(next));
            LogInfo("i will create 10 MB memory buffer for next gzip decode.\n");
            // The failed Resize has already freed the old buffer. Even if the fallback succeeds,
            // this block is lost and only later ones benefit.
            if (Resize(fallbackBytes_)) {
                LogInfo("create 10 MB memory buffer success.\n");
            } else {
                LogError("create 10 MB memory buffer fail.\n");
            }
            return TK_ERR_OUT_OF_MEMORY;
        }
        LogInfo("gzip decode buffer create %.2f MB success.\n", Megabytes(next));
    }
}

InflateBlock::Outcome InflateBlock::Run(const char* data, int32_t length, uint8_t compressFlag, int64_t& produced) {
    // One that could not be allocated is asked for again at the next block.
    if (!decompressor_) decompressor_.reset(libdeflate_alloc_decompressor());
    if (!decompressor_) return Outcome::NoMemory;
    size_t consumed = 0;  // bytes after the stream's end are ignored
    size_t written = 0;
    const auto decompress = compressFlag == 1 ? libdeflate_gzip_decompress_ex : libdeflate_zlib_decompress_ex;
    // Passing &written allows output shorter than the buffer; with null, libdeflate would require
    // exactly capacity_ bytes.
    const libdeflate_result result = decompress(decompressor_.get(), data, static_cast<size_t>(length), buffer_.get(),
                                                static_cast<size_t>(capacity_), &consumed, &written);
    if (result == LIBDEFLATE_SUCCESS) {
        produced = static_cast<int64_t>(written);
        return Outcome::Done;
    }
    // Out of room asks for a bigger buffer; damaged or cut input does not.
    return result == LIBDEFLATE_INSUFFICIENT_SPACE ? Outcome::NoRoom : Outcome::Damaged;
}

// Eight times the compressed size, in whole 10 MiB steps, at least one step more than now.
int64_t InflateBlock::NextSize(int32_t length) const {
    // With a 10 MiB buffer, 3 MiB of input gives 24 / 10 = 2, so 30 MiB; 1 MiB gives 0, so 10 MiB,
    // which is raised to 20.
    const int64_t t = (static_cast<int64_t>(length) * 8) / kStepBytes;
    int64_t next = (t + 1) * kStepBytes;
    if (next <= capacity_) next = capacity_ + kStepBytes;
    return next > kMaxBytes ? kMaxBytes : next;
}

// Memory from the aligned new[] must be released with the same alignment.
void InflateBlock::BufferFree::operator()(char* bytes) const {
    ::operator delete[](bytes, std::align_val_t(kBufferAlign));
}

bool InflateBlock::Resize(int64_t bytes) {
    // Freeing first avoids holding both buffers at once; nothing is carried over, and capacity_
    // stays 0 if the allocation fails.
    buffer_.reset();
    capacity_ = 0;
    buffer_.reset(static_cast<char*>(
        ::operator new[](static_cast<size_t>(bytes), std::align_val_t(kBufferAlign), std::nothrow)));
    if (!buffer_) return false;
    capacity_ = bytes;
    return true;
}

}  // namespace tavrin
