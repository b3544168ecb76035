// csc, cmc and chmc against the simulator: the bars it serves with their adjustment and derived
// cells, the frame on the wire, the account-service order, and the rules for codes, indicators,
// dates, windows and options.
#include <gmock/gmock.h>

#include "sim/account_service.h"
#include "tests/intraday/bar_sim_fixture.h"

namespace bar_sim_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The code is passed in lower case and the indicator names in mixed case with a space after a
// comma, while the record is expected to hold them trimmed and in upper case, in the order they
// were asked for.
TEST_F(BarSimTest, CscWithAdjustmentReturnsTheSimulatorsBarsTimesTheirFactor) {
    RecordGuard guard;
    ASSERT_EQ(csc("600000.sh", "date, time,OPEN,high,LOW,CLOSE,VOLUME,AMOUNT,CHANGE,PCTCHANGE", "2024-03-18",
                  "2024-03-22", "PERIOD=30,ADJUSTFLAG=2", &guard.record),
              TK_SUCCESS)
        << tavrin_test::LogCapture::All();
    // Asks the simulator for the bars it would serve for the same code, dates and period, so the
    // expected cells come from its data and not from constants in the test.
    const std::vector<tavrin_sim::SimBar> bars = SimBars("600000.SH", 20240318, 20240322, 30);
    ASSERT_EQ(bars.size(), 40u);  // five days of eight half-hour bars
    const _tagTKDATA& r = *guard.record;
    EXPECT_THAT(Texts(r.codeArray), ElementsAre("600000.SH"));
    EXPECT_THAT(Texts(r.indicatorArray),
                ElementsAre("DATE", "TIME", "OPEN", "HIGH", "LOW", "CLOSE", "VOLUME", "AMOUNT", "CHANGE", "PCTCHANGE"));
    // The record has one date entry per bar and one cell per bar and indicator, here 40 bars by 10
    // indicators, which makes 400 cells.
    ASSERT_EQ(r.dateArray.size, 40);
    ASSERT_EQ(r.valueCount, 400);
    // A bar is labelled with the time it ends: the first half hour of the day reads 10:00, and
    // entry 7, the eighth and last bar of that day, reads 15:00.
    EXPECT_STREQ(r.dateArray.entries[0].pChar, "2024-03-18 10:00:00");
    EXPECT_STREQ(r.dateArray.entries[7].pChar, "2024-03-18 15:00:00");
    float previousClose = 0;
    for (size_t b = 0; b < bars.size(); ++b) {
        // The factor is narrowed to float before the multiplication. The comparisons below are
        // exact, so multiplying in double and rounding afterwards could differ in the last bit and
        // fail them.
        const float factor =
            static_cast<float>(tavrin_sim::AdjustmentFactor(sim_->market(), "600000.SH", bars[b].date));
        // Cells are stored bar by bar, so cell c of bar b is at 10 * b + c. With b = 2, for
        // example, the close is at index 25.
        const _tagTKVARIENT* row = r.valueArray + 10 * b;
        EXPECT_EQ(row[0].value.intValue, bars[b].date);
        EXPECT_EQ(row[1].value.intValue, bars[b].time);
        EXPECT_EQ(row[2].value.floatValue, bars[b].open * factor) << b;
        EXPECT_EQ(row[3].value.floatValue, bars[b].high * factor) << b;
        EXPECT_EQ(row[4].value.floatValue, bars[b].low * factor) << b;
        const float close = bars[b].close * factor;
        EXPECT_EQ(row[5].value.floatValue, close) << b;
        // Volume and amount are compared with the simulator's raw values, as the factor applies to
        // prices alone.
        EXPECT_EQ(row[6].value.int64Value, bars[b].volume);
        EXPECT_EQ(row[7].value.doubleValue, bars[b].amount);
        // The change is taken between adjusted closes of neighbouring bars, also across a day
        // boundary. The first bar has no predecessor in the range and gives 0, so the call must
        // not look for an earlier close.
        EXPECT_EQ(row[8].value.floatValue, b == 0 ? 0.0f : close - previousClose) << b;
        EXPECT_EQ(row[9].value.floatValue, b == 0 ? 0.0f : tavrin::RelativeChange(close, previousClose)) << b;
        previousClose = close;
    }
    // The factor is not 1 in this range, so an unadjusted price cannot pass.
    EXPECT_NE(tavrin_sim::AdjustmentFactor(sim_->market(), "600000.SH", 20240318), 1.0);

    const auto requests = BarRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].refusal, "");
    // The frame is compared byte for byte, with the code already in upper case and the dates as
    // plain eight-digit numbers.
    EXPECT_EQ(requests[0].bytes, ExpectedFrame("600000.SH", 30, 20240318, 20240322));
    // Authorised before the request; after the reply authorised again and 40 uses counted.
    EXPECT_THAT(Sequence(), ElementsAre("account /api/auth", "business zr_csd", "bars bars", "account /api/auth",
                                        "account /api/count"));
    const auto counts = sim_->Log().Find("account", "/api/count");
    ASSERT_EQ(counts.size(), 1u);
    // The uses counted are bars, not cells: 40 here, although the record holds 400 values.
    EXPECT_THAT(counts[0].text, HasSubstr("\"num\":\"40\""));
    EXPECT_THAT(counts[0].text, HasSubstr("\"subjectName\":\"ZR_CSC\""));
    const auto factorTexts = sim_->Log().Find("business", "zr_csd");
    ASSERT_EQ(factorTexts.size(), 1u);
    // The factors are requested from ten days before the first bar's date, 2024-03-08 for a start
    // of 2024-03-18, and up to the end date itself.
    EXPECT_THAT(factorTexts[0].text, HasSubstr("StartDate=2024-03-08,EndDate=2024-03-22"));
}

// With ADJUSTFLAG=3 and a base date, a price is scaled by the factor of its own day divided by the
// factor of the base date. The base date may lie after the range but not before its end.
TEST_F(BarSimTest, RelativeAdjustmentAndBaseDateRules) {
    RecordGuard guard;
    ASSERT_EQ(csc("600000.SH", "CLOSE", "2024-03-18", "2024-03-18", "PERIOD=240,ADJUSTFLAG=3,BASEDATE=2024-03-28",
                  &guard.record),
              TK_SUCCESS);
    const std::vector<tavrin_sim::SimBar> bars = SimBars("600000.SH", 20240318, 20240318, 240);
    ASSERT_EQ(bars.size(), 1u);
    // The quotient is formed in double and narrowed to float once, just before it meets the price.
    // Narrowing both factors first could change the last bit of the exact comparison.
    const double factor = tavrin_sim::AdjustmentFactor(sim_->market(), "600000.SH", 20240318) /
                          tavrin_sim::AdjustmentFactor(sim_->market(), "600000.SH", 20240328);
    EXPECT_EQ(guard.record->valueArray[0].value.floatValue, bars[0].close * static_cast<float>(factor));
    EXPECT_THAT(sim_->Log().Find("business", "zr_csd").at(0).text, HasSubstr("BaseDate=2024-03-28"));

    _tagTKDATA* out = nullptr;
    // The base date 2024-03-21 falls one day before the end 2024-03-22, which is enough to refuse
    // the call and leave the out pointer null.
    EXPECT_EQ(csc("600000.SH", "CLOSE", "2024-03-18", "2024-03-22", "ADJUSTFLAG=3,BASEDATE=2024-03-21", &out),
              TK_ERR_BASE_DATE_BEFORE_END);
    EXPECT_EQ(out, nullptr);
}

// Open interest, its change and the settlement price come straight from the bar. ADJUSTFLAG=2 is
// accepted for a future but has no effect, so the close is compared without a factor.
TEST_F(BarSimTest, FuturesCarryOpenInterestAndTakeNoFactors) {
    RecordGuard guard;
    ASSERT_EQ(csc("IF00.CFE", "CLOSE,HQOI,CHANGEOI,CLEAR", "2024-03-18", "2024-03-18", "PERIOD=60,ADJUSTFLAG=2",
                  &guard.record),
              TK_SUCCESS)
        << tavrin_test::LogCapture::All();
    EXPECT_EQ(sim_->Log().Count("business", "zr_csd"), 0u);  // type 12 is never adjusted
    const std::vector<tavrin_sim::SimBar> bars = SimBars("IF00.CFE", 20240318, 20240318, 60);
    ASSERT_EQ(guard.record->dateArray.size, static_cast<int>(bars.size()));
    for (size_t b = 0; b < bars.size(); ++b) {
        const _tagTKVARIENT* row = guard.record->valueArray + 4 * b;
        EXPECT_EQ(row[0].value.floatValue, bars[b].close);
        EXPECT_EQ(row[1].value.int64Value, bars[b].openInterest);
        EXPECT_EQ(row[2].value.int64Value, bars[b].openInterestChange);
        EXPECT_EQ(row[3].value.floatValue, bars[b].settlement);
    }
    // Keeps the open interest comparison meaningful: if the simulator served zeros, a column that
    // was never filled would pass as well.
    EXPECT_NE(bars[0].openInterest, 0);
}

// For this code PURCHASES, QUOTA and FLOW are read from the bar fields that otherwise carry
// volume, open interest and open interest change. No PERIOD is given, and the result matches bars
// of one minute.
TEST_F(BarSimTest, CapitalFlowUsesItsOwnColumns) {
    RecordGuard guard;
    ASSERT_EQ(cmc("NBZJ.HGT", "DATE,TIME,PURCHASES,QUOTA,FLOW", "2024-03-28", "2024-03-28", "ISHISTORY=0",
                  &guard.record),
              TK_SUCCESS)
        << tavrin_test::LogCapture::All();
    const std::vector<tavrin_sim::SimBar> bars = SimBars("NBZJ.HGT", 20240328, 20240328, 1);
    ASSERT_EQ(guard.record->dateArray.size, 240);
    // Takes a bar from the middle of the day: with five indicators per bar, bar 100 starts at cell
    // 500.
    const _tagTKVARIENT* row = guard.record->valueArray + 5 * 100;
    EXPECT_EQ(row[2].value.int64Value, bars[100].volume);
    EXPECT_EQ(row[3].value.int64Value, bars[100].openInterest);
    EXPECT_EQ(row[4].value.int64Value, bars[100].openInterestChange);
    // The real-time server, no authorisation before the request for cmc.
    EXPECT_THAT(Sequence(), ElementsAre("bars bars", "account /api/auth", "account /api/count"));
    _tagTKDATA* out = nullptr;
    // CLOSE is a valid name for cmc on a stock, as the table of argument rules shows, but not for
    // this code. The set of names allowed thus depends on the code as well as on the function.
    EXPECT_EQ(cmc("NBZJ.HGT", "CLOSE", "2024-03-28", "2024-03-28", "", &out), TK_ERR_INVALID_INDICATOR);
}

// The authorisation for chmc names each calendar year the range touches, joined to the market
// name. A range from 2022-12-29 to 2024-01-03 gives three entries, including 2023, in which
// neither end lies.
TEST_F(BarSimTest, ChmcSendsItsMarketYearList) {
    RecordGuard guard;
    ASSERT_EQ(chmc("000001.SZ", "CLOSE", "2022-12-29", "2024-01-03", "PERIOD=240", &guard.record), TK_SUCCESS)
        << tavrin_test::LogCapture::All();
    const auto auths = sim_->Log().Find("account", "/api/auth");
    // One authorisation precedes the bar request and one follows its reply. The first is examined
    // below, since it decides whether the request is sent.
    ASSERT_EQ(auths.size(), 2u);
    EXPECT_THAT(auths[0].text, HasSubstr("\"additional\":\"SHSZSTOCK_2022|SHSZSTOCK_2023|SHSZSTOCK_2024\""));
    EXPECT_THAT(auths[0].text, HasSubstr("ZR_CHMC"));
    EXPECT_THAT(Sequence(), ElementsAre("account /api/auth", "bars bars", "account /api/auth", "account /api/count"));

    _tagTKDATA* out = nullptr;
    // The code is refused for chmc because its market has no access there, and the reason is
    // logged exactly once.
    EXPECT_EQ(chmc("510300.SH", "CLOSE", "2024-01-02", "2024-01-03", "", &out), TK_ERR_UNSUPPORTED_MARKET);
    EXPECT_TRUE(LinesWith("chmc has no 222 market access.") == 1);
}

// One row of the argument table: the arguments of a single call and the code it must return, where
// 0 means success and a record. The text in what is printed when a row fails.
struct CallCase {
    const char* what;
    int kind;
    const char* code;
    const char* indicators;
    const char* start;
    const char* end;
    const char* options;
    int expected;
};

// Sends a row to the function its kind selects. A kind that is neither cmc nor chmc goes to csc,
// so a mistyped number in the table would test csc without notice.
int Call(const CallCase& c, _tagTKDATA** out) {
    switch (c.kind) {
    case tavrin::kCmcCall: return cmc(c.code, c.indicators, c.start, c.end, c.options, out);
    case tavrin::kChmcCall: return chmc(c.code, c.indicators, c.start, c.end, c.options, out);
    default: return csc(c.code, c.indicators, c.start, c.end, c.options, out);
    }
}

// The date rows rely on today being 2024-03-29. Counting back 29 days gives 2024-02-29, which cmc
// still serves, and 30 days gives 2024-02-28, which it refuses; csc still accepts 2021-03-29,
// three years back to the day. Moving the fixture's date means moving these rows too.
TEST_F(BarSimTest, ArgumentRulesAsATable) {
    // Equal dates are a valid range of one whole day, while equal times are refused as an empty
    // one. Names are compared without regard to case, so CLOSE,close counts as a repeat. An empty
    // indicator list or end date returns the same code as a null argument.
    const CallCase cases[] = {
        {"lower-case code", 1, "600000.sh", "CLOSE", "2024-03-28", "2024-03-28", "", 0},
        {"20 characters", 1, "600000.SHXXXXXXXXXXX", "CLOSE", "2024-03-28", "2024-03-28", "", TK_ERR_INVALID_CODE},
        {"no point", 1, "600000", "CLOSE", "2024-03-28", "2024-03-28", "", TK_ERR_INVALID_CODE},
        {"two codes", 1, "600000.SH,000001.SZ", "CLOSE", "2024-03-28", "2024-03-28", "", TK_ERR_PARAMETER},
        {"unknown code", 1, "999999.SH", "CLOSE", "2024-03-28", "2024-03-28", "", TK_ERR_INVALID_CODE},
        {"null code", 1, nullptr, "CLOSE", "2024-03-28", "2024-03-28", "", TK_ERR_IN_PARAM_NULL},
        {"repeated name", 1, "600000.SH", "CLOSE,close", "2024-03-28", "2024-03-28", "", TK_ERR_INDICATOR_REPEAT},
        {"unknown name", 1, "600000.SH", "CLOSE,NOW", "2024-03-28", "2024-03-28", "", TK_ERR_INVALID_INDICATOR},
        {"no names", 1, "600000.SH", "", "2024-03-28", "2024-03-28", "", TK_ERR_IN_PARAM_NULL},
        {"empty end", 1, "600000.SH", "CLOSE", "2024-03-28", "", "", TK_ERR_IN_PARAM_NULL},
        {"period 31 over a 30-minute gap", 1, "600000.SH", "CLOSE", "20240315093000", "20240315100000", "PERIOD=31",
         TK_ERR_PARAMETER},
        {"equal times", 1, "600000.SH", "CLOSE", "20240315093000", "20240315093000", "", TK_ERR_PARAMETER},
        {"start time after end time", 1, "600000.SH", "CLOSE", "20240315100000", "20240315093000", "",
         TK_ERR_START_AFTER_END},
        {"hour 25", 1, "600000.SH", "CLOSE", "20240315253000", "20240315263000", "", TK_ERR_DATE_FORMAT},
        {"letters in a 14-digit text", 1, "600000.SH", "CLOSE", "2024031509300x", "20240315100000", "",
         TK_ERR_DATE_FORMAT},
        {"14 digits with 8", 1, "600000.SH", "CLOSE", "20240315093000", "20240315", "", TK_ERR_START_DATE_FORMAT},
        {"start after today", 1, "600000.SH", "CLOSE", "2024-03-30", "2024-04-02", "", TK_ERR_DATE_BEYOND_SUPPORT},
        {"adjust flag 4", 1, "600000.SH", "CLOSE", "2024-03-28", "2024-03-28", "ADJUSTFLAG=4", TK_ERR_PARAMETER},
        {"adjust flag 0", 1, "600000.SH", "CLOSE", "2024-03-28", "2024-03-28", "ADJUSTFLAG=0", TK_ERR_PARAMETER},
        {"period 0", 1, "600000.SH", "CLOSE", "2024-03-28", "2024-03-28", "PERIOD=0", TK_ERR_PARAMETER},
        {"period above the kind's", 1, "600000.SH", "CLOSE", "2024-03-28", "2024-03-28", "PERIOD=241",
         TK_ERR_PARAMETER},
        {"an index has no bar kind", 1, "000001.SH", "CLOSE", "2024-03-28", "2024-03-28", "",
         TK_ERR_UNSUPPORTED_MARKET},
        {"cmc 30 days back", 2, "600000.SH", "CLOSE", "2024-02-28", "2024-02-28", "", TK_ERR_DATE_BEYOND_SUPPORT},
        {"cmc 29 days back", 2, "600000.SH", "CLOSE", "2024-02-29", "2024-02-29", "", 0},
        {"csc four years back", 1, "600000.SH", "CLOSE", "2020-03-27", "2020-03-27", "", TK_ERR_DATE_BEYOND_SUPPORT},
        {"csc real-time three years back", 1, "600000.SH", "CLOSE", "2021-03-29", "2021-03-29", "ISHISTORY=0", 0},
    };
    for (const CallCase& c : cases) {
        // Starts from null for each row, so that a record left by an earlier row cannot be taken
        // for the result of this one.
        _tagTKDATA* out = nullptr;
        const int code = Call(c, &out);
        EXPECT_EQ(code, c.expected) << c.what;
        // Ties the record to the return code in both directions: a success must hand out a record,
        // and a failure must leave the pointer null.
        EXPECT_EQ(out == nullptr, code != 0) << c.what;
        releasedata(out);
    }
}

// A start time may be written as 14 digits or with a space between date and time. Both forms must
// lead to the same frame.
TEST_F(BarSimTest, MinuteRangesGoOnTheWireWithTheirTimes) {
    for (const char* start : {"20240315093000", "20240315 093000"}) {
        // Without this the second pass would find two bar requests in the log and fail the count
        // of one.
        sim_->Log().Clear();
        RecordGuard guard;
        ASSERT_EQ(csc("600000.SH", "DATE,TIME,CLOSE", start, "20240315100000", "PERIOD=30,ISHISTORY=0", &guard.record),
                  TK_SUCCESS)
            << start;
        const auto requests = sim_->Log().Find("bars", "bars");
        ASSERT_EQ(requests.size(), 1u);
        // On the wire a time is a number down to the minute, without seconds: 20240315093000
        // becomes 202403150930.
        EXPECT_EQ(requests[0].bytes, ExpectedFrame("600000.SH", 30, 202403150930, 202403151000));
        // 09:31 to 10:00: one bar of thirty minutes.
        ASSERT_EQ(guard.record->dateArray.size, 1);
        EXPECT_STREQ(guard.record->dateArray.entries[0].pChar, "2024-03-15 10:00:00");
    }
}

// Three years before 2028-02-29 would be 2025-02-29, a day that does not exist. The limit then
// falls on 2025-02-28, which is accepted, while 2025-02-27 is one day too early.
TEST_F(BarSimTest, CscOnALeapDayReachesBackToTheTwentyEighth) {
    PinToday(20280229);
    _tagTKDATA* out = nullptr;
    EXPECT_EQ(csc("600000.SH", "CLOSE", "2025-02-28", "2025-02-28", "", &out), TK_SUCCESS);
    releasedata(out);
    // Cleared so that the null check at the end speaks about the second call and not about the
    // record just released.
    out = nullptr;
    EXPECT_EQ(csc("600000.SH", "CLOSE", "2025-02-27", "2025-02-28", "", &out), TK_ERR_DATE_BEYOND_SUPPORT);
    EXPECT_EQ(out, nullptr);
}

// The factor request answers 2024-03-18 alone, so that every later bar date misses its factor.
class BarFactorGapTest : public BarSimTest {
protected:
    static void ScriptFactorOf18March() {
        tavrin_sim::TableEncoder table("TAFACTOR");
        table.AddColumn("SECUCODE", tavrin_sim::WireType::Utf8)
            .AddColumn("TRADEDATE", tavrin_sim::WireType::Utf8)
            .AddColumn("FACTOR", tavrin_sim::WireType::Double);
        // The trade date carries a midnight time, so it has to be reduced to 20240318 before it
        // can match the date of a bar.
        table.AddRow({tavrin_sim::CellValue::Text("600000.SH"),
                      tavrin_sim::CellValue::Text("2024-03-18 00:00:00"), tavrin_sim::CellValue::Real(0.5)});
        ScriptBody(0, "zr_csd", tavrin_sim::EncodeAnswerBody({table}));
    }
};

// A period of 240 gives one bar per day, so the bar of 2024-03-18 finds its factor and that of
// 2024-03-19 does not. The call fails as a whole instead of returning the second bar unadjusted,
// and the log names the missing date.
TEST_F(BarFactorGapTest, ABarDateMissingFromTheFactorsFailsTheCall) {
    ScriptFactorOf18March();
    _tagTKDATA* out = nullptr;
    EXPECT_EQ(csc("600000.SH", "CLOSE", "2024-03-18", "2024-03-19", "PERIOD=240,ADJUSTFLAG=2", &out),
              TK_ERR_PARSE_DATA);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(LinesWith("FQYZ 20240319 not found."), 1);
    EXPECT_EQ(LinesWith("[csc] fail: [10000004]"), 1);
}

// The count goes to the account service while a large record is built (a small one's count is
// posted first): a refused count fails the call with its own code and no record either way, and a
// factor missing as well is not reported then.
TEST_F(BarFactorGapTest, ARefusedCountFailsTheCallWithoutARecord) {
    struct Case {
        const char* name;
        const char* indicators;
        const char* start;
        const char* options;
        bool refused;
        bool factorMissing;
    };
    const char* const kEight = "DATE,TIME,OPEN,HIGH,LOW,CLOSE,VOLUME,AMOUNT";
    const char* const kSmall = "PERIOD=240,ADJUSTFLAG=2";
    // Eight indicators on 240 one-minute bars make 1920 cells a day, so a range needs at least 35
    // trading days to pass 65536. Shortening the range or the indicator list can turn the large
    // cases into small ones.
    const char* const kLarge = "PERIOD=1,ADJUSTFLAG=2";  // above 65536 cells
    // Scripted factors stay for the cases after the first that scripts them.
    const Case cases[] = {
        {"small record", "CLOSE", "2024-03-18", kSmall, true, false},
        {"large record counted", kEight, "2024-01-02", kLarge, false, false},
        {"large record refused", kEight, "2024-01-02", kLarge, true, false},
        {"small record, a factor missing too", "CLOSE", "2024-03-18", kSmall, true, true},
        {"large record, a factor missing too", kEight, "2024-01-02", kLarge, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->Log().Clear();
        tavrin_test::LogCapture::Clear();
        if (c.factorMissing) ScriptFactorOf18March();
        if (c.refused) sim_->Account()->Refuse("/api/count", 4031, "no count left", "ZR_CSC");
        RecordGuard guard;
        const int code = csc("600000.SH", c.indicators, c.start, "2024-03-19", c.options, &guard.record);
        // Lifted right after the call, before any assertion can leave the test. The refusal would
        // otherwise also hit the next case, which expects its count to be accepted.
        sim_->Account()->ClearRefusals();
        // The order of requests is the same in all cases: the count is sent whatever the record's
        // size, and also when a factor is missing.
        EXPECT_THAT(Sequence(), ElementsAre("account /api/auth", "business zr_csd", "bars bars",
                                            "account /api/auth", "account /api/count"));
        if (!c.refused) {
            ASSERT_EQ(code, TK_SUCCESS) << tavrin_test::LogCapture::All();
            const size_t bars = SimBars("600000.SH", 20240102, 20240319, 1).size();
            EXPECT_EQ(guard.record->valueCount, static_cast<int>(bars * 8));
            // Confirms that this case really reaches the size at which the count is sent while the
            // record is being built.
            EXPECT_GE(guard.record->valueCount, 65536);
            const auto counts = sim_->Log().Find("account", "/api/count");
            ASSERT_EQ(counts.size(), 1u);
            // As for a small record, the number reported is that of the bars and not of the cells,
            // which are eight times as many.
            EXPECT_THAT(counts[0].text, HasSubstr("\"num\":\"" + std::to_string(bars) + "\""));
            continue;
        }
        EXPECT_EQ(code, TK_ERR_INSUFFICIENT_ACCESS);
        EXPECT_EQ(guard.record, nullptr);
        EXPECT_EQ(LinesWith("returnCode:4031, returnMsg:no count left"), 1);
        // Holds for the cases with a missing factor too: the refused count decides the result, and
        // the missing date must not appear in the log.
        EXPECT_EQ(LinesWith("FQYZ"), 0);
        EXPECT_EQ(LinesWith("[csc] fail: [10001012]"), 1) << tavrin_test::LogCapture::All();
    }
}

// A large compressed reply starts a helper on the bar count of its first bytes, which makes the
// record's memory while the body arrives and inflates: the record is the one the decoder builds
// alone from the same bars, and a reply that then fails its check posts nothing after it.
TEST_F(BarSimTest, ALargeReplyBuildsTheSameRecordAsTheDecoderAlone) {
    const char* const kIndicators = "DATE,TIME,OPEN,HIGH,LOW,CLOSE,VOLUME,AMOUNT,CHANGE,PCTCHANGE";
    RecordGuard guard;
    ASSERT_EQ(csc("600000.SH", kIndicators, "2024-01-02", "2024-03-19", "PERIOD=1", &guard.record),
              TK_SUCCESS)
        << tavrin_test::LogCapture::All();
    const std::vector<tavrin_sim::SimBar> bars = SimBars("600000.SH", 20240102, 20240319, 1);
    // Encodes the same bars as a plain reply body, which is then decoded directly, without the
    // network, the compression or the helper.
    const std::string body = tavrin_sim::BarReplyBody(bars);
    // Names and columns run in parallel: the entry at one index is the heading of the column at
    // the same index. Both must follow the order of kIndicators, or the two records would differ.
    tavrin::BarRecordShape shape;
    shape.codes = {"600000.SH"};
    shape.names = {"DATE", "TIME", "OPEN", "HIGH", "LOW", "CLOSE", "VOLUME", "AMOUNT", "CHANGE", "PCTCHANGE"};
    shape.columns = {tavrin::kBarDate,   tavrin::kBarTime,     tavrin::kBarOpen,   tavrin::kBarHigh,
                     tavrin::kBarLow,    tavrin::kBarClose,    tavrin::kBarVolume, tavrin::kBarAmount,
                     tavrin::kBarChange, tavrin::kBarPctChange};
    RecordGuard alone;
    ASSERT_EQ(
        tavrin::BuildBarRecord(body.data(), static_cast<int64_t>(bars.size()), shape, nullptr, &alone.record),
        TK_SUCCESS);
    const _tagTKDATA& r = *guard.record;
    // Ten cells per bar must add up to a large record, or the comparison would not cover the path
    // it is meant for. The equal counts asserted next also keep memcmp within both arrays.
    ASSERT_GE(r.valueCount, 65536);
    ASSERT_EQ(r.valueCount, alone.record->valueCount);
    ASSERT_EQ(r.dateArray.size, alone.record->dateArray.size);
    // Compares the cells as raw memory, so bytes a cell's type does not use count as well. Both
    // ways of building a record must leave them with the same content.
    EXPECT_EQ(std::memcmp(r.valueArray, alone.record->valueArray, sizeof(_tagTKVARIENT) * r.valueCount), 0);
    // The date entries hold pointers, which differ between two records, so their lengths and texts
    // are compared one by one instead of their memory.
    for (int d = 0; d < r.dateArray.size; ++d) {
        ASSERT_EQ(r.dateArray.entries[d].length, alone.record->dateArray.entries[d].length) << d;
        ASSERT_STREQ(r.dateArray.entries[d].pChar, alone.record->dateArray.entries[d].pChar) << d;
    }
    EXPECT_THAT(Sequence(),
                ElementsAre("account /api/auth", "bars bars", "account /api/auth", "account /api/count"));

    sim_->Log().Clear();
    // Damages the body of the reply on the history server, which this call uses because it does
    // not set ISHISTORY=0.
    AddFault(tavrin_sim::kBarHistoryServerType, "bars", MakeFault(tavrin_sim::FaultKind::CorruptBody));
    RecordGuard failed;
    EXPECT_EQ(csc("600000.SH", kIndicators, "2024-01-02", "2024-03-19", "PERIOD=1", &failed.record),
              TK_ERR_PARSE_DATA);
    EXPECT_EQ(failed.record, nullptr);
    // After the damaged reply there is neither a second authorisation nor a count, so no uses are
    // reported for bars the caller did not receive.
    EXPECT_THAT(Sequence(), ElementsAre("account /api/auth", "bars bars"));
}

// The factors are fetched before the bars. When that request fails, the call ends there, without a
// record and without asking for bars it could not adjust.
TEST_F(BarSimTest, AFailedFactorRequestSendsNoBarRequest) {
    ScriptError(0, "zr_csd", 'k', "bad");
    _tagTKDATA* out = nullptr;
    EXPECT_NE(csc("600000.SH", "CLOSE", "2024-03-18", "2024-03-19", "ADJUSTFLAG=2", &out), TK_SUCCESS);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(BarRequests().size(), 0u);
}

TEST_F(BarSimTest, NotLoggedInOrOverseasSendsNothing) {
    // Drops the login state, so that calls with otherwise valid arguments fail before anything is
    // sent to the bar server.
    tavrin::GetLoginInfoMgr().Reset();
    _tagTKDATA* out = nullptr;
    EXPECT_EQ(csc("600000.SH", "CLOSE", "2024-03-18", "2024-03-19", "", &out), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(out, nullptr);
    // The login is still missing here, yet the null out pointer is what gets reported: that check
    // comes before the one for the login.
    EXPECT_EQ(csc("600000.SH", "CLOSE", "2024-03-18", "2024-03-19", "", nullptr), TK_ERR_OUT_PARAM_NULL);
    EXPECT_EQ(BarRequests().size(), 0u);
}

}  // namespace
}  // namespace bar_sim_test
