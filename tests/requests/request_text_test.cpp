// The request-text grammar and the result record that request classes share.
#include "requests/request_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"

namespace {

using tavrin::RequestKind;
using tavrin::RequestText;

// Pins down three helpers without a server: the exact text RequestText builds, the integer reader
// ReadLeadingInt, and the record from CreateDataRecord. The text is compared whole, so separators
// and line order count as much as the values. The record tests also fix who frees what: a
// successful call hands over one record for releasedata, a refused shape hands over nothing.
TEST(RequestTextGrammar, LinesJoinWithCrLfAndNoneAfterTheLast) {
    const struct {
        const char* label;
        // Line opens a new $ line, Pair adds a comma and key=value to the current one, and Append
        // adds its text as it is, so it brings its own comma. An empty code list still writes the
        // $secucode= line.
        std::string built;
        std::string expected;
    } cases[] = {
        {"name, empty code line, parameter line",
         RequestText(RequestKind::Fun)
             .Name("100000000016831")
             .Codes("")
             .Line("TableName", "T")
             .Pair("TradeDate", "2024-05-15")
             .Pair("N", "-3")
             .Append(",TEXCH=CNSESH")
             .Text(),
         "$-fun\r\n$name=100000000016831\r\n$secucode=\r\n$TableName=T,TradeDate=2024-05-15,N=-3,TEXCH="
         "CNSESH"},
        {"codes joined, a last line of only $",
         RequestText(RequestKind::Fun)
             .Name("100000000000871")
             .Codes(std::vector<std::string>{"A.SH", "B.SZ"})
             .BareLine()
             .Text(),
         "$-fun\r\n$name=100000000000871\r\n$secucode=A.SH,B.SZ\r\n$"},
        {"screening kind has two dashes and no name line",
         RequestText(RequestKind::Filter).Codes(std::vector<std::string>{}).Line("token", "1").Text(),
         "$--filter\r\n$secucode=\r\n$token=1"},
        {"upper-case bond kind", RequestText(RequestKind::BondUpper).Text(), "$-BOND"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.built, row.expected);
    }
}

TEST(RequestTextGrammar, LeadingIntegerReadsSignAndDigitsAndReportsOverflow) {
    const struct {
        const char* text;
        int value;
        // False only on overflow, where the value is held at the nearest int limit. Text without
        // digits is no failure: it gives 0 and true.
        bool fits;
    } cases[] = {
        {"12", 12, true},
        {"-3x", -3, true},
        {"+7", 7, true},
        {"+", 0, true},
        {"abc", 0, true},
        {"", 0, true},
        {"2147483647", INT_MAX, true},
        {"-2147483648", INT_MIN, true},
        {"2147483648", INT_MAX, false},
        {"-99999999999", INT_MIN, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        // Starts at a value no row expects, so a 0 for "abc" shows that the output was really
        // written.
        int value = 12345;
        EXPECT_EQ(tavrin::ReadLeadingInt(row.text, value), row.fits);
        EXPECT_EQ(value, row.value);
    }
}

TEST(RequestRecord, KnownShapeGivesArraysWithNulCountedLengthsInOneArena) {
    void* result = nullptr;
    ASSERT_EQ(tavrin::CreateDataRecord(64, {"600000.SH", "000001.SZ"}, {"CLOSE"},
                                       {"2024/1/2", "2024/1/3", "2024/1/4"}, TK_ERR_NO_DATA, &result),
              0);
    ASSERT_NE(result, nullptr);
    const auto* record = static_cast<_tagTKDATA*>(result);
    ASSERT_EQ(record->codeArray.size, 2);
    EXPECT_STREQ(record->codeArray.entries[1].pChar, "000001.SZ");
    // The length includes the closing NUL: "000001.SZ" has nine characters and gives 10.
    EXPECT_EQ(record->codeArray.entries[1].length, 10);
    ASSERT_EQ(record->indicatorArray.size, 1);
    EXPECT_STREQ(record->indicatorArray.entries[0].pChar, "CLOSE");
    ASSERT_EQ(record->dateArray.size, 3);
    EXPECT_STREQ(record->dateArray.entries[2].pChar, "2024/1/4");
    EXPECT_EQ(record->valueArray, nullptr) << "values come with the answer";
    // The small estimate forces further chunks; releasedata still frees the whole arena (ASan checks).
    EXPECT_EQ(releasedata(result), 0);
}

TEST(RequestRecord, EmptyShapeMakesNoRecordAndGivesTheClassCode) {
    void* result = nullptr;
    // One empty list is enough, here the indicators. The code returned is the one passed in as the
    // fifth argument, so each caller chooses its own.
    EXPECT_EQ(tavrin::CreateDataRecord(1024, {"600000.SH"}, {}, {"2024/1/2"}, TK_ERR_NO_DATA, &result),
              TK_ERR_NO_DATA);
    EXPECT_EQ(result, nullptr);
}

}  // namespace
