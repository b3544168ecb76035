/*
 * Generates a reproducible market in memory when a Market is constructed and answers lookups from
 * it afterwards. The constructor builds one ascending list of weekdays that are not holidays,
 * stores it under five market names, then walks it once per security to draw daily bars from
 * hashes of seed, code and day. A bar starts from the close of the one before it, so the days have
 * to be produced in order. The lookups are binary searches over those sorted dates, and market
 * arguments go through one normalising step that accepts a name or a code suffix. The date helpers
 * at the end drive the calendar walk on plain yyyymmdd integers.
 */
#include "sim/market.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace tavrin_sim {

const char* const kShanghai = "CNSESH";
const char* const kShenzhen = "CNSZSE";
const char* const kFinancialFutures = "CNFFEX";

// splitmix64: a well-mixed 64-bit hash, so every (seed, security, day) has its own draw.
uint64_t SeedMix(uint64_t x) {
    // The added constant matters for a zero input: the shifts, xors and multiplications below
    // would all leave 0 at 0.
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Dropping 11 bits leaves 53, which a double holds exactly. Dividing by 2^53 then gives at most 1
// - 2^-53, so the result never reaches 1.
double SeedUniform(uint64_t key) { return static_cast<double>(SeedMix(key) >> 11) * (1.0 / 9007199254740992.0); }
const char* const kOpenEndFunds = "CNOFUND";
const char* const kHongKong = "HKEX";

namespace {

struct SecurityRow {
    const char* code;
    const char* name;
    int securityType;
    int listDate;
    double basePrice;
};

// Security types of this market: 1 Shanghai share, 2 Shenzhen share, 216 growth-board share,
// 3 and 4 the two markets' indices, 222 exchange-traded fund, 236 bond, 12 stock-index future
// (its access lapses on its own, see the login's CFFEX subjects), 224 and 225 capital flow.
constexpr SecurityRow kSecurities[] = {
    {"600000.SH", "华东银行", 1, 19991110, 10.2},   {"600009.SH", "沪港机场", 1, 19980218, 52.0},
    {"600019.SH", "东方钢铁", 1, 20001212, 6.1},    {"600028.SH", "中原石化", 1, 20010808, 5.4},
    {"600036.SH", "招远银行", 1, 20020409, 31.5},   {"600104.SH", "沪上汽车", 1, 19971125, 17.8},
    {"600276.SH", "江南医药", 1, 20001018, 45.3},   {"600519.SH", "黔北酒业", 1, 20010827, 1620.0},
    {"600900.SH", "长河电力", 1, 20031118, 22.7},   {"601318.SH", "平和保险", 1, 20070301, 48.9},
    {"601398.SH", "工商联行", 1, 20061027, 5.1},    {"601888.SH", "环球免税", 1, 20091015, 80.4},
    {"603259.SH", "明康生物", 1, 20180508, 70.2},   {"688981.SH", "芯联制造", 1, 20200716, 52.6},
    {"000001.SZ", "深发银行", 2, 19910403, 11.4},   {"000002.SZ", "万家地产", 2, 19910129, 9.8},
    {"000333.SZ", "美家电器", 2, 20130918, 61.0},   {"000651.SZ", "格瑞电器", 2, 19961118, 38.2},
    {"000858.SZ", "五粮酒业", 2, 19980427, 150.6},  {"002415.SZ", "海康视觉", 2, 20100528, 33.9},
    {"002594.SZ", "比亚汽车", 2, 20110630, 240.0},  {"300015.SZ", "爱眼医疗", 216, 20091030, 24.1},
    {"300059.SZ", "东方财讯", 216, 20100319, 15.3}, {"300750.SZ", "宁时新能", 216, 20180611, 190.5},
    {"000001.SH", "上证综指", 3, 19901219, 3050.0}, {"000300.SH", "沪深三百", 3, 20050408, 3900.0},
    {"000016.SH", "上证五十", 3, 20040102, 2600.0}, {"399001.SZ", "深证成指", 4, 19940720, 10100.0},
    {"399006.SZ", "创业板指", 4, 20100601, 2050.0}, {"510300.SH", "沪深ETF", 222, 20120528, 3.9},
    {"159915.SZ", "创业ETF", 222, 20111209, 2.1},   {"019547.SH", "国债1647", 236, 20160601, 100.2},
    // A stock-index future (type 12, bars without adjustment, with open interest) and the two
    // capital-flow series (types 224 northbound, 225 southbound) of the bar servers.
    {"IF00.CFE", "沪深期指", 12, 20100416, 3300.0}, {"NBZJ.HGT", "北向资金", 224, 20141117, 100.0},
    {"NBZJ.GGT", "南向资金", 225, 20141117, 100.0},
    {"IF2612.CFE", "沪深期指2612", 12, 20100416, 3900.0},
    // Intraday series families: CFFEX index and bond futures (12, 51), open-end funds (226) and a
    // Hong Kong share (71).
    {"IF2412.CFE", "沪深主力", 12, 20100416, 3900.0}, {"IC2412.CFE", "中证主力", 12, 20150416, 5600.0},
    {"T2412.CFE", "十债主力", 51, 20150320, 104.5},   {"000011.OF", "华夏成长", 226, 20011218, 1.35},
    {"110022.OF", "易方消费", 226, 20100820, 3.2},    {"00700.HK", "腾达控股", 71, 20040616, 380.0},
};

constexpr int kSpringFestival[][2] = {
    // First holiday of the Spring Festival week, for the years whose date is listed.
    {2015, 20150219}, {2016, 20160208}, {2017, 20170127}, {2018, 20180215}, {2019, 20190204},
    {2020, 20200124}, {2021, 20210211}, {2022, 20220131}, {2023, 20230121}, {2024, 20240209},
    {2025, 20250128}, {2026, 20260216},
};


// An approximately normal draw (sum of four uniforms, centred and scaled).
double Normal(uint64_t key) {
    // Four uniforms have mean 2 and variance 4/12, so subtracting 2 and multiplying by sqrt(3)
    // gives mean 0 and variance 1, with draws bounded to about -3.46..3.46. Key 5 reads uniforms
    // 20 to 23 and key 6 reads 24 to 27, so neighbouring keys share none.
    double sum = 0;
    for (uint64_t i = 0; i < 4; ++i) sum += SeedUniform(key * 4 + i);
    return (sum - 2.0) * std::sqrt(3.0);
}

// The result feeds the price key, so changing either constant or the byte order changes every
// price series. Reading bytes as unsigned char keeps values from 0x80 up from being sign-extended.
uint64_t HashText(const std::string& text) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    return h;
}

// Text that matches no market comes back unchanged, so a calendar lookup with it finds nothing
// instead of failing.
std::string MarketName(const std::string& marketOrSuffix) {
    if (marketOrSuffix == "SH" || marketOrSuffix == kShanghai) return kShanghai;
    if (marketOrSuffix == "SZ" || marketOrSuffix == kShenzhen) return kShenzhen;
    if (marketOrSuffix == "CFE" || marketOrSuffix == kFinancialFutures) return kFinancialFutures;
    if (marketOrSuffix == "OF" || marketOrSuffix == kOpenEndFunds) return kOpenEndFunds;
    if (marketOrSuffix == "HK" || marketOrSuffix == kHongKong) return kHongKong;
    return marketOrSuffix;
}

// The suffix after the last point decides: "600000.SH" gives "CNSESH". A code without a point
// gives an empty name.
std::string MarketOfCode(const std::string& code) {
    const size_t point = code.rfind('.');
    return MarketName(point == std::string::npos ? std::string() : code.substr(point + 1));
}

double Round2(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace

Market::Market(uint64_t seed) {
    std::vector<int> days;
    for (int date = kFirstDate; date <= kLastDate; date = NextDate(date)) {
        int dow = DayOfWeek(date);
        if (dow != 0 && dow != 6 && !IsHoliday(date)) days.push_back(date);
    }
    // All five markets get a copy of the same days. This must come before the securities loop,
    // which checks calendars_ to decide whether a market is known.
    for (const char* market : {kShanghai, kShenzhen, kFinancialFutures, kOpenEndFunds, kHongKong}) calendars_[market] = days;

    int index = 0;
    for (const SecurityRow& row : kSecurities) {
        Security s;
        s.code = row.code;
        s.name = row.name;
        s.market = MarketOfCode(s.code);
        // The capital-flow series (".HGT", ".GGT") keep the Shenzhen calendar.
        if (calendars_.count(s.market) == 0) s.market = kShenzhen;
        s.securityType = row.securityType;
        // Ids follow row position: the first row gets 1000000000, the second 1000001013. Appending
        // a row keeps the existing ids, while inserting one shifts those after it.
        s.securityId = 1000000000LL + 1013LL * index++;
        s.listDate = row.listDate;
        s.basePrice = row.basePrice;
        securities_.push_back(s);

        // Codes must be unique in the table. A second row with the same code would append its
        // early dates after the last ones and break the sorted order the lookups need.
        Series& series = series_[s.code];
        // Keyed on the code and not on the row position, so reordering the table leaves a
        // security's prices as they were.
        const uint64_t key = SeedMix(seed ^ HashText(s.code));
        // Typical daily move: 0.2% for bonds, 1.2% for indices and 2% for everything else.
        const double volatility = s.securityType == 236 ? 0.002 : (s.securityType == 3 || s.securityType == 4) ? 0.012 : 0.02;
        const double floatShares = 1e8 * (1 + 20 * SeedUniform(key));
        double close = s.basePrice;
        for (size_t i = 0; i < days.size(); ++i) {
            if (days[i] < s.listDate) continue;
            // The calendar index selects the day's draws, and the offsets 1 to 5 below separate
            // its open, close, high, low and volume. The step of 7919 keeps one day's offsets
            // clear of the next day's.
            const uint64_t dayKey = key + static_cast<uint64_t>(i) * 7919;
            DailyBar bar;
            bar.date = days[i];
            bar.preClose = close;
            bar.open = Round2(close * (1 + 0.3 * volatility * Normal(dayKey + 1)));
            // Mean reversion towards the base price keeps a 36-year walk plausible.
            double drift = 0.002 * std::log(s.basePrice / close);
            // With a base of 10 and a close of 20 the drift is 0.002 * ln(0.5), a pull of about
            // -0.14% a day. The floor of 0.01 keeps the next day's logarithm and the division by
            // preClose defined.
            bar.close = std::max(0.01, Round2(close * std::exp(drift + volatility * Normal(dayKey + 2))));
            // Taking the high from the larger of open and close, and the low from the smaller,
            // keeps both prices inside the day's range even after rounding.
            bar.high = Round2(std::max(bar.open, bar.close) * (1 + volatility * SeedUniform(dayKey + 3)));
            bar.low = Round2(std::min(bar.open, bar.close) * (1 - volatility * SeedUniform(dayKey + 4)));
            // Between 0.3% and 1.7% of the float changes hands, which is also the range of
            // turnover, apart from rounding to whole shares.
            bar.volume = std::round(floatShares * 0.01 * (0.3 + 1.4 * SeedUniform(dayKey + 5)));
            bar.amount = std::round(bar.volume * (bar.open + bar.close + bar.high + bar.low) / 4);
            bar.pctChange = (bar.close / bar.preClose - 1) * 100;
            bar.turnover = bar.volume / floatShares * 100;
            // The rounded close is carried on, so the next bar's preClose equals this close
            // exactly.
            close = bar.close;
            series.dates.push_back(bar.date);
            series.bars.push_back(bar);
        }
    }
}

const Market& Market::Default() {
    // Built on the first call; the language guarantees a single construction even when several
    // threads arrive together.
    static const Market market;
    return market;
}

// Needs the full code with its suffix. The pointer refers into this Market's own list, so it must
// not outlive the Market.
const Security* Market::Find(const std::string& code) const {
    for (const Security& s : securities_) {
        if (s.code == code) return &s;
    }
    return nullptr;
}

// "SZ" also returns the two capital-flow series, because the constructor files them under
// Shenzhen.
std::vector<std::string> Market::CodesOf(const std::string& market) const {
    std::vector<std::string> codes;
    const std::string name = MarketName(market);
    for (const Security& s : securities_) {
        if (s.market == name) codes.push_back(s.code);
    }
    return codes;
}

const std::vector<int>& Market::Calendar(const std::string& market) const {
    // A static empty list lets an unknown market return a valid reference.
    static const std::vector<int> none;
    auto it = calendars_.find(MarketName(market));
    return it == calendars_.end() ? none : it->second;
}

bool Market::IsTradingDay(const std::string& market, int date) const {
    const std::vector<int>& days = Calendar(market);
    return std::binary_search(days.begin(), days.end(), date);
}

std::vector<int> Market::TradingDays(const std::string& market, int from, int to) const {
    const std::vector<int>& days = Calendar(market);
    // Without this check a reversed range could hand the vector constructor a start after its end,
    // which is undefined. Both ends are inclusive.
    if (from > to) return {};
    return std::vector<int>(std::lower_bound(days.begin(), days.end(), from),
                            std::upper_bound(days.begin(), days.end(), to));
}

// For Saturday 20240608, offset 0 gives Friday 20240607, offset 1 gives Monday 20240610 and offset
// -1 gives 20240606.
int Market::ShiftTradingDay(const std::string& market, int date, int offset) const {
    const std::vector<int>& days = Calendar(market);
    auto it = std::upper_bound(days.begin(), days.end(), date);
    // A date before the first trading day has no day to count from, so even a positive offset
    // gives 0.
    if (it == days.begin()) return 0;
    long index = static_cast<long>(it - days.begin()) - 1 + offset;  // the trading day at or before `date`
    if (index < 0 || index >= static_cast<long>(days.size())) return 0;
    return days[static_cast<size_t>(index)];
}

bool Market::IsHoliday(int date) {
    const int year = date / 10000;
    const int monthDay = date % 10000;
    if (monthDay == 101) return true;                        // New Year
    if (monthDay >= 501 && monthDay <= 503) return true;     // Labour Day
    if (monthDay >= 1001 && monthDay <= 1007) return true;   // National Day
    int festival = year * 10000 + 201;                       // years without a listed date
    for (const auto& row : kSpringFestival) {
        if (row[0] == year) festival = row[1];
    }
    int day = festival;
    // Seven calendar days, weekends included: 20240209 to 20240215. NextDate carries the run over
    // a month end, as from 20220131 to 20220206.
    for (int i = 0; i < 7; ++i, day = NextDate(day)) {
        if (day == date) return true;
    }
    return false;
}

const Market::Series* Market::SeriesOf(const std::string& code) const {
    auto it = series_.find(code);
    return it == series_.end() ? nullptr : &it->second;
}

std::optional<DailyBar> Market::Bar(const std::string& code, int date) const {
    const Series* series = SeriesOf(code);
    if (series == nullptr) return std::nullopt;
    auto it = std::lower_bound(series->dates.begin(), series->dates.end(), date);
    // lower_bound stops at the first date not before the one asked for, so the equality test is
    // what rejects weekends and holidays. The same index then serves bars, which runs parallel to
    // dates.
    if (it == series->dates.end() || *it != date) return std::nullopt;
    return series->bars[static_cast<size_t>(it - series->dates.begin())];
}

std::optional<double> Market::Close(const std::string& code, int date) const {
    std::optional<DailyBar> bar = Bar(code, date);
    if (!bar) return std::nullopt;
    return bar->close;
}

std::optional<double> Market::MovingAverage(const std::string& code, int date, int days) const {
    const Series* series = SeriesOf(code);
    if (series == nullptr || days <= 0) return std::nullopt;
    auto end = std::upper_bound(series->dates.begin(), series->dates.end(), date);
    // Counts the bars up to and including the date, so a non-trading date uses the bars before it.
    // With 8 bars and days = 5, indices 3 to 7 are averaged; too few bars give nothing, not a
    // shorter average.
    size_t count = static_cast<size_t>(end - series->dates.begin());
    if (count < static_cast<size_t>(days)) return std::nullopt;
    double sum = 0;
    for (size_t i = count - static_cast<size_t>(days); i < count; ++i) sum += series->bars[i].close;
    return sum / days;
}

bool IsValidDate(int yyyymmdd) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = yyyymmdd / 10000, month = yyyymmdd / 100 % 100, day = yyyymmdd % 100;
    // The month has to be checked before it indexes kDays below.
    if (year < 1900 || year > 2100 || month < 1 || month > 12 || day < 1) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

int NextDate(int yyyymmdd) {
    int year = yyyymmdd / 10000, month = yyyymmdd / 100 % 100;
    // Expects a valid date. 20240228 steps to 20240229, but 20230229 is not valid, so 20230228
    // goes on to 20230301.
    if (IsValidDate(yyyymmdd + 1)) return yyyymmdd + 1;
    if (month == 12) return (year + 1) * 10000 + 101;
    return year * 10000 + (month + 1) * 100 + 1;
}

int DayOfWeek(int yyyymmdd) {
    // Sakamoto's method.
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    int y = yyyymmdd / 10000, m = yyyymmdd / 100 % 100, d = yyyymmdd % 100;
    // January and February count with the year before, which puts the leap day at the end of the
    // counted year. For 20240607 the sum is 2024 + 506 - 20 + 5 + 3 + 7 = 2525, and 2525 % 7 = 5,
    // a Friday.
    if (m < 3) y -= 1;
    return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

}  // namespace tavrin_sim
