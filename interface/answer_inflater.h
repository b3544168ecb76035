#pragma once
// Whole gzip answers inflated in one pass straight into a block of their own, taken warm from the
// calling thread's blocks (core/warm_blocks.h) and given back when the answer is released. The
// block is sized from the gzip trailer, which is peer data: a size above the bound, or one that
// the compressed bytes could not produce, is refused before anything is allocated or inflated, and
// a stream that does not end at exactly that size is damaged. So no answer is ever inflated twice, no shared
// buffer grows, and no lock is taken: answers inflate side by side on their callers' threads.
// Quote blocks inflate whole through their decoder's own decompressor (quotes/inflate_block.h); bodies
// that arrive in pieces keep zlib's incremental inflation (core/gzip.h).
#include <cstdint>
#include <memory>

#include "core/warm_blocks.h"

namespace tavrin {

constexpr int64_t kInflateMegabyte = 1048576;
// The largest answer that is inflated; larger ones are dropped.
constexpr int64_t kMaxInflatedAnswerBytes = 2000 * kInflateMegabyte;

// Inflates one gzip body. On 0 `inflated` holds the bytes with one zero byte after them.
// 10000005 (logged) for an empty or damaged body or one whose size is above `maxBytes`; 10000003
// (logged) when its block or the thread's decompressor cannot be allocated. `compressed` is left
// to the caller.
int InflateAnswerBody(const char* compressed, int64_t compressedLength, WarmBytes& inflated,
                      int64_t& inflatedLength, int64_t maxBytes = kMaxInflatedAnswerBytes);

// Inflates one whole gzip body into `out`, which has room for `capacity` bytes, in one pass with
// no lock (the floors of the benchmarks use it into their warm buffers). 0 with the bytes
// produced in `produced`; 10000005 when the body is damaged or needs more room; 10000003 (logged)
// when the calling thread's decompressor cannot be allocated (it is asked for again next time).
int InflateGzipInto(const char* compressed, int64_t compressedLength, char* out, int64_t capacity,
                    int64_t& produced);

// Inflates a gzip answer body (InflateAnswerBody) and always frees `compressed` and nulls it.
int GunzipAnswer(WarmBytes& compressed, int64_t compressedLength, WarmBytes& inflated,
                 int64_t& inflatedLength);

// Inflation passes run since the process started (a body that is refused
// from its trailer costs none).
int64_t InflatePassCount();

}  // namespace tavrin
