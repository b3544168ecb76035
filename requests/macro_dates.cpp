/*
 * Turns a date macro such as "ED-1M" into a date text, counted from a base date or, without one,
 * from today. ResolveMacroDate tries the readings in turn: a plain date is handed back normalised,
 * then come the whole-word macros, then a signed count with a unit. Between the helpers dates
 * travel as yyyymmdd ints, with 0 for no date, and are split into a Civil for arithmetic. Computed
 * results pass through WriteResult, which refuses years outside 1000 to 9999, while a TD count
 * asks the trading calendar through tavrin_getdate.
 */
#include "requests/macro_dates.h"

#include <algorithm>
#include <string_view>

#include "core/dates.h"
#include "core/log_writer.h"
#include "interface/TavrinAPI.h"
#include "interface/option_text.h"
#include "requests/request_text.h"

namespace tavrin {
namespace {

// Covers the letters of the fixed macros, the SD and ED prefixes and the units. A new macro with
// another letter must add it here, or ResolveMacroDate refuses it before any matching.
constexpr const char* kMacroCharacters = "0123456789+-TDWMQHYENRLFS";
constexpr const char* kResultFormat = "%04d-%02d-%02d";
constexpr int64_t kFirstResultYear = 1000;
constexpr int64_t kLastResultYear = 9999;
// One-day steps back stop at 1 January of this year, or of an earlier start year (core/dates.h
// PrevDay), so a backward step that would pass it has no date to give.
constexpr int64_t kFloorYear = 1900;

// The fields are 64 bits wide so that a shift by a huge count gives a year that can be
// range-checked instead of overflowing.
struct Civil {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
};

// Cuts the digits apart: 20240531 gives 20240531 / 10000 = 2024, 202405 % 100 = 5 and 20240531 %
// 100 = 31.
Civil SplitDate(int date) { return Civil{date / 10000, date / 100 % 100, date % 100}; }
bool InResultRange(const Civil& civil) {
    return civil.year >= kFirstResultYear && civil.year <= kLastResultYear;
}
// The year must be in the result range already; then the value has eight digits and fits an int.
int JoinDate(const Civil& civil) {
    return static_cast<int>(civil.year * 10000 + civil.month * 100 + civil.day);
}
int64_t DayNumber(const Civil& civil);
Civil FromDayNumber(int64_t number);
int MonthLength(int64_t year, int64_t month);

int ResolveFixedMacro(const std::string& macro, int base, std::string& result, bool& matched);
int ResolveRelative(std::string text, int base, const std::string& baseText, const char* options,
                    std::string& result);
int ResolveTradingDays(const std::string& baseText, int count, const char* options, std::string& result);
int WriteResult(int date, std::string& result);
void LogUnsupported();

}  // namespace

int ResolveMacroDate(const char* macro, std::string& result, const char* options, const char* baseDate) {
    if (macro == nullptr || *macro == '\0') return TK_ERR_DATE_FORMAT;
    // The result doubles as working space, so after a failure it may hold the macro text without
    // blanks; callers must go by the return code.
    result = macro;
    result.erase(std::remove(result.begin(), result.end(), ' '), result.end());
    // A plain date ends here, before the base date is looked at, so an invalid base date goes
    // unnoticed in that case.
    if (NormalizeDate(result)) return TK_SUCCESS;

    // Null means today; an empty base text is not replaced by today but has to pass NormalizeDate
    // like any other.
    std::string baseText = baseDate != nullptr ? std::string(baseDate) : GetLocalDateString();
    if (!NormalizeDate(baseText)) return TK_ERR_DATE_FORMAT;
    const int base = ParseDateText(baseText);

    std::string text = NormalizeOptions(result.c_str());
    if (text.find_first_not_of(kMacroCharacters) != std::string::npos) return TK_ERR_DATE_FORMAT;

    bool matched = false;
    const int code = ResolveFixedMacro(text, base, result, matched);
    // A matched word returns even when it failed, so a fixed macro without a valid date is not
    // tried again as a count with a unit.
    if (matched) return code;
    return ResolveRelative(text, base, baseText, options, result);
}

// Adds calendar days by way of a day number, so month ends and leap years need no special care:
// 20240301 and -1 give 20240229. False leaves the result untouched, as in the two shifts below.
bool ShiftDays(int date, int64_t days, int& result) {
    const Civil start = SplitDate(date);
    const int64_t target = DayNumber(start) + days;
    // The floor applies to backward steps only. From 1950 the earliest target is 1 January 1900;
    // from 1850 it is 1 January 1850, since the smaller of the two years counts.
    if (days < 0 && target < DayNumber(Civil{std::min(start.year, kFloorYear), 1, 1})) return false;
    const Civil civil = FromDayNumber(target);
    if (!InResultRange(civil)) return false;
    result = JoinDate(civil);
    return true;
}

bool ShiftMonths(int date, int64_t months, int& result) {
    const Civil start = SplitDate(date);
    // Counts months from year 0 with January as 0. For 20240131 and +1 the total is 24289, which
    // gives year 2024 and month 24289 - 24288 + 1 = 2.
    const int64_t total = start.year * 12 + (start.month - 1) + months;
    Civil civil;
    // Division in C++ rounds toward zero, so a negative total is rounded down by hand to keep the
    // month within 1 to 12: -1 gives year -1, month 12.
    civil.year = total >= 0 ? total / 12 : -((-total + 11) / 12);
    civil.month = total - civil.year * 12 + 1;
    if (!InResultRange(civil)) return false;
    // The day is cut to the length of the target month, so 31 January plus one month is 29
    // February in 2024. The range check comes first, so MonthLength sees only four-digit years.
    civil.day = std::min<int64_t>(start.day, MonthLength(civil.year, civil.month));
    result = JoinDate(civil);
    return true;
}

bool ShiftYears(int date, int64_t years, int& result) {
    const Civil start = SplitDate(date);
    // Larger steps could not land in the result range anyway, and refusing them first keeps the
    // addition below from overflowing.
    if (years > kLastResultYear || years < -kLastResultYear) return false;
    Civil civil{start.year + years, start.month, 0};
    if (!InResultRange(civil)) return false;
    // Cuts 29 February to the 28th when the target year is no leap year: 20240229 and +1 give
    // 20250228.
    civil.day = std::min<int64_t>(start.day, MonthLength(civil.year, civil.month));
    result = JoinDate(civil);
    return true;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (the civil-from-days pair of algorithms).
int64_t DayNumber(const Civil& civil) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February therefore belong to the year before.
    const int64_t year = civil.year - (civil.month <= 2 ? 1 : 0);
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t shiftedMonth = civil.month > 2 ? civil.month - 3 : civil.month + 9;
    const int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + civil.day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era is 400 years or 146097 days, and 719468 moves day 0 to 1970-01-01: that date gives
    // era 4 and day 135080 of the era, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// The exact inverse of DayNumber; the two must keep the same March-based year and the same offset,
// or ShiftDays would be off even for a shift of 0.
Civil FromDayNumber(int64_t number) {
    number += 719468;
    const int64_t era = (number >= 0 ? number : number - 146096) / 146097;
    const int64_t dayOfEra = number - era * 146097;
    // Takes the leap days out before dividing by 365, so that the last day of a leap year is not
    // counted into the next year.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    Civil civil;
    civil.day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    civil.month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    civil.year = yearOfEra + era * 400 + (civil.month <= 2 ? 1 : 0);
    return civil;
}

int MonthLength(int64_t year, int64_t month) {
    return DaysInMonth(static_cast<unsigned>(year), static_cast<unsigned>(month));
}

// The macros that are one whole word. `matched` tells whether the text was one of them.
int ResolveFixedMacro(const std::string& macro, int base, std::string& result, bool& matched) {
    const Civil civil = SplitDate(base);
    const int weekday =
        WeekdayOf(static_cast<int>(civil.year), static_cast<int>(civil.month), static_cast<int>(civil.day));
    const auto onYear = [&](int64_t year, int month, int day) { return JoinDate(Civil{year, month, day}); };
    const auto shifted = [&](int from, int64_t days) {
        int date = 0;
        // A failed shift becomes 0, which WriteResult turns into a format error.
        return ShiftDays(from, days, date) ? date : 0;
    };

    int date = 0;
    matched = true;
    if (macro == "N")
        date = base;
    else if (macro == "LQ1")
        date = onYear(civil.year - 1, 3, 31);
    else if (macro == "LQ2")
        date = onYear(civil.year - 1, 6, 30);
    else if (macro == "LQ3")
        date = onYear(civil.year - 1, 9, 30);
    else if (macro == "LQ4")
        date = onYear(civil.year - 1, 12, 31);
    else if (macro == "RQ1")
        date = onYear(civil.year, 3, 31);
    else if (macro == "RQ2")
        date = onYear(civil.year, 6, 30);
    else if (macro == "RQ3")
        date = onYear(civil.year, 9, 30);
    else if (macro == "RQ4")
        date = onYear(civil.year, 12, 31);
    else if (macro == "RYF")
        date = onYear(civil.year, 1, 1);
    else if (macro == "RWF")
        date = shifted(base, 1 - weekday);  // the Monday of the base date's week
    else if (macro == "RMF")
        date = onYear(civil.year, static_cast<int>(civil.month), 1);
    else if (macro == "LWE")
        date = shifted(base, -weekday);  // the Sunday before that week
    else if (macro == "LME")
        date = shifted(onYear(civil.year, static_cast<int>(civil.month), 1), -1);
    else if (macro == "LHYE")
        date = onYear(civil.year, 6, 30);
    else if (macro == "RHYF")
        date = onYear(civil.year, 7, 1);
    else if (macro == "LYE")
        date = onYear(civil.year - 1, 12, 31);
    else
        matched = false;
    // Without a match the result stays as it was, and the caller looks at the flag instead of this
    // code.
    return matched ? WriteResult(date, result) : TK_ERR_DATE_FORMAT;
}

// ["SD"|"ED"] [count] unit.
int ResolveRelative(std::string text, int base, const std::string& baseText, const char* options,
                    std::string& result) {
    // The prefix only names the base date the caller chose; here both mean the base date.
    if (text.compare(0, 2, "SD") == 0 || text.compare(0, 2, "ED") == 0) {
        text.erase(0, 2);
        // A bare "SD" or "ED" is the base date itself; going on with an empty text would end as an
        // unsupported unit.
        if (text.empty()) return WriteResult(base, result);
    }

    // Splits at the first character that is no digit or sign: "-1M" gives count "-1" and unit "M".
    // A text of digits and signs alone has no unit and is taken whole as one, which matches none
    // below.
    const size_t unitStart = text.find_first_not_of("0123456789+-");
    const std::string countText = unitStart == std::string::npos ? std::string() : text.substr(0, unitStart);
    const std::string unit = unitStart == std::string::npos ? text : text.substr(unitStart);
    int count = 0;
    if (unitStart != std::string::npos) {
        // A unit without a number means one step: "M" and "+M" go one month forward, "-M" one
        // month back.
        if (countText.empty() || countText == "+") {
            count = 1;
        } else if (countText == "-") {
            count = -1;
        } else if (!ReadLeadingInt(countText, count)) {
            LogError("micro date count %s is out of range.\n", countText.c_str());
            return TK_ERR_DATE_FORMAT;
        }
    }

    // Widened before the multiplications below, since 7 * n for weeks could overflow an int.
    const int64_t n = count;
    int date = 0;
    bool inRange = true;
    // Leaves early because this unit writes its own result from the calendar's answer instead of a
    // computed date.
    if (unit == "TD") return ResolveTradingDays(baseText, count, options, result);
    if (unit == "D")
        inRange = ShiftDays(base, n, date);
    else if (unit == "W")
        inRange = ShiftDays(base, 7 * n, date);
    else if (unit == "M")
        inRange = ShiftMonths(base, n, date);
    else if (unit == "Q")
        inRange = ShiftMonths(base, 3 * n, date);
    else if (unit == "HY")
        inRange = ShiftMonths(base, 6 * n, date);
    else if (unit == "Y")
        inRange = ShiftYears(base, n, date);
    else {
        LogUnsupported();
        return TK_ERR_DATE_FORMAT;
    }
    return inRange ? WriteResult(date, result) : TK_ERR_DATE_FORMAT;
}

// The trading date `count` trading days from the base date, as the service's calendar says.
int ResolveTradingDays(const std::string& baseText, int count, const char* options, std::string& result) {
    const std::string market = GetOption(NormalizeOptions(options), "MARKET=", "");
    // Only the market is passed on; the other options of the data call do not reach the calendar
    // request.
    const std::string nestedOptions = market.empty() ? std::string() : "MARKET=" + market;

    _tagTKDATA* record = nullptr;
    const int code = tavrin_getdate(baseText.c_str(), count, nestedOptions.c_str(), &record);
    if (code != TK_SUCCESS) {
        LogError("get %s offset %d tradedate fail,error:%d\n", baseText.c_str(), count, code);
        return code;
    }
    // A stand-by text that is no date: if the record has no first entry, NormalizeDate rejects it
    // and the log line below shows it.
    result = "TD";
    if (record != nullptr && record->dateArray.size > 0 && record->dateArray.entries[0].pChar != nullptr) {
        result = record->dateArray.entries[0].pChar;
    }
    // The date was copied into the result above, so the record can go before the text is checked.
    releasedata(record);
    if (NormalizeDate(result)) return TK_SUCCESS;
    LogError("get %s offset %d tradedate fail, ret is %s\n", baseText.c_str(), count, result.c_str());
    return TK_ERR_DATE_FORMAT;
}

// A result that cannot be written with a four-digit year (or a step that found no date) fails,
// rather than handing back an empty date with success.
int WriteResult(int date, std::string& result) {
    // The common exit for computed dates: base year 1000 with "LYE" gives 9991231, whose year 999
    // is refused here.
    if (date == 0 || !InResultRange(SplitDate(date))) return TK_ERR_DATE_FORMAT;
    result = FormatDateInt(date, kResultFormat);
    return result.empty() ? TK_ERR_DATE_FORMAT : TK_SUCCESS;
}

void LogUnsupported() { LogError("non support micro date format, please check.\n"); }

}  // namespace
}  // namespace tavrin
