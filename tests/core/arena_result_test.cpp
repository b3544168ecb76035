#include "core/result_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/log_writer.h"
#include "core/memory_chunk_pool.h"

namespace tavrin {
namespace {

const clistchunk* Link(const clistchunkwraper& arena, int index) {
    const clistchunk* link = arena.FirstChunk();
    while (link != nullptr && index-- > 0) {
        link = link->next;
    }
    return link;
}

clistchunkwraper* OwnerSlot(const void* record) {
    clistchunkwraper* owner = nullptr;
    std::memcpy(&owner, static_cast<const char*>(record) - 8, sizeof owner);
    return owner;
}

bool AllZero(const void* bytes, size_t count) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// True when [piece, piece + bytes) lies inside one chunk of the arena.
bool InsideArena(const clistchunkwraper& arena, const void* piece, size_t bytes) {
    const char* p = static_cast<const char*>(piece);
    for (const clistchunk* link = arena.FirstChunk(); link != nullptr; link = link->next) {
        if (p >= link->Block() && p + bytes <= link->Block() + link->Used()) return true;
    }
    return false;
}

TEST(ResultArena, InitSizesTheFirstChunkAndPlacesTheOwnerSlot) {
    struct Case {
        int64_t size;
        bool ok;
        int64_t firstCapacity;
    };
    const Case cases[] = {{100, true, 128}, {56, true, 64}, {57, true, 128}, {150, true, 192}, {1, true, 64},
                          {0, false, 0},    {-5, false, 0}, {cchunk::kMaxBytes, false, 0}};
    for (const Case& c : cases) {
        clistchunkwraper arena(c.size);
        EXPECT_EQ(arena.IsInitialised(), c.ok) << c.size;
        if (!c.ok) continue;
        const clistchunk* first = arena.FirstChunk();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->Capacity(), c.firstCapacity) << c.size;
        EXPECT_EQ(first->Used(), 8);
        EXPECT_EQ(OwnerSlot(first->Block() + 8), &arena);
    }
}

TEST(ResultArena, HeadersFillChunksInChainOrder) {
    clistchunkwraper arena(150);  // first chunk of 192 bytes
    _tagTKDATA* headers[4] = {};
    for (_tagTKDATA*& header : headers) {
        ASSERT_TRUE(arena.AllocDataHeader(&header));
    }
    const clistchunk* first = Link(arena, 0);
    const clistchunk* second = Link(arena, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(headers[0]), first->Block() + 8);
    EXPECT_EQ(reinterpret_cast<char*>(headers[1]), first->Block() + 72);
    EXPECT_EQ(first->Used(), 136);  // 136 + 64 is not below 192: the third goes to a new chunk
    EXPECT_EQ(reinterpret_cast<char*>(headers[2]), second->Block());
    EXPECT_EQ(reinterpret_cast<char*>(headers[3]), second->Block() + 64);
    EXPECT_EQ(second->Capacity(), 192);
    EXPECT_EQ(second->Used(), 128);
    EXPECT_EQ(second->previous, first);
    EXPECT_EQ(Link(arena, 2), nullptr);
    EXPECT_EQ(OwnerSlot(headers[0]), &arena);
}

TEST(ResultArena, CountedAllocatorsRefuseEmptyAndOversizedRequests) {
    clistchunkwraper arena(100);
    TKString* strings = nullptr;
    char* bytes = nullptr;
    _tagTKVARIENT* values = nullptr;
    tablecell* cells = nullptr;
    struct Case {
        const char* what;
        bool expected;
        bool ok;
    };
    // Counts as a server answer may give them: products that wrap a 32-bit size must not pass.
    const Case cases[] = {
        {"0 strings", false, arena.AllocStrings(&strings, 0)},
        {"-1 bytes", false, arena.AllocBytes(&bytes, -1)},
        {"0 values", false, arena.AllocValues(&values, 0)},
        {"0 cells", false, arena.AllocCells(&cells, 0)},
        {"strings wrapping 32 bits", false, arena.AllocStrings(&strings, 0x10000001)},
        {"values wrapping 32 bits", false, arena.AllocValues(&values, 0x08000001)},
        {"INT_MAX cells", false, arena.AllocCells(&cells, INT_MAX)},
        {"values one past the largest chunk", false, arena.AllocValues(&values, cchunk::kMaxBytes / 32 + 1)},
        {"bytes one past the largest chunk", false, arena.AllocBytes(&bytes, cchunk::kMaxBytes + 1)},
        {"3 values", true, arena.AllocValues(&values, 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ok, c.expected) << c.what;
    }
    EXPECT_TRUE(AllZero(values, 3 * sizeof(_tagTKVARIENT)));
}

TEST(ResultArena, PieceLargerThanTheChunksGetsAChunkOfItsOwnSize) {
    clistchunkwraper arena(100);
    char* bytes = nullptr;
    ASSERT_TRUE(arena.AllocBytes(&bytes, 1000));
    const clistchunk* added = Link(arena, 1);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(bytes, added->Block());
    EXPECT_EQ(added->Capacity(), 1000);
    EXPECT_EQ(added->Used(), 1000);
    EXPECT_TRUE(AllZero(bytes, 1000));
}

TEST(ResultArena, ResetHandsOutTheSameZeroedAddressesAgain) {
    clistchunkwraper arena(100);
    auto fill = [&arena](std::vector<void*>& pieces) {
        _tagTKDATA* header = nullptr;
        _tagTKVARIENT* values = nullptr;
        char* text = nullptr;
        ASSERT_TRUE(arena.AllocDataHeader(&header));
        ASSERT_TRUE(arena.AllocValues(&values, 40));  // spills into a second chunk
        ASSERT_TRUE(arena.AllocBytes(&text, 5));
        EXPECT_TRUE(AllZero(header, sizeof *header));
        EXPECT_TRUE(AllZero(values, 40 * sizeof *values));
        EXPECT_TRUE(AllZero(text, 5));
        header->valueCount = 40;
        values[39].vtype = TKVT_DOUBLE;
        std::memcpy(text, "abcd", 5);
        pieces = {header, values, text};
    };
    std::vector<void*> before, after;
    fill(before);
    arena.Reset();
    EXPECT_EQ(arena.FirstChunk()->Used(), 8);
    EXPECT_EQ(OwnerSlot(arena.FirstChunk()->Block() + 8), &arena);
    fill(after);
    EXPECT_EQ(before, after);
}

TEST(ResultArena, TypedPiecesStayAlignedBehindOddByteCounts) {
    clistchunkwraper arena(4096);
    char* text = nullptr;
    _tagTKVARIENT* values = nullptr;
    TKString* strings = nullptr;
    ASSERT_TRUE(arena.AllocBytes(&text, 3));
    ASSERT_TRUE(arena.AllocValues(&values, 2));
    ASSERT_TRUE(arena.AllocBytes(&text, 5));
    ASSERT_TRUE(arena.AllocStrings(&strings, 2));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(values) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(strings) % 8, 0u);
    EXPECT_EQ(text, arena.FirstChunk()->Block() + 8 + 3 + 5 + 64);  // bytes are packed, not aligned
}

// Builds a record the way a data call does: header first, every array carved from the arena.
_tagTKDATA* BuildRecord(clistchunkwraper& arena, const std::vector<std::string>& codes, int indicators, int dates) {
    _tagTKDATA* record = nullptr;
    if (!arena.AllocDataHeader(&record)) return nullptr;
    if (!arena.AllocStrings(&record->codeArray.entries, static_cast<int64_t>(codes.size()))) return nullptr;
    record->codeArray.size = static_cast<int>(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        TKString& entry = record->codeArray.entries[i];
        if (!arena.AllocBytes(&entry.pChar, static_cast<int64_t>(codes[i].size() + 1))) return nullptr;
        std::memcpy(entry.pChar, codes[i].c_str(), codes[i].size() + 1);
        entry.length = static_cast<int>(codes[i].size() + 1);
    }
    if (!arena.AllocStrings(&record->indicatorArray.entries, indicators)) return nullptr;
    record->indicatorArray.size = indicators;
    if (!arena.AllocStrings(&record->dateArray.entries, dates)) return nullptr;
    record->dateArray.size = dates;
    int64_t cells = static_cast<int64_t>(codes.size()) * indicators * dates;
    if (!arena.AllocValues(&record->valueArray, cells)) return nullptr;
    record->valueCount = static_cast<int>(cells);
    return record;
}

TEST(ResultArena, RecordAndEverythingItPointsToComeFromOneArena) {
    auto arena = clistchunkwraper::Create(200);  // small on purpose: the record spans several chunks
    ASSERT_NE(arena, nullptr);
    _tagTKDATA* record = BuildRecord(*arena, {"600000.SH", "000001.SZ"}, 3, 4);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(record), arena->FirstChunk()->Block() + 8);
    EXPECT_EQ(OwnerSlot(record), arena.get());
    EXPECT_NE(Link(*arena, 1), nullptr);
    EXPECT_TRUE(InsideArena(*arena, record->codeArray.entries, 2 * sizeof(TKString)));
    EXPECT_TRUE(InsideArena(*arena, record->codeArray.entries[1].pChar, 10));
    EXPECT_TRUE(InsideArena(*arena, record->indicatorArray.entries, 3 * sizeof(TKString)));
    EXPECT_TRUE(InsideArena(*arena, record->valueArray, 24 * sizeof(_tagTKVARIENT)));
    EXPECT_STREQ(record->codeArray.entries[1].pChar, "000001.SZ");
    // Cells nobody set read as empty values and empty texts.
    for (int i = 0; i < record->valueCount; ++i) {
        EXPECT_EQ(record->valueArray[i].vtype, TKVT_EMPTY);
        EXPECT_EQ(record->valueArray[i].buffer.pChar, nullptr);
    }
    EXPECT_EQ(record->dateArray.entries[3].length, 0);
    arena.release();
    EXPECT_EQ(releasedata(record), 0);  // frees every chunk; the sanitizer build checks for leaks
}

struct ErrorLines {
    std::mutex mutex;
    std::vector<std::string> lines;
};
ErrorLines errorLines;
int CaptureError(const char* line) {
    std::lock_guard<std::mutex> lock(errorLines.mutex);
    errorLines.lines.emplace_back(line);
    return 0;
}

// releasedata logs through the process-wide writer; give it back as it was afterwards.
class ReleaseDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = GetLogWriter().LeastLevel();
        GetLogWriter().SetCallbackAndLevel(CaptureError, kLogDebug);
        std::lock_guard<std::mutex> lock(errorLines.mutex);
        errorLines.lines.clear();
    }
    void TearDown() override { GetLogWriter().SetCallbackAndLevel(nullptr, savedLevel_); }
    size_t Logged() {
        std::lock_guard<std::mutex> lock(errorLines.mutex);
        return errorLines.lines.size();
    }

    int savedLevel_ = kLogInfo;
};

TEST_F(ReleaseDataTest, NullIsIgnoredSilently) {
    EXPECT_EQ(releasedata(nullptr), 0);
    EXPECT_EQ(Logged(), 0u);
}

TEST_F(ReleaseDataTest, RecordGivenBackTwiceOrForeignPointerIsRefusedAndLogged) {
    auto arena = clistchunkwraper::Create(100);
    _tagTKCtrData* table = nullptr;
    ASSERT_TRUE(arena->AllocCtrHeader(&table));
    arena.release();
    EXPECT_EQ(releasedata(table), 0);
    EXPECT_EQ(Logged(), 0u);

    // A second arena may reuse the block; the stale pointer must then not free it either.
    EXPECT_EQ(releasedata(table), 0);
    EXPECT_EQ(Logged(), 1u);

    char foreign[64] = {};
    EXPECT_EQ(releasedata(foreign + 16), 0);
    EXPECT_EQ(Logged(), 2u);
    {
        std::lock_guard<std::mutex> lock(errorLines.mutex);
        EXPECT_NE(errorLines.lines[1].find("[Zr_Error]["), std::string::npos);
        EXPECT_NE(errorLines.lines[1].find("releasedata"), std::string::npos);
    }
}

// Small integers are no records; the owner slot before them is never computed as a pointer
// (the sanitizer build aborts on pointer arithmetic that wraps).
TEST_F(ReleaseDataTest, SmallIntegersAreRefusedAndLogged) {
    const uintptr_t values[] = {1, 7, 8, 64, 4096};
    for (uintptr_t value : values) {
        EXPECT_EQ(releasedata(reinterpret_cast<void*>(value)), 0) << value;
    }
    EXPECT_EQ(Logged(), sizeof values / sizeof values[0]);
}

TEST_F(ReleaseDataTest, PieceThatIsNotTheRecordIsRefused) {
    auto arena = clistchunkwraper::Create(1000);
    _tagTKDATA* record = nullptr;
    _tagTKVARIENT* values = nullptr;
    ASSERT_TRUE(arena->AllocDataHeader(&record));
    ASSERT_TRUE(arena->AllocValues(&values, 4));
    EXPECT_EQ(releasedata(values), 0);
    EXPECT_EQ(Logged(), 1u);
    EXPECT_TRUE(arena->IsInitialised());  // still whole and owned here
}

// The records of arenas the library keeps go to callbacks; a caller who gives one back must not
// free the arena under the library.
TEST_F(ReleaseDataTest, RecordsOfArenasTheLibraryKeepsAreRefused) {
    for (bool keptBeforeInit : {true, false}) {
        SCOPED_TRACE(keptBeforeInit);
        clistchunkwraper arena;
        if (keptBeforeInit) arena.KeepFromRelease();
        ASSERT_TRUE(arena.Init(1000));
        if (!keptBeforeInit) arena.KeepFromRelease();
        _tagTKDATA* record = nullptr;
        ASSERT_TRUE(arena.AllocDataHeader(&record));
        const size_t before = Logged();
        EXPECT_EQ(releasedata(record), 0);
        EXPECT_EQ(Logged(), before + 1);
        EXPECT_EQ(clistchunkwraper::OwnerOf(record), nullptr);
        arena.Rewind();  // still the library's, and whole
        ASSERT_TRUE(arena.AllocDataHeader(&record));
        EXPECT_EQ(releasedata(record), 0);
        EXPECT_EQ(Logged(), before + 2);
    }
}

TEST(ResultArenaPool, LargeBlocksComeBackWarmAndHandOutZeroPieces) {
    // 3.2 MB of values comes from the heap, 6.4 MB from a mapping in huge pages: both are kept.
    for (const int64_t cells : {int64_t{100000}, int64_t{200000}}) {
        SCOPED_TRACE(cells);
        ChunkBlockPool::Instance().Trim();
        std::vector<const char*> releasedBlocks;
        {
            auto arena = clistchunkwraper::Create(cells * 32 + 64);
            ASSERT_NE(arena, nullptr);
            _tagTKDATA* record = BuildRecord(*arena, {"A.SH"}, 1, static_cast<int>(cells));
            ASSERT_NE(record, nullptr);
            std::memset(record->valueArray, 0x6B, static_cast<size_t>(cells) * 32);
            for (const clistchunk* link = arena->FirstChunk(); link != nullptr; link = link->next) {
                releasedBlocks.push_back(link->Block());
            }
            arena.release();
            releasedata(record);
        }
        EXPECT_GE(ChunkBlockPool::Instance().KeptBytes(), static_cast<size_t>(cells * 32));

        auto again = clistchunkwraper::Create(cells * 32 + 64);
        ASSERT_NE(again, nullptr);
        EXPECT_NE(std::find(releasedBlocks.begin(), releasedBlocks.end(), again->FirstChunk()->Block()),
                  releasedBlocks.end());
        EXPECT_EQ(OwnerSlot(again->FirstChunk()->Block() + 8), again.get());
        // The old bytes are zeroed as pieces are handed out, not before.
        _tagTKDATA* header = nullptr;
        _tagTKVARIENT* values = nullptr;
        ASSERT_TRUE(again->AllocDataHeader(&header));
        ASSERT_TRUE(again->AllocValues(&values, cells - 8));
        EXPECT_TRUE(AllZero(header, sizeof *header));
        EXPECT_TRUE(AllZero(values, static_cast<size_t>(cells - 8) * 32));
        again.reset();
        ChunkBlockPool::Instance().Trim();
        EXPECT_EQ(ChunkBlockPool::Instance().KeptBytes(), 0u);
    }
}

TEST(ResultArenaPool, SmallArenasReuseAFewBlocksOfTheirSizeClass) {
    ChunkBlockPool& pool = ChunkBlockPool::Instance();
    pool.Trim();
    // A snapshot's arena (about 90 KB): its block comes back, dirty, and serves the next arena of
    // that size class, whose pieces are zero again.
    const char* first = nullptr;
    {
        auto arena = clistchunkwraper::Create(90000);
        ASSERT_NE(arena, nullptr);
        char* bytes = nullptr;
        ASSERT_TRUE(arena->AllocBytes(&bytes, 80000));
        std::memset(bytes, 0x6B, 80000);
        first = arena->FirstChunk()->Block();
    }
    EXPECT_GE(pool.KeptBytes(), 90000u);
    auto again = clistchunkwraper::Create(89000);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->FirstChunk()->Block(), first);
    _tagTKVARIENT* values = nullptr;
    ASSERT_TRUE(again->AllocValues(&values, 2500));
    EXPECT_TRUE(AllZero(values, 2500 * sizeof *values));
    again.reset();

    // A few blocks per class are kept, the rest freed; blocks below the small minimum never.
    {
        std::vector<std::unique_ptr<clistchunkwraper>> many;
        for (int i = 0; i < 6; ++i) many.push_back(clistchunkwraper::Create(90000));
    }
    const size_t classBytes = 96 * 1024;
    EXPECT_EQ(pool.KeptBytes(), ChunkBlockPool::kMaxSmallPerClass * classBytes);
    { auto tiny = clistchunkwraper::Create(ChunkBlockPool::kMinSmallBytes / 2); }
    EXPECT_EQ(pool.KeptBytes(), ChunkBlockPool::kMaxSmallPerClass * classBytes);
    pool.Trim();
    EXPECT_EQ(pool.KeptBytes(), 0u);
}

TEST(ResultArena, PiecesForWriteAreNotZeroedButEveryOtherPieceIsAfterResetAndRewind) {
    clistchunkwraper arena(4096);
    auto dirtyEverything = [&arena] {
        char* bytes = nullptr;
        ASSERT_TRUE(arena.AllocBytesForWrite(&bytes, 4000));
        std::memset(bytes, 0x5C, 4000);
    };
    dirtyEverything();
    arena.Reset();
    char* text = nullptr;
    _tagTKVARIENT* values = nullptr;
    TKString* strings = nullptr;
    ASSERT_TRUE(arena.AllocBytes(&text, 13));
    ASSERT_TRUE(arena.AllocValues(&values, 20));
    ASSERT_TRUE(arena.AllocStrings(&strings, 30));
    EXPECT_TRUE(AllZero(text, 13));
    EXPECT_TRUE(AllZero(values, 20 * sizeof *values));
    EXPECT_TRUE(AllZero(strings, 30 * sizeof *strings));

    // A piece for write hands out the old bytes in place; the next zeroed piece behind it is zero.
    arena.Reset();
    dirtyEverything();
    arena.Reset();
    _tagTKVARIENT* written = nullptr;
    ASSERT_TRUE(arena.AllocValuesForWrite(&written, 10));
    ASSERT_TRUE(arena.AllocValues(&values, 10));
    EXPECT_EQ(reinterpret_cast<char*>(values), reinterpret_cast<char*>(written) + 320);
    EXPECT_TRUE(AllZero(values, 10 * sizeof *values));

    // Rewind: what is carved next keeps the old bytes, until the next Reset.
    dirtyEverything();
    arena.Rewind();
    ASSERT_TRUE(arena.AllocBytes(&text, 16));
    EXPECT_EQ(text[15], 0x5C);
    arena.Reset();
    ASSERT_TRUE(arena.AllocBytes(&text, 16));
    EXPECT_TRUE(AllZero(text, 16));
}

// RewindTo keeps the pieces below its mark where they are and carves on from it, as a refilled
// record of the same shape needs; once a second chunk is linked it refuses, leaving the arena as is.
TEST(ResultArena, RewindToKeepsThePiecesBelowTheMarkOfTheSingleChunk) {
    clistchunkwraper arena(256);
    char* kept = nullptr;
    char* after = nullptr;
    ASSERT_TRUE(arena.AllocBytesForWrite(&kept, 40));
    std::memset(kept, 0x11, 40);
    const char* mark = arena.Mark();
    ASSERT_TRUE(arena.AllocBytesForWrite(&after, 24));
    EXPECT_EQ(after, mark);
    ASSERT_TRUE(arena.RewindTo(mark));
    char* again = nullptr;
    ASSERT_TRUE(arena.AllocBytesForWrite(&again, 24));
    EXPECT_EQ(again, after);
    EXPECT_EQ(kept[39], 0x11);
    EXPECT_FALSE(arena.RewindTo(arena.FirstChunk()->Block()));  // the owner slot is never handed out

    char* large = nullptr;
    ASSERT_TRUE(arena.AllocBytesForWrite(&large, 250));  // no room left: a second chunk
    const char* end = arena.Mark();
    EXPECT_FALSE(arena.RewindTo(mark));
    EXPECT_EQ(arena.Mark(), end);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(ArenaCursor, PiecesAreCarvedInOrderAndBytesWrittenPastThemAreZeroedForLaterPieces) {
    clistchunkwraper arena(256);
    char* first = nullptr;
    char* second = nullptr;
    {
        ArenaCursor cursor(arena);
        first = cursor.Take(5);
        ASSERT_NE(first, nullptr);
        std::memset(first, 0x5C, ArenaCursor::kSlack);  // a 16-byte store of a shorter text
        second = cursor.Take(7);
        ASSERT_EQ(second, first + 5);
        std::memset(second, 0x5C, ArenaCursor::kSlack);
    }
    EXPECT_TRUE(InsideArena(arena, first, 12));
    // The next zeroed piece starts where the cursor stopped, over bytes it wrote past its pieces.
    char* after = nullptr;
    ASSERT_TRUE(arena.AllocBytes(&after, 32));
    EXPECT_EQ(after, second + 7);
    EXPECT_TRUE(AllZero(after, 32));
}

TEST(ArenaCursor, FullTailClosesTheCursorAndTheArenaCarvesOnWithoutOverlap) {
    // Texts of 9 bytes through a cursor, falling back to the arena whenever the cursor has no
    // room, as the decoders do: every piece inside the arena, none overlapping another.
    clistchunkwraper arena(100);
    std::vector<char*> pieces;
    int refused = 0;
    {
        ArenaCursor cursor(arena);
        for (int i = 0; i < 40; ++i) {
            char* piece = cursor.Take(9);
            if (piece == nullptr) {
                ++refused;
                ASSERT_TRUE(arena.AllocBytesForWrite(&piece, 9));
            } else {
                std::memset(piece, 'a' + i % 26, ArenaCursor::kSlack);
            }
            std::memset(piece, 'a' + i % 26, 9);
            pieces.push_back(piece);
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_NE(Link(arena, 1), nullptr);  // more than one chunk was used
    for (size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(InsideArena(arena, pieces[i], 9));
        EXPECT_EQ(std::string(pieces[i], 9), std::string(9, static_cast<char>('a' + i % 26)));
    }
}

}  // namespace
}  // namespace tavrin
