#pragma once
// The process-wide inflate buffer of gzip answers (GunzipAnswer). Inflations are serialised by
// the buffer's lock; any thread may call.
#include <cstdint>
#include <memory>

#include "core/memory_chunk.h"
#include "platform/critical_section.h"

namespace tavrin {

// The scratch block that gzip answers inflate into before their copy is handed out. It starts
// at its initial size on first use, grows in whole steps chosen from eight times the compressed
// size, and never beyond its maximum. One inflation runs at a time.
class CInflateBuffer {
public:
    static constexpr int64_t kMegabyte = 1048576;
    static constexpr int64_t kInitialBytes = 100 * kMegabyte;
    static constexpr int64_t kGrowthStepBytes = 100 * kMegabyte;
    static constexpr int64_t kMaxBytes = 2000 * kMegabyte;

    CInflateBuffer(int64_t initialBytes = kInitialBytes, int64_t stepBytes = kGrowthStepBytes,
                   int64_t maxBytes = kMaxBytes);
    CInflateBuffer(const CInflateBuffer&) = delete;
    CInflateBuffer& operator=(const CInflateBuffer&) = delete;

    // Inflates a gzip body; always frees `compressed` and nulls it. On 0 `inflated` holds the
    // bytes with one zero byte after them. 10000005 for an empty, damaged or too large body or a
    // failed growth, 10000003 when the copy cannot be allocated.
    int Inflate(std::unique_ptr<char[]>& compressed, int64_t compressedLength,
                std::unique_ptr<char[]>& inflated, int64_t& inflatedLength);

    // The block's current size (0 before first use or after a failed re-creation).
    int64_t Size() const;

private:
    int InflateLocked(const char* compressed, int64_t compressedLength, std::unique_ptr<char[]>& inflated,
                      int64_t& inflatedLength);
    int64_t NextSize(int64_t compressedLength) const;
    bool Recreate(int64_t bytes);

    const int64_t initialBytes_;
    const int64_t stepBytes_;
    const int64_t maxBytes_;
    mutable CriticalSection lock_;
    cchunk chunk_;  // created on first use; the block is only touched as output lands in it
};

// The process-wide inflate buffer, built on the first gzip answer and never destroyed.
CInflateBuffer& GetInflateBuffer();

// Inflates a gzip answer body in the process-wide buffer (CInflateBuffer::Inflate).
int GunzipAnswer(std::unique_ptr<char[]>& compressed, int64_t compressedLength, std::unique_ptr<char[]>& inflated,
                 int64_t& inflatedLength);

}  // namespace tavrin
