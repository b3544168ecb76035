#pragma once
// Large blocks kept warm by the thread that frees them. Answer bodies, inflated answers and the
// staging of the csd decoder are blocks of megabytes asked for on every data call, and on these
// machines the first write to a fresh page costs more than the work done with it. Each thread keeps
// a few freed blocks for its next call, with no lock: a block goes back to the cache of whichever
// thread frees it. A process-wide count caps what all threads keep together; a thread's blocks are
// freed when it ends. Blocks of ChunkBlockPool::kMappedBytes and more come from the process-wide
// chunk block pool instead, and go back to it, so that the largest answers share one bounded store
// with the result records. Blocks are never zeroed: their users write every byte they read.
//
//   WarmBytes body = TakeWarmBlock(length + 1);   // null: no memory
//   ... fill and use body.get() ...
//   body.reset();                                 // back into this thread's cache
#include <cstddef>
#include <memory>

namespace tavrin {

// Frees a block of TakeWarmBlock into the freeing thread's cache, or to the heap when the cache
// is full, the block is small or the process keeps enough already. A block of `new char[]`
// converts to it (capacity 0) and goes to the heap.
struct WarmBlockReturn {
    WarmBlockReturn() = default;
    WarmBlockReturn(std::default_delete<char[]>) {}  // NOLINT: converts plain heap blocks
    void operator()(char* bytes) const;

    size_t capacity = 0;  // bytes the block really holds; 0 for a plain heap block
    // A block of a size the threads keep, taken fresh from the heap rather than from the calling
    // thread's kept blocks: its pages are first touched by this use, and kept warm after it.
    bool fresh = false;
};

using WarmBytes = std::unique_ptr<char[], WarmBlockReturn>;

// Blocks from this size up are kept by the thread; up to kMaxKeptBlockBytes each (larger ones
// belong to the chunk block pool), at most kWarmBlocksPerThread per thread, and kMaxWarmBytes in all
// threads together.
constexpr size_t kMinKeptBlockBytes = 64 * 1024;
constexpr size_t kMaxKeptBlockBytes = 4 * 1024 * 1024 - 1;
constexpr int kWarmBlocksPerThread = 4;
constexpr size_t kMaxWarmBytes = 64 * 1024 * 1024;

// A block of at least `bytes` bytes (not zeroed): a kept block of the calling thread when one fits
// (no more than twice the size asked), else a fresh one. Null when memory cannot be had.
WarmBytes TakeWarmBlock(size_t bytes);

// The bytes all threads keep together.
size_t WarmBytesKept();

// Frees the calling thread's kept blocks.
void TrimWarmBlocks();

}  // namespace tavrin
