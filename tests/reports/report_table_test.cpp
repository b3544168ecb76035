// The report table decoder on its own: which answer columns become result columns and where each
// answer column goes, and the values of a decoded table.
#include "reports/report_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "sim/table_encoder.h"

namespace tavrin {
namespace {

using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;
using Names = std::vector<std::string>;

// target has one entry per answer column: the index of its result column, or -1 when the column is
// dropped. With CASH special, the answer A, CASH, B gives the result A, B and the target 0, -1, 1.
struct PlanCase {
    const char* what;
    Names answer;
    Names indicators;
    std::set<std::string> special;
    Names result;
    std::vector<int> target;
};

// An indicator claims at most one answer column, and the result follows the order of the
// indicators. When they claim nothing, a second pass takes every column that is not special: with
// CASH special and ZZZ absent from the answer, A is still taken, so the target is 0, -1.
TEST(ReportTablePlan, ColumnsFollowTheIndicatorsAndNeverTheSpecialOnes) {
    const PlanCase cases[] = {
        {"no indicators: every column but the special ones",
         {"A", "CASH", "B"},
         {},
         {"CASH"},
         {"A", "B"},
         {0, -1, 1}},
        {"the indicators' order", {"A", "B", "C"}, {"C", "A"}, {}, {"C", "A"}, {1, -1, 0}},
        {"a special indicator is passed over",
         {"NAME", "CASH"},
         {"CASH", "NAME"},
         {"CASH"},
         {"NAME"},
         {0, -1}},
        {"only special or absent indicators: the second pass",
         {"A", "CASH"},
         {"CASH", "ZZZ"},
         {"CASH"},
         {"A"},
         {0, -1}},
        {"an indicator matches ignoring case, the answer's spelling kept",
         {"SecuName", "X"},
         {"SECUNAME"},
         {},
         {"SecuName"},
         {0, -1}},
        {"the exact name first", {"Name", "NAME"}, {"NAME"}, {}, {"NAME"}, {-1, 0}},
        {"special names compare exactly", {"cash", "CASH"}, {}, {"CASH"}, {"cash"}, {0, -1}},
        // Two columns that differ only in case each fill their own result column.
        {"names that differ only in case", {"Name", "NAME"}, {}, {}, {"Name", "NAME"}, {0, 1}},
        {"the same name twice", {"A", "A"}, {}, {}, {"A", "A"}, {0, 1}},
        {"an indicator named twice claims one column", {"A", "a"}, {"A", "A"}, {}, {"A"}, {0, -1}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The rules hold pointers to the case's own lists, which outlive the call. An empty
        // indicator list must plan like no indicators at all.
        ReportColumnRules rules;
        rules.indicators = &c.indicators;
        rules.specialColumns = &c.special;
        Names result;
        std::vector<int> target;
        PlanReportColumns(c.answer, rules, result, target);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(target, c.target);
    }
}

std::string Body(const std::vector<TableEncoder>& tables) { return tavrin_sim::EncodeAnswerBody(tables); }

// Owns the decoded table and releases it when the test leaves its scope, also after a failed
// ASSERT. Pass it by reference, as Decode does, since a copy would release the same table again.
// The code starts at -1, so a decode that never ran cannot look like success.
struct Decoded {
    _tagTKCtrData* table = nullptr;
    int code = -1;
    ~Decoded() { releasedata(table); }
};

void Decode(const std::string& body, const ReportColumnRules& rules, Decoded& out) {
    out.code = DecodeReportTable(body.data(), static_cast<int64_t>(body.size()), rules, &out.table);
}

TEST(ReportTableDecode, ValuesLandInTheirResultColumnsRowAfterRow) {
    TableEncoder table("T");
    // The first two names differ only in case, so a lookup that ignored case would send both
    // columns to one result column.
    table.AddColumn("Name", WireType::Utf8)
        .AddColumn("NAME", WireType::Utf8)
        .AddColumn("DAY", WireType::DateText)
        .AddColumn("N", WireType::Int32)
        .AddColumn("OLDID", WireType::Int64);
    table.AddRow({CellValue::Text("lower"), CellValue::Text("upper"), CellValue::Text("2024-01-02 09:30:00"),
                  CellValue::Int(5), CellValue::Int(123456)});
    table.AddRow({CellValue::Text("l2"), CellValue::Text(""), CellValue::Text("2024-01-03"),
                  CellValue::Empty(), CellValue::Empty()});
    const std::string body = Body({table});

    ReportColumnRules rules;
    // Written in lower case on purpose: it must still pick OLDID. That column's 123456 then comes
    // out as the text of EncodeDigitText instead of a number.
    rules.encodedColumn = "oldid";
    Decoded decoded;
    Decode(body, rules, decoded);
    // The next line dereferences the table, so a failed decode has to stop the test here.
    ASSERT_EQ(decoded.code, 0);
    const _tagTKCtrData& t = *decoded.table;
    ASSERT_EQ(t.rowCount, 2);
    ASSERT_EQ(t.columnCount, 5);
    ASSERT_EQ(t.valueCount, 10);
    EXPECT_STREQ(t.columnNames.entries[1].pChar, "NAME");
    EXPECT_EQ(t.columnNames.entries[1].length, 5);  // the NUL counts
    // Values lie row after row: with five columns, row 1, column 3 is at 3 + 1 * 5 = 8.
    auto cell = [&](int r, int c) -> const _tagTKVARIENT& { return t.valueArray[c + r * t.columnCount]; };
    EXPECT_STREQ(cell(0, 0).buffer.pChar, "lower");
    EXPECT_STREQ(cell(0, 1).buffer.pChar, "upper");  // not lost to the column that differs in case
    // The time of day is dropped from a date column.
    EXPECT_STREQ(cell(0, 2).buffer.pChar, "2024-01-02");
    EXPECT_EQ(cell(0, 3).vtype, TKVT_INT);
    EXPECT_EQ(cell(0, 3).value.intValue, 5);
    ASSERT_EQ(cell(0, 4).vtype, TKVT_TEXT);
    EXPECT_EQ(std::string(cell(0, 4).buffer.pChar), EncodeDigitText("123456"));
    EXPECT_EQ(cell(1, 1).vtype, TKVT_EMPTY);  // an empty text
    EXPECT_EQ(cell(1, 3).vtype, TKVT_EMPTY);  // the type's limit value
    // An empty id stays empty and is not turned into encoded text.
    EXPECT_EQ(cell(1, 4).vtype, TKVT_EMPTY);
}

TEST(ReportTableDecode, PickedColumnsSkipTheRestAndARequestedColumnTheAnswerLacksIsNotMade) {
    TableEncoder table("T");
    table.AddColumn("A", WireType::Bytes).AddColumn("B", WireType::Decimal).AddColumn("C", WireType::Utf8);
    for (int i = 0; i < 3; ++i) {
        // The rows hold 0.25, 1.25 and 2.25, and c0, c1 and c2. 2.25 is exact in binary.
        table.AddRow({CellValue::Text("raw"), CellValue::Dec(tavrin_sim::Decimal96::FromDouble(i + 0.25, 2)),
                      CellValue::Text("c" + std::to_string(i))});
    }
    // MISSING leaves no gap: C becomes column 0 and B column 1, in the indicators' order and not
    // the answer's.
    const Names indicators = {"C", "MISSING", "B"};
    ReportColumnRules rules;
    rules.indicators = &indicators;
    Decoded decoded;
    // The encoded body is a temporary that is gone after this call, so the table read below must
    // hold its own texts.
    Decode(Body({table}), rules, decoded);
    ASSERT_EQ(decoded.code, 0);
    ASSERT_EQ(decoded.table->columnCount, 2);
    EXPECT_STREQ(decoded.table->columnNames.entries[0].pChar, "C");
    // The last row of two columns starts at 0 + 2 * 2 = 4, so entry 4 is its C and entry 5 its B.
    EXPECT_STREQ(decoded.table->valueArray[4].buffer.pChar, "c2");
    EXPECT_DOUBLE_EQ(decoded.table->valueArray[5].value.doubleValue, 2.25);
}

TEST(ReportTableDecode, NoBodyOrAShortOneIsAnErrorNeverSuccess) {
    ReportColumnRules rules;
    Decoded none;
    none.code = DecodeReportTable(nullptr, 0, rules, &none.table);
    EXPECT_EQ(none.code, TK_ERR_PARSE_DATA);
    // The loop goes up to length 7, exactly the size of this array, so no call is told of more
    // bytes than exist.
    const char bytes[7] = {};
    for (int64_t length = 0; length < 8; ++length) {
        Decoded shortBody;
        shortBody.code = DecodeReportTable(bytes, length, rules, &shortBody.table);
        EXPECT_EQ(shortBody.code, TK_ERR_PARSE_DATA) << length;
        EXPECT_EQ(shortBody.table, nullptr);
    }
}

}  // namespace
}  // namespace tavrin
