#include "core/memory_chunk_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>

#include "core/settings.h"
#include "core/timing.h"
#include "platform/clock.h"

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

namespace {

constexpr uintptr_t kHugePage = 2 * 1024 * 1024;

size_t RoundUpToHugePage(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// A zero block of `bytes` (a multiple of 2 MiB) on a 2 MiB boundary, advised for huge pages: a
// block that calloc maps starts and ends inside a huge page, and the 4 KiB pages at its two ends
// would cost hundreds of faults.
char* MapHugeBlock(size_t bytes) {
    const size_t spare = bytes + kHugePage;
    void* mapped = ::mmap(nullptr, spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const uintptr_t tail = aligned + bytes;
    const uintptr_t end = start + spare;
    if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
    char* block = reinterpret_cast<char*>(aligned);
    ::madvise(block, bytes, MADV_HUGEPAGE);
    return block;
}

// A heap block is handed out as the heap gives it, all of it counted dirty: calloc zeroes a block
// that the heap reuses whole, touching pages that its owner may never use.
ChunkBlock FreshBlock(size_t bytes) {
    ChunkBlock fresh;
    if (bytes >= ChunkBlockPool::kMappedBytes) {
        const size_t mapped = RoundUpToHugePage(bytes);
        fresh.data = MapHugeBlock(mapped);
        fresh.bytes = fresh.data != nullptr ? mapped : 0;
        return fresh;
    }
    fresh.data = static_cast<char*>(std::malloc(bytes));
    fresh.bytes = fresh.data != nullptr ? bytes : 0;
    fresh.dirtyBytes = fresh.bytes;
    return fresh;
}

// Blocks of kMappedBytes and more are always mapped ones: their real size says how to free them.
void FreeBlock(const ChunkBlock& block) {
    if (block.bytes >= ChunkBlockPool::kMappedBytes) {
        ::munmap(block.data, block.bytes);
    } else {
        std::free(block.data);
    }
}

}  // namespace

ChunkBlock ChunkBlockPool::Acquire(size_t bytes) {
    // A small size is raised to its class, so that the block fits the class's list when it comes back.
    if (bytes >= kMinSmallBytes && bytes < kMinKeptBytes) {
        const size_t whole = (bytes + kSmallClassBytes - 1) / kSmallClassBytes * kSmallClassBytes;
        if (SmallClass(whole) >= 0) bytes = whole;
    }
    ChunkBlock kept = TakeKept(bytes);
    return kept.data != nullptr ? kept : FreshBlock(bytes);
}

ChunkBlockPool::ChunkBlockPool() {
    kept_.reserve(kMaxKeptBlocks);
    for (std::vector<KeptBlock>& list : small_) list.reserve(kMaxSmallPerClass);
}

int ChunkBlockPool::SmallClass(size_t bytes) {
    if (bytes < kMinSmallBytes || bytes >= kMinKeptBytes || bytes % kSmallClassBytes != 0) return -1;
    return static_cast<int>((bytes - kMinSmallBytes) / kSmallClassBytes);
}

ChunkBlock ChunkBlockPool::TakeKept(size_t bytes) {
    const int smallClass = SmallClass(bytes);
    if (smallClass >= 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::vector<KeptBlock>& list = small_[smallClass];
        if (list.empty()) return ChunkBlock();
        KeptBlock found = list.back();
        list.pop_back();
        smallBytes_ -= found.block.bytes;
        lock.unlock();
        TAVRIN_UNPOISON(found.block.data, found.block.bytes);
        found.block.dirtyBytes = found.dirtyBytes;
        return found.block;
    }
    if (bytes >= kMinKeptBytes) {
        Released idle;
        std::unique_lock<std::mutex> lock(mutex_);
        TakeIdle(NowMs(), idle);
        // Best fit among kept blocks no more than twice the size asked.
        size_t best = kept_.size();
        for (size_t i = 0; i < kept_.size(); ++i) {
            size_t size = kept_[i].block.bytes;
            if (size >= bytes && size / 2 <= bytes && (best == kept_.size() || size < kept_[best].block.bytes)) {
                best = i;
            }
        }
        KeptBlock found{};
        if (best != kept_.size()) {
            found = kept_[best];
            kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
            keptBytes_ -= found.block.bytes;
        }
        lock.unlock();
        FreeKept(idle);
        if (found.block.data != nullptr) {
            TAVRIN_UNPOISON(found.block.data, found.block.bytes);
            found.block.dirtyBytes = found.dirtyBytes;
            return found.block;
        }
    }
    return ChunkBlock();
}

void ChunkBlockPool::Release(ChunkBlock block, size_t dirtyBytes) noexcept {
    if (block.data == nullptr) {
        return;
    }
    const size_t dirty = dirtyBytes < block.bytes ? dirtyBytes : block.bytes;
    const int smallClass = SmallClass(block.bytes);
    if (smallClass >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<KeptBlock>& list = small_[smallClass];
        if (list.size() < kMaxSmallPerClass && smallBytes_ + block.bytes <= kMaxSmallKeptBytes) {
            TAVRIN_POISON(block.data, block.bytes);
            list.push_back({block, dirty});  // into the room reserved for the class
            smallBytes_ += block.bytes;
            return;
        }
    } else if (block.bytes >= kMinKeptBytes) {
        try {
            if (KeepLarge(block, dirty)) return;
        } catch (const std::bad_alloc&) {  // the keep limit's setting text: the block is freed
        }
    }
    FreeBlock(block);
}

// Keeps a large block, freeing the oldest kept ones when the block would not fit beside them.
bool ChunkBlockPool::KeepLarge(ChunkBlock block, size_t dirty) {
    const size_t limit = KeepLimitBytes();
    if (block.bytes > limit) return false;
    Released released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint32_t now = NowMs();
        TakeIdle(now, released);
        while (!kept_.empty() && (kept_.size() >= kMaxKeptBlocks || keptBytes_ + block.bytes > limit)) {
            keptBytes_ -= kept_.front().block.bytes;
            released.Add(kept_.front());
            kept_.erase(kept_.begin());
        }
        TAVRIN_POISON(block.data, block.bytes);
        kept_.push_back({block, dirty, now});  // into the reserved room: fewer than kMaxKeptBlocks are left
        keptBytes_ += block.bytes;
    }
    FreeKept(released);
    return true;
}

void ChunkBlockPool::TakeIdle(uint32_t now, Released& released) {
    if (kept_.empty()) return;
    const uint32_t idleMs = TimingMs(Timing::KeptBlockIdleMs);
    const uint32_t lazyMs = TimingMs(Timing::KeptBlockLazyFreeMs);
    size_t stay = 0;
    for (KeptBlock& kept : kept_) {
        const uint32_t unused = now - kept.keptAtMs;
        if (unused >= idleMs) {
            keptBytes_ -= kept.block.bytes;
            released.Add(kept);
            continue;
        }
        // A mapped block not taken again soon is left to the kernel to take back when memory runs
        // short: its pages then read as zero, which its dirty mark allows for, and a later write
        // keeps a page that is left. Not at once, since marking and the writes after it cost time
        // on every call; under the lock, so that no caller writes the block meanwhile.
        if (!kept.lazyFree && unused >= lazyMs && kept.block.bytes >= kMappedBytes) {
            ::madvise(kept.block.data, kept.block.bytes, MADV_FREE);
            kept.lazyFree = true;
        }
        kept_[stay++] = kept;
    }
    kept_.resize(stay);
}

void ChunkBlockPool::TrimIdle() {
    Released released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TakeIdle(NowMs(), released);
    }
    FreeKept(released);
}

size_t ChunkBlockPool::KeepLimitBytes() {
    constexpr size_t kDefaultMb = 256;
    const std::string text = GetSetting(Setting::KeepMemoryMb);
    char* end = nullptr;
    const unsigned long long mb = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || *end != '\0' || mb > (SIZE_MAX >> 20)) return kDefaultMb << 20;
    return static_cast<size_t>(mb) << 20;
}

void ChunkBlockPool::SetClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = clock;
}

uint32_t ChunkBlockPool::NowMs() const { return clock_ != nullptr ? clock_() : GetTickCount32(); }

void ChunkBlockPool::FreeKept(Released& released) {
    for (size_t i = 0; i < released.count; ++i) {
        KeptBlock& kept = released.blocks[i];
        TAVRIN_UNPOISON(kept.block.data, kept.block.bytes);
        FreeBlock(kept.block);
    }
    released.count = 0;
}

void ChunkBlockPool::Trim() {
    Released released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const KeptBlock& kept : kept_) released.Add(kept);
        kept_.clear();  // its room stays reserved
        keptBytes_ = 0;
        // Heap blocks: freed at once.
        for (std::vector<KeptBlock>& list : small_) {
            for (KeptBlock& kept : list) {
                TAVRIN_UNPOISON(kept.block.data, kept.block.bytes);
                FreeBlock(kept.block);
            }
            list.clear();
        }
        smallBytes_ = 0;
    }
    FreeKept(released);
}

void AdviseHugePages(void* data, size_t bytes) {
    if (data == nullptr || bytes < 2 * kHugePage) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

const char* GiveBackPages(const char* begin, const char* end) {
    constexpr uintptr_t kPage = 4096;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
    const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(kPage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    return std::max(begin, reinterpret_cast<const char*>(last));
}

size_t ChunkBlockPool::KeptBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keptBytes_ + smallBytes_;
}

}  // namespace tavrin
