/*
 * Checks calendar arithmetic on dates packed into integers as yyyymmdd, the reading and rewriting
 * of date and time texts, lists of days and periods, and the conversion to local time. Most tests
 * walk a table and print the failing input. Functions that rewrite a text in place must leave a
 * refused one as it was, and list functions are given a vector that already holds an entry, to
 * show that they append.
 */
#include "core/dates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

TEST(DateArithmetic, DayAndMonthSteps) {
    struct Case {
        const char* what;
        int got;
        int want;
    };
    // Parts out of range are not refused by the steps: the day after 20200231 is March 1, and
    // after month 13 comes the next January 1. PrevDay has a floor, giving 19001231 for 1900-01-01
    // and for earlier dates. AddMonths cuts the day to the month's length, so January 31 plus one
    // month is February 29 in 2020. AddYears gives 0 when the year drops below zero (2020 - 2021 =
    // -1). DaysBetween ignores the order of its dates: 2018-12-31 to 2021-01-01 is 365 + 366 + 1 =
    // 732. Weekdays run from 1 for Monday to 7 for Sunday.
    const Case cases[] = {
        {"DaysInMonth 1900-02", DaysInMonth(1900, 2), 28},
        {"DaysInMonth 2000-02", DaysInMonth(2000, 2), 29},
        {"DaysInMonth 2020-13", DaysInMonth(2020, 13), 0},
        {"NextDay year end", NextDay(20201231), 20210101},
        {"NextDay leap", NextDay(20200228), 20200229},
        {"NextDay past month end", NextDay(20200231), 20200301},
        {"NextDay month 13", NextDay(20201305), 20210101},
        {"PrevDay leap", PrevDay(20200301), 20200229},
        {"PrevDay 1900-01-01", PrevDay(19000101), 19001231},
        {"PrevDay 1850-01-01", PrevDay(18500101), 19001231},
        {"PrevDay year start", PrevDay(20210101), 20201231},
        {"AddDays forward", AddDays(20201230, 3), 20210102},
        {"AddDays backward", AddDays(20200302, -2), 20200229},
        {"AddDays zero", AddDays(20200231, 0), 20200231},
        {"AddMonths clamp", AddMonths(20200131, 1), 20200229},
        {"AddMonths -13", AddMonths(20200331, -13), 20190228},
        {"AddMonths carry", AddMonths(20201215, 1), 20210115},
        {"AddMonths 25", AddMonths(20200115, 25), 20220215},
        {"AddYears leap day", AddYears(20200229, 1), 20210228},
        {"AddYears negative", AddYears(20200101, -2021), 0},
        {"DayOfYear", DayOfYear(2020, 3, 1), 61},
        {"DayOfYear month above 12", DayOfYear(2021, 13, 31), 365},
        {"DaysBetween same year", DaysBetween(20200101, 20201231), 365},
        {"DaysBetween across leap", DaysBetween(19990301, 20000301), 366},
        {"DaysBetween swapped", DaysBetween(20000301, 19990301), 366},
        {"DaysBetween same month", DaysBetween(20200120, 20200105), 15},
        {"DaysBetween several years", DaysBetween(20181231, 20210101), 732},
        {"WeekdayOf 2020-01-01", WeekdayOf(2020, 1, 1), 3},
        {"WeekdayOf Sunday", WeekdayOf(2020, 1, 5), 7},
        {"WeekdayOf Monday", WeekdayOf(2024, 2, 26), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_TRUE(IsSunday(2020, 1, 5));
    EXPECT_FALSE(IsSunday(2020, 1, 6));
}

TEST(DateArithmetic, DaysBetweenMatchesRepeatedNextDay) {
    int date = 19991215;
    // NextDay serves as the yardstick for the two functions that jump. 800 steps from mid-December
    // 1999 cross the leap day of 2000 and three year ends. The asserts stop at the first wrong
    // date, since later ones would most likely fail for the same reason.
    for (int n = 0; n < 800; ++n, date = NextDay(date)) {
        ASSERT_EQ(DaysBetween(19991215, date), n) << date;
        ASSERT_EQ(AddDays(date, -n), 19991215) << date;
    }
}

TEST(DateArithmetic, ExtremeIntegersStayDefined) {
    // The sanitizer build turns any signed overflow here into a failure.
    constexpr int kMin = -2147483647 - 1;
    constexpr int kMax = 2147483647;
    EXPECT_EQ(PrevDay(kMin), 19001231);
    EXPECT_GT(DaysBetween(kMin, kMax), 0);
    EXPECT_EQ(DaysBetween(kMax, kMin), DaysBetween(kMin, kMax));
    // Not a date, so the formatter gives an empty text, as it does for 20200230.
    EXPECT_EQ(FormatDateInt(kMax, "%04d%02d%02d"), "");
    // No true weekday exists for these numbers; what counts is that the result stays within 1 to
    // 7, which a plain remainder of a negative number would not.
    const int weekday = WeekdayOf(kMin, kMin, kMax);
    EXPECT_GE(weekday, 1);
    EXPECT_LE(weekday, 7);
    // The results of these four calls do not matter; they run so that an overflow inside them can
    // be caught.
    NextDay(kMax);
    AddMonths(kMax, kMin);
    AddYears(20200101, kMax);
    DayOfYear(2020, kMin, kMax);
}

TEST(DateTexts, ParseDateText) {
    // Separators may repeat or stand at either end, but exactly three parts must remain. Without
    // separators the text needs eight digits, so 202001051 is refused. Letters after a part's
    // digits are passed over, as in "2020x-1y-5z". The date must exist: 1900 was no leap year, so
    // its February 29 gives 0. A year of three digits and one too large for an int give 0 as well.
    const std::pair<const char*, int> cases[] = {
        {"2020/1/5", 20200105},     {"2020--01--05", 20200105}, {"/2020/1/5/", 20200105},
        {"20200105", 20200105},     {"20200230", 0},            {"999-01-01", 0},
        {"2020-13-01", 0},          {"2020-1", 0},              {"2020-1-5-6", 0},
        {"", 0},                    {"2020x-1y-5z", 20200105},  {"202001051", 0},
        {"99999999999-1-1", 0},     {"2020-02-29", 20200229},   {"1900-02-29", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ParseDateText(text), want) << text;
}

TEST(DateTexts, FormattersRefuseInvalidValues) {
    EXPECT_EQ(FormatDateInt(20200105, "%04d-%02d-%02d"), "2020-01-05");
    EXPECT_EQ(FormatDateInt(20200230, "%04d-%02d-%02d"), "");
    EXPECT_EQ(FormatYmd(2020, 1, 5, "%04d/%02d/%02d"), "2020/01/05");
    // Times are packed as hhmmss, so the integer 93000 has lost a leading zero that the text gets
    // back. 236000 would be minute 60 and is refused like hour 24.
    EXPECT_EQ(FormatTimeInt(93000), "093000");
    EXPECT_EQ(FormatTimeInt(240000), "");
    EXPECT_EQ(FormatTimeInt(236000), "");
}

TEST(DateTexts, RewritersChangeOnlyValidTexts) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    };
    // Stricter than ParseDateText: a letter after the digits, as in "2020-1x-5", is refused here.
    const Case dates[] = {{"2020/1/5", true, "2020-01-05"}, {"20200105", true, "2020-01-05"},
                          {"2020-1x-5", false, "2020-1x-5"}, {"2020-02-30", false, "2020-02-30"},
                          {"", false, ""}};
    for (const Case& c : dates) {
        std::string text = c.in;
        EXPECT_EQ(NormalizeDate(text), c.ok) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
    // Digits without colons are filled with zeros from the left up to six, so "930" is nine
    // minutes and thirty seconds past midnight, not half past nine. Seven digits are refused.
    const Case times[] = {{"9:30:0", true, "093000"}, {"930", true, "000930"}, {"24:00:00", false, "24:00:00"},
                          {"9:60:00", false, "9:60:00"}, {"1234567", false, "1234567"}, {"9:3a:00", false, "9:3a:00"},
                          {"", false, ""}};
    for (const Case& c : times) {
        std::string text = c.in;
        // The check and the rewriter must accept the same texts, so both are held to the same
        // column of the table.
        EXPECT_EQ(IsValidTimeText(c.in), c.ok) << c.in;
        EXPECT_EQ(NormalizeTime(text), c.ok) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
    // This rewriter checks the form, not the calendar: "20-13-40" becomes "0020/13/40". Texts
    // without three parts stay as they are, and so does "2020-01-05", dashes included.
    const std::pair<const char*, const char*> slashes[] = {
        {"20200105", "2020/01/05"}, {"2020-1-5", "2020/01/05"}, {"2020-01-05", "2020-01-05"},
        {"20-13-40", "0020/13/40"}, {"2020-1", "2020-1"},       {"abc", "abc"},
        {"12345-1-5", "12345/01/05"}};
    for (const auto& [in, out] : slashes) {
        std::string text = in;
        NormalizeDateSlash(text);
        EXPECT_EQ(text, out) << in;
    }
}

TEST(DateTexts, NormalizeDateTime) {
    struct Case {
        const char* in;
        int bound;
        bool ok;
        const char* out;
    };
    // The bound fills in a missing time: 235959 for an end, 000000 for a start, nothing for
    // kBoundNone. A text that brings its own time keeps it whatever the bound, but that time must
    // be valid, so 246000 is refused.
    const Case cases[] = {
        {"2020-1-5", kBoundEnd, true, "20200105235959"},
        {"2020-1-5", kBoundStart, true, "20200105000000"},
        {"20200105093000", kBoundStart, true, "20200105093000"},
        {"20200105", kBoundNone, true, "20200105"},
        {"20200105246000", kBoundEnd, false, "20200105246000"},
        {"2020010509300x", kBoundEnd, false, "2020010509300x"},
        {"20200230", kBoundEnd, false, "20200230"},
        {"", kBoundEnd, false, ""},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(NormalizeDateTime(text, c.bound), c.ok) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(DateLists, ListCalendarDaysAppendsEveryDay) {
    std::vector<std::string> days{"kept"};
    // The result is the size of the whole list, the entry already there plus five days, not the
    // number of days added.
    EXPECT_EQ(ListCalendarDays("2020-02-27", "2020/3/2", days), 6);
    EXPECT_EQ(days, (std::vector<std::string>{"kept", "2020/2/27", "2020/2/28", "2020/2/29", "2020/3/1", "2020/3/2"}));

    // A start after the end runs on to the first date whose parts all reach the end's.
    days.clear();
    // The year 2021 is already past 2020, but month and day must still reach 12 and 31, which
    // first happens on 2021-12-31, 365 days in.
    EXPECT_EQ(ListCalendarDays("2021-01-01", "2020-12-31", days), 365);
    EXPECT_EQ(days.back(), "2021/12/31");
}

TEST(DateLists, ListBuildersRefuseUnreachableOrMalformedEnds) {
    // Each of these ends would never be reached by a day-by-day walk.
    const char* ends[] = {"2020-13-01", "2020-12-32", "2020-99-99", "99999-01-01", "2020-12", ""};
    for (const char* end : ends) {
        std::vector<std::string> list{"kept"};
        EXPECT_EQ(ListCalendarDays("2020-01-01", end, list), 0) << end;
        // Counts through the period constants, so a new period is covered only if its value lies
        // between these two.
        for (int period = kPeriodDay; period <= kPeriodQuarter; ++period)
            EXPECT_EQ(ListPeriodDates("2020-01-01", end, list, period), 0) << end << " period " << period;
        EXPECT_EQ(list, std::vector<std::string>{"kept"});
    }
}

TEST(DateLists, ListPeriodDates) {
    struct Case {
        const char* start;
        const char* end;
        int period;
        std::vector<std::string> want;
    };
    // Each period is listed by its last day, and only if that day lies in the range: an end of
    // 2021-12-30 leaves out 2021/12/31. Weeks end on Sunday, hence January 5, 12 and 19. The
    // unknown period 6 lists days. A start after the end adds nothing here, while ListCalendarDays
    // runs on.
    const Case cases[] = {
        {"2020-01-01", "2020-03-31", kPeriodMonth, {"2020/1/31", "2020/2/29", "2020/3/31"}},
        {"2019-06-01", "2021-12-30", kPeriodYear, {"2019/12/31", "2020/12/31"}},
        {"2019-11-15", "2020-07-01", kPeriodQuarter, {"2019/12/31", "2020/3/31", "2020/6/30"}},
        {"2020-01-01", "2020-01-20", kPeriodWeek, {"2020/1/5", "2020/1/12", "2020/1/19"}},
        {"2020-01-30", "2020-02-01", kPeriodDay, {"2020/1/30", "2020/1/31", "2020/2/1"}},
        {"2020-01-30", "2020-02-01", 6, {"2020/1/30", "2020/1/31", "2020/2/1"}},
        {"2020-02-02", "2020-02-01", kPeriodDay, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> dates{"kept"};
        // One more than the dates wanted, for the entry already in the list.
        EXPECT_EQ(ListPeriodDates(c.start, c.end, dates, c.period), static_cast<int>(c.want.size()) + 1)
            << c.start << " " << c.period;
        dates.erase(dates.begin());
        EXPECT_EQ(dates, c.want) << c.start << " " << c.period;
    }
}

TEST(DateLists, GroupDatesByPeriod) {
    struct Case {
        std::vector<std::string> dates;
        int period;
        int result;
        std::vector<int> groups;
    };
    // Group numbers start at 0 and rise when a date's period differs from that of the date before
    // it. January 5, 2020 is a Sunday, so the 6th opens a new week. Months are compared by number
    // alone, which puts 2020/2/1 and 2021/2/1 side by side in group 1. By day, each entry gets its
    // own number and the text is not read, so "x" and "y" pass.
    const Case cases[] = {
        {{"2020-01-04", "2020-01-05", "2020-01-06"}, kPeriodWeek, 4, {9, 0, 0, 1}},
        {{"2020/1/30", "2020/1/31", "2020/2/1", "2021/2/1"}, kPeriodMonth, 5, {9, 0, 0, 1, 1}},
        {{"2020/1/30", "2021/1/31", "2021/2/1"}, kPeriodYear, 4, {9, 0, 1, 1}},
        {{"2020/3/30", "2020/3/31", "2020/4/1"}, kPeriodQuarter, 4, {9, 0, 0, 1}},
        {{"x", "y"}, kPeriodDay, 3, {9, 0, 1}},
        // A bad text ends the call; weeks and quarters have already counted it.
        {{"2020/1/5", "bad", "2020/1/6"}, kPeriodWeek, 0, {9, 0, 1}},
        {{"2020/1/5", "bad"}, kPeriodMonth, 0, {9, 0}},
    };
    for (const Case& c : cases) {
        // The 9 stands for earlier content; new numbers follow it and do not continue from it.
        std::vector<int> groups{9};
        EXPECT_EQ(GroupDatesByPeriod(c.dates, c.period, groups), c.result) << c.period;
        EXPECT_EQ(groups, c.groups) << c.period;
    }
}

TEST(DateTime, MakeTime64FollowsLocalTime) {
    std::tm expected{};
    // tm_year counts from 1900 and tm_mon from 0, so this is January 2020.
    expected.tm_year = 120;
    expected.tm_mon = 0;
    expected.tm_mday = 5;
    expected.tm_hour = 9;
    expected.tm_min = 30;
    // Lets mktime decide whether daylight saving applies in the local zone; a fixed value could
    // put the expected time an hour off.
    expected.tm_isdst = -1;
    const int64_t value = MakeTime64(2020, 1, 5, 9, 30, 0);
    EXPECT_EQ(value, static_cast<int64_t>(std::mktime(&expected)));
    EXPECT_EQ(MakeTime64(2020, 1, 5, 9, 30, 1) - value, 1);
    // Exactly one day of seconds holds because the clocks are not expected to change between these
    // two January days.
    EXPECT_EQ(MakeTime64(2020, 1, 6, 9, 30, 0) - value, 86400);
}

}  // namespace
}  // namespace tavrin
