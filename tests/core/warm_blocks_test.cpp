// Warm blocks: a freed block serves its thread's next request of about its size (and only a block
// of a kept size taken from the heap says it is fresh), blocks freed on another thread stay with
// that thread, small and huge blocks are never kept, and a thread's blocks go when it ends.
#include "core/warm_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

namespace {

constexpr size_t kMb = 1024 * 1024;

class WarmBlockPool : public ::testing::Test {
protected:
    void SetUp() override { tavrin::TrimWarmBlocks(); }
    void TearDown() override { tavrin::TrimWarmBlocks(); }
};

TEST_F(WarmBlockPool, AFreedBlockServesTheNextRequestOfAboutItsSize) {
    tavrin::WarmBytes first = tavrin::TakeWarmBlock(3 * kMb);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first.get_deleter().fresh);
    std::memset(first.get(), 'x', 3 * kMb);  // every byte is usable
    const char* address = first.get();
    const size_t kept = tavrin::WarmBytesKept();
    first.reset();
    EXPECT_GE(tavrin::WarmBytesKept(), kept + 3 * kMb);

    // More than twice smaller, or larger: a fresh block; the kept one stays.
    tavrin::WarmBytes tiny = tavrin::TakeWarmBlock(kMb);
    tavrin::WarmBytes larger = tavrin::TakeWarmBlock(4 * kMb);
    EXPECT_NE(tiny.get(), address);
    EXPECT_NE(larger.get(), address);

    tavrin::WarmBytes again = tavrin::TakeWarmBlock(2 * kMb);
    EXPECT_EQ(again.get(), address);
    EXPECT_FALSE(again.get_deleter().fresh);
    EXPECT_EQ(again[3 * kMb - 1], 'x');  // not zeroed
}

TEST_F(WarmBlockPool, SmallHugeAndPlainHeapBlocksAreNeverKept) {
    const size_t before = tavrin::WarmBytesKept();
    EXPECT_FALSE(tavrin::TakeWarmBlock(100).get_deleter().fresh);
    tavrin::TakeWarmBlock(tavrin::kMinKeptBlockBytes - 1).reset();
    tavrin::WarmBytes(new char[4 * kMb]).reset();  // a plain heap block goes back to the heap
    EXPECT_EQ(tavrin::WarmBytesKept(), before);
    tavrin::WarmBytes huge = tavrin::TakeWarmBlock(tavrin::kMaxKeptBlockBytes + 1);
    ASSERT_NE(huge, nullptr);
    huge.reset();
    EXPECT_EQ(tavrin::WarmBytesKept(), before);
}

TEST_F(WarmBlockPool, AThreadKeepsAtMostItsSlotsPreferringLargerBlocks) {
    tavrin::WarmBytes blocks[tavrin::kWarmBlocksPerThread + 1];
    for (int i = 0; i <= tavrin::kWarmBlocksPerThread; ++i) blocks[i] = tavrin::TakeWarmBlock((i + 1) * kMb / 2);
    const size_t before = tavrin::WarmBytesKept();
    for (auto& block : blocks) block.reset();
    // The smallest (512 KiB) was pushed out by the larger ones.
    size_t expected = 0;
    for (int i = 1; i <= tavrin::kWarmBlocksPerThread; ++i) expected += (i + 1) * kMb / 2;
    EXPECT_EQ(tavrin::WarmBytesKept() - before, expected);
}

TEST_F(WarmBlockPool, BlocksStayWithTheThreadThatFreesThemAndGoWhenItEnds) {
    tavrin::WarmBytes block = tavrin::TakeWarmBlock(2 * kMb);
    const char* address = block.get();
    const size_t before = tavrin::WarmBytesKept();
    size_t keptInThread = 0;
    const char* reusedInThread = nullptr;
    std::thread other([&] {
        block.reset();  // into this thread's cache
        keptInThread = tavrin::WarmBytesKept();
        tavrin::WarmBytes again = tavrin::TakeWarmBlock(2 * kMb);
        reusedInThread = again.get();
    });
    other.join();
    EXPECT_GE(keptInThread, before + 2 * kMb);
    EXPECT_EQ(reusedInThread, address);
    EXPECT_EQ(tavrin::WarmBytesKept(), before);  // freed with the thread
}

}  // namespace
