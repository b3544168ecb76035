/*
 * Inflates gzip bodies into one reusable scratch block, then hands the caller an exact-size copy.
 * GunzipAnswer passes each body to the process-wide buffer, whose lock covers both the
 * decompression and the copy, because the next inflation overwrites the same block. When the
 * output does not fit, the block is re-created larger and decompression restarts from the first
 * compressed byte, until it fits or the maximum is reached.
 */
#include "interface/inflate_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/gzip.h"
#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "interface/TavrinAPI.h"

namespace tavrin {
namespace {

double Megabytes(int64_t bytes) { return static_cast<double>(bytes) / CInflateBuffer::kMegabyte; }

}  // namespace

CInflateBuffer::CInflateBuffer(int64_t initialBytes, int64_t stepBytes, int64_t maxBytes)
    : initialBytes_(initialBytes), stepBytes_(stepBytes), maxBytes_(std::min(maxBytes, cchunk::kMaxBytes)) {
    Recreate(initialBytes_);
}

int CInflateBuffer::Inflate(std::unique_ptr<char[]>& compressed, int64_t compressedLength,
                            std::unique_ptr<char[]>& inflated, int64_t& inflatedLength) {
    // Cleared before any work, so every error return leaves a null result with length 0.
    inflated.reset();
    inflatedLength = 0;
    int code;
    {
        CriticalSectionGuard guard(lock_);
        code = InflateLocked(compressed.get(), compressedLength, inflated, inflatedLength);
    }
    // Freed on success and failure alike, after the lock is released, so callers must not reuse
    // the body for a retry.
    compressed.reset();
    return code;
}

int64_t CInflateBuffer::Size() const {
    CriticalSectionGuard guard(lock_);
    return chunk_.Capacity();
}

int CInflateBuffer::InflateLocked(const char* compressed, int64_t compressedLength,
                                  std::unique_ptr<char[]>& inflated, int64_t& inflatedLength) {
    if (compressed == nullptr || compressedLength <= 0) return TK_ERR_GZIP;
    int result = kGzipOutputFull;
    size_t produced = 0;
    while (true) {
        const int64_t size = chunk_.Capacity();
        // A block no larger than the input is not tried at all. This also sends a block of size 0,
        // left by a failed re-creation, straight to growth.
        if (compressedLength < size) {
            // Capacity on the way in, byte count on the way out, so it must be set again before
            // each attempt.
            produced = static_cast<size_t>(size);
            result = GzipDecompress(chunk_.Block(), produced, compressed, static_cast<size_t>(compressedLength));
            if (result != kGzipOutputFull) break;
        }
        LogError("your data size [%.2f MB], gzip decode buffer size [%.2f MB] not enough.\n",
                 Megabytes(compressedLength), Megabytes(size));
        if (size >= maxBytes_) {
            LogError("gzip decode buffer is max size %lld MB, drop this data.\n",
                     static_cast<long long>(maxBytes_ / kMegabyte));
            return TK_ERR_GZIP;
        }
        const int64_t next = NextSize(compressedLength);
        if (Recreate(next)) {
            LogInfo("gzip decode buffer create %.2f MB success.\n", Megabytes(next));
            continue;
        }
        const long long fallbackMb = static_cast<long long>(initialBytes_ / kMegabyte);
        LogInfo("gzip decode buffer create %.2f MB fail, drop this data.\n", Megabytes(next));
        LogInfo("i will create %lld MB memory buffer for next gzip decode.\n", fallbackMb);
        // The current body is lost either way; going back to the initial size only serves later
        // calls.
        if (Recreate(initialBytes_)) {
            LogInfo("create %lld MB memory buffer success.\n", fallbackMb);
        } else {
            LogError("create %lld MB memory buffer fail.\n", fallbackMb);
        }
        return TK_ERR_GZIP;
    }
    if (result != 0) return TK_ERR_GZIP;

    inflated.reset(new (std::nothrow) char[produced + 1]);
    if (!inflated) return TK_ERR_OUT_OF_MEMORY;
    std::memcpy(inflated.get(), chunk_.Block(), produced);
    inflated[produced] = '\0';
    inflatedLength = static_cast<int64_t>(produced);
    return TK_SUCCESS;
}

// Every growth adds at least one step and is chosen from eight times the compressed size.
int64_t CInflateBuffer::NextSize(int64_t compressedLength) const {
    // With 100 MB steps, a 30 MB body gives 240 / 100 + 1 = 3 steps, so 300 MB. If 300 MB was
    // already too small, the next line raises it to 400 MB.
    int64_t next = (8 * compressedLength / stepBytes_ + 1) * stepBytes_;
    next = std::max(next, chunk_.Capacity() + stepBytes_);
    return std::min(next, maxBytes_);
}

bool CInflateBuffer::Recreate(int64_t bytes) { return chunk_.Alloc(bytes); }

CInflateBuffer& GetInflateBuffer() {
    // Never destroyed: a host thread may still inflate an answer while the process exits.
    return LastingInstance<CInflateBuffer>();
}

int GunzipAnswer(std::unique_ptr<char[]>& compressed, int64_t compressedLength, std::unique_ptr<char[]>& inflated,
                 int64_t& inflatedLength) {
    return GetInflateBuffer().Inflate(compressed, compressedLength, inflated, inflatedLength);
}


}  // namespace tavrin
