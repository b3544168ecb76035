/*
 * Looks up single keys in a comma-separated option text and checks the dates and times of order
 * lines. Lookups upper-case the whole text first, so neither keys nor values depend on case. Dates
 * and times go through ThreeParts, which only splits and converts; the range checks are left to
 * its callers.
 */
#include "option_args.h"

#include <cctype>
#include <climits>
#include <sstream>


namespace tavrin_r {
namespace {

std::string UpperCase(std::string text) {
    // toupper is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A text of decimal digits only, whose value fits an int.
bool DigitsValue(const std::string& text, int& value) {
    if (text.empty()) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Tested after each digit, so v cannot overflow a long long however long the text is.
        if (v > INT_MAX) return false;
    }
    value = static_cast<int>(v);
    return true;
}

// Three groups split at `separator`, each all digits, or the whole text as one number of at most
// `maxDigits` digits (exactly `maxDigits` when `exact`), cut into three two-digit-based parts.
bool ThreeParts(const std::string& text, const char* separator, size_t maxDigits, bool exact, int parts[3]) {
    if (text.empty()) return false;
    std::vector<std::string> pieces;
    if (FastSplit(text, separator, pieces, false, false) == 3) {
        for (int k = 0; k < 3; ++k) {
            if (!DigitsValue(pieces[k], parts[k])) return false;
        }
        return true;
    }
    if (text.size() > maxDigits || (exact && text.size() != maxDigits)) return false;
    int v = 0;
    if (!DigitsValue(text, v)) return false;
    // 20240305 gives 2024, 3 and 5; as a time, 93005 gives 9, 30 and 5.
    parts[0] = v / 10000;
    parts[1] = (v / 100) % 100;
    parts[2] = v % 100;
    return true;
}

}  // namespace

size_t copmletefind(const std::string& text, const std::string& key, size_t from) {
    while (true) {
        const size_t found = text.find(key, from);
        if (found == std::string::npos) return found;
        // With the key "KEY=" in "XKEY=1,KEY=2", the hit at 1 follows an X and is passed over; the
        // one at 7 follows a comma and counts.
        if (found == 0 || text[found - 1] == ',') return found;
        from = found + key.size();
    }
}

std::string checkoptionstring(const std::string& options, const std::string& key, const std::string& fallback) {
    const std::string upper = UpperCase(options);
    const size_t at = copmletefind(upper, key, 0);
    if (at == std::string::npos) return fallback;
    const size_t begin = at + key.size();
    const size_t end = upper.find(',', begin);
    // A key with nothing behind it gives an empty text, not the fallback.
    return upper.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

int getbykey(const std::string& options) { return checkoptionstring(options, "ORGANIZDATABY=", "CODE") == "CODE" ? 0 : 1; }

int getbytoonedataframe(const std::string& options) {
    return checkoptionstring(options, "TOONEDATAFRAME=", "0") == "0" ? 0 : 1;
}

size_t FastSplit(const std::string& text, const std::string& separators, std::vector<std::string>& pieces,
                 bool keepEmpty, bool wholeSeparator) {
    pieces.clear();
    size_t begin = 0;
    // The bound includes text.size(), so with keepEmpty a separator at the end still yields a last
    // empty piece.
    while (begin <= text.size()) {
        const size_t end = wholeSeparator ? text.find(separators, begin) : text.find_first_of(separators, begin);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > begin || keepEmpty) pieces.push_back(text.substr(begin, stop - begin));
        if (end == std::string::npos) break;
        begin = end + (wholeSeparator ? separators.size() : 1);
    }
    return pieces.size();
}

int MonthLastDays(int year, int month) {
    switch (month) {
        case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 31;
        case 4: case 6: case 9: case 11: return 30;
        case 2: return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 29 : 28;
        default: return 0;
    }
}

bool CheckIfDate(const std::string& text, int& yyyymmdd) {
    int p[3];
    if (!ThreeParts(text, "-", 8, true, p)) return false;
    const int year = p[0], month = p[1], day = p[2];
    if (year < 1000 || month < 1 || month > 12 || day < 1 || day > MonthLastDays(year, month)) return false;
    // Tested before the multiplication, since signed overflow is undefined; the latest date let
    // through gives 2147471231.
    if (year > 214747) return false;  // yyyymmdd must fit an int
    yyyymmdd = year * 10000 + month * 100 + day;
    return true;
}

bool CheckIfTime(const std::string& text, int& hhmmss) {
    int p[3];
    if (!ThreeParts(text, ":", 6, false, p)) return false;
    // Upper bounds suffice because DigitsValue accepts no sign. Short texts fill from the right:
    // "930" is 0, 9 and 30, so nine and a half minutes past midnight.
    if (p[0] > 23 || p[1] > 59 || p[2] > 59) return false;
    hhmmss = p[0] * 10000 + p[1] * 100 + p[2];
    return true;
}

std::string to_str(int value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace tavrin_r
