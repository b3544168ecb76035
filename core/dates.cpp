/*
 * Turns dates between three forms: packed yyyymmdd integers, texts, and the field triple Ymd in
 * which the work is done. Integer arithmetic splits the date, adjusts the fields, takes month
 * lengths from LengthOf and packs the result again. Text goes through SplitGroups and the digit
 * readers into a Ymd, which the callers that need a real date pass to IsValidYmd before packing or
 * printing it. The list builders walk a Ymd forward and append texts. The only state shared
 * between calls is the lock from DateLock, held around the run-time's local-time conversions.
 */
#include "core/dates.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tavrin {
namespace {

constexpr char kDateSeparators[] = "-/";
constexpr char kTimeSeparators[] = ":";
// Longest result of FormatYmd; its buffer has one more byte for the terminating zero.
constexpr int kOutputDateChars = 11;
// The list builders walk day by day up to the end date; a later end would exhaust memory
// rather than end.
constexpr int64_t kLastListYear = 9999;
// The last year whose dates still fit the 32-bit date integer.
constexpr int64_t kLastDateYear = 214747;

// Fields are 64-bit so that products such as year * 10000 cannot overflow before they are
// range-checked. ReadTimeText also uses the triple for hour, minute and second.
struct Ymd {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
};

// The groups are views into the text that was split, so that text must stay alive and unchanged
// while they are read.
struct DateGroups {
    int count = 0;  // 4 stands for "more than three"
    std::string_view group[3];
};

DateGroups SplitGroups(std::string_view text, const char* separators);
int64_t LeadingDigitsValue(std::string_view group);
bool IsAllDigits(std::string_view text);
bool ReadDigitGroups(std::string_view text, Ymd& ymd);
bool ReadListBounds(std::string_view start, std::string_view end, Ymd& from, Ymd& to);
bool IsValidYmd(const Ymd& ymd);
bool ReadTimeText(std::string_view text, Ymd& hms);
std::string SlashText(const Ymd& ymd);
std::string FieldsText(const char* format, const Ymd& ymd);
void StepToValidDay(Ymd& ymd);

// 20240131 gives 2024, then 202401 % 100 = 1, then 31. Nothing is validated here, so 20241399
// comes out as month 13, day 99.
Ymd SplitDate(int date) { return Ymd{date / 10000, date / 100 % 100, date % 100}; }

// Computed wide and narrowed once, so that absurd inputs wrap instead of overflowing.
int MakeDate(int64_t year, int64_t month, int64_t day) { return static_cast<int>(year * 10000 + month * 100 + day); }

// Stays 64-bit, unlike MakeDate, so comparing two values gives calendar order even for years that
// a packed int cannot hold.
int64_t DateValue(const Ymd& ymd) { return ymd.year * 10000 + ymd.month * 100 + ymd.day; }

// The sign test must come before the casts, because a negative year would turn into a huge
// unsigned one. Length 0 for an impossible month makes any day from 1 up count as past the month's
// end, which IsValidYmd and StepToValidDay rely on.
int LengthOf(int64_t year, int64_t month) {
    if (year < 0 || month < 1 || month > 12) return 0;
    return DaysInMonth(static_cast<unsigned>(year), static_cast<unsigned>(month));
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int YearLength(int64_t year) { return IsLeapYear(year) ? 366 : 365; }

// Zeller's congruence: 0 Sunday, 1 Monday, ... 6 Saturday before reduction.
int64_t ZellerSum(int64_t year, int64_t month, int64_t day) {
    // The formula counts January and February as months 13 and 14 of the year before. For 31
    // January 2024 it uses month 13 of 2023: 31 + 36 + 23 + 5 + 5 - 40 - 1 = 59, and 59 % 7 = 3, a
    // Wednesday.
    if (month < 3) {
        month += 12;
        year -= 1;
    }
    const int64_t k = year % 100;
    const int64_t j = year / 100;
    // The term -2 * j can make the sum negative: 1 March 2000 gives 1 + 10 + 0 + 0 + 5 - 40 - 1 =
    // -25. Callers have to allow for a negative remainder.
    return day + 13 * (month + 1) / 5 + k + k / 4 + j / 4 - 2 * j - 1;
}

}  // namespace

// A function-local static is built on first use, and the language makes that safe between threads,
// so callers need no set-up order.
CriticalSection& DateLock() {
    static CriticalSection lock;
    return lock;
}

// ---- Arithmetic ------------------------------------------------------------------------------

int DaysInMonth(unsigned year, unsigned month) {
    static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    if (month == 2 && IsLeapYear(year)) return 29;
    return kLengths[month - 1];
}

// A day at or past the month's length moves to day 1 of the next month: 20240229 becomes 20240301
// and 20231231 becomes 20240101.
int NextDay(int date) {
    const Ymd d = SplitDate(date);
    if (d.day < LengthOf(d.year, d.month)) return MakeDate(d.year, d.month, d.day + 1);
    if (d.month >= 12) return MakeDate(d.year + 1, 1, 1);
    return MakeDate(d.year, d.month + 1, 1);
}

int PrevDay(int date) {
    const Ymd d = SplitDate(date);
    // The day sits in the last two decimal digits, so subtracting 1 cannot borrow from the month
    // while the day is above 1.
    if (d.day > 1) return date - 1;
    if (d.month - 1 >= 1) return MakeDate(d.year, d.month - 1, LengthOf(d.year, d.month - 1));
    const int64_t year = std::max<int64_t>(d.year - 1, 1900);
    return MakeDate(year, 12, 31);
}

// Walks one day at a time, so the cost grows with |days|. Zero days returns the date as given,
// without correcting an invalid one.
int AddDays(int date, int days) {
    if (days > 0) {
        for (int i = 0; i < days; ++i) date = NextDay(date);
    } else {
        for (int64_t i = days; i < 0; ++i) date = PrevDay(date);
    }
    return date;
}

int AddMonths(int date, int months) {
    const Ymd d = SplitDate(date);
    // C++ division truncates toward zero, so months % 12 lies in -11..11 and a single correction
    // by 12 is enough. 20240131 with -2 gives month -1 of 2024, corrected to month 11 of 2023, and
    // the day is cut to 30: 20231130.
    int64_t month = d.month + months % 12;
    int64_t year = d.year + months / 12;
    if (month <= 0) {
        month += 12;
        year -= 1;
    } else if (month > 12) {
        month -= 12;
        year += 1;
    }
    return MakeDate(year, month, std::min<int64_t>(d.day, LengthOf(year, month)));
}

int AddYears(int date, int years) {
    const Ymd d = SplitDate(date);
    // The sum is 64-bit, so a large count of years cannot overflow before the test for a negative
    // year.
    const int64_t year = d.year + years;
    if (year < 0) return 0;
    return MakeDate(year, d.month, std::min<int64_t>(d.day, LengthOf(year, d.month)));
}

int DayOfYear(int year, int month, int day) {
    // Counts the months completed before this one. The cap of 11 keeps the loop from adding
    // December itself. For 1 March 2024 the total is 1 + 31 + 29 = 61.
    const int wholeMonths = month <= 1 ? 0 : std::min(month - 1, 11);
    int64_t total = day;
    for (int m = 1; m <= wholeMonths; ++m) total += LengthOf(year, m);
    return static_cast<int>(total);
}

int DaysBetween(int dateA, int dateB) {
    Ymd a = SplitDate(dateA);
    Ymd b = SplitDate(dateB);
    // Within one month the day numbers can be subtracted directly, with no month lengths needed.
    if (a.year == b.year && a.month == b.month) return static_cast<int>(std::llabs(a.day - b.day));
    const auto dayOfYear = [](const Ymd& d) {
        return DayOfYear(static_cast<int>(d.year), static_cast<int>(d.month), static_cast<int>(d.day));
    };
    if (a.year == b.year) return static_cast<int>(std::llabs(int64_t{dayOfYear(a)} - dayOfYear(b)));
    // From here on a is the earlier date. The total is the rest of a's year, the whole years
    // between, and b's day of the year. 20231230 and 20240102 give 365 - 364 = 1, no whole years,
    // plus 2, so 3.
    if (a.year > b.year) std::swap(a, b);
    int64_t total = YearLength(a.year) - dayOfYear(a);
    for (int64_t year = a.year + 1; year < b.year; ++year) total += YearLength(year);
    return static_cast<int>(total + dayOfYear(b));
}

int WeekdayOf(int year, int month, int day) {
    const int64_t remainder = ZellerSum(year, month, day) % 7;
    // C++ gives the remainder the sign of the sum. For -25 it is -4, and adding 7 makes it 3,
    // Wednesday.
    const int64_t weekday = remainder < 0 ? remainder + 7 : remainder;
    return weekday == 0 ? 7 : static_cast<int>(weekday);
}

// No sign correction is needed here, since a multiple of 7 leaves 0 whether the sum is positive or
// negative.
bool IsSunday(int year, int month, int day) { return ZellerSum(year, month, day) % 7 == 0; }

// ---- Formatting and parsing ----------------------------------------------------------------

std::string FormatDateInt(int date, const char* format) {
    const Ymd d = SplitDate(date);
    if (!IsValidYmd(d)) return std::string();
    return FormatYmd(static_cast<int>(d.year), static_cast<int>(d.month), static_cast<int>(d.day), format);
}

std::string FormatYmd(int year, int month, int day, const char* format) {
    // The fields are passed on unchecked; FormatDateInt is the entry that validates first. The
    // format must take no more than three int arguments. snprintf cuts longer output to the buffer
    // and still terminates it.
    if (format == nullptr) return std::string();
    char text[kOutputDateChars + 1] = {};
    std::snprintf(text, sizeof text, format, year, month, day);
    return text;
}

std::string FormatTimeInt(unsigned time) {
    const unsigned hour = time / 10000;
    const unsigned minute = time / 100 % 100;
    const unsigned second = time % 100;
    // The argument is unsigned, so a negative int passed in becomes a huge value and fails the
    // hour test. 93005 splits into 9, 30 and 5 and prints as "093005".
    if (hour > 23 || minute > 59 || second > 59) return std::string();
    char text[8];
    std::snprintf(text, sizeof text, "%02u%02u%02u", hour, minute, second);
    return text;
}

int ParseDateText(std::string_view text) {
    if (text.empty()) return 0;
    const DateGroups groups = SplitGroups(text, kDateSeparators);
    Ymd ymd;
    if (groups.count == 3) {
        // Reading stops at the first non-digit of a group, so trailing text is tolerated:
        // "2024-01-31 12:00" has the third group "31 12:00" and yields 20240131. ReadDigitGroups,
        // used by the Normalize functions, refuses such a text.
        ymd = {LeadingDigitsValue(groups.group[0]), LeadingDigitsValue(groups.group[1]),
               LeadingDigitsValue(groups.group[2])};
    } else if (text.size() == 8 && IsAllDigits(text)) {
        ymd = SplitDate(static_cast<int>(LeadingDigitsValue(text)));
    } else {
        return 0;
    }
    return IsValidYmd(ymd) ? MakeDate(ymd.year, ymd.month, ymd.day) : 0;
}

bool NormalizeDate(std::string& text) {
    Ymd ymd;
    // The text is replaced only after both checks pass. "2024/1/5" and "20240105" both become
    // "2024-01-05".
    if (!ReadDigitGroups(text, ymd) || !IsValidYmd(ymd)) return false;
    text = FieldsText("%04d-%02d-%02d", ymd);
    return true;
}

bool IsValidTimeText(std::string_view text) {
    Ymd hms;
    return ReadTimeText(text, hms);
}

bool NormalizeTime(std::string& text) {
    Ymd hms;
    if (!ReadTimeText(text, hms)) return false;
    // The time fields travel in year, month and day and are packed as hhmmss. ReadTimeText has
    // already checked the ranges, so FormatTimeInt does not return its empty result here.
    text = FormatTimeInt(static_cast<unsigned>(hms.year * 10000 + hms.month * 100 + hms.day));
    return true;
}

void NormalizeDateSlash(std::string& text) {
    // The length test comes first, so "2024-01-05" keeps its dashes while "2024-1-5" becomes
    // "2024/01/05".
    if (text.size() >= 10) return;
    Ymd ymd;
    if (!ReadDigitGroups(text, ymd)) return;
    text = FieldsText("%04d/%02d/%02d", ymd);
}

bool NormalizeDateTime(std::string& text, int bound) {
    if (text.empty()) return false;
    // Length 14 alone marks a text with a time. The date part is its first 8 characters and may
    // hold separators: "2024-1-5093000" becomes "20240105093000".
    const bool withTime = text.size() == 14;
    const std::string_view datePart = withTime ? std::string_view(text).substr(0, 8) : std::string_view(text);
    Ymd ymd;
    if (!ReadDigitGroups(datePart, ymd) || !IsValidYmd(ymd)) return false;
    // Stays empty when there is no time and the bound names neither end, which leaves a plain
    // yyyymmdd.
    std::string timePart;
    if (withTime) {
        timePart = text.substr(8);
        Ymd hms;
        // The digit test is needed as well, because ReadTimeText also accepts colons: "1:2:33" has
        // six characters and would otherwise be appended with them.
        if (!IsAllDigits(timePart) || !ReadTimeText(timePart, hms)) return false;
    } else if (bound == kBoundStart) {
        timePart = "000000";
    } else if (bound == kBoundEnd) {
        timePart = "235959";
    }
    // Assigned last, because datePart is a view into text and a refused input must leave the text
    // unchanged.
    text = FieldsText("%04d%02d%02d", ymd) +
           timePart;
    return true;
}

// ---- Lists of dates --------------------------------------------------------------------------

int ListCalendarDays(std::string_view start, std::string_view end, std::vector<std::string>& days) {
    Ymd day;
    Ymd last;
    if (!ReadListBounds(start, end, day, last)) return 0;
    while (true) {
        // Brings the day into range before it is listed, since the increment below can run past
        // the month's end. Listing comes before the end test, so equal bounds give one date.
        StepToValidDay(day);
        days.push_back(SlashText(day));
        // Each part is compared on its own; the bounds checked above make this reachable.
        if (day.year >= last.year && day.month >= last.month && day.day >= last.day) break;
        ++day.day;
    }
    return static_cast<int>(days.size());
}

int ListPeriodDates(std::string_view start, std::string_view end, std::vector<std::string>& dates, int period) {
    Ymd from;
    Ymd to;
    if (!ReadListBounds(start, end, from, to)) return 0;
    const int64_t last = DateValue(to);
    if (period == kPeriodMonth || period == kPeriodQuarter) {
        // Day 0 is a placeholder: the loop sets the day to the month's length, so the day of the
        // start date plays no part. From 2024/1/15 to 2024/3/30 the months give 2024/1/31 and
        // 2024/2/29, and 31 March is past the end.
        Ymd month{from.year, from.month, 0};
        while (true) {
            month.day = LengthOf(month.year, month.month);
            if (DateValue(month) > last) break;
            if (period == kPeriodMonth || month.month % 3 == 0) dates.push_back(SlashText(month));
            if (month.month >= 12) {
                month.month = 1;
                ++month.year;
            } else {
                ++month.month;
            }
        }
    } else if (period == kPeriodYear) {
        // Adding 1231 packs 31 December of the year, so a final year that ends before that day
        // adds nothing.
        for (int64_t year = from.year; year * 10000 + 1231 <= last; ++year) dates.push_back(SlashText({year, 12, 31}));
    } else {
        Ymd day = from;
        while (true) {
            // The step must come before the comparison: after the increment, 32 January has to be
            // seen as 1 February.
            StepToValidDay(day);
            if (DateValue(day) > last) break;
            if (period != kPeriodWeek || IsSunday(static_cast<int>(day.year), static_cast<int>(day.month),
                                                  static_cast<int>(day.day))) {
                dates.push_back(SlashText(day));
            }
            ++day.day;
        }
    }
    return static_cast<int>(dates.size());
}

int GroupDatesByPeriod(const std::vector<std::string>& dates, int period, std::vector<int>& groups) {
    // The day period and unknown codes fall outside this range and number the dates 0, 1, 2 and so
    // on, without reading their texts.
    const bool knownPeriod = period >= kPeriodWeek && period <= kPeriodQuarter;
    int counter = 0;
    int group = -1;
    // No month from 1 to 12 equals 0, so the first date opens group 0.
    int64_t remembered = 0;
    for (const std::string& text : dates) {
        if (!knownPeriod) {
            groups.push_back(counter++);
            continue;
        }
        const bool countsFirst = period == kPeriodWeek || period == kPeriodQuarter;
        // The number is stored before the date can raise the counter, so a Sunday or a quarter's
        // last day still belongs to the group it closes: 2024/3/30, 2024/3/31 and 2024/4/1 get 0,
        // 0 and 1.
        if (countsFirst) groups.push_back(counter);
        const DateGroups parts = SplitGroups(text, kDateSeparators);
        // Numbers appended before this return stay in groups, so a caller that gets 0 should not
        // take the vector as untouched.
        if (parts.count != 3) return 0;
        const Ymd d{LeadingDigitsValue(parts.group[0]), LeadingDigitsValue(parts.group[1]),
                    LeadingDigitsValue(parts.group[2])};
        if (period == kPeriodWeek) {
            if (IsSunday(static_cast<int>(d.year), static_cast<int>(d.month), static_cast<int>(d.day))) ++counter;
        } else if (period == kPeriodQuarter) {
            const bool quarterEnd = (d.month == 3 && d.day == 31) || (d.month == 6 && d.day == 30) ||
                                    (d.month == 9 && d.day == 30) || (d.month == 12 && d.day == 31);
            if (quarterEnd) ++counter;
        } else {
            const int64_t key = period == kPeriodMonth ? d.month : d.year;
            // A new group starts when the key differs from that of the date before, so the input
            // is expected in date order.
            if (key != remembered) {
                ++group;
                remembered = key;
            }
            groups.push_back(group);
        }
    }
    return static_cast<int>(groups.size());
}

int64_t MakeTime64(int year, int month, int day, int hour, int minute, int second) {
    std::tm broken{};
    // The tm structure counts years from 1900 and months from 0. mktime normalises fields that are
    // out of range, so 32 January is taken as 1 February.
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    // A negative value asks mktime to work out itself whether daylight saving applies.
    broken.tm_isdst = -1;
    CriticalSectionGuard guard(DateLock());
    return static_cast<int64_t>(std::mktime(&broken));
}

// ---- Helpers ---------------------------------------------------------------------------------

namespace {

// Splits at any of the separators; runs of separators and separators at either end give no group.
DateGroups SplitGroups(std::string_view text, const char* separators) {
    DateGroups groups;
    size_t position = 0;
    while (position < text.size()) {
        const size_t begin = text.find_first_not_of(separators, position);
        if (begin == std::string_view::npos) break;
        // Without a further separator find_first_of returns npos, the largest size_t, and the
        // minimum turns that into the end of the text.
        const size_t end = std::min(text.find_first_of(separators, begin), text.size());
        // The array holds three groups, so a fourth is recorded in the count but not stored.
        // Callers that test for exactly 3 then refuse the text.
        if (groups.count == 3) {
            groups.count = 4;
            break;
        }
        groups.group[groups.count++] = text.substr(begin, end - begin);
        position = end;
    }
    return groups;
}

// The value of the group's leading digits (0 without any); saturates far above any valid field.
int64_t LeadingDigitsValue(std::string_view group) {
    // Low enough that one more digit cannot overflow 64 bits and that the value still fits the int
    // casts made by callers.
    constexpr int64_t kSaturated = 1000000000;
    int64_t value = 0;
    for (const char c : group) {
        if (c < '0' || c > '9') break;
        value = std::min(value * 10 + (c - '0'), kSaturated);
    }
    return value;
}

bool IsAllDigits(std::string_view text) {
    // The test for empty is needed because all_of is true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Three groups of digits only at "-" and "/", or exactly 8 digits. No range check.
bool ReadDigitGroups(std::string_view text, Ymd& ymd) {
    const DateGroups groups = SplitGroups(text, kDateSeparators);
    if (groups.count == 3) {
        if (!IsAllDigits(groups.group[0]) || !IsAllDigits(groups.group[1]) || !IsAllDigits(groups.group[2]))
            return false;
        ymd = {LeadingDigitsValue(groups.group[0]), LeadingDigitsValue(groups.group[1]),
               LeadingDigitsValue(groups.group[2])};
        return true;
    }
    // A separator is not a digit, so this path takes plain yyyymmdd only; "2024-123" has 8
    // characters but is refused.
    if (text.size() != 8 || !IsAllDigits(text)) return false;
    ymd = SplitDate(static_cast<int>(LeadingDigitsValue(text)));
    return true;
}

// Start and end of a list: three groups each, and an end that a day-by-day walk can reach.
bool ReadListBounds(std::string_view start, std::string_view end, Ymd& from, Ymd& to) {
    const DateGroups first = SplitGroups(start, kDateSeparators);
    const DateGroups last = SplitGroups(end, kDateSeparators);
    if (first.count != 3 || last.count != 3) return false;
    from = {LeadingDigitsValue(first.group[0]), LeadingDigitsValue(first.group[1]), LeadingDigitsValue(first.group[2])};
    to = {LeadingDigitsValue(last.group[0]), LeadingDigitsValue(last.group[1]), LeadingDigitsValue(last.group[2])};
    // The walk in ListCalendarDays stops once each part has reached the end's part. Month 13 or
    // day 32 would never be reached. The start needs no such limit, as StepToValidDay moves an
    // excessive day or month on.
    return to.month <= 12 && to.day <= 31 && to.year <= kLastListYear;
}

bool IsValidYmd(const Ymd& ymd) {
    // The month is tested before the day, though LengthOf would also give 0 for a bad month. The
    // latest accepted date, 31 December 214747, packs to 2147471231 and fits an int.
    return ymd.year >= 1000 && ymd.year <= kLastDateYear && ymd.month >= 1 && ymd.month <= 12 && ymd.day >= 1 &&
           ymd.day <= LengthOf(ymd.year, ymd.month);
}

// Hour, minute and second (in year, month, day) of "h:m:s" or of up to 6 digits.
bool ReadTimeText(std::string_view text, Ymd& hms) {
    if (text.empty()) return false;
    const DateGroups groups = SplitGroups(text, kTimeSeparators);
    if (groups.count == 3) {
        if (!IsAllDigits(groups.group[0]) || !IsAllDigits(groups.group[1]) || !IsAllDigits(groups.group[2]))
            return false;
        hms = {LeadingDigitsValue(groups.group[0]), LeadingDigitsValue(groups.group[1]),
               LeadingDigitsValue(groups.group[2])};
    } else if (text.size() <= 6 && IsAllDigits(text)) {
        const int64_t value = LeadingDigitsValue(text);
        // Short texts are read from the right: "93005" is 9:30:05, and "930" is 0:09:30.
        hms = {value / 10000, value / 100 % 100, value % 100};
    } else {
        return false;
    }
    return hms.year <= 23 && hms.month <= 59 && hms.day <= 59;
}

std::string SlashText(const Ymd& ymd) {
    // Fields are not padded: 5 January 2024 is listed as "2024/1/5".
    return std::to_string(ymd.year) + '/' + std::to_string(ymd.month) + '/' + std::to_string(ymd.day);
}

// Rewritten texts are not cut: a valid year may have more than four digits.
std::string FieldsText(const char* format, const Ymd& ymd) {
    // Three ints of at most 11 characters each, two separators and the terminator need 36 bytes,
    // so the formats used here fit.
    char text[48];
    std::snprintf(text, sizeof text, format, static_cast<int>(ymd.year), static_cast<int>(ymd.month),
                  static_cast<int>(ymd.day));
    return text;
}

// A day past its month's end moves to day 1 of the next month (after month 12, January).
void StepToValidDay(Ymd& ymd) {
    if (ymd.day <= LengthOf(ymd.year, ymd.month)) return;
    // Surplus days are not carried over: 45 January becomes 1 February. The walkers advance one
    // day at a time, so one step is enough for them.
    ymd.day = 1;
    if (ymd.month >= 12) {
        ymd.month = 1;
        ++ymd.year;
    } else {
        ++ymd.month;
    }
}

}  // namespace
void SplitTime64(int64_t time, int& date, int& timeOfDay) {
    // Cleared before converting, so the early return below leaves both results at 0.
    date = 0;
    timeOfDay = 0;
    const time_t seconds = static_cast<time_t>(time);
    tm fields{};
    {
        // The result lands in the local fields, so the lock can be released before the formatting.
        CriticalSectionGuard guard(DateLock());
        if (localtime_r(&seconds, &fields) == nullptr) return;
    }
    char dateText[32] = {};
    char timeText[32] = {};
    std::snprintf(dateText, sizeof dateText, "%04d%02d%02d", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
    std::snprintf(timeText, sizeof timeText, "%02d%02d%02d", fields.tm_hour, fields.tm_min, fields.tm_sec);
    // Printing with padding and reading back packs the fields. Leading zeros vanish: 09:30:05
    // prints as "093005" and becomes 93005.
    date = std::atoi(dateText);
    timeOfDay = std::atoi(timeText);
}

}  // namespace tavrin
