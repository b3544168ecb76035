#pragma once
// The option keys the binding reads itself, and the dates and times of order lines. The binding's
// option reader does not strip blanks (the library's reader does); each ignores the keys it does
// not know. Nothing here needs R.
#include <string>
#include <vector>

namespace tavrin_r {

// The value of `key` (upper case, ending in "=") in `options`, upper-cased; `fallback` when the key
// is absent. The key counts only at the start of the text or right after a comma.
std::string checkoptionstring(const std::string& options, const std::string& key, const std::string& fallback);
size_t copmletefind(const std::string& text, const std::string& key, size_t from);

// 0: one data frame per date, rows by code ("ORGANIZDATABY=CODE", the default); 1: per code.
int getbykey(const std::string& options);
// 0: a data frame per date or code ("TOONEDATAFRAME=0", the default); 1: one frame for the table.
int getbytoonedataframe(const std::string& options);

// Order-line dates and times: "yyyy-m-d" or 8 digits give yyyymmdd; "h:m:s" or 1 to 6 digits give
// hhmmss. A digit group too long for an int is no date or time.
bool CheckIfDate(const std::string& text, int& yyyymmdd);
bool CheckIfTime(const std::string& text, int& hhmmss);
int MonthLastDays(int year, int month);
// Cuts `text` at any character of `separators`; `keepEmpty` keeps empty pieces, `wholeSeparator`
// cuts only at the whole separator text. Returns the number of pieces.
size_t FastSplit(const std::string& text, const std::string& separators, std::vector<std::string>& pieces,
                 bool keepEmpty, bool wholeSeparator);
std::string to_str(int value);

}  // namespace tavrin_r
