// Macro dates: the fixed and relative macros at fixed base dates, the refusals, the day-number
// arithmetic against the one-day-at-a-time steps, and the trading-day unit against the simulator.
#include "requests/macro_dates.h"

#include <gtest/gtest.h>

#include <string>

#include "core/dates.h"
#include "sim/table_encoder.h"
#include "tests/requests/calendar_fixture.h"

namespace calendar_test {
namespace {

using tavrin::ResolveMacroDate;

// Checks how ResolveMacroDate turns a macro and a base date into a yyyy-mm-dd text. Calendar
// macros are worked out locally, and those tests also require that no business request was made;
// only the TD unit asks the service, whose failures are checked separately. The shift functions
// are compared directly with the simpler AddDays, AddMonths and AddYears, which act as the
// reference inside the supported range.
class MacroDates : public CalendarSimTest {};

// Weeks run from Monday to Sunday. From Wednesday 2024-05-15, RWF is Monday the 13th and LWE is
// Sunday the 12th; Sunday the 19th still belongs to the week of the 13th and gives the same two
// dates.
TEST_F(MacroDates, MacrosResolveAgainstTheBaseDate) {
    const struct {
        // Only the year of the base matters to the quarter and half-year macros, so they can lie
        // after it: LHYE from 2024-03-10 is 2024-06-30.
        const char* base;
        // An offset is an optional SD or ED, a sign, a count and a unit, in either case. A missing
        // count means one, so D gives the 16th and -D the 14th; HY is six months.
        const char* macro;
        // Month and year steps keep the day where they can and otherwise take the month's last
        // day: 2024-03-31 less one month is 2024-02-29, and 2024-02-29 plus one year is
        // 2025-02-28.
        const char* expected;
    } cases[] = {
        {"2024-05-15", "RWF", "2024-05-13"},
        {"2024-05-15", "LWE", "2024-05-12"},
        {"2024-05-15", "RMF", "2024-05-01"},
        {"2024-05-15", "LME", "2024-04-30"},
        {"2024-05-15", "RYF", "2024-01-01"},
        {"2024-05-15", "LQ1", "2023-03-31"},
        {"2024-05-15", "LQ2", "2023-06-30"},
        {"2024-05-15", "LQ3", "2023-09-30"},
        {"2024-05-15", "LQ4", "2023-12-31"},
        {"2024-05-15", "RQ1", "2024-03-31"},
        {"2024-05-15", "RQ2", "2024-06-30"},
        {"2024-05-15", "RQ3", "2024-09-30"},
        {"2024-05-15", "RQ4", "2024-12-31"},
        {"2024-05-15", "LYE", "2023-12-31"},
        {"2024-05-15", "LHYE", "2024-06-30"},
        {"2024-05-15", "RHYF", "2024-07-01"},
        {"2024-03-10", "LHYE", "2024-06-30"},
        {"2024-05-15", "N", "2024-05-15"},
        {"2024-05-15", "SD", "2024-05-15"},
        {"2024-05-15", "ED", "2024-05-15"},
        {"2024-05-15", "D", "2024-05-16"},
        {"2024-05-15", "-D", "2024-05-14"},
        {"2024-05-15", "+2W", "2024-05-29"},
        {"2024-05-15", "-1Q", "2024-02-15"},
        {"2024-05-15", " -1 m ", "2024-04-15"},
        {"2024-05-15", "ED-5D", "2024-05-10"},
        {"2024-05-15", "sd+1hy", "2024-11-15"},
        {"2024-05-15", "3Y", "2027-05-15"},
        {"2024-05-19", "RWF", "2024-05-13"},
        {"2024-05-19", "LWE", "2024-05-12"},
        {"2024-03-31", "-1M", "2024-02-29"},
        {"2024-02-29", "1Y", "2025-02-28"},
        {"2024/5/31", "1M", "2024-06-30"},
        {"20240515", "-0D", "2024-05-15"},
        // Plain dates pass whatever the base date, even one that is no date.
        {"not a date", "2024/5/3", "2024-05-03"},
        {"not a date", "2024-5-3", "2024-05-03"},
        {"not a date", "20240503", "2024-05-03"},
        // Backward steps reach 1 January 1900 and no further.
        {"1900-01-02", "-1D", "1900-01-01"},
        {"1900-03-01", "LME", "1900-02-28"},
        {"1900-01-08", "LWE", "1900-01-07"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.macro) + " at " + row.base);
        std::string result;
        EXPECT_EQ(ResolveMacroDate(row.macro, result, nullptr, row.base), 0);
        EXPECT_EQ(result, row.expected);
    }
    EXPECT_EQ(BusinessRequests(), 0u);
}

TEST_F(MacroDates, TodayIsTheBaseWhenNoneIsGiven) {
    std::string result;
    // N returns the base itself, so the result shows directly which date a null base stands for.
    ASSERT_EQ(ResolveMacroDate("N", result, nullptr, nullptr), 0);
    EXPECT_EQ(result, tavrin::GetLocalDateString());
}

TEST_F(MacroDates, BadMacrosFailWithoutARequest) {
    const struct {
        const char* label;
        // The range cases fail at different points. 99999999999 does not fit an int, while
        // 2147483647 does and only its result is too late. 2024 less 1100 years is 924, and 12305
        // months back from May 2024 is December 998, both below the year 1000. 300000 days back
        // would still be after the year 1000, but passes the 1900 limit on day steps.
        const char* macro;
        const char* base;
        // True where the letters are allowed but form no known unit. X is outside the alphabet, so
        // 1X is refused without this line.
        bool unsupportedLine;
    } cases[] = {
        {"empty text", "", "2024-05-15", false},
        {"base date that is no date", "N", "2024-13-01", false},
        {"character outside the macro alphabet", "1X", "2024-05-15", false},
        {"digits only have no unit", "5", "2024-05-15", true},
        {"prefix then an unknown unit", "SDN", "2024-05-15", true},
        {"unit that mixes two units", "2DW", "2024-05-15", true},
        {"count beyond an int", "99999999999D", "2024-05-15", false},
        {"result beyond the year 9999", "2147483647D", "2024-05-15", false},
        {"result below the year 1000 by years", "-1100Y", "2024-05-15", false},
        {"result below the year 1000 by months", "-12305M", "2024-05-15", false},
        {"fixed macro on the year 1000", "LQ1", "1000-05-15", false},
        // One-day steps back stop at 1 January 1900: a step past it has no date.
        {"day step back past 1900-01-01", "-1D", "1900-01-01", false},
        {"long day step back", "-300000D", "2024-05-15", false},
        {"week step back past 1900-01-01", "-1W", "1900-01-05", false},
        {"day step back from before 1900", "-1D", "1850-01-01", false},
        {"last day of a month before 1900-01-01", "LME", "1900-01-15", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // The capture keeps lines from earlier rows, so each row is judged by the increase.
        const int before = LinesWith("non support micro date format");
        std::string result;
        EXPECT_EQ(ResolveMacroDate(row.macro, result, nullptr, row.base), TK_ERR_DATE_FORMAT);
        EXPECT_EQ(LinesWith("non support micro date format") - before, row.unsupportedLine ? 1 : 0);
    }
    EXPECT_EQ(BusinessRequests(), 0u);
}

// The day-number arithmetic must agree with stepping one day at a time; a step back past
// 1 January 1900, where one-day steps stop, has no result.
TEST(MacroDayArithmetic, AgreesWithOneDayStepsAndMonthYearSteps) {
    // Dates are yyyymmdd integers. The list holds both ends of the supported years, the 1900 floor
    // and a date below it, and a leap day.
    const int dates[] = {10000101, 18500615, 19000101, 19001231, 19010101, 20000229, 20240515, 99991231};
    // 1900 has 365 days, so from 19010101 a step of -365 lands exactly on the floor and -366
    // passes it. 2921939 is one day short of 8000 years (20 x 146097 = 2921940): 19010101 reaches
    // 99001231, while 20240515 runs past 9999.
    const int dayCounts[] = {-800000, -146097, -40000, -366, -365, -59, -1, 0, 1, 365, 2921939};
    for (int date : dates) {
        for (int days : dayCounts) {
            SCOPED_TRACE(std::to_string(date) + " + " + std::to_string(days) + " days");
            // AddDays reports no error at the floor, so the walk is reversed to detect it:
            // 19001231 less 59 days returns to its start, less 365 does not.
            const int stepped = tavrin::AddDays(date, days);
            // Forward steps have no floor: a backward walk that stopped at 1900 does not lead back.
            const bool stoppedAtFloor = days < 0 && tavrin::AddDays(stepped, -days) != date;
            int shifted = 0;
            // AddDays also runs on past 99991231, which shows as a year part above 9999. ShiftDays
            // must refuse exactly these two situations.
            if (stepped / 10000 <= 9999 && !stoppedAtFloor) {
                ASSERT_TRUE(tavrin::ShiftDays(date, days, shifted));
                EXPECT_EQ(shifted, stepped);
            } else {
                EXPECT_FALSE(tavrin::ShiftDays(date, days, shifted));
            }
        }
        for (int months : {-12000, -25, -1, 0, 1, 11, 12, 13, 7000}) {
            SCOPED_TRACE(std::to_string(date) + " + " + std::to_string(months) + " months");
            const int stepped = tavrin::AddMonths(date, months);
            int shifted = 0;
            // Month steps have no 1900 floor, only the year range: 12000 months back from 20240515
            // is in 1024 and accepted, but from 19000101 it is in 900 and refused.
            const bool inRange = stepped / 10000 >= 1000 && stepped / 10000 <= 9999;
            EXPECT_EQ(tavrin::ShiftMonths(date, months, shifted), inRange);
            if (inRange) {
                EXPECT_EQ(shifted, stepped);
            }
        }
        for (int years : {-1000, -1, 0, 1, 4, 100}) {
            SCOPED_TRACE(std::to_string(date) + " + " + std::to_string(years) + " years");
            const int stepped = tavrin::AddYears(date, years);
            int shifted = 0;
            // Year steps follow the same range: 20000229 less 1000 years is still in the year
            // 1000, while 18500615 gives 850.
            const bool inRange = stepped / 10000 >= 1000 && stepped / 10000 <= 9999;
            EXPECT_EQ(tavrin::ShiftYears(date, years, shifted), inRange);
            if (inRange) {
                EXPECT_EQ(shifted, stepped);
            }
        }
    }
}

TEST_F(MacroDates, TradingDaysComeFromTheServiceWithTheCallersMarket) {
    const struct {
        // Counting starts after the base: three trading days from Wednesday the 15th are Thursday,
        // Friday and Monday the 20th.
        const char* macro;
        const char* options;
        const char* expected;
        // The market option is sent upper-cased as TEXCH. Without one, even when other options
        // such as ISLOG=1 are given, CNSESH is sent.
        const char* sentTail;
    } cases[] = {
        // 2024-05-15 is a Wednesday; the week after it has no holiday.
        {"3TD", "market = cnszse", "2024-05-20", ",N=3,TEXCH=CNSZSE"},
        {"-2td", nullptr, "2024-05-13", ",N=-2,TEXCH=CNSESH"},
        {"TD", "ISLOG=1", "2024-05-16", ",N=1,TEXCH=CNSESH"},
        // Labour Day, 1 to 3 May, and the weekend after it.
        {"ED+1TD", nullptr, "2024-05-06", ",N=1,TEXCH=CNSESH"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.macro);
        // Cleared for each row so that the size check below sees only this row's request.
        sim_->Log().Clear();
        // The holiday row needs a base just before 1 May; the others share the Wednesday.
        const char* base = std::string(row.macro) == "ED+1TD" ? "2024-04-30" : "2024-05-15";
        std::string result;
        ASSERT_EQ(ResolveMacroDate(row.macro, result, row.options, base), 0);
        EXPECT_EQ(result, row.expected);
        const auto sent = Received(kGetDateName);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].find(std::string("TradeDate=") + base + ","), std::string::npos) << sent[0];
        EXPECT_EQ(sent[0].substr(sent[0].size() - std::string(row.sentTail).size()), row.sentTail);
    }
}

TEST_F(MacroDates, TradingDayFailuresPassTheCodeOrRefuseAMissingDate) {
    // The state is changed directly, so the failure comes from the client's own check: the code
    // passes through unchanged and nothing is sent.
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateNotLoggedIn);
    std::string result;
    EXPECT_EQ(ResolveMacroDate("3TD", result, nullptr, "2024-05-15"), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(LinesWith("get 2024-05-15 offset 3 tradedate fail,error:10001001"), 1);
    EXPECT_EQ(BusinessRequests(), 0u);

    // Needed for the rest of the test, which would otherwise keep returning the not-logged-in
    // code.
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateLoggedIn);
    tavrin_sim::TableEncoder emptyText("GetDate");
    // A row is present but its date is empty, so the request itself succeeds. That is reported as
    // a date-format error, unlike an answer without rows, which gives no data.
    emptyText.AddColumn("DATE", tavrin_sim::WireType::DateText).AddRow({tavrin_sim::CellValue::Text("")});
    ScriptAnswer(kGetDateName, tavrin_sim::EncodeAnswerBody({emptyText}));
    EXPECT_EQ(ResolveMacroDate("3TD", result, nullptr, "2024-05-15"), TK_ERR_DATE_FORMAT);
    EXPECT_EQ(LinesWith("get 2024-05-15 offset 3 tradedate fail, ret is TD"), 1);

    // Before the simulated calendar starts there is no trading day: the answer has no row.
    EXPECT_EQ(ResolveMacroDate("-1TD", result, nullptr, "1995-06-01"), TK_ERR_NO_DATA);
}

}  // namespace
}  // namespace calendar_test
