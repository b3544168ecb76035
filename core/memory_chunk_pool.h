#pragma once
// Keeps a few large freed chunk blocks warm for reuse. On these machines the first write to a
// fresh page costs far more than zeroing a page already in use, and result arenas, receive rings
// and inflate buffers are large blocks allocated again and again. Blocks of kMappedBytes and more
// are mapped whole in huge pages, so that even a fresh one costs one fault per 2 MiB.
//
// What is kept is bounded three ways: the large blocks together never exceed the keep limit (the
// setting TAVRIN_KEEP_MEMORY_MB; the oldest go first to make room), a kept mapped block left unused
// for Timing::KeptBlockLazyFreeMs is marked free for the kernel (MADV_FREE), which takes its pages
// back under memory pressure without asking, and a large block left unused for the idle time
// (Timing::KeptBlockIdleMs) is freed; both at the next use of the pool or the next TrimIdle.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavrin {

struct ChunkBlock {
    char* data = nullptr;
    size_t bytes = 0;       // real size of the block, at least what was asked
    size_t dirtyBytes = 0;  // leading bytes that may be non-zero
};

class ChunkBlockPool {
public:
    // Blocks from this size up to the keep limit are kept (a few, best fit); above it never.
    static constexpr size_t kMinKeptBytes = 256 * 1024;
    static constexpr size_t kMaxKeptBlocks = 8;
    // Smaller blocks from kMinSmallBytes on (the result of one snapshot or a small request) are
    // sized in whole classes of kSmallClassBytes and kept per class: a caller that asks for the
    // same size again and again gets the same warm block instead of fresh heap pages each time.
    // At most kMaxSmallPerClass blocks per class and kMaxSmallKeptBytes in all; below
    // kMinSmallBytes the heap serves alone.
    static constexpr size_t kMinSmallBytes = 32 * 1024;
    static constexpr size_t kSmallClassBytes = 16 * 1024;
    static constexpr size_t kMaxSmallPerClass = 2;
    static constexpr size_t kMaxSmallKeptBytes = 2 * 1024 * 1024;
    static constexpr size_t kSmallClasses = (kMinKeptBytes - kMinSmallBytes) / kSmallClassBytes;
    // Blocks from this size on are mapped on 2 MiB boundaries, their size raised to whole 2 MiB.
    static constexpr size_t kMappedBytes = 4 * 1024 * 1024;

    // Never destructed: chunks owned by other process-wide objects may come back during exit.
    static ChunkBlockPool& Instance();

    // A block of at least `bytes` bytes, not zeroed; data is null when memory is exhausted. Its
    // first dirtyBytes bytes may hold old bytes (all of a block below kMappedBytes taken fresh from
    // the heap), the rest is zero: an owner that zeroes what it hands out (a result arena) zeroes
    // only inside that head, and one that writes every byte before reading it (a receive ring, an
    // answer block) zeroes nothing, so that only the pages it writes become resident.
    ChunkBlock Acquire(size_t bytes);

    // Gives a block back. Only its first `dirtyBytes` bytes may be non-zero; the next owner is told
    // so (ChunkBlock::dirtyBytes). Owners give blocks back from destructors: it never throws, and a
    // block the pool finds no memory to keep is freed.
    void Release(ChunkBlock block, size_t dirtyBytes) noexcept;

    // Frees every kept block.
    void Trim();

    // Frees the large blocks kept unused for the idle time or longer. Cheap when there is none.
    void TrimIdle();

    size_t KeptBytes() const;

    // The bytes the large blocks may hold together: TAVRIN_KEEP_MEMORY_MB MiB (256 when unset or
    // not a number; 0 keeps none).
    static size_t KeepLimitBytes();

    // The millisecond clock that dates kept blocks (the monotonic tick count when null), so that
    // their idle time can be stepped by hand.
    using Clock = uint32_t (*)();
    void SetClock(Clock clock);

private:
    struct KeptBlock {
        ChunkBlock block;
        size_t dirtyBytes;
        uint32_t keptAtMs = 0;
        bool lazyFree = false;  // marked MADV_FREE
    };

    // Large blocks taken out of the kept list, to be freed outside mutex_: never more than the list
    // holds, so that taking them out allocates nothing.
    struct Released {
        KeptBlock blocks[kMaxKeptBlocks];
        size_t count = 0;
        void Add(const KeptBlock& kept) { blocks[count++] = kept; }
    };

    // The lists' room is reserved here, so that keeping a block never allocates.
    ChunkBlockPool();
    ChunkBlock TakeKept(size_t bytes);
    bool KeepLarge(ChunkBlock block, size_t dirty);
    uint32_t NowMs() const;
    // Moves the idle large blocks into `released`; under mutex_.
    void TakeIdle(uint32_t now, Released& released);
    // Frees blocks taken out of the lists, outside mutex_.
    static void FreeKept(Released& released);
    // The class of a small block's size, or -1 for a size that is not one.
    static int SmallClass(size_t bytes);

    mutable std::mutex mutex_;
    Clock clock_ = nullptr;
    std::vector<KeptBlock> kept_;  // oldest first
    size_t keptBytes_ = 0;
    std::vector<KeptBlock> small_[kSmallClasses];
    size_t smallBytes_ = 0;
};

// Asks the kernel to back the 2 MiB-aligned part of a large block with huge pages, so that its
// first writes cost one fault per 2 MiB instead of one per 4 KiB. Blocks below 4 MiB are left
// alone; a kernel that refuses changes nothing.
void AdviseHugePages(void* data, size_t bytes);

// Gives the whole 4 KiB pages inside [begin, end) of a private heap or mapped block back to the
// kernel at once (MADV_DONTNEED): they leave the process's resident memory and read as zeros
// afterwards. For bytes that are read once and never again while their block lives. Returns where
// the next call may begin: the start of the page holding `end`, or `begin` when that lies lower.
const char* GiveBackPages(const char* begin, const char* end);

}  // namespace tavrin
