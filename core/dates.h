#pragma once
// Stateless date and time arithmetic on integer dates (yyyymmdd) and times (hhmmss), and the
// parsing and rewriting of the date and time texts that callers pass in options. Leap years are
// Gregorian throughout. No function throws or logs; bad input gives the result named beside it.
// All may run on any thread at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/critical_section.h"

namespace tavrin {

// Period codes of the "PERIOD=" option; any other value acts as kPeriodDay.
enum DatePeriod : int {
    kPeriodDay = 1,
    kPeriodWeek = 2,
    kPeriodMonth = 3,
    kPeriodYear = 4,
    kPeriodQuarter = 5,
};

// Serialises the C run-time's local-time conversions (MakeTime64 and SplitTime64). Hold it for
// the conversion alone.
CriticalSection& DateLock();

// The local date (yyyymmdd) and time (hhmmss) of a time value in seconds since the epoch; both 0
// when it cannot be converted. Holds DateLock for the conversion only.
void SplitTime64(int64_t time, int& date, int& timeOfDay);

// ---- Arithmetic (validity is not checked unless stated) ----------------------------------

int DaysInMonth(unsigned year, unsigned month);  // 0 for a month outside 1..12
int NextDay(int date);
int PrevDay(int date);                 // never goes below 31 December 1900 when crossing a year
int AddDays(int date, int days);       // NextDay or PrevDay applied |days| times
int AddMonths(int date, int months);   // day clamped to the target month's length
int AddYears(int date, int years);     // 0 when the year becomes negative; 29 Feb -> 28 Feb
int DayOfYear(int year, int month, int day);  // months above 12 count as 12
int DaysBetween(int dateA, int dateB);        // >= 0, order of the arguments does not matter

// 1 Monday ... 7 Sunday.
int WeekdayOf(int year, int month, int day);
bool IsSunday(int year, int month, int day);

// ---- Formatting and parsing ----------------------------------------------------------------

// The format (three int conversions, e.g. "%04d-%02d-%02d") applied to year, month and day of a
// valid date, at most 11 characters; empty for an invalid date.
std::string FormatDateInt(int date, const char* format);
std::string FormatYmd(int year, int month, int day, const char* format);
// "%02d%02d%02d" of a valid time; empty otherwise.
std::string FormatTimeInt(unsigned time);

// A valid date text ("y-m-d", "y/m/d" with runs of separators, or 8 digits) as a date; else 0.
int ParseDateText(std::string_view text);

// Rewrites a valid date text (groups of digits only) as "%04d-%02d-%02d"; false leaves it as is.
bool NormalizeDate(std::string& text);
// "h:m:s" (digits only) or up to 6 digits read as hhmmss, within 23:59:59.
bool IsValidTimeText(std::string_view text);
// Rewrites a valid time text as "%02d%02d%02d"; false leaves it as is.
bool NormalizeTime(std::string& text);
// A text shorter than 10 characters of three digit groups or 8 digits becomes "%04d/%02d/%02d"
// (no range check); every other text stays.
void NormalizeDateSlash(std::string& text);

enum DateTimeBound : int {
    kBoundNone = 0,
    kBoundStart = 1,  // a missing time becomes 000000
    kBoundEnd = 2,    // a missing time becomes 235959
};
// Rewrites a date text, or 8 date characters followed by 6 time digits, as yyyymmdd[hhmmss];
// a missing time is filled by the bound. False (text unchanged) for an invalid date or time.
bool NormalizeDateTime(std::string& text, int bound);

// ---- Lists of dates ("%d/%d/%d" texts); they append and return the list's new size --------

// Every day from start to end. 0 and nothing appended when a text does not give three groups
// or the end lies outside month 12, day 31 or year 9999 (the walk would not reach it).
int ListCalendarDays(std::string_view start, std::string_view end, std::vector<std::string>& days);
// The last date of each period (the Sundays for weeks) from start to end. Same refusals.
int ListPeriodDates(std::string_view start, std::string_view end, std::vector<std::string>& dates, int period);
// Appends the period group number of each date; 0 at a date text without three groups.
int GroupDatesByPeriod(const std::vector<std::string>& dates, int period, std::vector<int>& groups);

// Local date and time to seconds since the epoch (daylight saving decided by the run-time);
// -1 when it cannot convert.
int64_t MakeTime64(int year, int month, int day, int hour, int minute, int second);

}  // namespace tavrin
