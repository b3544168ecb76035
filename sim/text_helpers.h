#pragma once
// Small text helpers that the simulator's servers and handlers share: case, blanks, splitting,
// dates as the client writes them, and UTF-8 validity. The simulator's own; it never uses the
// client's text code.
#include <string>
#include <vector>

namespace tavrin_sim {

std::string Upper(std::string text);
bool EqualsNoCase(const std::string& a, const std::string& b);
// Without leading and trailing blanks and tabs.
std::string Trim(const std::string& text);
bool IsDigits(const std::string& text);

// The non-empty pieces of `text` between `separator`s, blanks removed from each.
std::vector<std::string> SplitFields(const std::string& text, char separator);

// "yyyy-mm-dd" as the client sends dates, as yyyymmdd; throws std::invalid_argument naming `what`
// for any other text or an impossible date.
int ParseRequestDate(const std::string& text, const char* what);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool IsValidUtf8(const std::string& text);

}  // namespace tavrin_sim
