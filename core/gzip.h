#pragma once
// Inflation of gzip-wrapped answers and pushed blocks, straight into the caller's buffer.
#include <cstddef>

namespace tavrin {

// zlib's Z_BUF_ERROR: the output did not fit; the caller retries with more room.
constexpr int kGzipOutputFull = -5;
// zlib's Z_MEM_ERROR: the inflater's state could not be allocated.
constexpr int kGzipOutOfMemory = -4;

// Inflates one gzip stream (gzip wrapper only; zlib-wrapped or raw deflate data is refused)
// from `input` into `out`. `capacity` gives the room and receives the bytes produced.
// Returns 0 when the whole stream, trailer checked, was inflated (bytes after its end are ignored);
// kGzipOutputFull when the room ran out before the stream ended; zlib's Z_DATA_ERROR (-3) for
// data that is not gzip, is damaged or ends early (empty input included); Z_STREAM_ERROR (-2) for
// null buffers; kGzipOutOfMemory; or another zlib code. On failure `capacity` is left unchanged.
int GzipDecompress(void* out, size_t& capacity, const void* input, size_t inputLength);

}  // namespace tavrin
