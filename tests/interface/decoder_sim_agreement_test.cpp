// The decoder against the simulator's own encoder of answer bodies. Both are written from the
// wire layout independently, so agreement here is a real check of byte order and layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "interface/answer_decoder.h"
#include "sim/table_encoder.h"

namespace tavrin {
namespace decoder_sim_agreement_test {

using tavrin_sim::CellValue;
using tavrin_sim::Decimal96;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

// Encodes one table with a column for each wire type through the simulator and reads the bytes
// back twice: value by value with ReadAnswerBlockHead and ReadValue, then whole with
// ParseAnswerTables. One position runs from the block head through both rows, so a value read at
// the wrong size shifts what follows and shows up at the block end. The code page is fixed for the
// test, because decoded texts depend on it.
constexpr int kOk = 0;

// The magnitude needs more than 64 bits (16 * 2^64 plus the low word), so a lost or misplaced high
// part changes the result.
Decimal96 NegativeBigDecimal() {
    Decimal96 d;
    d.low = 0x0123456789ABCDEFu;
    d.high = 0x10;
    d.scale = 6;
    d.negative = true;
    return d;
}

// One row of values, one row of "no value" in every column.
TableEncoder EveryWireTypeTable() {
    TableEncoder table("every type");
    // The order is the wire type number itself: the test expects column i to carry wire type i,
    // from 0 to 16. The cells of the row below follow the same order.
    const std::vector<std::pair<const char*, WireType>> columns = {
        {"bool", WireType::Bool},     {"u8", WireType::UInt8},    {"bytes", WireType::Bytes},
        {"i8", WireType::Int8},       {"text", WireType::Text},   {"date", WireType::DateText},
        {"dec", WireType::Decimal},   {"dbl", WireType::Double},  {"flt", WireType::Float},
        {"i32", WireType::Int32},     {"i64", WireType::Int64},   {"i16", WireType::Int16},
        {"utf8", WireType::Utf8},     {"u32", WireType::UInt32},  {"u64", WireType::UInt64},
        {"u16", WireType::UInt16},    {"none", WireType::None},
    };
    for (const auto& [name, type] : columns) table.AddColumn(name, type);
    // The explicit length 3 keeps the leading zero byte, where a plain literal would end at once.
    // The unsigned values 200, 60000, 4000000000 and 18000000000000000000 lie above the signed
    // range of their width, so a signed read would show.
    table.AddRow({CellValue::Int(1), CellValue::UInt(200), CellValue::Text(std::string("\x00\xFF\x10", 3)),
                  CellValue::Int(-100), CellValue::Text("hello world"), CellValue::Text("2024-05-06 09:30:00"),
                  CellValue::Dec(NegativeBigDecimal()), CellValue::Real(-1234.5), CellValue::Real(0.25),
                  CellValue::Int(-123456789), CellValue::Int(-9000000000000LL), CellValue::Int(-1234),
                  CellValue::Text("\xE4\xB8\xAD"), CellValue::UInt(4000000000u), CellValue::UInt(18000000000000000000u),
                  CellValue::UInt(60000), CellValue::Empty()});
    std::vector<CellValue> empties(columns.size(), CellValue::Empty());
    table.AddRow(empties);
    return table;
}

class DecoderSimAgreement : public ::testing::Test {
protected:
    // Code page 65001 is UTF-8, so the three bytes in the utf8 column come back unchanged.
    void SetUp() override { setenv("TAVRIN_ANSI_CODEPAGE", "65001", 1); }
    void TearDown() override { unsetenv("TAVRIN_ANSI_CODEPAGE"); }
};

TEST_F(DecoderSimAgreement, EveryWireTypeOfTheSimulatorsEncoderReadsBack) {
    const std::string body = tavrin_sim::EncodeAnswerBody({EveryWireTypeTable(), TableEncoder("second")});
    AnswerBlock block;
    int64_t position = kAnswerHeadBytes;
    ASSERT_EQ(ReadAnswerBlockHead(body.data(), body.size(), position, block), kOk);
    EXPECT_EQ(block.name, "every type");
    ASSERT_EQ(block.columns.size(), 17u);
    for (size_t i = 0; i < block.columns.size(); ++i) EXPECT_EQ(block.columns[i].wireType, static_cast<int>(i));

    clistchunkwraper arena(4096);
    std::vector<_tagTKVARIENT> row(17);
    for (size_t i = 0; i < row.size(); ++i) {
        // After this loop the position stands at the first value of the second row, and the loop
        // over the empties goes on from there.
        ASSERT_EQ(ReadValue(arena, body.data(), position, block.columns[i].wireType, block.end, row[i]), kOk) << i;
    }
    EXPECT_EQ(row[0].vtype, TKVT_BOOL);
    EXPECT_EQ(row[0].value.boolValue, 1);
    EXPECT_EQ(row[1].value.byteValue, 200);
    ASSERT_EQ(row[2].vtype, TKVT_BYTES);
    EXPECT_EQ(std::string(row[2].buffer.pChar, row[2].buffer.length), std::string("\x00\xFF\x10", 3));
    EXPECT_EQ(row[3].value.charValue, -100);
    EXPECT_STREQ(row[4].buffer.pChar, "hello world");
    EXPECT_STREQ(row[5].buffer.pChar, "2024-05-06");
    // -(0x10 * 2^64 + 0x0123456789ABCDEF) / 10^6
    EXPECT_EQ(row[6].vtype, TKVT_DOUBLE);
    // 81985529216486895 is the low word in decimal. The comparison allows a few last-place units
    // because the expected value is itself rounded at several steps.
    EXPECT_DOUBLE_EQ(row[6].value.doubleValue, -(16.0 * 18446744073709551616.0 + 81985529216486895.0) / 1e6);
    EXPECT_EQ(row[7].value.doubleValue, -1234.5);
    EXPECT_EQ(row[8].value.floatValue, 0.25f);
    EXPECT_EQ(row[9].value.intValue, -123456789);
    EXPECT_EQ(row[10].value.int64Value, -9000000000000LL);
    EXPECT_EQ(row[11].value.shortValue, -1234);
    EXPECT_STREQ(row[12].buffer.pChar, "\xE4\xB8\xAD");
    EXPECT_EQ(row[13].value.uintValue, 4000000000u);
    EXPECT_EQ(row[14].value.uint64Value, 18000000000000000000u);
    EXPECT_EQ(row[15].value.ushortValue, 60000);
    // The variant types are pinned as plain numbers, in column order. Decimal and double both give
    // 11, the three text types give 13, and the last column keeps the 0 it started with.
    const int expectedTypes[17] = {3, 2, 12, 1, 13, 13, 11, 11, 10, 6, 8, 4, 13, 7, 9, 5, 0};
    for (size_t i = 0; i < row.size(); ++i) EXPECT_EQ(row[i].vtype, expectedTypes[i]) << i;

    // The simulator's "no value" row is empty to the decoder in every column that has one.
    std::vector<_tagTKVARIENT> empties(17);
    for (size_t i = 0; i < empties.size(); ++i) {
        ASSERT_EQ(ReadValue(arena, body.data(), position, block.columns[i].wireType, block.end, empties[i]), kOk) << i;
        if (i == 0 || i == 1 || i == 3) continue;  // one-byte types have no empty value
        EXPECT_EQ(empties[i].vtype, TKVT_EMPTY) << i;
    }
    EXPECT_EQ(position, block.end);

    AnswerTableList list;
    ASSERT_EQ(ParseAnswerTables(body.data(), body.size(), list), kOk);
    ASSERT_EQ(list.tables.size(), 2u);
    EXPECT_EQ(list.tables[0]->RowCount(), 2);
    EXPECT_EQ(list.tables[1]->name, "second");
    EXPECT_EQ(list.tables[1]->ColumnCount(), 0);
}

}  // namespace decoder_sim_agreement_test
}  // namespace tavrin
