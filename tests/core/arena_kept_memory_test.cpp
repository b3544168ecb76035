// The large blocks the process keeps between calls (result arenas, answer bodies, inflated
// answers): blocks of any size up to the keep limit come back for the next call, what is kept never
// exceeds TAVRIN_KEEP_MEMORY_MB (the oldest blocks make room), and a block left unused for the
// idle time is freed, stepped here on a hand-set clock. A block is handed out again as it is:
// owners that write before they read (receive rings, answer blocks) zero nothing, and result
// arenas zero only the pieces they hand out, inside the head the block's last owner wrote.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/memory_chunk.h"
#include "core/memory_chunk_pool.h"
#include "core/result_arena.h"
#include "core/timing.h"
#include "core/warm_blocks.h"

namespace tavrin {
namespace {

constexpr size_t kMiB = 1024 * 1024;

std::atomic<uint32_t> g_nowMs{0};
uint32_t HandClock() { return g_nowMs.load(); }

class KeptMemory : public ::testing::Test {
protected:
    void SetUp() override {
        pool_.Trim();
        pool_.SetClock(&HandClock);
        g_nowMs = 5000;
    }
    void TearDown() override {
        pool_.Trim();
        pool_.SetClock(nullptr);
        unsetenv("TAVRIN_KEEP_MEMORY_MB");
    }

    // A block of `bytes` taken from the pool and given back dirty, as an arena or answer body is.
    const char* TakeAndGiveBack(size_t bytes) {
        ChunkBlock block = pool_.Acquire(bytes);
        EXPECT_NE(block.data, nullptr);
        if (block.data == nullptr) return nullptr;
        block.data[0] = 1;
        pool_.Release(block, 4096);
        return block.data;
    }

    ChunkBlockPool& pool_ = ChunkBlockPool::Instance();
};

TEST_F(KeptMemory, BlocksOfHundredsOfMegabytesComeBackForTheNextCall) {
    // A 1e7-cell record (about 320 MB) and its inflated answer, in a host that keeps 1 GiB.
    setenv("TAVRIN_KEEP_MEMORY_MB", "1024", 1);
    const char* arenaBlock = TakeAndGiveBack(320 * kMiB);
    EXPECT_GE(pool_.KeptBytes(), 320 * kMiB);
    ChunkBlock again = pool_.Acquire(300 * kMiB);
    EXPECT_EQ(again.data, arenaBlock);
    EXPECT_EQ(again.dirtyBytes, 4096u);  // the written head travels with the block
    EXPECT_EQ(again.data[0], 1);         // and is not zeroed for an owner that writes first
    pool_.Release(again, 0);

    // Answer bodies of that size share the same store, and reuse its blocks.
    WarmBytes body = TakeWarmBlock(200 * kMiB);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body.get(), arenaBlock);
    body[200 * kMiB - 1] = 'b';
    body.reset();
    EXPECT_GE(pool_.KeptBytes(), 320 * kMiB);
    WarmBytes inflated = TakeWarmBlock(250 * kMiB);
    EXPECT_EQ(inflated.get(), arenaBlock);
    EXPECT_EQ(inflated[200 * kMiB - 1], 'b');  // answer blocks are not zeroed
}

TEST_F(KeptMemory, KeptBlocksNeverExceedTheSettingAndTheOldestMakeRoom) {
    setenv("TAVRIN_KEEP_MEMORY_MB", "24", 1);
    ASSERT_EQ(ChunkBlockPool::KeepLimitBytes(), 24 * kMiB);
    std::vector<const char*> kept;
    for (size_t mib : {8, 10, 12, 4}) {
        SCOPED_TRACE(mib);
        kept.push_back(TakeAndGiveBack(mib * kMiB));
        EXPECT_LE(pool_.KeptBytes(), 24 * kMiB);
    }
    // The 8 MiB block went to make room for the 12 MiB one, the 10 MiB one for the 4 MiB one.
    EXPECT_EQ(pool_.KeptBytes(), 16 * kMiB);
    ChunkBlock eight = pool_.Acquire(8 * kMiB);
    EXPECT_EQ(eight.data, kept[2]);
    pool_.Release(eight, 0);

    // A block larger than the whole limit is never kept; answer blocks count against it too.
    TakeAndGiveBack(32 * kMiB);
    EXPECT_LE(pool_.KeptBytes(), 24 * kMiB);
    TakeWarmBlock(20 * kMiB).reset();
    EXPECT_LE(pool_.KeptBytes(), 24 * kMiB);

    setenv("TAVRIN_KEEP_MEMORY_MB", "0", 1);
    pool_.Trim();
    TakeAndGiveBack(8 * kMiB);
    EXPECT_EQ(pool_.KeptBytes(), 0u);
}

// Bytes of this process marked free for the kernel (MADV_FREE) and not yet taken back.
size_t LazyFreeBytes() {
    FILE* file = std::fopen("/proc/self/smaps_rollup", "r");
    if (file == nullptr) return 0;
    char line[256];
    unsigned long long kilobytes = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "LazyFree:", 9) == 0) kilobytes = std::strtoull(line + 9, nullptr, 10);
    }
    std::fclose(file);
    return static_cast<size_t>(kilobytes) * 1024;
}

TEST_F(KeptMemory, ABlockLeftUnusedAWhileIsLeftToTheKernelAndStillServesZeroPieces) {
    ChunkBlock block = pool_.Acquire(8 * kMiB);
    ASSERT_NE(block.data, nullptr);
    std::memset(block.data, 0x5A, block.bytes);
    pool_.Release(block, block.bytes);
    const size_t before = LazyFreeBytes();
    pool_.TrimIdle();
    EXPECT_LT(LazyFreeBytes(), before + 4 * kMiB);  // a block taken again soon is not marked

    g_nowMs += TimingMs(Timing::KeptBlockLazyFreeMs);
    pool_.TrimIdle();
    EXPECT_GE(LazyFreeBytes(), before + 4 * kMiB);
    EXPECT_EQ(pool_.KeptBytes(), 8 * kMiB);

    // Whether the kernel took its pages or not, a result arena's pieces come out zero.
    auto arena = clistchunkwraper::Create(7 * kMiB);
    ASSERT_NE(arena, nullptr);
    ASSERT_EQ(arena->FirstChunk()->Block(), block.data);
    const int64_t count = static_cast<int64_t>(6 * kMiB / sizeof(_tagTKVARIENT));
    _tagTKVARIENT* values = nullptr;
    ASSERT_TRUE(arena->AllocValues(&values, count));
    const char* bytes = reinterpret_cast<const char*>(values);
    EXPECT_EQ(std::count(bytes, bytes + count * sizeof *values, 0), count * static_cast<int64_t>(sizeof *values));
}

TEST_F(KeptMemory, TheDefaultKeepsAQuarterGibibyteAndAnUnreadableSettingKeepsIt) {
    unsetenv("TAVRIN_KEEP_MEMORY_MB");
    EXPECT_EQ(ChunkBlockPool::KeepLimitBytes(), 256 * kMiB);
    for (const char* text : {"", "lots", "12x", "-"}) {
        setenv("TAVRIN_KEEP_MEMORY_MB", text, 1);
        EXPECT_EQ(ChunkBlockPool::KeepLimitBytes(), 256 * kMiB) << text;
    }
}

// Bytes of [data, data + bytes) resident in memory; `data` starts a page.
size_t ResidentBytes(const char* data, size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((bytes + page - 1) / page);
    if (mincore(const_cast<char*>(data), bytes, pages.data()) != 0) return bytes;
    return static_cast<size_t>(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; })) *
           page;
}

// A subscription's 40 MiB receive ring (or a plain chunk, as an inflate buffer is) freed into the
// store after a little traffic, and taken again by the next owner of its kind: handed out as it
// is, so that the new owner holds only the pages it writes. The ring's written head alone is
// marked, and an arena that takes its block next still hands out zero pieces.
TEST_F(KeptMemory, AReusedRingOrPlainChunkIsNeitherZeroedNorMadeResidentWhole) {
    constexpr int64_t kRingBytes = 40 * kMiB;
    struct Case {
        const char* name;
        bool ring;
    };
    for (const Case& c : {Case{"receive ring", true}, Case{"plain chunk", false}}) {
        SCOPED_TRACE(c.name);
        pool_.Trim();
        const char* first = nullptr;
        {
            std::unique_ptr<cchunk> chunk = c.ring ? std::make_unique<ccirclechunk>() : std::make_unique<cchunk>();
            ASSERT_TRUE(chunk->Alloc(kRingBytes));
            char* body = c.ring ? static_cast<ccirclechunk&>(*chunk).Get(64 * 1024) : chunk->Block();
            std::memset(body, 0x5A, 64 * 1024);
            if (c.ring) static_cast<ccirclechunk&>(*chunk).Put(body);
            first = chunk->Block();
        }
        ASSERT_GE(pool_.KeptBytes(), static_cast<size_t>(kRingBytes));

        std::unique_ptr<cchunk> again = c.ring ? std::make_unique<ccirclechunk>() : std::make_unique<cchunk>();
        ASSERT_TRUE(again->Alloc(kRingBytes));
        ASSERT_EQ(again->Block(), first);
        EXPECT_EQ(again->Block()[4], 0x5A);
        EXPECT_LT(ResidentBytes(again->Block(), kRingBytes), 8 * kMiB);
    }

    // The ring's block goes back marked only where the ring wrote; whatever lay beyond reads as zero.
    pool_.Trim();
    {
        ccirclechunk ring;
        ASSERT_TRUE(ring.Alloc(kRingBytes));
        for (int i = 0; i < 16; ++i) {
            char* body = ring.Get(100 * 1024);
            std::memset(body, 0x5A, 100 * 1024);
            ring.Put(body);  // nothing held: the next body starts a new lap
        }
        char* held = ring.Get(2 * kMiB);
        std::memset(held, 0x5A, 2 * kMiB);
        ring.Put(held);
    }
    ChunkBlock taken = pool_.Acquire(30 * kMiB);
    ASSERT_NE(taken.data, nullptr);
    EXPECT_EQ(taken.dirtyBytes, 2 * kMiB + 4);
    pool_.Release(taken, taken.dirtyBytes);
    auto arena = clistchunkwraper::Create(30 * kMiB);
    ASSERT_NE(arena, nullptr);
    const int64_t count = static_cast<int64_t>(4 * kMiB / sizeof(_tagTKVARIENT));
    _tagTKVARIENT* values = nullptr;
    ASSERT_TRUE(arena->AllocValues(&values, count));
    const char* bytes = reinterpret_cast<const char*>(values);
    EXPECT_EQ(std::count(bytes, bytes + count * sizeof *values, 0), count * static_cast<int64_t>(sizeof *values));
}

TEST_F(KeptMemory, ABlockUnusedForTheIdleTimeIsFreed) {
    const uint32_t idle = TimingMs(Timing::KeptBlockIdleMs);
    TakeAndGiveBack(8 * kMiB);
    g_nowMs += idle / 2;
    TakeAndGiveBack(16 * kMiB);  // a later block, kept at a later time

    g_nowMs += idle / 2 - 1;
    pool_.TrimIdle();
    EXPECT_EQ(pool_.KeptBytes(), 24 * kMiB);
    g_nowMs += 1;
    pool_.TrimIdle();
    EXPECT_EQ(pool_.KeptBytes(), 16 * kMiB);  // only the older one has been idle long enough

    // The next use of the pool frees what has become idle meanwhile, without a trim of its own.
    g_nowMs += idle;
    const char* fresh = TakeAndGiveBack(300 * 1024);
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(pool_.KeptBytes(), 300 * 1024u);

    // A block taken again is dated anew when it comes back.
    g_nowMs += idle - 1;
    TakeAndGiveBack(300 * 1024);
    g_nowMs += 1;
    pool_.TrimIdle();
    EXPECT_EQ(pool_.KeptBytes(), 300 * 1024u);
}

}  // namespace
}  // namespace tavrin
