/*
 * Exercises a table whose cells lie in one flat, row-by-row array backed by an arena. A table must
 * be sized with Prepare before SetCell will store anything, and the results are then read straight
 * from the Cells() array. The tests cover refused sizes, the mapping from row and column to slot,
 * and the ownership of string bytes, which have to live in the table and not in the caller's
 * buffer.
 */
#include "core/table_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace tavrin {
namespace {

// The cell only borrows the text, so the text must stay alive until SetCell returns. The length
// counts the terminating zero: "600000.SH" gives 10.
tablecell TextCell(const char* text) {
    tablecell cell{};
    cell.value.vtype = TKVT_TEXT;
    cell.value.buffer.pChar = const_cast<char*>(text);
    cell.value.buffer.length = static_cast<int>(std::strlen(text) + 1);
    return cell;
}

TEST(TableBuffer, PrepareRefusesEmptyAndOversizedTables) {
    struct Case {
        int64_t rows;
        int64_t columns;
        TKErrorCode expected;
    };
    // Minus 2 times minus 3 is a plausible 6, so testing the product alone would let that pair
    // through; each factor needs its own check.
    const Case cases[] = {{3, 4, TK_SUCCESS},
                          {0, 4, TK_ERR_PARAMETER},
                          {3, 0, TK_ERR_PARAMETER},
                          {-2, -3, TK_ERR_PARAMETER},
                          {65536, 65536, TK_ERR_OUT_OF_MEMORY},  // wraps a 32-bit product to 0
                          {INT_MAX, 2, TK_ERR_OUT_OF_MEMORY},
                          {1000000, 100, TK_ERR_OUT_OF_MEMORY}};  // 6 GB of arena
    for (const Case& c : cases) {
        CTableBuffer table;
        EXPECT_EQ(table.Prepare(c.rows, c.columns), c.expected) << c.rows << " x " << c.columns;
        EXPECT_EQ(table.Cells() != nullptr, c.expected == TK_SUCCESS);
        EXPECT_EQ(table.CellCount(), c.expected == TK_SUCCESS ? c.rows * c.columns : 0);
    }
}

TEST(TableBuffer, SetCellAddressesRowAfterRow) {
    CTableBuffer table;
    ASSERT_EQ(table.Prepare(3, 4), TK_SUCCESS);
    tablecell cell{};
    cell.value.vtype = TKVT_INT;
    cell.value.value.intValue = 42;
    struct Case {
        int row;
        int column;
        TKErrorCode expected;
    };
    // With four columns, row 3 column 0 would be slot 12, the first past the end, and row -1
    // column 3 would be slot -1.
    const Case cases[] = {{2, 1, TK_SUCCESS},           {0, 0, TK_SUCCESS},           {2, 3, TK_SUCCESS},
                          {3, 0, TK_ERR_OUT_OF_BOUNDS}, {-1, 3, TK_ERR_OUT_OF_BOUNDS}, {0, -1, TK_ERR_OUT_OF_BOUNDS},
                          {INT_MAX, INT_MAX, TK_ERR_OUT_OF_BOUNDS}};
    for (const Case& c : cases) {
        EXPECT_EQ(table.SetCell(c.row, c.column, cell), c.expected) << c.row << "," << c.column;
    }
    // Row 2, column 1 lands in slot 2 * 4 + 1 = 9. Slot 8 was not written and must still read as
    // empty.
    EXPECT_EQ(table.Cells()[9].filled, 1);
    EXPECT_EQ(table.Cells()[9].value.value.intValue, 42);
    EXPECT_EQ(table.Cells()[8].filled, 0);
    EXPECT_EQ(table.Cells()[8].value.vtype, TKVT_EMPTY);

    CTableBuffer unprepared;
    EXPECT_EQ(unprepared.SetCell(0, 0, cell), TK_ERR_INTERNAL);
}

TEST(TableBuffer, StringBytesAreCopiedIntoTheTable) {
    CTableBuffer table;
    ASSERT_EQ(table.Prepare(2, 2), TK_SUCCESS);
    char source[] = "600000.SH";
    ASSERT_EQ(table.SetCell(1, 0, TextCell(source)), TK_SUCCESS);
    std::memset(source, 'x', sizeof source - 1);  // the caller's scratch cell is reused
    const tablecell& stored = table.Cells()[2];
    EXPECT_NE(stored.value.buffer.pChar, source);
    EXPECT_STREQ(stored.value.buffer.pChar, "600000.SH");
    EXPECT_EQ(stored.value.buffer.length, 10);

    // Many long strings outgrow the 60 bytes a cell was given: the arena links more chunks.
    std::string longText(500, 'q');
    // The row alternates, so slots 1 and 3 are overwritten in turn. Fifty copies of 501 bytes come
    // to 25,050 bytes.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(table.SetCell(i % 2, 1, TextCell(longText.c_str())), TK_SUCCESS);
    }
    EXPECT_EQ(std::string(table.Cells()[3].value.buffer.pChar), longText);
    // Growth must not move or free earlier strings, since cells hold raw pointers to them.
    EXPECT_STREQ(table.Cells()[2].value.buffer.pChar, "600000.SH");
}

TEST(TableBuffer, OddStringLengths) {
    CTableBuffer table;
    ASSERT_EQ(table.Prepare(1, 2), TK_SUCCESS);
    char bytes[4] = {1, 2, 3, 4};
    tablecell empty{};
    empty.value.vtype = TKVT_BYTES;
    empty.value.buffer = {bytes, 0};
    EXPECT_EQ(table.SetCell(0, 0, empty), TK_SUCCESS);
    EXPECT_EQ(table.Cells()[0].value.buffer.pChar, nullptr);  // never left pointing at the caller's bytes
    // The copy still points at the caller's bytes, so a refused cell must not keep that pointer
    // either.
    tablecell negative = empty;
    negative.value.buffer.length = -4;
    EXPECT_EQ(table.SetCell(0, 1, negative), TK_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(table.Cells()[1].value.buffer.pChar, nullptr);
}

}  // namespace
}  // namespace tavrin
