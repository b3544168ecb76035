// The real-time indicator catalogues and the cell decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/result_arena.h"
#include "quotes/cell_decoder.h"
#include "quotes/indicator_mgr.h"
#include "quotes/inflate_block.h"

#include <zlib.h>

namespace tavrin {
namespace {

// Ids in the result stand in the order of the list, parallel to the names. Parsing trims blanks,
// raises to upper case and skips the empty item between two commas, so four items give three
// entries. An id can be negative, as -2 for PCTCHANGE shows.
TEST(IndicatorCatalogue, ParsesListsAndSelectsGroups) {
    const CIndicatorMgr& catalogue = GetIndicatorMgr();
    EXPECT_EQ(catalogue.Rows().size(), 150u);
    EXPECT_EQ(GetChqIndicatorMgr().Find(8550)->code, "IOPV");
    std::vector<std::string> names;
    std::vector<int16_t> ids;
    ASSERT_TRUE(catalogue.ParseIndicatorList("now , Volume,,pctchange", names, ids));
    EXPECT_EQ(names, (std::vector<std::string>{"NOW", "VOLUME", "PCTCHANGE"}));
    EXPECT_EQ(ids, (std::vector<int16_t>{8002, 8006, -2}));
    // One unknown name fails the whole list, even though NOW is known.
    EXPECT_FALSE(catalogue.ParseIndicatorList("NOW,NOPE", names, ids));
    EXPECT_EQ(catalogue.Find(8060)->code, "BLOCKAVEPRICE");
    EXPECT_EQ(catalogue.Find(7001)->code, "DATE");
    int32_t type = 0;
    // The lookup of an unknown id returns false and still leaves 1 in the output.
    EXPECT_FALSE(catalogue.GetValueType(9999, type));
    EXPECT_EQ(type, 1);

    // `error` is the expected return value: true means the fields don't share one push type, yet a
    // type is still selected. TIME adapts to NOW (16064) or SUPINFLOW (16091) but clashes with
    // DDX, and alone it selects 0.
    struct Case {
        const char* list;
        bool error;
        int32_t type;
    } cases[] = {{"NOW,SUPINFLOW", true, 16064}, {"TIME,DDX", true, 16094}, {"TIME,SUPINFLOW", false, 16091},
                 {"DDX,DDY", false, 16094},      {"TIME", false, 0},       {"NOW,TIME", false, 16064}};
    for (const Case& c : cases) {
        ASSERT_TRUE(catalogue.ParseIndicatorList(c.list, names, ids));
        // Reset for each case; otherwise the 16094 left by "DDX,DDY" could leak into the "TIME"
        // case, which expects 0.
        int32_t selected = 0;
        EXPECT_EQ(catalogue.SelectPushType(ids, selected), c.error) << c.list;
        EXPECT_EQ(selected, c.type) << c.list;
    }
    // A single level-7 price is enough to set both the full and the deep check, while the mid
    // check stays false.
    ASSERT_TRUE(catalogue.ParseIndicatorList("NOW,BUYPRICE7", names, ids));
    EXPECT_TRUE(catalogue.HasFullDepthField(ids));
    EXPECT_TRUE(catalogue.HasDeepDepthField(ids));
    EXPECT_FALSE(catalogue.HasMidDepthField(ids));
}

// The body is read front to back through one shared `pos`: char at 0, int16 at 1, float at 3,
// empty text at 7, and "abc" with its length byte at 8, 12 bytes in all. The third argument is the
// wire type and the fourth an exclusive end offset, so each call depends on the one before having
// advanced `pos` correctly.
TEST(CellDecoder, ReadsEveryWireTypeWithinTheLimit) {
    std::string body;
    body += '\x07';                        // char
    body += std::string("\x34\x12", 2);   // int16
    float f = 10.5f;
    body.append(reinterpret_cast<const char*>(&f), 4);
    body += '\0';                          // text of length 0
    body += '\x03';
    body += "abc";
    QuoteScratchCell scratch;
    int pos = 0;
    const int end = static_cast<int>(body.size());
    ASSERT_EQ(decode2celldataex(body.data(), pos, 1, end, scratch), 0);
    EXPECT_EQ(scratch.cell.value.vtype, TKVT_CHAR);
    ASSERT_EQ(decode2celldataex(body.data(), pos, 2, end, scratch), 0);
    EXPECT_EQ(scratch.cell.value.value.shortValue, 0x1234);
    // The float takes bytes 3 to 6, so a limit of 7 just fits.
    ASSERT_EQ(decode2celldataex(body.data(), pos, 5, 7, scratch), 0);  // ends exactly at the limit
    EXPECT_EQ(scratch.cell.value.value.floatValue, 10.5f);
    // Text of length 0 becomes an empty cell, not an empty string, but its length byte is still
    // consumed: `pos` goes from 7 to 8.
    ASSERT_EQ(decode2celldataex(body.data(), pos, 7, end, scratch), 0);
    EXPECT_EQ(scratch.cell.value.vtype, TKVT_EMPTY);
    EXPECT_EQ(pos, 8);
    ASSERT_EQ(decode2celldataex(body.data(), pos, 7, end, scratch), 0);
    EXPECT_EQ(scratch.cell.value.vtype, TKVT_TEXT);
    // The length reported is the fixed cell size, not 3; the terminator marks where the text ends.
    EXPECT_EQ(scratch.cell.value.buffer.length, kCellTextBytes);
    EXPECT_STREQ(scratch.cell.value.buffer.pChar, "abc");

    pos = 3;
    EXPECT_EQ(decode2celldataex(body.data(), pos, 5, 6, scratch), TK_ERR_PARSE_DATA);  // one byte short
    // 8 is not a wire type the decoder accepts.
    EXPECT_EQ(decode2celldataex(body.data(), pos, 8, end, scratch), TK_ERR_PARSE_DATA);
    pos = 8;
    // The text needs bytes 8 to 11 and the limit is 11, so it fails, and `pos` must stay on the
    // length byte.
    EXPECT_EQ(decode2celldataex(body.data(), pos, 7, end - 1, scratch), TK_ERR_PARSE_DATA);  // text past the end
    EXPECT_EQ(pos, 8);
}

// The `false` argument marks the cell as unchanged. Push type 0 then yields an empty value, while
// types 1 and 2 carry the cell's float over.
TEST(CellDecoder, PushTypeZeroEmptiesUnchangedCells) {
    clistchunkwraper arena(4096);
    tablecell cell{};
    cell.value.vtype = TKVT_FLOAT;
    cell.value.value.floatValue = 1.5f;
    _tagTKVARIENT value{};
    ASSERT_EQ(CopyCellToValue(arena, cell, value, false, 0), 0);
    EXPECT_EQ(value.vtype, TKVT_EMPTY);
    for (int pushType : {1, 2}) {
        ASSERT_EQ(CopyCellToValue(arena, cell, value, false, pushType), 0);
        EXPECT_EQ(value.vtype, TKVT_FLOAT);
    }
}

TEST(InflateBlockTest, GrowsByTheEstimateAndKeepsTheBuffer) {
    // 15 MiB of zeros: the first try with 10 MiB fails, the estimate gives 20 MiB.
    const std::string plain(15 * InflateBlock::kMiB, '\0');
    std::string gz;
    {
        z_stream s{};
        // Window bits 31 are 15 for the largest window plus 16 for a gzip wrapper.
        deflateInit2(&s, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        // With deflateBound's size, one deflate call with Z_FINISH can complete the stream; the
        // surplus is cut off afterwards.
        gz.resize(deflateBound(&s, plain.size()));
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
        s.avail_in = static_cast<uInt>(plain.size());
        s.next_out = reinterpret_cast<Bytef*>(&gz[0]);
        s.avail_out = static_cast<uInt>(gz.size());
        ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
        gz.resize(s.total_out);
        deflateEnd(&s);
    }
    InflateBlock inflater;
    const char* out = nullptr;
    int64_t length = 0;
    // The third argument says whether the input is compressed: 1 here, 0 for the plain bytes at
    // the end.
    ASSERT_EQ(inflater.Inflate(gz.data(), static_cast<int32_t>(gz.size()), 1, out, length), 0);
    EXPECT_EQ(length, static_cast<int64_t>(plain.size()));
    EXPECT_EQ(inflater.BufferBytes(), 20 * InflateBlock::kMiB);
    // Half the stream lacks its end, so inflating must fail, and the failure must neither shrink
    // nor grow the buffer.
    std::string damaged = gz.substr(0, gz.size() / 2);
    EXPECT_EQ(inflater.Inflate(damaged.data(), static_cast<int32_t>(damaged.size()), 1, out, length), TK_ERR_GZIP);
    EXPECT_EQ(inflater.BufferBytes(), 20 * InflateBlock::kMiB);
    // Uncompressed input comes back unchanged through the same outputs, even after a failed call
    // on this object.
    EXPECT_EQ(inflater.Inflate("plain", 5, 0, out, length), 0);
    EXPECT_EQ(std::string(out, length), "plain");
}

}  // namespace
}  // namespace tavrin
