// The date rules: start and end pairs with SD and ED, the option keys, the rewriting of the option
// text, and the first listing dates ("S") and most recent reports ("MRQ").
#include "requests/date_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "core/dates.h"
#include "core/log_writer.h"
#include "sim/table_encoder.h"
#include "tests/requests/calendar_fixture.h"

namespace calendar_test {
namespace {

// Checks how date arguments and date options become plain yyyy-mm-dd text, mostly by calling the
// resolvers directly with tables of inputs and expected outputs. A start or end may be given
// relative to the other one through SD and ED, and the option keys can then refer to the resolved
// range. Only "S", the first listing date, is shown to need the service, so the tests check both
// the text of that request and that pure date arithmetic sends none. Expected values that depend
// on today are computed when the test runs, with the same date helpers.
std::string TodayShifted(int days) {
    return tavrin::FormatDateInt(tavrin::AddDays(tavrin::GetTodayInt(), days), "%04d-%02d-%02d");
}

// Takes a positive count and goes back by calendar months, as the M unit does, so a fixed number
// of days would not match.
std::string TodayMonthsAgo(int months) {
    return tavrin::FormatDateInt(tavrin::AddMonths(tavrin::GetTodayInt(), -months), "%04d-%02d-%02d");
}

class DateRules : public CalendarSimTest {};

// The three rules that take start and end as arguments share the pair rule.
TEST_F(DateRules, PairRuleResolvesTheNamedBaseFirstAndChecksTheOrder) {
    // The end that stands on its own is resolved first and the other is counted from it: ED-5D
    // with 2024-05-31 gives 2024-05-26. A start based on SD or an end based on ED refers to
    // itself, and ED with SD refer to each other, so these have no base and each gets its own
    // error code.
    const struct {
        const char* start;
        const char* end;
        int code;
        std::string startOut;
        std::string endOut;
    } cases[] = {
        {"ED-5D", "2024-05-31", 0, "2024-05-26", "2024-05-31"},
        {"2024-05-01", "SD+1M", 0, "2024-05-01", "2024-06-01"},
        {"2024/5/1", "20240501", 0, "2024-05-01", "2024-05-01"},
        {"-1M", "N", 0, TodayMonthsAgo(1), TodayShifted(0)},
        {"SD-1D", "2024-05-31", TK_ERR_START_DATE_FORMAT, "", ""},
        {"2024-05-01", "ED+1D", TK_ERR_END_DATE_FORMAT, "", ""},
        {"ED-1D", "SD+1D", TK_ERR_DATE_FORMAT, "", ""},
        {"2024-05-31", "2024-05-01", TK_ERR_START_AFTER_END, "", ""},
        {"2024-13-01", "2024-05-01", TK_ERR_START_DATE_FORMAT, "", ""},
        {"2024-05-01", "1X", TK_ERR_END_DATE_FORMAT, "", ""},
        {nullptr, "2024-05-01", TK_ERR_IN_PARAM_NULL, "", ""},
        {"2024-05-01", "", TK_ERR_IN_PARAM_NULL, "", ""},
    };
    for (const auto& row : cases) {
        // Only the start is null in any row; the end is appended directly, so a row with a null
        // end would need the same guard.
        SCOPED_TRACE(std::string(row.start ? row.start : "(null)") + " .. " + row.end);
        std::string start, end, options;
        EXPECT_EQ(tavrin::ResolveTradeDatesRange(row.start, row.end, "a = 1", start, end, options), row.code);
        if (row.code == 0) {
            EXPECT_EQ(start, row.startOut);
            EXPECT_EQ(end, row.endOut);
            EXPECT_EQ(options, "A=1");
        }
        // The other two resolvers are checked only by their return codes. They write to the same
        // three strings, so these calls must stay after the comparisons above.
        EXPECT_EQ(tavrin::ResolveCscDates(row.start, row.end, nullptr, start, end, options), row.code);
        EXPECT_EQ(
            tavrin::ResolveCsdDates(row.start, row.end, nullptr, "600000.SH", false, start, end, options),
            row.code);
    }
    // One row triggers this message, and it passes through three resolvers, which makes three
    // lines; the next count comes about the same way.
    EXPECT_EQ(LinesWith("SD micro is start date, can not be StartDate=SD..."), 3);
    EXPECT_EQ(LinesWith("StartDate=ED... EndDate=SD... can not be both use micro"), 3);
    EXPECT_EQ(BusinessRequests(), 0u);
}

// Empty fields are dropped only when a date is rewritten: ",,A=1,,STARTDATE=-1D" loses them, but
// ",A=1,," comes back whole. ED may point to a field further on in the text, and ED-1M from
// 2024-03-31 is cut to the end of February, 2024-02-29. Start and end are not compared here, so a
// start after the end passes.
TEST_F(DateRules, DateOptionsResolveInPlaceAndKeepOtherFields) {
    const struct {
        const char* options;
        int code;
        std::string expected;
    } cases[] = {
        {"startdate = 2024/1/2, enddate = N", 0, "STARTDATE=2024-01-02,ENDDATE=" + TodayShifted(0)},
        {",,A=1,,STARTDATE=-1D,ENDDATE=N", 0,
         "A=1,STARTDATE=" + TodayShifted(-1) + ",ENDDATE=" + TodayShifted(0)},
        {"a,b=1", 0, "A,B=1"},
        {",A=1,,", 0, ",A=1,,"},
        {"STARTDATE=2024-05-31,ENDDATE=2024-05-01", 0, "STARTDATE=2024-05-31,ENDDATE=2024-05-01"},
        {"STARTDATE=ED-1M,ENDDATE=2024-03-31,X=2", 0, "STARTDATE=2024-02-29,ENDDATE=2024-03-31,X=2"},
        {"TRADEDATE=ED-1D,STARTDATE=2024-01-01,ENDDATE=2024-02-01", 0,
         "TRADEDATE=2024-01-31,STARTDATE=2024-01-01,ENDDATE=2024-02-01"},
        {"STARTREPORTDATE=LYE,REPORTDATE=2024-3-31", 0,
         "STARTREPORTDATE=" + std::to_string(tavrin::GetTodayInt() / 10000 - 1) +
             "-12-31,REPORTDATE=2024-03-31"},
        {"STARTDATE=SD", TK_ERR_DATE_FORMAT, ""},
        {"STARTDATE=2024-01-01,ENDDATE=ED", TK_ERR_DATE_FORMAT, ""},
        {"BASEDATE=SD+1D,ENDDATE=ED", TK_ERR_DATE_FORMAT, ""},
        {"TRADEDATE=SDED", TK_ERR_DATE_FORMAT, ""},
        {"STARTDATE=ED-1D", TK_ERR_DATE_FORMAT, ""},
        {"REPORTDATE=1X", TK_ERR_DATE_FORMAT, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.options);
        std::string out;
        EXPECT_EQ(tavrin::ResolveDateOptions(row.options, out), row.code);
        // On failure the output text is not part of what is checked, so the expected column stays
        // empty in those rows.
        if (row.code == 0) {
            EXPECT_EQ(out, row.expected);
        }
    }
    EXPECT_EQ(LinesWith("TradeDate=ED... SD... can not use micro ED SD together"), 1);
}

TEST_F(DateRules, StartWithoutEndIsResolvedButRefused) {
    std::string out;
    EXPECT_EQ(tavrin::ResolveDateOptions("STARTDATE=-1M,A=1", out), TK_ERR_DATE_FORMAT);
    // The output is already rewritten when the missing end is noticed, so a caller has to go by
    // the return code and not by whether the text was filled.
    EXPECT_EQ(out, "STARTDATE=" + TodayMonthsAgo(1) + ",A=1");
    EXPECT_EQ(LinesWith("EndDate=... param missed."), 1);
}

TEST_F(DateRules, TimeSeriesKeysFollowTheResolvedRangeAndLoseStartAndEnd) {
    std::string start, end, options;
    // ED-1TD counts back one trading day from Monday 2024-05-20 and lands on Friday 2024-05-17.
    // STARTDATE=X and ENDDATE=Y would not parse as dates, yet they cause no error, because these
    // keys are removed in favour of the arguments.
    ASSERT_EQ(tavrin::ResolveCsdDates("2024-05-01", "2024-05-20",
                                      "TRADEDATE=ED-1TD,BASEDATE=SD,STARTDATE=X,ENDDATE=Y,Z=1", "600000.SH",
                                      false, start, end, options),
              0);
    EXPECT_EQ(options, "TRADEDATE=2024-05-17,BASEDATE=2024-05-01,Z=1");
    // Nothing changed: the normalised text comes back as it was.
    ASSERT_EQ(tavrin::ResolveCsdDates("2024-05-01", "2024-05-20", "period = 1, startdate=x", "600000.SH",
                                      false, start, end, options),
              0);
    EXPECT_EQ(options, "PERIOD=1,STARTDATE=X");
    // The same removal in the other resolver: rewriting BASEDATE drops STARTDATE from the text.
    ASSERT_EQ(tavrin::ResolveCscDates("2024-05-01", "2024-05-20", "BASEDATE=SD-1D,STARTDATE=1", start, end,
                                      options),
              0);
    EXPECT_EQ(options, "BASEDATE=2024-04-30");
}

TEST_F(DateRules, FirstListingDateIsTheEarliestOfTheCodesWhereverSStands) {
    // 000001.SZ lists on 1991-04-03, 600000.SH on 1999-11-10.
    const struct {
        const char* label;
        const char* start;
        const char* options;
        std::string startOut;
        std::string optionsOut;
    } cases[] = {
        {"start S with options", "S", "A=1", "1991-04-03", "A=1"},
        {"start S without options", "S", nullptr, "1991-04-03", ""},
        {"S in a later field than a value that only begins with S", "2024-01-02", "TRADEDATE=SD,BASEDATE=S",
         "2024-01-02", "TRADEDATE=2024-01-02,BASEDATE=1991-04-03"},
        {"S in every date field", "2024-01-02", "TRADEDATE=S,REPORTDATE=S,X=S", "2024-01-02",
         "TRADEDATE=1991-04-03,REPORTDATE=1991-04-03,X=S"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // Each row must show exactly one listing request, so requests from the rows before it are
        // cleared first.
        sim_->Log().Clear();
        std::string start, end, options;
        ASSERT_EQ(tavrin::ResolveCsdDates(row.start, "2024-03-01", row.options, "600000.SH, 000001.SZ", false,
                                          start, end, options),
                  0);
        EXPECT_EQ(start, row.startOut);
        EXPECT_EQ(end, "2024-03-01");
        EXPECT_EQ(options, row.optionsOut);
        // One request, however many places take S, with the codes as the caller wrote them.
        EXPECT_EQ(Received(kStartDateName),
                  std::vector<std::string>{
                      "$-fun\r\n$name=100000000000871\r\n$secucode=600000.SH, 000001.SZ\r\n$"});
    }
}

TEST_F(DateRules, FirstListingDateOfPortfoliosAndItsFailures) {
    std::string listing;
    ASSERT_EQ(tavrin::FetchFirstListingDate("ALPHA", true, listing), 0);
    // Ten characters is the length of yyyy-mm-dd; the date itself is not compared.
    EXPECT_EQ(listing.size(), 10u);
    EXPECT_EQ(Received(kGroupStartDateName),
              std::vector<std::string>{"$-fun\r\n$name=100000000021487\r\n$secucode=ALPHA\r\n$"});

    std::string start, end, options;
    // A code without a listing date surfaces as a date format error, since the caller's "S" could
    // not be turned into a date; the log line tells the two apart.
    EXPECT_EQ(tavrin::ResolveCsdDates("S", "2024-03-01", nullptr, "999999.SH", false, start, end, options),
              TK_ERR_DATE_FORMAT);
    EXPECT_EQ(LinesWith("can not get first day of listing."), 1);
    EXPECT_EQ(tavrin::ResolveCsdDates("S", "2024-03-01", nullptr, "", false, start, end, options),
              TK_ERR_IN_PARAM_NULL);

    // The listing column must be a date text.
    tavrin_sim::TableEncoder wrongType("FirstListingDate");
    wrongType.AddColumn("SECUCODE", tavrin_sim::WireType::Utf8)
        .AddColumn("LISTDATE", tavrin_sim::WireType::Utf8);
    // The text looks like a proper date and time, so only the column's type can be what gets the
    // answer refused.
    wrongType.AddRow(
        {tavrin_sim::CellValue::Text("600000.SH"), tavrin_sim::CellValue::Text("1999/11/10 0:00:00")});
    ScriptAnswer(kStartDateName, tavrin_sim::EncodeAnswerBody({wrongType}));
    EXPECT_EQ(tavrin::FetchFirstListingDate("600000.SH", false, listing), TK_ERR_SERVICE);
    // An answer with a head and no table is reported as no data, apart from the wrong column type
    // above, which is a service error.
    ScriptAnswer(kStartDateName, std::string(8, '\0'));
    EXPECT_EQ(tavrin::FetchFirstListingDate("600000.SH", false, listing), TK_ERR_NO_DATA);

    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateNotLoggedIn);
    // Earlier steps of this test did send requests, so the log is emptied to let the zero below
    // speak for this call alone.
    sim_->Log().Clear();
    // The login error comes through as it is and is not turned into the date format error that a
    // failed listing lookup gives.
    EXPECT_EQ(tavrin::ResolveCsdDates("S", "2024-03-01", nullptr, "600000.SH", false, start, end, options),
              TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(BusinessRequests(), 0u);
}

TEST_F(DateRules, CrossSectionsAskForTheMostRecentReportAndFirstListing) {
    // MRQ is accepted in the report keys, even in two of them at once, but not as a STARTDATE, and
    // X=MRQ is left alone. A small s works like S and gives the listing date of 600000.SH, and rq1
    // becomes 31 March of the current year.
    const struct {
        const char* options;
        int code;
        std::string expected;
    } cases[] = {
        {"REPORTDATE=MRQ", 0, "REPORTDATE=9999-12-31"},
        {"REPORTDATE=MRQ,ENDREPORTDATE=MRQ,X=MRQ", 0, "REPORTDATE=9999-12-31,ENDREPORTDATE=9999-12-31,X=MRQ"},
        {"tradedate = s, reportdate=rq1", 0,
         "TRADEDATE=1999-11-10,REPORTDATE=" + std::to_string(tavrin::GetTodayInt() / 10000) + "-03-31"},
        {"", 0, ""},
        {"STARTDATE=MRQ,ENDDATE=N", TK_ERR_DATE_FORMAT, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.options);
        std::string out;
        EXPECT_EQ(tavrin::ResolveCssDates(row.options, "600000.SH", false, out), row.code);
        if (row.code == 0) {
            EXPECT_EQ(out, row.expected);
        }
    }
    EXPECT_EQ(LinesWith("StartDate=MRQ is not support"), 1);
}

}  // namespace
}  // namespace calendar_test
