// The simulated market: calendars with weekends and the fixed holidays, trading-day shifts, and
// prices that are plausible and depend on the seed alone.
#include <gtest/gtest.h>

#include <set>

#include "sim/market.h"

namespace tavrin_sim {
namespace {

// Checks a Market through its queries alone: fixed dates for the calendar, relations between
// values for the prices, and cross-lookups for the security list. The calendar and listing tests
// read Market::Default(), while the price test builds three markets to compare seeds. Securities()
// feeds its codes and market names back into the other queries, so a security added to it is
// tested without a new line here. Dates are integers in yyyymmdd form.
TEST(Market, CalendarSkipsWeekendsAndHolidays) {
    const Market& m = Market::Default();
    struct Case {
        int date;
        bool trades;
    };
    const Case cases[] = {
        {20240101, false},  // New Year, a Monday
        {20240102, true},   {20240105, true},
        {20240106, false},  // Saturday
        {20240107, false},  // Sunday
        {20240209, false},  {20240215, false},  // Spring Festival week
        {20240216, true},   {20240501, false}, {20240503, false}, {20240506, true},
        {20241001, false},  {20241007, false}, {20241008, true},
        {19991231, false},  // before the calendar
        {20240230, false},  // not a date
    };
    // Both market names must resolve and give the same answer, and an impossible date must yield
    // false rather than throw.
    for (const Case& c : cases) {
        EXPECT_EQ(m.IsTradingDay("CNSESH", c.date), c.trades) << c.date;
        EXPECT_EQ(m.IsTradingDay("SZ", c.date), c.trades) << c.date;
    }
    // Both ends of the range count: 20240112 is returned, while 20240101 drops out only as a
    // holiday.
    EXPECT_EQ(m.TradingDays(kShanghai, 20240101, 20240112),
              (std::vector<int>{20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 20240110, 20240111,
                                20240112}));
    // A reversed range and an unknown market give an empty list, not an error.
    EXPECT_TRUE(m.TradingDays(kShanghai, 20240112, 20240101).empty());
    EXPECT_TRUE(m.TradingDays("NYSE", 20240101, 20240112).empty());

    // A shift of 0 from a closed day falls back to the last trading day, and positive shifts count
    // from there: Saturday the 6th gives Friday the 5th for 0 and Monday the 8th for 1.
    EXPECT_EQ(m.ShiftTradingDay(kShanghai, 20240106, 0), 20240105);
    EXPECT_EQ(m.ShiftTradingDay(kShanghai, 20240106, 1), 20240108);
    EXPECT_EQ(m.ShiftTradingDay(kShanghai, 20240105, -3), 20240102);
    EXPECT_EQ(m.ShiftTradingDay(kShanghai, 20240105, -4), 20231229);
    // 0 means that the shift leaves the calendar.
    EXPECT_EQ(m.ShiftTradingDay(kShanghai, 20000103, -1), 0);
}

TEST(Market, PricesAreDeterministicAndPlausible) {
    const Market a(7), b(7), c(8);
    for (const Security& s : a.Securities()) {
        std::vector<int> days = a.TradingDays(s.market, 20240101, 20240331);
        // Without this check an empty calendar would let the price loop pass untested.
        ASSERT_FALSE(days.empty());
        for (int day : days) {
            auto bar = a.Bar(s.code, day);
            ASSERT_TRUE(bar) << s.code << " " << day;
            EXPECT_EQ(b.Close(s.code, day), bar->close);
            EXPECT_GE(bar->high, std::max(bar->open, bar->close));
            EXPECT_LE(bar->low, std::min(bar->open, bar->close));
            EXPECT_GT(bar->low, 0);
            EXPECT_GT(bar->volume, 0);
            EXPECT_LT(std::abs(bar->pctChange), 25.0);
        }
    }
    EXPECT_NE(a.Close("600000.SH", 20240102), c.Close("600000.SH", 20240102));

    EXPECT_FALSE(a.Close("600000.SH", 20240106));  // Saturday
    EXPECT_FALSE(a.Close("300750.SZ", 20100104));  // before its listing
    EXPECT_FALSE(a.Close("NOPE.SH", 20240102));
    auto ma = a.MovingAverage("600000.SH", 20240105, 4);
    ASSERT_TRUE(ma);
    double sum = 0;
    // The average takes the given day and the trading days before it, so 4 days up to 20240105
    // start at 20240102.
    for (int day : {20240102, 20240103, 20240104, 20240105}) sum += *a.Close("600000.SH", day);
    EXPECT_DOUBLE_EQ(*ma, sum / 4);
}

TEST(Market, SecuritiesHaveUniqueCodesAndIds) {
    const Market& m = Market::Default();
    std::set<std::string> codes;
    std::set<int64_t> ids;
    for (const Security& s : m.Securities()) {
        EXPECT_TRUE(codes.insert(s.code).second) << s.code;
        EXPECT_TRUE(ids.insert(s.securityId).second) << s.code;
        EXPECT_FALSE(s.name.empty());
        // Comparing addresses proves that Find points into the list itself, not at a copy.
        EXPECT_EQ(m.Find(s.code), &s);
    }
    EXPECT_GE(codes.size(), 30u);
    size_t listed = 0;
    // A security under none of these five market names would leave the sum short of the unique
    // codes.
    for (const char* market : {"SH", "CNSZSE", "CFE", "OF", "HK"}) listed += m.CodesOf(market).size();
    EXPECT_EQ(listed, codes.size());
    const std::vector<std::string> futures = m.CodesOf("CFE");
    EXPECT_NE(std::find(futures.begin(), futures.end(), "IF2612.CFE"), futures.end());
}

}  // namespace
}  // namespace tavrin_sim
