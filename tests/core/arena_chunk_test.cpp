#include "core/memory_chunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <condition_variable>
#include <thread>

namespace tavrin {
namespace {

TEST(MemoryChunk, AllocAcceptsOneToTheLargestSizeOnly) {
    struct Case {
        int64_t size;
        bool ok;
    };
    const Case cases[] = {{1, true},   {4096, true},  {cchunk::kMaxBytes, true}, {cchunk::kMaxBytes + 1, false},
                          {0, false},  {-1, false},   {int64_t{1} << 40, false}};
    for (const Case& c : cases) {
        cchunk chunk;
        ASSERT_TRUE(chunk.Alloc(16));
        EXPECT_EQ(chunk.Alloc(c.size), c.ok) << c.size;
        // A refused size leaves no block, not the old one.
        EXPECT_EQ(chunk.Block() != nullptr, c.ok);
        EXPECT_EQ(chunk.Capacity(), c.ok ? c.size : 0);
        EXPECT_EQ(chunk.Used(), 0);
    }
}

// Ring of 1000 bytes; offsets are reported relative to the ring's start.
class RingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ring.Alloc(1000)); }
    int64_t Offset(const char* block) const { return block - ring.Block(); }
    bool FromRing(const char* block) const { return block > ring.Block() && block < ring.Block() + 1000; }

    ccirclechunk ring;
};

TEST_F(RingTest, BlocksThatCanNeverFitComeFromTheHeap) {
    struct Case {
        int64_t n;
        bool fromRing;
    };
    const Case cases[] = {{996, false}, {999, false}, {5000, false}, {995, true}, {1, true}};
    for (const Case& c : cases) {
        char* block = ring.Get(c.n);
        ASSERT_NE(block, nullptr) << c.n;
        EXPECT_EQ(FromRing(block), c.fromRing) << c.n;
        std::memset(block, 1, static_cast<size_t>(c.n));
        ring.Put(block);
        EXPECT_EQ(block, nullptr);
    }
    EXPECT_EQ(ring.Get(0), nullptr);
    EXPECT_EQ(ring.Get(-3), nullptr);
    EXPECT_EQ(ring.Get(cchunk::kMaxBytes + 1), nullptr);
}

TEST_F(RingTest, WrapsOnlyOnceTheOldBlocksAreBack) {
    char* big = ring.Get(900);
    EXPECT_EQ(Offset(big), 4);
    EXPECT_EQ(ring.Snapshot().writeOffset, 904);

    char* spill = ring.Get(200);  // would overwrite the 900-byte block: heap, no wrap
    EXPECT_FALSE(FromRing(spill));
    EXPECT_EQ(ring.Snapshot().writeOffset, 904);
    ring.Put(spill);

    ring.Put(big);
    EXPECT_EQ(ring.Snapshot().releaseMark, 904);
    char* wrapped = ring.Get(200);
    EXPECT_EQ(Offset(wrapped), 4);
    ring.Put(wrapped);
}

TEST_F(RingTest, WrapsBehindTheReleaseMarkAndMarksTheLapEnd) {
    char* a = ring.Get(400);  // 0..404
    char* b = ring.Get(400);  // 404..808
    ring.Put(a);              // release mark 404; b still held
    EXPECT_EQ(ring.Snapshot().releaseMark, 404);
    char* c = ring.Get(300);  // 808 + 304 passes the end: wraps to 0, fits below 404
    EXPECT_EQ(Offset(c), 4);
    char* d = ring.Get(100);  // 304 + 104 is not below 404: heap
    EXPECT_FALSE(FromRing(d));
    ring.Put(b);  // the block the ring wrapped behind ends the lap
    EXPECT_EQ(ring.Snapshot().releaseMark, -1);
    ring.Put(d);
    ring.Put(c);
    EXPECT_EQ(ring.Snapshot().releaseMark, 304);
    EXPECT_EQ(ring.Snapshot().heldBlocks, 0);
}

TEST_F(RingTest, ClearStartsAFreshRingAndLeavesItsBytes) {
    char* a = ring.Get(100);
    std::memset(a, 0x33, 100);
    ring.Put(a);
    ring.Clear();
    ccirclechunk::State state = ring.Snapshot();
    EXPECT_EQ(state.writeOffset, 0);
    EXPECT_EQ(state.releaseMark, -1);
    EXPECT_EQ(state.heldBlocks, 0);
    // Every block is written before it is read: clearing a ring of tens of megabytes touches none
    // of its pages.
    EXPECT_EQ(ring.Block()[4], 0x33);
    EXPECT_EQ(ring.Block()[103], 0x33);
    char* again = ring.Get(100);
    EXPECT_EQ(again, ring.Block() + 4);
    ring.Put(again);
}

// The receiving thread fills blocks, the decoding thread checks and gives them back in order:
// a block placed over one still held shows up as a wrong pattern.
TEST(RingConcurrency, BlocksHeldByTheDecoderAreNeverOverwritten) {
    ccirclechunk ring;
    ASSERT_TRUE(ring.Alloc(64 * 1024));
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<char*, int>> queue;
    constexpr int kBlocks = 20000;
    bool corrupt = false;

    std::thread decoder([&] {
        for (int received = 0; received < kBlocks; ++received) {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return !queue.empty(); });
            auto [block, serial] = queue.front();
            queue.pop_front();
            lock.unlock();
            int size = 1 + serial * 7919 % 9000;
            for (int i = 0; i < size; ++i) {
                if (block[i] != static_cast<char>(serial)) corrupt = true;
            }
            ring.Put(block);
        }
    });
    for (int serial = 0; serial < kBlocks; ++serial) {
        int size = 1 + serial * 7919 % 9000;
        char* block = ring.Get(size);
        ASSERT_NE(block, nullptr);
        std::memset(block, static_cast<char>(serial), static_cast<size_t>(size));
        std::lock_guard<std::mutex> lock(mutex);
        queue.emplace_back(block, serial);
        ready.notify_one();
    }
    decoder.join();
    EXPECT_FALSE(corrupt);
    EXPECT_EQ(ring.Snapshot().heldBlocks, 0);
}

}  // namespace
}  // namespace tavrin
