#pragma once
// Macro dates: short codes that callers may give wherever a date is expected, resolved against a
// base date into a plain "yyyy-mm-dd".
//
//   plain date    "2024-5-3", "2024/05/03", "20240503"  (passes, rewritten as yyyy-mm-dd)
//   fixed macro   N, LQ1..LQ4, RQ1..RQ4, RYF, RWF, RMF, LWE, LME, LHYE, RHYF, LYE
//   relative      ["SD"|"ED"] [count] unit, units TD (trading days), D, W, M, Q, HY, Y
//
// Only the unit TD leaves the process: it asks the service through the export getdate, on the
// caller's thread. Everything else is arithmetic; any number of threads may resolve at once.
#include <cstdint>
#include <string>

namespace tavrin {

// Resolves `macro` (blanks and case ignored) against `baseDate` (a plain date text; null: today's
// local date). `options` is the caller's option text; only its "MARKET=" is read, for TD.
// Returns 0 with `result` set, 10003007 for a text that is no date or macro, a count that does not
// fit, a result outside the years 1000 to 9999 or a backward step to before 1900-01-01, or the
// failing getdate's code for TD.
int ResolveMacroDate(const char* macro, std::string& result, const char* options, const char* baseDate);

// Day arithmetic on yyyymmdd dates by day numbers, giving what stepping one day at a time gives
// (core/dates.h AddDays, PrevDay). One-day steps back stop at 1 January 1900 (or of an earlier
// start year), so a backward step past it is false, as is a result beyond the year 9999.
bool ShiftDays(int date, int64_t days, int& result);
// AddMonths and AddYears without overflow: the day clamped to the target month's length. False
// when the result year lies outside 1000 to 9999.
bool ShiftMonths(int date, int64_t months, int& result);
bool ShiftYears(int date, int64_t years, int& result);

}  // namespace tavrin
