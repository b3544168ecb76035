// The trading calendar requests: the texts the service receives, byte for byte, and the decoding
// of well-formed and malformed answers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/dates.h"
#include "core/log_writer.h"
#include "sim/table_encoder.h"
#include "tests/requests/calendar_fixture.h"

namespace calendar_test {
namespace {

using tavrin_sim::CellValue;
using tavrin_sim::EncodeAnswerBody;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

// Adds nothing to the fixture; a type of its own gives the tests below their suite name.
class TradeDatesRequests : public CalendarSimTest {};

TEST_F(TradeDatesRequests, TextsReachTheServiceAsSpecified) {
    // The heads hold the part that the rows of one request share. This works for the row with
    // 2024/1/1 and 20240131 as well, because dates are brought to the dashed form before sending.
    const std::string tradeDatesHead =
        "$-rpt\r\n$name=Const_TradeDate\r\n$StartDate=2024-01-01,EndDate=2024-01-31,DataType=1,";
    const std::string numHead =
        "$-fun\r\n$name=100000000022053\r\n$secucode=\r\n$TableName=-1638872401,StartDate=2024-01-01,EndDate="
        "2024-01-31,";
    const std::string getDateHead =
        "$-fun\r\n$name=100000000016831\r\n$secucode=\r\n$TableName=29667350-bc95-70df-f087-1e3a9822302e,"
        "TradeDate=";
    const std::string thisYear = std::to_string(tavrin::GetTodayInt() / 10000);

    const auto callTradeDates = [](const char* start, const char* end, const char* options) {
        _tagTKDATA* out = nullptr;
        const int code = tradedates(start, end, options, &out);
        releasedata(out);
        return code;
    };
    const auto callNum = [](const char* start, const char* end, const char* options) {
        int count = 0;
        return tradedatesnum(start, end, options, &count);
    };
    const auto callGetDate = [](const char* date, int offset, const char* options) {
        _tagTKDATA* out = nullptr;
        const int code = tavrin_getdate(date, offset, options, &out);
        releasedata(out);
        return code;
    };

    // PERIOD falls back to 1 when it is missing, out of range (9) or not a number (X). ORDER gives
    // ESC when missing or 1, and DESC when 2 or empty. MARKET is sent as TEXCH, with CNSESH as the
    // default. Unknown options are where the requests differ: tradedates drops ISLOG=1, while
    // getdate passes X=1 on in its place and adds the default market behind it. RQ1 becomes 31
    // March of the current year before the text is built.
    const struct {
        const char* label;
        std::function<int()> call;
        const char* name;
        std::string text;
    } cases[] = {
        {"tradedates, no options", [&] { return callTradeDates("2024-01-01", "2024-01-31", nullptr); },
         kTradeDatesName, tradeDatesHead + "PERIOD=1,DESC=ESC,TEXCH=CNSESH"},
        {"tradedates, period out of range and order 2",
         [&] { return callTradeDates("2024-01-01", "2024-01-31", "PERIOD=9,ORDER=2"); }, kTradeDatesName,
         tradeDatesHead + "PERIOD=1,DESC=DESC,TEXCH=CNSESH"},
        {"tradedates, market sent as TEXCH",
         [&] { return callTradeDates("2024-01-01", "2024-01-31", "MARKET=CNSZSE"); }, kTradeDatesName,
         tradeDatesHead + "PERIOD=1,DESC=ESC,TEXCH=CNSZSE"},
        {"tradedates, other options are not sent",
         [&] { return callTradeDates("2024-01-01", "2024-01-31", "ISLOG=1"); }, kTradeDatesName,
         tradeDatesHead + "PERIOD=1,DESC=ESC,TEXCH=CNSESH"},
        {"tradedates, lower case with blanks",
         [&] { return callTradeDates("2024/1/1", "20240131", "period = 3, order = 1, market=cnszse"); },
         kTradeDatesName, tradeDatesHead + "PERIOD=3,DESC=ESC,TEXCH=CNSZSE"},
        {"tradedates, empty order and non-numeric period",
         [&] { return callTradeDates("2024-01-01", "2024-01-31", "ORDER=,PERIOD=X"); }, kTradeDatesName,
         tradeDatesHead + "PERIOD=1,DESC=DESC,TEXCH=CNSESH"},
        {"tradedatesnum, market in lower case",
         [&] { return callNum("2024-01-01", "2024-01-31", "market=cnszse"); }, kTradeDatesNumName,
         numHead + "TEXCH=CNSZSE"},
        {"tradedatesnum, no options", [&] { return callNum("2024-01-01", "2024-01-31", nullptr); },
         kTradeDatesNumName, numHead + "TEXCH=CNSESH"},
        {"getdate, no options", [&] { return callGetDate("2024-05-15", -3, nullptr); }, kGetDateName,
         getDateHead + "2024-05-15,N=-3,TEXCH=CNSESH"},
        {"getdate, market and another option",
         [&] { return callGetDate("2024-05-15", -3, "MARKET=CNSZSE,X=1"); }, kGetDateName,
         getDateHead + "2024-05-15,N=-3,TEXCH=CNSZSE,X=1"},
        {"getdate, another option gains the market", [&] { return callGetDate("2024-05-15", 3, "x = 1"); },
         kGetDateName, getDateHead + "2024-05-15,N=3,X=1,TEXCH=CNSESH"},
        {"getdate, macro date resolved before sending", [&] { return callGetDate("RQ1", 0, nullptr); },
         kGetDateName, getDateHead + thisYear + "-03-31,N=0,TEXCH=CNSESH"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // Without this the list compared below would also hold the requests of earlier rows.
        sim_->Log().Clear();
        EXPECT_EQ(row.call(), 0);
        EXPECT_EQ(Received(row.name), std::vector<std::string>{row.text});
    }
}

// Replaces the signed 64-bit length of the first table (at offset 8) and appends `extra` to it.
std::string WithFirstTableChanged(std::string body, int64_t lengthDelta, const std::string& extra = "") {
    // The body must have at least 16 bytes: eight of head and eight of length. The length is
    // copied in the byte order of the host.
    int64_t length = 0;
    std::memcpy(&length, &body[8], sizeof length);
    length += lengthDelta;
    std::memcpy(&body[8], &length, sizeof length);
    // `extra` goes to the end of the body, so it belongs to the first table only when no other
    // table follows. `lengthDelta` is independent of it: 100 without extra bytes makes the table
    // overrun the body, while 1 with one extra byte keeps the length true and spoils only the
    // content.
    return body + extra;
}

std::string OneColumn(WireType type, const std::vector<CellValue>& cells) {
    TableEncoder table("T");
    table.AddColumn("C", type);
    for (const CellValue& cell : cells) table.AddRow({cell});
    return EncodeAnswerBody({table});
}

TEST_F(TradeDatesRequests, MalformedAndEmptyAnswersGiveTheirCodesAndNoRecord) {
    const std::string oneDate = OneColumn(WireType::DateText, {CellValue::Text("2024/1/2 0:00:00")});
    TableEncoder twoColumns("T");
    twoColumns.AddColumn("A", WireType::DateText).AddColumn("B", WireType::DateText);
    twoColumns.AddRow({CellValue::Text("2024/1/2"), CellValue::Text("2024/1/3")});

    constexpr int kNoData = TK_ERR_NO_DATA;
    constexpr int kBad = TK_ERR_PARSE_DATA;
    // The same bodies go to three decoders that judge them differently. tradedates wants one text
    // column and tradedatesnum a single integer, and both check the column type before the rows:
    // an empty text table is no data for the first and a bad answer for the second, and an empty
    // integer table is the reverse. getdate reports integer columns as no data. In the cut-off
    // text, the byte 5 announces five characters that do not follow.
    const struct {
        const char* label;
        std::string body;
        int tradeDates;
        int getDate;
        int num;
    } cases[] = {
        {"head alone", std::string(8, '\0'), kNoData, kNoData, kNoData},
        {"shorter than the head", std::string(5, '\0'), kNoData, kNoData, kNoData},
        {"column of wire type 13", OneColumn(WireType::UInt32, {CellValue::UInt(7)}), kBad, kNoData, kBad},
        {"two columns", EncodeAnswerBody({twoColumns}), kBad, kBad, kBad},
        {"table longer than the body", WithFirstTableChanged(oneDate, 100), kBad, kBad, kBad},
        {"negative table length", WithFirstTableChanged(oneDate, -1000), kBad, kBad, kBad},
        {"text table without rows", OneColumn(WireType::DateText, {}), kNoData, kNoData, kBad},
        {"text cut off inside its table", WithFirstTableChanged(oneDate, 1, "\x05"), kBad, kBad, kBad},
        {"two integers", OneColumn(WireType::Int32, {CellValue::Int(1), CellValue::Int(2)}), kBad, kNoData,
         kBad},
        {"integer table without rows", OneColumn(WireType::Int32, {}), kBad, kNoData, kNoData},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        ScriptAnswer(kTradeDatesName, row.body);
        _tagTKDATA* out = reinterpret_cast<_tagTKDATA*>(&out);  // any stale value must be cleared
        EXPECT_EQ(tradedates("2024-01-01", "2024-01-31", nullptr, &out), row.tradeDates);
        EXPECT_EQ(out, nullptr);

        ScriptAnswer(kGetDateName, row.body);
        out = reinterpret_cast<_tagTKDATA*>(&out);
        EXPECT_EQ(tavrin_getdate("2024-01-02", 1, nullptr, &out), row.getDate);
        EXPECT_EQ(out, nullptr);

        ScriptAnswer(kTradeDatesNumName, row.body);
        // Unlike the record pointer, which a failure sets to null, the count is left untouched on
        // failure; -5 makes any write visible.
        int count = -5;
        EXPECT_EQ(tradedatesnum("2024-01-01", "2024-01-31", nullptr, &count), row.num);
        EXPECT_EQ(count, -5);
    }
    // At least one, not exactly one, because several rows above make tradedates fail with the same
    // code.
    EXPECT_GE(LinesWith("[tradedates] fail: [10000004]"), 1);
}

TEST_F(TradeDatesRequests, RowsBecomeOneEmptyCodeOneIndicatorAndADateAndTextPerRow) {
    // The time after the blank is cut off, so "2024/1/2 9:30:00" becomes "2024/1/2" in both the
    // dates and the values; the month and day are not padded.
    const std::string body = OneColumn(
        WireType::DateText, {CellValue::Text("2024/1/2 9:30:00"), CellValue::Text("2024/1/3 9:30:00"),
                             CellValue::Text("2024/10/14 9:30:00")});
    const struct {
        const char* indicator;
        std::function<int(_tagTKDATA**)> call;
        const char* name;
    } calls[] = {
        {"TRADEDATE", [](_tagTKDATA** out) { return tradedates("2024-01-01", "2024-12-31", nullptr, out); },
         kTradeDatesName},
        {"DATE", [](_tagTKDATA** out) { return tavrin_getdate("2024-01-02", 0, nullptr, out); },
         kGetDateName},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.indicator);
        ScriptAnswer(call.name, body);
        _tagTKDATA* record = nullptr;
        ASSERT_EQ(call.call(&record), 0);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->codeArray.size, 1);
        EXPECT_STREQ(record->codeArray.entries[0].pChar, "");
        // An empty text still has length 1, for its terminator; in the same way "2024/10/14" has
        // 11 below.
        EXPECT_EQ(record->codeArray.entries[0].length, 1);
        ASSERT_EQ(record->indicatorArray.size, 1);
        EXPECT_STREQ(record->indicatorArray.entries[0].pChar, call.indicator);
        EXPECT_EQ(RecordDates(record), (std::vector<std::string>{"2024/1/2", "2024/1/3", "2024/10/14"}));
        EXPECT_EQ(record->dateArray.entries[2].length, 11);
        // One code times one indicator times three dates gives three values, so value d belongs to
        // date d.
        ASSERT_EQ(record->valueCount, 3);
        for (int d = 0; d < 3; ++d) {
            const _tagTKVARIENT& value = record->valueArray[d];
            EXPECT_EQ(value.vtype, TKVT_TEXT);
            EXPECT_STREQ(value.buffer.pChar, record->dateArray.entries[d].pChar);
            EXPECT_EQ(value.buffer.length, record->dateArray.entries[d].length);
            EXPECT_NE(value.buffer.pChar, record->dateArray.entries[d].pChar)
                << "the value holds its own copy";
        }
        releasedata(record);
    }
}

TEST_F(TradeDatesRequests, OnlyTheLastTableOfSeveralReachesTheCaller) {
    TableEncoder first("T1"), second("T2");
    first.AddColumn("C", WireType::DateText).AddRow({CellValue::Text("2024/1/2 0:00:00")});
    second.AddColumn("C", WireType::DateText).AddRow({CellValue::Text("2024/1/3 0:00:00")});
    ScriptAnswer(kTradeDatesName, EncodeAnswerBody({first, second}));
    _tagTKDATA* record = nullptr;
    ASSERT_EQ(tradedates("2024-01-01", "2024-01-31", nullptr, &record), 0);
    EXPECT_EQ(RecordDates(record), std::vector<std::string>{"2024/1/3"});
    releasedata(record);  // the first table's record was freed already (leak checks see it)

    // A malformed later table frees the record of the earlier one.
    ScriptAnswer(kTradeDatesName, EncodeAnswerBody({first}) + EncodeAnswerBody({second}).substr(8, 12));
    // The substr skips the second body's head and keeps 12 bytes: the eight-byte length and four
    // bytes of the table. The length therefore promises more than the body holds, and this shows
    // only after the first table has been decoded.
    EXPECT_EQ(tradedates("2024-01-01", "2024-01-31", nullptr, &record), TK_ERR_PARSE_DATA);
    // Before the call `record` still held the pointer released above. The failing call has to
    // overwrite it with null, or a caller could release it a second time.
    EXPECT_EQ(record, nullptr);

    TableEncoder count1("N1"), count2("N2");
    count1.AddColumn("N", WireType::Int32).AddRow({CellValue::Int(3)});
    count2.AddColumn("N", WireType::Int32).AddRow({CellValue::Int(-4)});
    ScriptAnswer(kTradeDatesNumName, EncodeAnswerBody({count1, count2}));
    int count = 0;
    ASSERT_EQ(tradedatesnum("2024-01-01", "2024-01-31", nullptr, &count), 0);
    // The last table decides here as well, and its value is read as signed: -4 arrives as it was
    // sent.
    EXPECT_EQ(count, -4);
}

}  // namespace
}  // namespace calendar_test
