#include "core/memory_chunk_pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block is poisoned, so that a record used after releasedata is still caught.
#define TAVRIN_POISON(data, bytes) ASAN_POISON_MEMORY_REGION(data, bytes)
#define TAVRIN_UNPOISON(data, bytes) ASAN_UNPOISON_MEMORY_REGION(data, bytes)
#else
#define TAVRIN_POISON(data, bytes) ((void)(data), (void)(bytes))
#define TAVRIN_UNPOISON(data, bytes) ((void)(data), (void)(bytes))
#endif

namespace tavrin {

ChunkBlockPool& ChunkBlockPool::Instance() {
    static ChunkBlockPool* const pool = [] {
        static std::aligned_storage_t<sizeof(ChunkBlockPool), alignof(ChunkBlockPool)> storage;
        return new (&storage) ChunkBlockPool();
    }();
    return *pool;
}

ChunkBlock ChunkBlockPool::Acquire(size_t bytes) {
    if (bytes >= kMinKeptBytes && bytes <= kMaxKeptBytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Best fit among kept blocks no more than twice the size asked.
        size_t best = kept_.size();
        for (size_t i = 0; i < kept_.size(); ++i) {
            size_t size = kept_[i].block.bytes;
            if (size >= bytes && size / 2 <= bytes && (best == kept_.size() || size < kept_[best].block.bytes)) {
                best = i;
            }
        }
        if (best != kept_.size()) {
            KeptBlock found = kept_[best];
            kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
            keptBytes_ -= found.block.bytes;
            lock.unlock();
            TAVRIN_UNPOISON(found.block.data, found.block.bytes);
            std::memset(found.block.data, 0, found.dirtyBytes);
            return found.block;
        }
    }
    // calloc hands out fresh pages already zero, without touching them.
    ChunkBlock fresh;
    fresh.data = static_cast<char*>(std::calloc(bytes, 1));
    fresh.bytes = fresh.data != nullptr ? bytes : 0;
    if (fresh.data != nullptr) AdviseHugePages(fresh.data, bytes);
    return fresh;
}

void ChunkBlockPool::Release(ChunkBlock block, size_t dirtyBytes) {
    if (block.data == nullptr) {
        return;
    }
    if (block.bytes >= kMinKeptBytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.size() < kMaxKeptBlocks && keptBytes_ + block.bytes <= kMaxKeptBytes) {
            TAVRIN_POISON(block.data, block.bytes);
            kept_.push_back({block, dirtyBytes < block.bytes ? dirtyBytes : block.bytes});
            keptBytes_ += block.bytes;
            return;
        }
    }
    std::free(block.data);
}

void ChunkBlockPool::Trim() {
    std::vector<KeptBlock> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released.swap(kept_);
        keptBytes_ = 0;
    }
    for (KeptBlock& kept : released) {
        TAVRIN_UNPOISON(kept.block.data, kept.block.bytes);
        std::free(kept.block.data);
    }
}

void AdviseHugePages(void* data, size_t bytes) {
    constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
    if (data == nullptr || bytes < 2 * kHugePage) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

size_t ChunkBlockPool::KeptBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keptBytes_;
}

}  // namespace tavrin
