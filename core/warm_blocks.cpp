#include "core/warm_blocks.h"

#include <atomic>
#include <new>

#include "core/memory_chunk_pool.h"
#include "core/thread_exit_slot.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block is poisoned, so that an answer used after it was freed is still caught.
#define TAVRIN_WARM_POISON(data, bytes) ASAN_POISON_MEMORY_REGION(data, bytes)
#define TAVRIN_WARM_UNPOISON(data, bytes) ASAN_UNPOISON_MEMORY_REGION(data, bytes)
#else
#define TAVRIN_WARM_POISON(data, bytes) ((void)(data), (void)(bytes))
#define TAVRIN_WARM_UNPOISON(data, bytes) ((void)(data), (void)(bytes))
#endif

namespace tavrin {
namespace {

std::atomic<size_t> g_keptBytes{0};

// Kept blocks are rounded to this step, so that answers of nearly the same size share them.
constexpr size_t kStep = 64 * 1024;

// The calling thread's kept blocks; freed when the thread ends.
class ThreadBlocks {
public:
    ~ThreadBlocks() { Trim(); }

    char* Take(size_t bytes, size_t& capacity);
    bool Keep(char* data, size_t capacity);
    void Trim();

private:
    char* data_[kWarmBlocksPerThread] = {};
    size_t bytes_[kWarmBlocksPerThread] = {};
};

void FreeThreadBlocks(ThreadBlocks* blocks) { delete blocks; }

using ThreadBlocksSlot = ThreadExitSlot<ThreadBlocks, FreeThreadBlocks>;

// Null when the thread has none and none can be made (no memory, or the thread is ending: blocks
// freed then go to the heap).
ThreadBlocks* CallingThreadBlocks() {
    if (ThreadBlocks* blocks = ThreadBlocksSlot::Get()) return blocks;
    return ThreadBlocksSlot::Keep(new (std::nothrow) ThreadBlocks());
}

// Best fit among the kept blocks no more than twice the size asked.
char* ThreadBlocks::Take(size_t bytes, size_t& capacity) {
    int best = -1;
    for (int i = 0; i < kWarmBlocksPerThread; ++i) {
        const size_t size = bytes_[i];
        if (data_[i] == nullptr || size < bytes || size / 2 > bytes) continue;
        if (best < 0 || size < bytes_[best]) best = i;
    }
    if (best < 0) return nullptr;
    char* data = data_[best];
    capacity = bytes_[best];
    data_[best] = nullptr;
    bytes_[best] = 0;
    g_keptBytes.fetch_sub(capacity, std::memory_order_relaxed);
    TAVRIN_WARM_UNPOISON(data, capacity);
    return data;
}

// Into an empty slot, or in place of the smallest kept block when that one is smaller.
bool ThreadBlocks::Keep(char* data, size_t capacity) {
    int slot = -1;
    for (int i = 0; i < kWarmBlocksPerThread; ++i) {
        if (data_[i] == nullptr) {
            slot = i;
            break;
        }
        if (bytes_[i] < capacity && (slot < 0 || bytes_[i] < bytes_[slot])) slot = i;
    }
    if (slot < 0) return false;
    const size_t evicted = bytes_[slot];
    if (g_keptBytes.load(std::memory_order_relaxed) - evicted + capacity > kMaxWarmBytes) return false;
    if (data_[slot] != nullptr) {
        TAVRIN_WARM_UNPOISON(data_[slot], evicted);
        delete[] data_[slot];
        g_keptBytes.fetch_sub(evicted, std::memory_order_relaxed);
    }
    TAVRIN_WARM_POISON(data, capacity);
    data_[slot] = data;
    bytes_[slot] = capacity;
    g_keptBytes.fetch_add(capacity, std::memory_order_relaxed);
    return true;
}

void ThreadBlocks::Trim() {
    for (int i = 0; i < kWarmBlocksPerThread; ++i) {
        if (data_[i] == nullptr) continue;
        TAVRIN_WARM_UNPOISON(data_[i], bytes_[i]);
        delete[] data_[i];
        g_keptBytes.fetch_sub(bytes_[i], std::memory_order_relaxed);
        data_[i] = nullptr;
        bytes_[i] = 0;
    }
}

}  // namespace

void WarmBlockReturn::operator()(char* bytes) const {
    if (bytes == nullptr) return;
    if (capacity >= ChunkBlockPool::kMappedBytes) {
        ChunkBlockPool::Instance().Release({bytes, capacity}, capacity);
        return;
    }
    if (capacity >= kMinKeptBlockBytes && capacity <= kMaxKeptBlockBytes) {
        ThreadBlocks* blocks = CallingThreadBlocks();
        if (blocks != nullptr && blocks->Keep(bytes, capacity)) return;
    }
    delete[] bytes;
}

WarmBytes TakeWarmBlock(size_t bytes) {
    static_assert(kMaxKeptBlockBytes < ChunkBlockPool::kMappedBytes, "the pool takes over where threads stop keeping");
    WarmBlockReturn giveBack;
    // A capacity of kMappedBytes or more tells the deleter that the block is the pool's: a heap
    // block is never rounded up to it.
    if ((bytes + kStep - 1) / kStep * kStep >= ChunkBlockPool::kMappedBytes) {
        const ChunkBlock block = ChunkBlockPool::Instance().Acquire(bytes);
        if (block.data == nullptr) return WarmBytes();
        giveBack.capacity = block.bytes;
        return WarmBytes(block.data, giveBack);
    }
    const bool keptSize = bytes >= kMinKeptBlockBytes && bytes <= kMaxKeptBlockBytes;
    if (keptSize) {
        ThreadBlocks* blocks = CallingThreadBlocks();
        char* kept = blocks != nullptr ? blocks->Take(bytes, giveBack.capacity) : nullptr;
        if (kept != nullptr) return WarmBytes(kept, giveBack);
        bytes = (bytes + kStep - 1) / kStep * kStep;
    }
    char* fresh = new (std::nothrow) char[bytes];
    if (fresh == nullptr) return WarmBytes();
    AdviseHugePages(fresh, bytes);
    giveBack.capacity = bytes;
    giveBack.fresh = keptSize;
    return WarmBytes(fresh, giveBack);
}

size_t WarmBytesKept() { return g_keptBytes.load(std::memory_order_relaxed); }

void TrimWarmBlocks() {
    if (ThreadBlocks* blocks = ThreadBlocksSlot::Get()) blocks->Trim();
}

}  // namespace tavrin
