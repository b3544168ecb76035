#pragma once
// A deterministic market for the simulator: two exchanges with trading calendars, a few dozen
// securities, daily prices from a seeded random walk and indicators derived from them. The same
// seed always gives the same numbers; every operation is const and safe from any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin_sim {

// Markets by name ("CNSESH", "CNSZSE") or code suffix ("SH", "SZ").
extern const char* const kShanghai;
extern const char* const kShenzhen;
extern const char* const kFinancialFutures;  // "CNFFEX", suffix "CFE"
extern const char* const kOpenEndFunds;      // "CNOFUND", suffix "OF"
extern const char* const kHongKong;          // "HKEX", suffix "HK"

struct Security {
    std::string code;    // "600000.SH"
    std::string name;    // UTF-8 short name
    std::string market;  // "CNSESH" or "CNSZSE"
    int securityType = 0;
    int64_t securityId = 0;
    int listDate = 0;    // yyyymmdd; no prices before it
    double basePrice = 0;
};

// A service sector: its members from their listing date on.
struct SectorData {
    std::string code;  // "0001"; cses names it "B_0001"
    std::string name;  // UTF-8
    std::vector<std::string> members;
};

// The fund-valuation boards 0 to 3 of the quote server of type 18.
constexpr int kBoardCount = 4;

struct DailyBar {
    int date = 0;
    double open = 0, high = 0, low = 0, close = 0, preClose = 0;
    double volume = 0;  // shares
    double amount = 0;  // currency
    double pctChange = 0;  // percent against the previous close
    double turnover = 0;   // percent of the float traded
};

class Market {
public:
    static constexpr uint64_t kDefaultSeed = 20240607;
    static constexpr int kFirstDate = 20000101;
    static constexpr int kLastDate = 20351231;

    explicit Market(uint64_t seed = kDefaultSeed);
    // One shared instance with the default seed.
    static const Market& Default();

    const std::vector<Security>& Securities() const { return securities_; }
    const Security* Find(const std::string& code) const;
    // Codes of one market ("CNSESH"/"SH"), in list order.
    std::vector<std::string> CodesOf(const std::string& market) const;

    // Calendar. Dates are yyyymmdd; dates outside kFirstDate..kLastDate are never trading days.
    bool IsTradingDay(const std::string& market, int date) const;
    std::vector<int> TradingDays(const std::string& market, int from, int to) const;
    // The trading day `offset` trading days from `date` (0: `date` itself when it trades, else the
    // trading day before it); 0 when it falls outside the calendar.
    int ShiftTradingDay(const std::string& market, int date, int offset) const;
    static bool IsHoliday(int date);

    // Prices; nothing on a day without trading or before the listing.
    std::optional<DailyBar> Bar(const std::string& code, int date) const;
    std::optional<double> Close(const std::string& code, int date) const;
    // Simple moving average of the closes of the last `days` trading days up to `date`.
    std::optional<double> MovingAverage(const std::string& code, int date, int days) const;

    // Sectors and boards (sim/market_sectors.cpp).
    static const std::vector<SectorData>& Sectors();
    static const SectorData* FindSector(const std::string& code);
    // Members of a sector listed on `date`, in the sector's order; none for an unknown code.
    std::vector<std::string> SectorMembers(const std::string& code, int date) const;
    // Codes of a board (0 to 3), in list order; some are of types the boards do not support.
    static const std::vector<std::string>& BoardMembers(int board);

private:
    struct Series {
        std::vector<int> dates;  // trading days from the listing on
        std::vector<DailyBar> bars;
    };
    const std::vector<int>& Calendar(const std::string& market) const;
    const Series* SeriesOf(const std::string& code) const;

    std::vector<Security> securities_;
    std::map<std::string, std::vector<int>> calendars_;  // by market name
    std::map<std::string, Series> series_;               // by code
};

// Seeded draws shared by the market and the servers that derive data from it: a 64-bit mix
// (splitmix64) and a uniform draw in [0, 1) of a key.
uint64_t SeedMix(uint64_t x);
double SeedUniform(uint64_t key);

// Date helpers shared by the handlers.
bool IsValidDate(int yyyymmdd);
int NextDate(int yyyymmdd);
int DayOfWeek(int yyyymmdd);  // 0 Sunday .. 6 Saturday

}  // namespace tavrin_sim
