#pragma once
// Rules for the texts that callers pass: option texts ("KEY=value,KEY=value"), comma-separated
// security codes and indicators, date ranges and portfolio codes.
//
// Keys are always given with their "=" (as "RECVTIMEOUT="), so a key never matches the start of
// a longer key, and a key counts only at the start of a field: at the very beginning of the text
// or right after a comma. A value runs from the "=" to the next comma or the end of the text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// ---- Option texts -------------------------------------------------------------------------

// The text with every byte a-z turned into A-Z and every space removed; null gives "".
std::string NormalizeOptions(const char* text);

// Position of the first occurrence of key at or after `from` that a comma precedes, or -1.
int FindOptionKey(std::string_view options, std::string_view key, size_t from);

// The key's value (possibly empty), or `defaultValue` when the key stands at no field start.
// Made for normalised texts and upper-case keys; a null text counts as empty.
std::string GetOption(std::string_view options, std::string_view key, std::string_view defaultValue);
std::string GetOption(const char* options, std::string_view key, std::string_view defaultValue);

// The key's value read as a decimal integer (leading sign and digits; anything else gives 0;
// values beyond int are clamped), or `defaultValue` when the key is absent.
int GetOptionInt(std::string_view options, std::string_view key, int defaultValue);
int GetOptionInt(const char* options, std::string_view key, int defaultValue);

// Like GetOption on a text that is not normalised: the upper-case key is sought in an upper-cased
// copy, and the value is taken from the caller's text with its case and blanks as they stand.
std::string GetOptionKeepCase(const char* options, std::string_view upperKey, std::string_view defaultValue);

// Makes sure an option is present and reads it; `value` holds the default on entry. Returns 0.
// - Key present, no replace: `value` becomes the option's value.
// - Key present, replace: every field that begins with the key gets `value` as its value.
// - Key absent: "," (left out for an empty text), the key and `value` are appended.
int OptionGetOrAdd(std::string& value, std::string& options, std::string_view key, bool replace);

// ---- Lists --------------------------------------------------------------------------------

// Codes longer than this, or without a point, are no security codes.
constexpr size_t kMaxCodeLength = 19;

// Splits a code list: upper case, spaces removed, split at commas, empty pieces dropped.
// Null or empty text: 10003001. With check == 1 only: no code at all 10003003; a code over
// kMaxCodeLength characters or without a point 10003008; unless allowDuplicates, a repeated code
// 10003009. Any other check value only splits. Else 0.
int ParseCodeList(const char* text, std::vector<std::string>& codes, bool allowDuplicates, int check);

// As ParseCodeList with check 1, but collects every malformed code in `invalid` (in order) and
// goes on: 10003001, 10003003, then 10003008 when any was malformed, then 10003009, else 0.
int ParseCodeListCollectInvalid(const char* text, std::vector<std::string>& codes,
                                std::vector<std::string>& invalid, bool allowDuplicates);

// Whether some item of the list repeats an earlier one.
bool HasDuplicate(const std::vector<std::string>& items);

// Indicator names: `normalized` is the text upper-cased, spaces removed and commas turned into
// "|"; `indicators` its non-empty pieces. Null or empty text 10003001; unless
// skipDuplicateCheck, a repeated indicator 10003022. Else 0.
int ParseIndicatorList(const char* text, std::string& normalized, std::vector<std::string>& indicators,
                       bool skipDuplicateCheck);

// Checks and rewrites a date range to "yyyy-mm-dd" texts: a missing start or end 10003001, an
// invalid start 10003004, an invalid end 10003005, a start after the end 10003006, else 0.
int CheckDateRange(const char* start, const char* end, std::string& startOut, std::string& endOut);

// "$secucode=" and the codes joined by ",", then "\r\n"; an empty list gives "\r\n" alone.
std::string CommaCodesLine(const std::vector<std::string>& codes);

// One portfolio code without its final ".PF" (any case); case and blanks are kept. Null or empty
// 10003001, a comma in it (more than one portfolio) 10003003, else 0.
int StripPortfolioSuffix(const char* text, std::string& code);

}  // namespace tavrin
