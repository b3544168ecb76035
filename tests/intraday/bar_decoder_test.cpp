// The bar reply body read, adjusted and built into a record, straight from bytes: sizes and
// counts, derived cells, adjustment by date, the capital-flow layout and the date texts.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "core/result_arena.h"
#include "intraday/bar_decoder.h"
#include "tests/log_capture.h"

namespace {

using tavrin::BarRecord;

// These tests turn vectors of bars into the raw bytes of a reply body, run the decoder over them
// and compare the resulting record cell by cell with numbers worked out by hand. The body helpers
// feed the size check, the single-bar reader and the record builder, and a small owner releases
// each finished record when its test ends. Records are built either in one call or by preparing
// memory, filling runs of bars and then finishing. The last tests check the date text and the
// relative change on their own.
template <typename T>
void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Fields go out one at a time, so no struct padding enters the body: a 14-byte head, then 60 bytes
// a bar, in the order high, open, low, close. The count is passed apart from the vector so a test
// can make the two disagree.
std::string Body(const std::vector<BarRecord>& bars, int32_t count) {
    std::string body(10, '\x7f');  // the skipped bytes carry anything
    Put(body, count);
    for (const BarRecord& b : bars) {
        Put(body, b.date);
        Put(body, b.time);
        Put(body, b.high);
        Put(body, b.open);
        Put(body, b.low);
        Put(body, b.close);
        Put(body, b.volume);
        Put(body, b.amount);
        Put(body, b.openInterest);
        Put(body, b.openInterestChange);
        Put(body, b.settlement);
    }
    return body;
}
std::string Body(const std::vector<BarRecord>& bars) { return Body(bars, static_cast<int32_t>(bars.size())); }

// Every price is derived from the close and exact in binary, so plain equality works: close 10
// gives high 11, open 9.5 and low 9.
BarRecord Bar(int32_t date, int32_t time, float close) {
    BarRecord b;
    b.date = date;
    b.time = time;
    b.high = close + 1;
    b.open = close - 0.5f;
    b.low = close - 1;
    b.close = close;
    b.volume = 1000;
    b.amount = 12345.5;
    b.openInterest = 77;
    b.openInterestChange = -3;
    b.settlement = 9.5f;
    return b;
}

// The record's owner frees it whatever the test's outcome.
struct RecordOwner {
    // Stays null when a build fails, so the destructor then calls the release with null.
    _tagTKDATA* record = nullptr;
    ~RecordOwner() { tavrin::clistchunkwraper::ReleaseRecord(record); }
};

// A body must be exactly 14 + 60n bytes long with n at least 1. Each case breaks one part of that
// rule, or sits right on its edge.
TEST(BarBody, SizeAndCountMustAgree) {
    struct Case {
        std::string body;
        int code;
    };
    std::string oneExtra = Body({Bar(20240102, 93100, 10)});
    oneExtra.push_back('\0');
    // In 32 bits 14 + 60 * 2147483647 wraps to -46, which a 14-byte body would seem to cover.
    std::string huge(14, '\0');
    const int32_t big = std::numeric_limits<int32_t>::max();
    std::memcpy(&huge[10], &big, 4);  // 14 + 60n overflows 32 bits: must not pass as a short body
    // The size is that of a one-bar body, so only the count of -1 can cause the refusal.
    std::string negative(74, '\0');
    const int32_t minusOne = -1;
    std::memcpy(&negative[10], &minusOne, 4);
    const Case cases[] = {
        {std::string(13, '\0'), TK_ERR_NO_DATA},
        {Body({}), TK_ERR_NO_DATA},                              // exactly 14 bytes, n = 0
        {Body({Bar(20240102, 93100, 10)}), TK_SUCCESS},          // 74 bytes, n = 1
        {oneExtra, TK_ERR_PARSE_DATA},                           // 75 bytes, n = 1
        {Body({Bar(20240102, 93100, 10)}, 2), TK_ERR_PARSE_DATA},
        {huge, TK_ERR_PARSE_DATA},
        {negative, TK_ERR_PARSE_DATA},
    };
    for (const Case& c : cases) {
        // Starting from -1 shows that a refusal sets the count to 0 instead of leaving it alone.
        int64_t count = -1;
        EXPECT_EQ(tavrin::CheckBarBody(c.body.data(), static_cast<int64_t>(c.body.size()), count), c.code)
            << c.body.size();
        EXPECT_EQ(count, c.code == TK_SUCCESS ? 1 : 0);
    }
    // Bar 1 starts at byte 14 + 60 = 74. Its four prices all differ, so two swapped fields would
    // show.
    const std::string two = Body({Bar(20240102, 93100, 10), Bar(20240103, 93200, 11)});
    const BarRecord second = tavrin::ReadBarRecord(two.data(), 1);
    EXPECT_EQ(second.date, 20240103);
    EXPECT_EQ(second.time, 93200);
    EXPECT_EQ(second.high, 12.0f);
    EXPECT_EQ(second.open, 10.5f);
    EXPECT_EQ(second.low, 10.0f);
    EXPECT_EQ(second.close, 11.0f);
    EXPECT_EQ(second.volume, 1000);
    EXPECT_EQ(second.amount, 12345.5);
    EXPECT_EQ(second.openInterest, 77);
    EXPECT_EQ(second.openInterestChange, -3);
    EXPECT_EQ(second.settlement, 9.5f);
}

// Builds the record of these bars with one code and the given columns.
int Build(const std::vector<BarRecord>& bars, std::vector<int> columns, const std::map<int, double>* factors,
          RecordOwner& owner, tavrin::BarLayout layout = tavrin::BarLayout::Bars) {
    tavrin::BarRecordShape shape;
    shape.codes = {"600000.SH"};
    // Names are made from the column codes, so both lists have the same length; this must run
    // before the codes are moved away.
    for (int column : columns) shape.names.push_back("C" + std::to_string(column));
    shape.columns = std::move(columns);
    shape.layout = layout;
    // The body and the shape are gone when this returns, while the tests go on reading the record,
    // so the record must hold its own copies.
    const std::string body = Body(bars);
    return tavrin::BuildBarRecord(body.data(), static_cast<int64_t>(bars.size()), shape, factors, &owner.record);
}

// Cells lie row by row, so with eight columns the cell of bar b and column c is at 8 * b + c: v[8]
// is the second bar's close, 10 * 0.5 = 5, and v[24] the fourth bar's, 20 * 2 = 40.
TEST(BarBody, AdjustmentLooksUpEachNewDate) {
    const std::vector<BarRecord> bars = {Bar(0, 0, 8), Bar(20240102, 93100, 10), Bar(20240102, 93200, 12),
                                         Bar(20240103, 93100, 20)};
    const std::map<int, double> factors = {{20240102, 0.5}, {20240103, 2.0}};
    RecordOwner owner;
    ASSERT_EQ(Build(bars, {5, 2, 3, 4, 6, 7, 10, 11}, &factors, owner), TK_SUCCESS);
    const _tagTKVARIENT* v = owner.record->valueArray;
    EXPECT_EQ(v[0].value.floatValue, 8.0f);  // a first date of 0 keeps the factor 1 without a lookup
    EXPECT_EQ(v[8].value.floatValue, 5.0f);
    EXPECT_EQ(v[9].value.floatValue, 5.5f);
    EXPECT_EQ(v[10].value.floatValue, 4.75f);
    EXPECT_EQ(v[11].value.floatValue, 4.5f);
    EXPECT_EQ(v[12].value.int64Value, 1000);  // volume, amount and settlement keep their values
    EXPECT_EQ(v[13].value.doubleValue, 12345.5);
    EXPECT_EQ(v[14].value.floatValue, 9.5f);
    EXPECT_EQ(v[15].value.floatValue, -3.0f);  // the change runs over adjusted closes: 5 - 8
    EXPECT_EQ(v[16].value.floatValue, 6.0f);
    EXPECT_EQ(v[24].value.floatValue, 40.0f);

    // Without a factor map prices pass through unadjusted and no date is looked up.
    RecordOwner plain;
    ASSERT_EQ(Build({Bar(20240104, 93100, 10)}, {5}, nullptr, plain), TK_SUCCESS);
    EXPECT_EQ(plain.record->valueArray[0].value.floatValue, 10.0f);

    // The capture has to exist before the build that logs. The first bar finds its factor and the
    // second does not, which must fail the whole build and leave no partial record.
    tavrin_test::LogCapture capture;
    RecordOwner missing;
    EXPECT_EQ(Build({Bar(20240102, 93100, 10), Bar(20240105, 93100, 10)}, {5}, &factors, missing), TK_ERR_PARSE_DATA);
    EXPECT_EQ(missing.record, nullptr);
    EXPECT_TRUE(tavrin_test::LogCapture::Has("FQYZ 20240105 not found.")) << tavrin_test::LogCapture::All();
}

TEST(BarRecordBuild, CellsFollowTheColumnsInTheCallersOrder) {
    // The closing 0 is there for the change columns, which treat a zero close as no price.
    const std::vector<BarRecord> bars = {Bar(20240102, 93100, 10), Bar(20240102, 93200, 11), Bar(20240102, 93300, 0)};
    tavrin::BarRecordShape shape;
    shape.codes = {"600000.SH"};
    shape.names = {"TIME", "DATE", "CLOSE", "CHANGE", "PCTCHANGE", "VOLUME", "AMOUNT", "HQOI", "CHANGEOI", "CLEAR", "MA"};
    shape.columns = {1, 0, 5, 11, 12, 6, 7, 8, 9, 10, 18};
    RecordOwner owner;
    const std::string body = Body(bars);
    ASSERT_EQ(tavrin::BuildBarRecord(body.data(), 3, shape, nullptr, &owner.record), TK_SUCCESS);
    const _tagTKDATA& r = *owner.record;
    ASSERT_EQ(r.codeArray.size, 1);
    EXPECT_STREQ(r.codeArray.entries[0].pChar, "600000.SH");
    ASSERT_EQ(r.indicatorArray.size, 11);
    EXPECT_STREQ(r.indicatorArray.entries[0].pChar, "TIME");
    ASSERT_EQ(r.dateArray.size, 3);
    EXPECT_STREQ(r.dateArray.entries[1].pChar, "2024-01-02 09:32:00");
    // The length counts the terminating zero: 19 characters and one more.
    EXPECT_EQ(r.dateArray.entries[1].length, 20);
    ASSERT_EQ(r.valueCount, 33);
    // Eleven columns a row, so the second bar's cells start at index 11.
    const _tagTKVARIENT* row1 = r.valueArray + 11;
    EXPECT_EQ(row1[0].vtype, TKVT_INT);
    EXPECT_EQ(row1[0].value.intValue, 93200);  // TIME first, as asked
    EXPECT_EQ(row1[1].value.intValue, 20240102);
    EXPECT_EQ(row1[2].vtype, TKVT_FLOAT);
    EXPECT_EQ(row1[2].value.floatValue, 11.0f);
    EXPECT_EQ(row1[5].vtype, TKVT_INT64);
    EXPECT_EQ(row1[5].value.int64Value, 1000);
    EXPECT_EQ(row1[6].vtype, TKVT_DOUBLE);
    EXPECT_EQ(row1[6].value.doubleValue, 12345.5);
    EXPECT_EQ(row1[7].value.int64Value, 77);
    EXPECT_EQ(row1[8].value.int64Value, -3);
    EXPECT_EQ(row1[9].value.floatValue, 9.5f);
    // Column 18 has no source in the bar, yet it is written as a float 0 and not as an empty cell.
    EXPECT_EQ(row1[10].vtype, TKVT_FLOAT);
    EXPECT_EQ(row1[10].value.floatValue, 0.0f);
    // CHANGE and PCTCHANGE over the closes 10, 11, 0: 0, 1, 0 and 0, 0.1, 0.
    const float changes[] = {0, 1, 0};
    // The first bar has nothing before it, so it gets 0. The third has a close of 0 and also gets
    // 0, not a change of -11 or a fraction of -1.
    const float pct[] = {0, 0.1f, 0};
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(r.valueArray[11 * b + 3].value.floatValue, changes[b]) << b;
        EXPECT_FLOAT_EQ(r.valueArray[11 * b + 4].value.floatValue, pct[b]) << b;
    }
}

// A record written in runs of bars, in any order (as threads sharing a fill take them), is the
// one-sweep record: a run's first change is against the adjusted close before it.
TEST(BarRecordBuild, RunsInAnyOrderWriteTheSameRecord) {
    // The zero close at bar 3 opens one of the runs below and precedes bar 4, so both sides of a
    // missing price are compared with the single sweep.
    const std::vector<BarRecord> bars = {Bar(20240102, 93100, 10), Bar(20240102, 93200, 11),
                                         Bar(20240103, 93100, 12), Bar(20240103, 93200, 0),
                                         Bar(20240104, 93100, 13)};
    const std::map<int, double> factors = {{20240102, 0.5}, {20240103, 2.0}, {20240104, 3.0}};
    tavrin::BarRecordShape shape;
    shape.codes = {"600000.SH"};
    shape.names = {"DATE", "TIME", "OPEN", "CLOSE", "CHANGE", "PCTCHANGE", "VOLUME"};
    shape.columns = {0, 1, 3, 5, 11, 12, 6};
    const std::string body = Body(bars);
    RecordOwner whole;
    ASSERT_EQ(tavrin::BuildBarRecord(body.data(), 5, shape, &factors, &whole.record), TK_SUCCESS);

    tavrin::BarRecordMemory memory;
    // The order matters: prepare the memory, fill every bar, then finish. Finishing hands the
    // record to the owner.
    ASSERT_EQ(tavrin::PrepareBarRecord(5, shape, memory), TK_SUCCESS);
    ASSERT_TRUE(tavrin::FitsBarRecord(shape, memory));
    for (const tavrin::PageSpan& step : tavrin::BarRecordFaultSteps(memory)) tavrin::FaultInPages(step);
    // Runs are half-open, so 3-5, 0-2 and 2-3 cover the five bars once each. Starting at bar 3
    // means bar 2's row is still unwritten, so the previous close has to come from the body.
    tavrin::FillBarRows(body.data(), shape, &factors, memory, 3, 5);
    tavrin::FillBarRows(body.data(), shape, &factors, memory, 0, 2);
    tavrin::FillBarRows(body.data(), shape, &factors, memory, 2, 3);
    RecordOwner runs;
    runs.record = tavrin::FinishBarRecord(memory);
    ASSERT_EQ(runs.record->valueCount, whole.record->valueCount);
    // Comparing raw bytes also covers the types and the padding, not just the values.
    EXPECT_EQ(std::memcmp(runs.record->valueArray, whole.record->valueArray,
                          sizeof(_tagTKVARIENT) * static_cast<size_t>(whole.record->valueCount)),
              0);
    ASSERT_EQ(runs.record->dateArray.size, 5);
    for (int d = 0; d < 5; ++d) {
        EXPECT_STREQ(runs.record->dateArray.entries[d].pChar, whole.record->dateArray.entries[d].pChar) << d;
    }
    // The run starting at bar 2 changes against bar 1's close times its own date's factor.
    EXPECT_EQ(runs.record->valueArray[7 * 2 + 4].value.floatValue, 12 * 2.0f - 11 * 0.5f);

    // Memory prepared for seven columns must not be taken for a shape of six, since the row width
    // would differ.
    tavrin::BarRecordShape other = shape;
    other.names.pop_back();
    other.columns.pop_back();
    tavrin::BarRecordMemory again;
    ASSERT_EQ(tavrin::PrepareBarRecord(5, shape, again), TK_SUCCESS);
    EXPECT_FALSE(tavrin::FitsBarRecord(other, again));
}

TEST(BarRecordBuild, CapitalFlowWritesOnlyItsFiveColumns) {
    RecordOwner owner;
    ASSERT_EQ(Build({Bar(20240102, 93100, 10)}, {0, 1, 5, 6, 7, 8, 9}, nullptr, owner, tavrin::BarLayout::CapitalFlow),
              TK_SUCCESS);
    // Close and amount are asked for but stay empty in this layout; the other columns keep their
    // places, so a cell's index still follows the request.
    const int types[] = {TKVT_INT, TKVT_INT, TKVT_EMPTY, TKVT_INT64, TKVT_EMPTY, TKVT_INT64, TKVT_INT64};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(owner.record->valueArray[i].vtype, types[i]) << i;
    EXPECT_EQ(owner.record->valueArray[6].value.int64Value, -3);
}

// A bar is present, yet with no columns the result is the no-data code and the output pointer
// stays null.
TEST(BarRecordBuild, NoIndicatorMeansNoRecord) {
    RecordOwner owner;
    EXPECT_EQ(Build({Bar(20240102, 93100, 10)}, {}, nullptr, owner), TK_ERR_NO_DATA);
    EXPECT_EQ(owner.record, nullptr);
}

// The record is written over blocks reused without zeroing: each cell's padding and empty buffer,
// each date entry and each text must be written whole, whatever the previous record left there.
bool AllZero(const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    for (size_t i = 0; i < size; ++i)
        if (at[i] != 0) return false;
    return true;
}

TEST(BarRecordBuild, ReusedBlocksShowNoOldBytes) {
    // Days of 240 minutes, a day with a time too wide for its text and a date past four digits of
    // year: both take the cut form of FormatBarStamp in the middle of the sweep.
    std::vector<BarRecord> bars;
    for (int day = 0; day < 6; ++day) {
        for (int minute = 0; minute < 240; ++minute) {
            const int hhmm = minute < 120 ? 930 + minute / 60 * 100 + minute % 60 : 1300 + (minute - 120) / 60 * 100 +
                                                                                      (minute - 120) % 60;
            bars.push_back(Bar(20231228 + day, hhmm * 100 + minute % 7, 10.0f + static_cast<float>(minute % 13)));
        }
    }
    // These three bars sit in the second day, with ordinary bars on both sides, so a sweep that
    // reuses parts of the previous text must recover after them.
    bars[300].time = 2400000;
    bars[301].date = 123456789;
    bars[302].time = -1;
    const std::vector<int> columns = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 18, 25};
    // The second round uses the capital-flow layout, where more cells are empty and must still be
    // cleared of old bytes.
    for (int round = 0; round < 2; ++round) {
        {
            // A previous record of the same size, every byte dirty, goes back to the pool first.
            RecordOwner dirty;
            ASSERT_EQ(Build(bars, columns, nullptr, dirty), TK_SUCCESS);
            std::memset(dirty.record->valueArray, 0x6B, bars.size() * columns.size() * sizeof(_tagTKVARIENT));
            // All texts share one block that starts at the first entry's pointer. They must be
            // dirtied before the entries, because the next line overwrites that pointer.
            std::memset(dirty.record->dateArray.entries[0].pChar, 0x6B, bars.size() * tavrin::kBarStampBytes);
            std::memset(dirty.record->dateArray.entries, 0x6B, bars.size() * sizeof(TKString));
        }
        // Built only after the dirty record's scope has closed, so that its blocks are free to be
        // reused.
        RecordOwner owner;
        ASSERT_EQ(Build(bars, columns, nullptr, owner, round == 0 ? tavrin::BarLayout::Bars
                                                                   : tavrin::BarLayout::CapitalFlow),
                  TK_SUCCESS);
        const _tagTKDATA& r = *owner.record;
        ASSERT_EQ(r.dateArray.size, static_cast<int>(bars.size()));
        for (size_t b = 0; b < bars.size(); ++b) {
            char expected[tavrin::kBarStampBytes];
            tavrin::FormatBarStamp(bars[b].date, bars[b].time, expected);
            const TKString& entry = r.dateArray.entries[b];
            ASSERT_EQ(entry.length, tavrin::kBarStampBytes) << b;
            ASSERT_EQ(std::memcmp(entry.pChar, expected, sizeof expected), 0) << b << " " << entry.pChar;
            char padding[4];
            // An entry is an 8-byte pointer and a 4-byte length; the last 4 of its 16 bytes are
            // padding.
            std::memcpy(padding, reinterpret_cast<const char*>(&entry) + 12, sizeof padding);
            ASSERT_TRUE(AllZero(padding, sizeof padding)) << b;
        }
        for (size_t i = 0; i < bars.size() * columns.size(); ++i) {
            const _tagTKVARIENT& cell = r.valueArray[i];
            // A cell is 32 bytes: type in 0-3, padding in 4-7, value in 8-15 and the buffer in
            // 16-31.
            ASSERT_TRUE(AllZero(reinterpret_cast<const char*>(&cell) + 4, 4)) << i;
            ASSERT_TRUE(AllZero(reinterpret_cast<const char*>(&cell) + 16, 16)) << i;
            // A 4-byte value leaves the value's upper half zero; an empty cell is zero throughout.
            if (cell.vtype == TKVT_INT || cell.vtype == TKVT_FLOAT || cell.vtype == TKVT_EMPTY) {
                ASSERT_TRUE(AllZero(reinterpret_cast<const char*>(&cell) + 12, 4)) << i;
            }
            if (cell.vtype == TKVT_EMPTY) {
                ASSERT_EQ(cell.value.int64Value, 0) << i;
            }
        }
        // Only the text is cut; the time cell keeps the full number.
        EXPECT_EQ(r.valueArray[300 * columns.size() + 1].value.intValue, 2400000);
        EXPECT_EQ(r.valueArray[columns.size() - 1].vtype, TKVT_EMPTY);  // column 25 is no column
    }
}

TEST(BarStamp, TextsNeverPassTheirTwentyBytes) {
    struct Case {
        int32_t date, time;
        const char* text;
    } const cases[] = {
        {20240229, 150000, "2024-02-29 15:00:00"},
        {0, 0, "0000-00-00 00:00:00"},
        {123456789, 93000, "12345-67-89 09:30:0"},   // a five-digit year is cut
        {20240102, 2400000, "2024-01-02 240:00:0"},  // a three-digit hour is cut
        {-20240102, 93000, "-2024--1--2 09:30:0"},
        {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), "-214748--36--48 -21"},
    };
    for (const Case& c : cases) {
        // Four bytes more than a stamp needs, filled with a marker so that a write past the
        // twentieth byte shows.
        char slot[24];
        std::memset(slot, '#', sizeof slot);
        tavrin::FormatBarStamp(c.date, c.time, slot);
        EXPECT_STREQ(slot, c.text) << c.date << " " << c.time;
        for (size_t i = tavrin::kBarStampBytes; i < sizeof slot; ++i) EXPECT_EQ(slot[i], '#');
    }
}

// The arguments are the current value, then the previous one. A value within a tiny distance of
// zero on either side gives 0, not -1 or a huge quotient. The divisor keeps its sign: from -10 to
// -5 is 5 / -10 = -0.5.
TEST(BarStamp, RelativeChangeIsAFraction) {
    EXPECT_FLOAT_EQ(tavrin::RelativeChange(11, 10), 0.1f);
    EXPECT_EQ(tavrin::RelativeChange(0.000005f, 10), 0.0f);
    EXPECT_EQ(tavrin::RelativeChange(10, -0.000005f), 0.0f);
    EXPECT_FLOAT_EQ(tavrin::RelativeChange(-5, -10), -0.5f);
}

}  // namespace
