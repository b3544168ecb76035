// The exports tradedates, tradedatesnum and getdate end to end against the simulator: the
// calendar they return, their argument and login checks, and getdate reached through the shared
// library the way R binds it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/requests/calendar_fixture.h"

namespace calendar_test {
namespace {

class ExportsCalendar : public CalendarSimTest {};

TEST_F(ExportsCalendar, TradeDatesOfAMonthAreTheMarketsTradingDays) {
    const struct {
        const char* label;
        const char* options;
        const char* market;
        bool descending;
    } cases[] = {
        {"Shanghai, default market", nullptr, "CNSESH", false},
        {"Shenzhen, falling order", "MARKET=CNSZSE,ORDER=0", "CNSZSE", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // February 2024 holds the Spring Festival week (9 to 15 February) and four weekends.
        _tagTKDATA* record = nullptr;
        ASSERT_EQ(tradedates("2024-02-01", "2024-02-29", row.options, &record), 0);
        std::vector<std::string> expected =
            SlashDates(sim_->market().TradingDays(row.market, 20240201, 20240229));
        ASSERT_EQ(expected.size(), 16u);
        if (row.descending) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(RecordDates(record), expected);
        EXPECT_EQ(std::string(record->valueArray[0].buffer.pChar), expected.front());
        releasedata(record);
    }
}

TEST_F(ExportsCalendar, TradeDatesPeriodsGiveTheLastTradingDayOfEach) {
    const struct {
        const char* start;
        const char* end;
        const char* options;
        std::vector<std::string> expected;
    } cases[] = {
        // Weeks from Monday to Sunday; Labour Day (1 to 3 May) leaves Tuesday as its week's last.
        {"2024-04-22", "2024-05-12", "PERIOD=2", {"2024/4/26", "2024/4/30", "2024/5/10"}},
        // 31 March and 30 June 2024 are Sundays; a period cut by the end date ends inside the range.
        {"2024-01-01",
         "2024-06-30",
         "PERIOD=3",
         {"2024/1/31", "2024/2/29", "2024/3/29", "2024/4/30", "2024/5/31", "2024/6/28"}},
        {"2022-06-01", "2024-03-01", "PERIOD=4", {"2022/12/30", "2023/12/29", "2024/3/1"}},
        {"2023-08-01", "2024-03-31", "period=5,order=0", {"2024/3/29", "2023/12/29", "2023/9/29"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.options);
        _tagTKDATA* record = nullptr;
        ASSERT_EQ(tradedates(row.start, row.end, row.options, &record), 0);
        EXPECT_EQ(RecordDates(record), row.expected);
        releasedata(record);
    }
}

TEST_F(ExportsCalendar, TradeDatesNumAgreesWithTradeDates) {
    const struct {
        const char* start;
        const char* end;
        const char* options;
    } ranges[] = {
        {"2024-02-01", "2024-02-29", nullptr},
        {"2024-04-25", "2024-05-10", "MARKET=CNSZSE"},
        {"2023-12-30", "2024-01-01", nullptr},
        {"ED-1Y", "2024-06-30", "ISLOG=1"},
    };
    for (const auto& range : ranges) {
        SCOPED_TRACE(std::string(range.start) + " .. " + range.end);
        _tagTKDATA* record = nullptr;
        int count = -1;
        const int listed = tradedates(range.start, range.end, range.options, &record);
        const int counted = tradedatesnum(range.start, range.end, range.options, &count);
        if (listed == TK_ERR_NO_DATA) {
            EXPECT_EQ(counted, 0);
            EXPECT_EQ(count, 0);
            continue;
        }
        ASSERT_EQ(listed, 0);
        ASSERT_EQ(counted, 0);
        EXPECT_EQ(count, record->dateArray.size);
        releasedata(record);
    }
}

TEST_F(ExportsCalendar, GetDateStepsOverWeekendsAndHolidays) {
    const struct {
        const char* date;
        int offset;
        const char* expected;
    } cases[] = {
        // Monday 19 February 2024, after the Spring Festival week (9 to 15 February).
        {"2024-02-19", -3, "2024/2/7"},
        {"2024-02-19", 0, "2024/2/19"},
        {"2024-02-19", 3, "2024/2/22"},
        // Saturday 4 May 2024, after Labour Day (1 to 3 May): 0 is the last trading day before it.
        {"2024-05-04", -3, "2024/4/25"},
        {"2024-05-04", 0, "2024/4/30"},
        {"2024-05-04", 3, "2024/5/8"},
        {"20240208", 1, "2024/2/16"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.date) + " " + std::to_string(row.offset));
        _tagTKDATA* record = nullptr;
        ASSERT_EQ(tavrin_getdate(row.date, row.offset, nullptr, &record), 0);
        EXPECT_EQ(RecordDates(record), std::vector<std::string>{row.expected});
        EXPECT_STREQ(record->indicatorArray.entries[0].pChar, "DATE");
        releasedata(record);
    }
}

TEST_F(ExportsCalendar, CallsBeforeLoginGiveTheLoginCodeAndOpenNoConnection) {
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateNotLoggedIn);
    _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(&record);
    EXPECT_EQ(tradedates("2024-02-01", "2024-02-29", nullptr, &record), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(record, nullptr);
    int count = 42;
    EXPECT_EQ(tradedatesnum("2024-02-01", "2024-02-29", nullptr, &count), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(count, 42);
    record = reinterpret_cast<_tagTKDATA*>(&record);
    EXPECT_EQ(tavrin_getdate("2024-02-19", 1, nullptr, &record), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(record, nullptr);
    // The login check comes before the arguments are looked at.
    EXPECT_EQ(tradedates(nullptr, nullptr, nullptr, &record), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(BusinessRequests(), 0u);
}

TEST_F(ExportsCalendar, BadArgumentsGiveTheirCodesWithoutARequest) {
    _tagTKDATA* record = nullptr;
    int count = 9;
    const struct {
        const char* label;
        int code;
        int expected;
    } calls[] = {
        {"tradedates, no start", tradedates(nullptr, "2024-02-29", nullptr, &record), TK_ERR_IN_PARAM_NULL},
        {"tradedates, empty end", tradedates("2024-02-01", "", nullptr, &record), TK_ERR_IN_PARAM_NULL},
        {"tradedates, bad start", tradedates("2024-13-45", "2024-02-29", nullptr, &record),
         TK_ERR_START_DATE_FORMAT},
        {"tradedates, bad end", tradedates("2024-02-01", "Z", nullptr, &record), TK_ERR_END_DATE_FORMAT},
        {"tradedates, start after end", tradedates("2024-03-01", "2024-02-01", nullptr, &record),
         TK_ERR_START_AFTER_END},
        {"tradedates, null out", tradedates("2024-02-01", "2024-02-29", nullptr, nullptr),
         TK_ERR_OUT_PARAM_NULL},
        {"tradedatesnum, no end", tradedatesnum("2024-02-01", nullptr, nullptr, &count),
         TK_ERR_IN_PARAM_NULL},
        {"tradedatesnum, null count", tradedatesnum("2024-02-01", "2024-02-29", nullptr, nullptr),
         TK_ERR_OUT_PARAM_NULL},
        {"getdate, no date", tavrin_getdate(nullptr, 1, nullptr, &record), TK_ERR_DATE_FORMAT},
        {"getdate, empty date", tavrin_getdate("", 1, nullptr, &record), TK_ERR_DATE_FORMAT},
        {"getdate, not a date", tavrin_getdate("2024-02-30", 1, nullptr, &record), TK_ERR_DATE_FORMAT},
        {"getdate, null out", tavrin_getdate("2024-02-19", 1, nullptr, nullptr), TK_ERR_OUT_PARAM_NULL},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.label);
        EXPECT_EQ(call.code, call.expected);
    }
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(BusinessRequests(), 0u);
    EXPECT_EQ(LinesWith("tradedates out param is null."), 1);
}

// Loads the shared library as R does, calls its getdate through the version and says by its
// result what it saw: 0 when the library's own call answered (its session is not logged in).
int CallGetdateOfLoadedLibrary() {
    // Kept loaded until the process ends, as under R.
    void* library = dlopen(TAVRIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) return 2;
    using GetDate = int (*)(const char*, int, const char*, _tagTKDATA**);
    auto call = reinterpret_cast<GetDate>(dlvsym(library, "getdate", "TAVRIN_1.0"));
    if (call == nullptr) return 3;
    _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(&record);
    if (call("2024-02-19", 1, nullptr, &record) != TK_ERR_NOT_LOGGED_IN) return 4;
    return record == nullptr ? 0 : 5;
}

// R binds getdate by name through the library's version; glibc's getdate(3) must not answer. A
// child process loads the library, so that this process's tests load it afresh.
TEST(ExportsCalendarLibrary, GetdateOfTheSharedLibraryRunsTheLibrarysCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(CallGetdateOfLoadedLibrary()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace calendar_test
