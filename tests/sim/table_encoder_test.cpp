// Answer bodies as the simulator encodes them, against bytes worked out by hand from the layout:
// block length, varint name, descriptor length, descriptors, values row after row.
#include <gtest/gtest.h>

#include <string>

#include "sim/frames.h"
#include "sim/request_grammar.h"
#include "sim/table_encoder.h"

namespace tavrin_sim {
namespace table_encoder_test {

// system_server_test.cpp defines a function of the same name and signature. Both have external
// linkage, so the separate inner namespaces are what lets them be linked into one program.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(TableEncoder, BlockOfTypedCellsMatchesTheWireLayout) {
    TableEncoder table("T");
    table.AddColumn("a", WireType::Int32)
        .AddColumn("b", WireType::Utf8)
        .AddColumn("c", WireType::Decimal)
        .AddColumn("d", WireType::Double)
        .AddColumn("e", WireType::Bool)
        .AddColumn("f", WireType::Bytes);
    // The value is 123 divided by 10 to the power 4, with the sign kept apart from the digits.
    Decimal96 minus0_0123;
    minus0_0123.low = 123;
    minus0_0123.scale = 4;
    minus0_0123.negative = true;
    // There is no separate cell form for every wire type: the Bool column takes an Int and the
    // Bytes column takes a Text.
    table.AddRow({CellValue::Int(7), CellValue::Text("xy"), CellValue::Dec(minus0_0123), CellValue::Real(1.5),
                  CellValue::Int(1), CellValue::Text(Bytes({1, 2, 3}))});
    table.AddRow({CellValue::Empty(), CellValue::Empty(), CellValue::Empty(), CellValue::Empty(), CellValue::Empty(),
                  CellValue::Empty()});

    // 2 name bytes, 2 for the descriptor length, 18 of descriptors, 39 for row 1 (4+3+16+8+1+7)
    // and 34 for row 2 (4+1+16+8+1+4) make 95. The length does not count its own 8 bytes.
    std::string expected = Bytes({0x5F, 0, 0, 0, 0, 0, 0, 0});       // 95 bytes follow
    expected += Bytes({0x01, 'T'});                                   // table name
    expected += Bytes({0x12, 0x00});                                  // 18 descriptor bytes
    // Three bytes for each column: name length, name, type code. Six columns give the 18 announced
    // above.
    expected += Bytes({1, 'a', 9, 1, 'b', 12, 1, 'c', 6, 1, 'd', 7, 1, 'e', 0, 1, 'f', 2});
    // Row 1.
    expected += Bytes({7, 0, 0, 0});
    expected += Bytes({2, 'x', 'y'});
    expected += Bytes({0x7B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0x80});  // 123, scale 4, negative
    expected += Bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F});                          // 1.5
    expected += Bytes({1});
    // Bytes cells carry a four-byte length, unlike Utf8 cells, whose length is a varint.
    expected += Bytes({3, 0, 0, 0, 1, 2, 3});
    // Row 2: the "no value" of each type.
    expected += Bytes({0xFF, 0xFF, 0xFF, 0x7F});
    // An empty Utf8 cell is just a zero length, the same bytes as an empty text, so a reader
    // cannot tell the two apart. The same holds for an empty Bool, which reads as false.
    expected += Bytes({0});
    // All 96 value bits are set, with scale and sign zero.
    expected += Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
    expected += Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x7F});  // DBL_MAX
    expected += Bytes({0});
    expected += Bytes({0, 0, 0, 0});

    EXPECT_EQ(table.Block(), expected);
    EXPECT_EQ(EncodeAnswerBody({table}), std::string(8, '\0') + expected);
}

TEST(TableEncoder, EachWireTypeEncodesItsValue) {
    struct Case {
        WireType type;
        CellValue value;
        std::string bytes;
    };
    // Signed and floating types mark "no value" with their largest number, 0x7FFF for Int16, while
    // unsigned ones set all bits. None writes one zero byte whatever the cell holds. 12.5 in a
    // decimal column becomes 125000 with scale 4, and 125000 is 0x1E848, stored low byte first.
    const Case cases[] = {
        {WireType::UInt8, CellValue::Int(200), Bytes({200})},
        {WireType::Int8, CellValue::Int(-1), Bytes({0xFF})},
        {WireType::Text, CellValue::Text("ab"), Bytes({2, 'a', 'b'})},
        {WireType::DateText, CellValue::Text("2024-01-02 09:30"), Bytes({16}) + "2024-01-02 09:30"},
        {WireType::Float, CellValue::Real(2.5), Bytes({0, 0, 0x20, 0x40})},
        {WireType::Float, CellValue::Empty(), Bytes({0xFF, 0xFF, 0x7F, 0x7F})},
        {WireType::Int64, CellValue::Int(-2), Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {WireType::Int64, CellValue::Empty(), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
        {WireType::Int16, CellValue::Int(-2), Bytes({0xFE, 0xFF})},
        {WireType::Int16, CellValue::Empty(), Bytes({0xFF, 0x7F})},
        {WireType::UInt32, CellValue::UInt(5), Bytes({5, 0, 0, 0})},
        {WireType::UInt32, CellValue::Empty(), Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {WireType::UInt64, CellValue::UInt(258), Bytes({2, 1, 0, 0, 0, 0, 0, 0})},
        {WireType::UInt16, CellValue::Empty(), Bytes({0xFF, 0xFF})},
        {WireType::None, CellValue::Int(9), Bytes({0})},
        // A number in a decimal column: four decimal places.
        {WireType::Decimal, CellValue::Real(12.5), Bytes({0x48, 0xE8, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0})},
    };
    for (const Case& c : cases) {
        std::string out;
        EncodeCell(out, c.type, c.value);
        EXPECT_EQ(out, c.bytes) << "wire type " << static_cast<int>(c.type);
    }
}

TEST(TableEncoder, VarintsAndDecimalHighPart) {
    EXPECT_EQ(EncodeVarint(0), Bytes({0}));
    EXPECT_EQ(EncodeVarint(127), Bytes({0x7F}));
    // Seven bits a byte, lowest first, with the top bit set while more follow: 300 is 2 times 128
    // plus 44, and 44 with the top bit is 0xAC. 127 is the last value that fits one byte.
    EXPECT_EQ(EncodeVarint(300), Bytes({0xAC, 0x02}));
    EXPECT_EQ(EncodeVarint(0xFFFFFFFF), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
    EXPECT_EQ(EncodeVarintText(std::string(200, 'x')), Bytes({0xC8, 0x01}) + std::string(200, 'x'));

    Decimal96 big;  // 2^64 + 1 with scale 2
    big.low = 1;
    big.high = 1;
    big.scale = 2;
    // The low part fills the first 8 bytes and the high part the next 4; two zero bytes, the scale
    // and the sign complete the 16.
    EXPECT_EQ(EncodeDecimal(big), Bytes({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0}));
}

TEST(TableEncoder, RowsThatDoNotFitTheColumnsAreRefused) {
    TableEncoder table("T");
    table.AddColumn("n", WireType::Int32);
    EXPECT_THROW(table.AddRow({}), std::invalid_argument);
    EXPECT_THROW(table.AddRow({CellValue::Text("7")}), std::invalid_argument);
    EXPECT_THROW(table.AddRow({CellValue::Int(1), CellValue::Int(2)}), std::invalid_argument);
    // A refused row leaves nothing behind, so the table can still be used.
    EXPECT_EQ(table.RowCount(), 0u);
    table.AddRow({CellValue::Int(1)});
    // Columns are fixed once a row exists, since rows already added would lack a cell for the new
    // one.
    EXPECT_THROW(table.AddColumn("late", WireType::Int32), std::invalid_argument);
}

TEST(Frames, RequestAndReplyHeadsAndRequestTexts) {
    std::string frame = BuildRequestFrame(kDataRequestType, 5, std::string(100, 'x'));
    ASSERT_EQ(frame.size(), 114u);
    // 114 is the 14 head bytes plus 100 of text, stored low byte first from index 1. The class, 5,
    // is the last head byte.
    EXPECT_EQ(frame.substr(0, 14), Bytes({0, 114, 0, 0, 0, 0x01, 0xFA, 0, 0, 0, 0, 0, 0, 5}));

    EXPECT_EQ(BuildErrorReply('g', "busy [10002]"),
              Bytes({0, 25, 0, 0, 0, 1, 0xFA, 0, 0, 'g', 0, 0, 0}) + "busy [10002]");
    std::string gz = BuildDataReply("hello", true);
    // Byte 7 of the reply head tells how the body is packed. The cast avoids comparing a possibly
    // signed char.
    EXPECT_EQ(static_cast<uint8_t>(gz[7]), kGzip);
    std::string inflated;
    ASSERT_TRUE(GzipInflate(gz.substr(kReplyHeadSize), inflated));
    EXPECT_EQ(inflated, "hello");

    RequestText text;
    ASSERT_TRUE(ParseRequestText("$-rpt\r\n$name=Const_TradeDate\r\n$StartDate=20240101,EndDate=20240131", text));
    EXPECT_EQ(text.kind, "rpt");
    EXPECT_EQ(text.name, "Const_TradeDate");
    // Only the first '=' splits a line, so the comma and EndDate stay in the value. The key is
    // found whatever its case.
    EXPECT_EQ(text.Param("startdate"), "20240101,EndDate=20240131");
    // This form has no $name line: the name is the word before the bracket.
    ASSERT_TRUE(ParseRequestText("$-edb\r\n$indicate(userid=U1|name=E1)\r\n$x=1", text));
    EXPECT_EQ(text.name, "indicate");
    EXPECT_EQ(text.Param("x"), "1");
    // A text that does not open with "$-" is refused.
    EXPECT_FALSE(ParseRequestText("rpt\r\n$name=x", text));
}

}  // namespace table_encoder_test
}  // namespace tavrin_sim
