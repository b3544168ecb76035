// Whole answer bodies into tables, malformed bodies, the table operations and the record fillers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "tests/interface/decoder_body_builder.h"

namespace tavrin {
namespace decoder_tables_test {

using namespace testing_body;

// Builds answer bodies from blocks and checks what ParseAnswerTables makes of them, whole, cut
// short and malformed. The later tests take a parsed table through its column operations and its
// conversion to variants, then cover the number texts, the record fillers and the result budget.
// PricesBlock and MixedBlock are the shared input of the body tests, and AbcTable that of the
// table operations. The result codes are spelled out as numbers here, so a change of a code's
// value fails these tests.
constexpr int kOk = 0;
constexpr int kNoRoom = 10000003;
constexpr int kMalformed = 10000004;
constexpr int kInternal = 10000007;
constexpr int kOutOfBounds = 10000008;
constexpr int kNoData = 10000009;

std::string Bytes1(int b) { return std::string(1, static_cast<char>(b)); }

Block PricesBlock() {
    Block block{"prices", {{"CODE", kWireUtf8}, {"Date", kWireDateText}, {"close", kWireDecimal}, {"vol", kWireInt64}}, ""};
    // Two rows of four values, in column order. Decimal takes low word, high word, scale and sign,
    // so the closes are 1234 / 10^2 = 12.34 and -5. The first date carries a time that the parser
    // has to cut, the second has none.
    block.values = Text("600000.SH") + Text("2024-01-02 00:00:00") + Decimal(1234, 0, 2, false) + Le<int64_t>(900) +
                   Text("000001.SZ") + Text("2024-01-03") + Decimal(5, 0, 0, true) + Le<int64_t>(INT64_MAX);
    return block;
}

Block MixedBlock() {
    Block block{"mixed", {{"flag", kWireBool}, {"raw", kWireBytes}, {"none", kWireNone}, {"f", kWireFloat}}, ""};
    // One row of 12 bytes: a one-byte flag, a four-byte length with two bytes, one byte for the
    // column without a value, and a four-byte float. The none column still takes its byte, and
    // leaving it out would shift the float.
    block.values = Bytes1(1) + Le<int32_t>(2) + "ab" + Bytes1(0) + Le(2.5f);
    return block;
}

// A body held in a buffer of exactly its size, so that AddressSanitizer sees any read past it.
TKErrorCode ParseExact(const std::string& body, size_t length, AnswerTableList& list) {
    // The length must not exceed the body, since the end iterator is computed from it. Length 0 is
    // passed on as a null pointer.
    std::vector<char> exact(body.begin(), body.begin() + static_cast<long>(length));
    return ParseAnswerTables(exact.empty() ? nullptr : exact.data(), static_cast<int64_t>(length), list);
}

TEST(DecoderTables, TwoBlocksBecomeTwoTablesWithTheirHeadNamesTypesAndCells) {
    const std::string body = Body({PricesBlock(), MixedBlock()});
    AnswerTableList list;
    ASSERT_EQ(ParseAnswerTables(body.data(), body.size(), list), kOk);
    EXPECT_EQ(list.code, kOk);
    EXPECT_EQ(list.bodyLength, static_cast<int64_t>(body.size()));
    // The length is given because the kept head is compared as eight raw bytes, with no terminator
    // relied on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.head), 8), "HEAD0123");
    ASSERT_EQ(list.tables.size(), 2u);

    const AnswerTable& prices = *list.tables[0];
    EXPECT_EQ(prices.name, "prices");
    EXPECT_EQ(prices.columnNames, (std::vector<std::string>{"CODE", "Date", "close", "vol"}));
    // Decimal columns hold doubles once parsed.
    EXPECT_EQ(prices.columnTypes, (std::vector<int>{kWireUtf8, kWireDateText, kWireDouble, kWireInt64}));
    ASSERT_EQ(prices.RowCount(), 2);
    // Cells lie in one flat list, row after row, at row * columns + column. With four columns,
    // index 5 is the date of the second row and index 6 its close.
    EXPECT_EQ(prices.cells[0].text, "600000.SH");
    EXPECT_EQ(prices.cells[1].text, "2024-01-02");
    EXPECT_DOUBLE_EQ(prices.cells[2].value.doubleValue, 12.34);
    EXPECT_EQ(prices.cells[3].value.int64Value, 900);
    EXPECT_EQ(prices.cells[5].text, "2024-01-03");
    EXPECT_DOUBLE_EQ(prices.cells[6].value.doubleValue, -5.0);

    const AnswerTable& mixed = *list.tables[1];
    ASSERT_EQ(mixed.RowCount(), 1);
    EXPECT_EQ(mixed.cells[0].value.byteValue, 1);
    EXPECT_TRUE(mixed.cells[1].text.empty());  // byte strings are skipped in tables
    EXPECT_EQ(mixed.cells[3].value.floatValue, 2.5f);

    // The references prices and mixed were reached through the list, so nothing may use them after
    // this call.
    ClearAnswerTables(list);
    EXPECT_TRUE(list.tables.empty());
}

TEST(DecoderTables, BodyLengthRules) {
    const std::string body = Body({});
    AnswerTableList list;
    // A null body or a zero length is reported as an internal error, apart from a body that is too
    // short. One to seven bytes are malformed, and exactly eight, a head with nothing behind it,
    // give "no data".
    EXPECT_EQ(ParseAnswerTables(nullptr, 20, list), kInternal);
    EXPECT_EQ(ParseAnswerTables(body.data(), 0, list), kInternal);
    for (int64_t length = 1; length < 8; ++length) EXPECT_EQ(ParseExact(body, length, list), kMalformed) << length;
    EXPECT_EQ(ParseExact(body, 8, list), kNoData);
    EXPECT_EQ(list.code, kNoData);
    // Nine bytes are enough for this check alone. The parser still refuses such a body, as the cut
    // test below expects for length 9.
    EXPECT_EQ(CheckAnswerBody(body.data(), 9), kOk);
}

TEST(DecoderTables, ABlockWithoutColumnsOrRowsIsAnEmptyTable) {
    const std::string body = Body({Block{"empty", {}, ""}, Block{"header only", {{"a", kWireInt}}, ""}});
    AnswerTableList list;
    ASSERT_EQ(ParseAnswerTables(body.data(), body.size(), list), kOk);
    ASSERT_EQ(list.tables.size(), 2u);
    EXPECT_EQ(list.tables[0]->RowCount(), 0);
    EXPECT_EQ(list.tables[1]->ColumnCount(), 1);
    EXPECT_EQ(list.tables[1]->RowCount(), 0);
}

TEST(DecoderTables, ABodyCutAtAnyByteIsMalformedUnlessTheCutFallsBetweenBlocks) {
    const std::string first = Body({PricesBlock()});
    const std::string body = Body({PricesBlock(), MixedBlock()});
    // Starts at 9 because a body of 8 bytes gives "no data" instead. Every length gets a new list,
    // so a table counted here was read from this cut. Past the first block's end the first table
    // stays in the list although the code is an error.
    for (size_t length = 9; length < body.size(); ++length) {
        SCOPED_TRACE(length);
        AnswerTableList list;
        const TKErrorCode code = ParseExact(body, length, list);
        if (length == first.size()) {
            EXPECT_EQ(code, kOk);
            EXPECT_EQ(list.tables.size(), 1u);
        } else {
            EXPECT_EQ(code, kMalformed);
            EXPECT_EQ(list.tables.size(), length > first.size() ? 1u : 0u);
        }
    }
}

// The fuzzer's seeds come from a third encoder (fuzz/make_corpus.py): each must read back whole.
TEST(DecoderTables, FuzzSeedBodiesAreValid) {
    // The corpus is found from the source folder given at build time, so the test does not depend
    // on the working directory.
    const std::string folder = std::string(TAVRIN_SOURCE_DIR) + "/fuzz/corpus/answer_decoder/";
    struct Seed {
        const char* name;
        int code;
        size_t tables;
    } seeds[] = {{"every_type", kOk, 1}, {"two_blocks", kOk, 2}, {"empty_blocks", kOk, 2}, {"dates", kOk, 1},
                 {"head_only", kNoData, 0}};
    for (const Seed& seed : seeds) {
        SCOPED_TRACE(seed.name);
        size_t size = 0;
        auto bytes = ReadWholeFile((folder + seed.name).c_str(), size);
        ASSERT_NE(bytes, nullptr);
        AnswerTableList list;
        EXPECT_EQ(ParseExact(std::string(bytes.get(), size), size, list), seed.code);
        EXPECT_EQ(list.tables.size(), seed.tables);
    }
}

// Blocks whose inner bytes are given whole, behind a valid first block.
std::string RawBlock(const std::string& inner, int64_t declaredLength) { return Le(declaredLength) + inner; }

TEST(DecoderTables, MalformedBlocksKeepTheTablesReadBeforeThem) {
    // Four bytes of 0xFF give 28 set bits and 0x0F the top four, so the varint reads as -1.
    const std::string negativeVarint = std::string("\xFF\xFF\xFF\xFF\x0F", 5);
    const std::string oneColumn = Text("a") + Bytes1(kWireInt);
    // A two-byte length, then three bytes of descriptor: the name's length byte, "a" and the type
    // byte. That makes five bytes in all.
    const std::string descriptors = Le<int16_t>(static_cast<int16_t>(oneColumn.size())) + oneColumn;
    // The number passed to RawBlock is the block length as declared, which some cases set apart
    // from the bytes that follow. In "half a row" it is 2 for the name, 5 for the descriptors and
    // 6 for values: one whole int and two bytes left over. In "descriptor without its type byte"
    // the block has room for all three descriptor bytes but its area is declared as two, so the
    // area's own limit has to stop the read.
    struct Case {
        const char* label;
        std::string block;
    } cases[] = {
        {"block length past the body", RawBlock(Text("t") + Le<int16_t>(0), 100)},
        {"negative block length", RawBlock(Text("t") + Le<int16_t>(0), -3)},
        {"block length shorter than its name", RawBlock(Text("table") + Le<int16_t>(0), 3)},
        {"no room for the descriptor length", RawBlock(Text("t") + Bytes1(0), 3)},
        {"name with a negative length", RawBlock(negativeVarint + Le<int16_t>(0), 7)},
        {"name varint cut by the block end", RawBlock(std::string("\x80\x80", 2), 2)},
        {"negative descriptor length", RawBlock(Text("t") + Le<int16_t>(-1), 4)},
        {"descriptor area past the block", RawBlock(Text("t") + Le<int16_t>(40) + oneColumn, 4 + oneColumn.size())},
        {"descriptor without its type byte",
         RawBlock(Text("t") + Le<int16_t>(2) + Text("a") + Bytes1(kWireInt), 4 + 3)},
        {"descriptor name past its area",
         RawBlock(Text("t") + Le<int16_t>(2) + Text("abc") + Bytes1(kWireInt), 4 + 5)},
        {"values without columns", RawBlock(Text("t") + Le<int16_t>(0) + "xyz", 4 + 3)},
        {"half a row", RawBlock(Text("t") + descriptors + Le<int32_t>(1) + "\x01\x02", 2 + descriptors.size() + 6)},
        {"wire type above 16",
         RawBlock(Text("t") + Le<int16_t>(3) + Text("a") + Bytes1(17) + "\x01", 2 + 2 + 3 + 1)},
        {"text value past the block", RawBlock(Text("t") + Le<int16_t>(3) + Text("a") + Bytes1(kWireText) + Text("abcdef"),
                                               2 + 2 + 3 + 4)},
        {"byte string length past the block",
         RawBlock(Text("t") + Le<int16_t>(3) + Text("a") + Bytes1(kWireBytes) + Le<int32_t>(1000) + "zz",
                  2 + 2 + 3 + 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string body = Body({PricesBlock()}) + c.block;
        AnswerTableList list;
        EXPECT_EQ(ParseExact(body, body.size(), list), kMalformed);
        EXPECT_EQ(list.code, kMalformed);
        // A caller may therefore get an error code together with usable tables. The broken block
        // itself adds none.
        ASSERT_EQ(list.tables.size(), 1u);
        EXPECT_EQ(list.tables[0]->name, "prices");
    }
}

TEST(DecoderTables, BlockHeadGivesWalkersTheColumnsAndTheValueRange) {
    const std::string body = Body({PricesBlock(), MixedBlock()});
    const std::string first = Body({PricesBlock()});
    AnswerBlock block;
    int64_t position = kAnswerHeadBytes;
    ASSERT_EQ(ReadAnswerBlockHead(body.data(), body.size(), position, block), kOk);
    EXPECT_EQ(block.name, "prices");
    ASSERT_EQ(block.columns.size(), 4u);
    EXPECT_EQ(block.columns[2].name, "close");
    EXPECT_EQ(block.columns[2].wireType, kWireDecimal);  // walkers see the wire type itself
    // The head read leaves the position on the first value, so a walker can start reading without
    // any further step.
    EXPECT_EQ(position, block.valuesStart);
    // The end is an offset from the start of the body, not the length of the block.
    EXPECT_EQ(block.end, static_cast<int64_t>(first.size()));
    // Walking the values with the skipper lands exactly on the block end.
    int rows = 0;
    // Each round of the inner loop skips one row. There is no row count to read here: the rows end
    // where the block ends.
    while (position < block.end) {
        for (const AnswerColumn& column : block.columns) {
            ASSERT_EQ(SkipAnswerValue(body.data(), position, column.wireType, block.end), kOk);
        }
        ++rows;
    }
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(position, block.end);
    // The end of one block is where the next begins, so the same position serves again. The same
    // AnswerBlock is refilled as well, with the second block's name and end.
    ASSERT_EQ(ReadAnswerBlockHead(body.data(), body.size(), position, block), kOk);
    EXPECT_EQ(block.name, "mixed");
    EXPECT_EQ(block.end, static_cast<int64_t>(body.size()));
}

// ---- Table operations ----------------------------------------------------------------------

AnswerTable AbcTable() {
    Block block{"abc", {{"A", kWireInt}, {"B", kWireUtf8}, {"C", kWireDecimal}}, ""};
    // The rows are 1, "one", 1.5 and 2, an empty text, -2.5. Decimal(15, 0, 1, false) is 15 / 10,
    // and the last one carries the sign.
    block.values = Le<int32_t>(1) + Text("one") + Decimal(15, 0, 1, false) + Le<int32_t>(2) + Text("") +
                   Decimal(25, 0, 1, true);
    const std::string body = Body({block});
    AnswerTableList list;
    // An ASSERT cannot be used in a function that returns a value. If parsing gave no table, at(0)
    // below throws rather than reading past the list.
    EXPECT_EQ(ParseAnswerTables(body.data(), body.size(), list), kOk);
    // The table is moved out because the list ends with this function.
    return std::move(*list.tables.at(0));
}

std::vector<int> IntColumn(AnswerTable& table, int index) {
    std::vector<AnswerCell*> cells;
    std::vector<int> values;
    // A negative result means there is no such column and gives an empty list. The cells are then
    // read as ints without a look at the column type, so the caller must pass an int column.
    if (table.GetColumn(index, cells) < 0) return values;
    for (const AnswerCell* cell : cells) values.push_back(cell->value.intValue);
    return values;
}

TEST(DecoderTableOps, FindAndGetColumns) {
    AnswerTable table = AbcTable();
    // Names are matched without regard to case: "b" finds column "B".
    EXPECT_EQ(table.FindColumn("b"), 1);
    EXPECT_EQ(table.FindColumn("C"), 2);
    EXPECT_EQ(table.FindColumn("D"), -1);
    EXPECT_EQ(IntColumn(table, 0), (std::vector<int>{1, 2}));
    // Starts with one entry to show that a refused index also clears the caller's list.
    std::vector<AnswerCell*> cells{nullptr};
    EXPECT_EQ(table.GetColumn(3, cells), -1);
    EXPECT_EQ(table.GetColumn(-1, cells), -1);
    EXPECT_TRUE(cells.empty());
    ASSERT_EQ(table.GetColumn(1, cells), 1);
    EXPECT_EQ(cells[0]->text, "one");
}

// The target is the column's index after the move: taking 0 to 2 turns A, B, C into B, C, A, with
// the columns between shifting by one. An index outside the table, such as 3 or -1, changes
// nothing.
TEST(DecoderTableOps, MoveColumnCarriesNameTypeAndEveryRowsCell) {
    struct Case {
        int from, to;
        std::vector<std::string> names;
    } cases[] = {
        {0, 2, {"B", "C", "A"}}, {2, 0, {"C", "A", "B"}}, {1, 1, {"A", "B", "C"}},
        {0, 3, {"A", "B", "C"}}, {-1, 0, {"A", "B", "C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " to " << c.to);
        AnswerTable table = AbcTable();
        table.MoveColumn(c.from, c.to);
        EXPECT_EQ(table.columnNames, c.names);
        const int a = table.FindColumn("A");
        EXPECT_EQ(table.columnTypes[a], kWireInt);
        EXPECT_EQ(IntColumn(table, a), (std::vector<int>{1, 2}));
        // A column index below the column count addresses the first row of the flat cell list, so
        // this is B's cell in row 0.
        EXPECT_EQ(table.cells[table.FindColumn("B")].text, "one");
    }
}

TEST(DecoderTableOps, SelectAndDropColumns) {
    AnswerTable table = AbcTable();
    AnswerTable selected;
    // The result follows the request: its order, its spelling ("c" although the table has "C"),
    // and a place for a name that was not found. That column gets kAbsentColumnType, so the caller
    // can count on column i answering name i.
    table.SelectColumns({"c", "missing", "A"}, selected);
    EXPECT_EQ(selected.name, "abc");
    EXPECT_EQ(selected.columnNames, (std::vector<std::string>{"c", "missing", "A"}));
    EXPECT_EQ(selected.columnTypes, (std::vector<int>{kWireDouble, kAbsentColumnType, kWireInt}));
    ASSERT_EQ(selected.RowCount(), 2);
    // With three columns, index 3 is the first cell of the second row, the -2.5 of column C. Index
    // 5 is the 2 of column A.
    EXPECT_DOUBLE_EQ(selected.cells[3].value.doubleValue, -2.5);
    EXPECT_EQ(selected.cells[5].value.intValue, 2);

    clistchunkwraper arena(4096);
    _tagTKVARIENT values[6] = {};
    ASSERT_EQ(selected.ToVariants(values, 6, &arena), kOk);
    // Indexes 1 and 4 are the absent column in the two rows. It becomes an empty value and not an
    // error.
    EXPECT_EQ(values[1].vtype, TKVT_EMPTY);
    EXPECT_EQ(values[4].vtype, TKVT_EMPTY);
    EXPECT_EQ(values[2].vtype, TKVT_INT);

    AnswerTable dropped;
    // Here an unknown name is passed over, and "b" again matches "B". Two columns remain, so index
    // 2 is the second row's A.
    table.DropColumns({"b", "nothing"}, dropped);
    EXPECT_EQ(dropped.columnNames, (std::vector<std::string>{"A", "C"}));
    ASSERT_EQ(dropped.cells.size(), 4u);
    EXPECT_EQ(dropped.cells[2].value.intValue, 2);
    EXPECT_DOUBLE_EQ(dropped.cells[3].value.doubleValue, -2.5);
    AnswerTable all;
    table.DropColumns({}, all);
    EXPECT_EQ(all.cells.size(), table.cells.size());
}

TEST(DecoderTableOps, ToVariantsConvertsByColumnTypeAndRefusesAShortArray) {
    AnswerTable table = AbcTable();
    clistchunkwraper arena(4096);
    _tagTKVARIENT values[6];
    // A fill pattern makes untouched entries visible. The table has 2 * 3 = 6 cells, so room for 5
    // must be refused before the first write, not after five.
    std::memset(values, 0xAB, sizeof values);
    EXPECT_EQ(table.ToVariants(values, 5, &arena), kOutOfBounds);
    for (const _tagTKVARIENT& v : values) EXPECT_EQ(v.vtype, static_cast<int>(0xABABABAB));  // nothing written

    ASSERT_EQ(table.ToVariants(values, 6, &arena), kOk);
    EXPECT_EQ(values[0].vtype, TKVT_INT);
    EXPECT_EQ(values[1].vtype, TKVT_TEXT);
    EXPECT_STREQ(values[1].buffer.pChar, "one");
    // The length counts the terminator: three letters and a zero byte.
    EXPECT_EQ(values[1].buffer.length, 4);
    EXPECT_EQ(values[2].vtype, TKVT_DOUBLE);
    EXPECT_EQ(values[4].vtype, TKVT_EMPTY);  // an empty text is no text
    EXPECT_DOUBLE_EQ(values[5].value.doubleValue, -2.5);

    // No arena at all is an internal error, while an arena that cannot give bytes is a lack of
    // room. The text "one" is what needs the storage.
    EXPECT_EQ(table.ToVariants(values, 6, nullptr), kInternal);
    clistchunkwraper noArena;
    EXPECT_EQ(table.ToVariants(values, 6, &noArena), kNoRoom);
}

TEST(DecoderTableOps, CellLimitsAndTypesWithoutAVariantGiveEmptyValues) {
    clistchunkwraper arena(256);
    // The largest int and the largest unsigned short stand for "no value", while one less than the
    // largest int is an ordinary number. A char has no such limit, so 0xFF stays a value. Bytes,
    // decimal, none and absent columns give an empty value whatever the cell holds; a parsed
    // decimal column does not meet this rule, because its type has become double.
    struct Case {
        int wireType;
        uint64_t raw;
        int vtype;
    } cases[] = {
        {kWireInt, 2147483647u, TKVT_EMPTY},  {kWireInt, 2147483646u, TKVT_INT},
        {kWireUShort, 65535u, TKVT_EMPTY},    {kWireChar, 0xFFu, TKVT_CHAR},
        {kWireBool, 1u, TKVT_BOOL},           {kWireBytes, 5u, TKVT_EMPTY},
        {kWireDecimal, 5u, TKVT_EMPTY},       {kWireNone, 5u, TKVT_EMPTY},
        {kAbsentColumnType, 5u, TKVT_EMPTY},
    };
    for (const Case& c : cases) {
        AnswerCell cell;
        // Written through the 64-bit member and read back through the member of the wire type,
        // which shares its storage. On a little-endian machine the small numbers land in its low
        // bytes.
        cell.value.uint64Value = c.raw;
        _tagTKVARIENT variant{};
        ASSERT_EQ(cell.ToVariant(c.wireType, variant, &arena), kOk);
        EXPECT_EQ(variant.vtype, c.vtype) << c.wireType;
        if (c.vtype == TKVT_EMPTY) {
            EXPECT_EQ(variant.value.uint64Value, 0u) << c.wireType;
        }
    }
}

// ---- Number texts and record fillers -------------------------------------------------------

TEST(DecoderNumberTexts, DefaultStreamFormatting) {
    // Default stream output keeps six significant digits, so 1234567 loses its last digit and
    // turns to exponent form. The digit texts of doubles are affected by this as well.
    EXPECT_EQ(DoubleToString(1234567.0), "1.23457e+06");
    EXPECT_EQ(DoubleToString(0.5), "0.5");
    EXPECT_EQ(DoubleToString(-42.0), "-42");
    EXPECT_EQ(FloatToString(0.1f), "0.1");
    EXPECT_EQ(UInt64ToString(18446744073709551615u), "18446744073709551615");
    EXPECT_EQ(UIntToString(4294967295u), "4294967295");
    EXPECT_EQ(ShortToString(-32768), "-32768");
    mpz_t big;
    mpz_init_set_ui(big, 1);
    mpz_mul_2exp(big, big, 100);
    // 2^100 is far beyond 64 bits, so the text cannot have passed through a built-in integer.
    EXPECT_EQ(MpzToText(big), "1267650600228229401496703205376");
    mpz_clear(big);
}

TEST(DecoderRecordFill, CopyStringArrayCountsTheTerminatorAndCutsAtAZeroByte) {
    clistchunkwraper arena(256);
    TKStringArray array{};
    // The third text holds three bytes but ends at its zero byte, so "a" and a terminator give
    // length 2. An empty text still gets an entry, of length 1.
    ASSERT_EQ(CopyStringArray(arena, array, {"600000.SH", "", std::string("a\0b", 3)}), kOk);
    ASSERT_EQ(array.size, 3);
    EXPECT_STREQ(array.entries[0].pChar, "600000.SH");
    EXPECT_EQ(array.entries[0].length, 10);
    EXPECT_EQ(array.entries[1].length, 1);
    EXPECT_EQ(array.entries[2].length, 2);
    // Zero bytes inside and after the first 8-byte word, and a text longer than two words.
    TKStringArray words{};
    const std::string longText(21, 'w');
    // The zero byte stands at index 8 in the first text, the first byte of the second word, and at
    // index 10 in the second, inside that word. Expected lengths with the terminator are 9, 11 and
    // 22.
    ASSERT_EQ(CopyStringArray(arena, words, {std::string("20240102\0x", 10), std::string("abcdefghij\0k", 12), longText}),
              kOk);
    EXPECT_EQ(std::string(words.entries[0].pChar, words.entries[0].length), std::string("20240102\0", 9));
    EXPECT_EQ(std::string(words.entries[1].pChar, words.entries[1].length), std::string("abcdefghij\0", 11));
    EXPECT_EQ(std::string(words.entries[2].pChar, words.entries[2].length), longText + std::string(1, '\0'));
    TKStringArray none{};
    EXPECT_EQ(CopyStringArray(arena, none, {}), kOk);
    EXPECT_EQ(none.size, 0);
    clistchunkwraper noArena;
    EXPECT_EQ(CopyStringArray(noArena, none, {"x"}), kNoRoom);
    // A failed copy must not announce entries that were never stored, so the size stays 0.
    EXPECT_EQ(none.size, 0);
}

TEST(DecoderRecordFill, StringToVariantAndEntry) {
    clistchunkwraper arena(256);
    _tagTKVARIENT variant{};
    // Preset to another type to show that an empty text actively resets the variant to empty.
    variant.vtype = TKVT_INT;
    ASSERT_EQ(StringToVariant(arena, "", variant), kOk);
    EXPECT_EQ(variant.vtype, TKVT_EMPTY);
    ASSERT_EQ(StringToVariant(arena, "abc", variant), kOk);
    EXPECT_EQ(variant.vtype, TKVT_TEXT);
    EXPECT_EQ(variant.buffer.length, 4);
    TKString entry{};
    ASSERT_EQ(StringToEntry(arena, "", entry), kOk);
    // An empty text gives an entry without a pointer, unlike CopyStringArray, which stores a lone
    // terminator for it.
    EXPECT_EQ(entry.pChar, nullptr);
    ASSERT_EQ(StringToEntry(arena, "name", entry), kOk);
    EXPECT_STREQ(entry.pChar, "name");
    EXPECT_EQ(entry.length, 5);
}

// With n the product of the three counts, the sums noted below fit 64 + 32 * n, plus 48 * (sum of
// the counts), plus the last argument * 32 * n. For 2, 3, 4 and 0.3, n is 24: 832 + 432 + 230.4 =
// 1494.4, and the fraction is dropped. A zero or negative count gives 0. Where the product passes
// 64 bits, as with 2^40 * 2^40, the result stops at the largest value, so a later allocation
// cannot be given a small wrapped size.
TEST(DecoderRecordFill, ResultBudget) {
    EXPECT_EQ(ResultBudget(0, 5, 5, 0.1f), 0);
    EXPECT_EQ(ResultBudget(3, -1, 1, 0.1f), 0);
    EXPECT_EQ(ResultBudget(1, 1, 1, 0.1f), 243);      // 96 + 144 + 3.2
    EXPECT_EQ(ResultBudget(2, 3, 4, 0.3f), 1494);     // 832 + 432 + 230.4
    EXPECT_EQ(ResultBudget(100, 2, 1, 1.5f), 21008);  // 6464 + 4944 + 9600
    EXPECT_EQ(ResultBudget(int64_t{1} << 40, int64_t{1} << 40, 1, 0.1f), INT64_MAX);
    // Far beyond any arena, never a small wrapped size.
    EXPECT_GT(ResultBudget(INT32_MAX, INT32_MAX, 2, 0.0f), int64_t{1} << 62);
}

}  // namespace decoder_tables_test
}  // namespace tavrin
