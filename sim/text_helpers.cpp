/*
 * Helpers without state of their own that work on single bytes. Case and digit tests use the C
 * library's character functions, and a bad date is reported by an exception where the other checks
 * return false.
 */
#include "sim/text_helpers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "sim/market.h"

namespace tavrin_sim {

std::string Upper(std::string text) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // bytes above 0x7F can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

bool IsDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::vector<std::string> SplitFields(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t from = 0;
    // A missing separator counts as one at the end, so `from` becomes size + 1 and the loop stops.
    // With ',' the text "a b, ,c" gives "ab" and "c": inner blanks go too, and empty pieces are
    // dropped.
    while (from <= text.size()) {
        size_t at = text.find(separator, from);
        if (at == std::string::npos) at = text.size();
        std::string piece = text.substr(from, at - from);
        piece.erase(std::remove(piece.begin(), piece.end(), ' '), piece.end());
        if (!piece.empty()) pieces.push_back(piece);
        from = at + 1;
    }
    return pieces;
}

int ParseRequestDate(const std::string& text, const char* what) {
    int year = 0, month = 0, day = 0;
    char extra = 0;
    // The length is tested first, which keeps the indexing in range. IsDigits refuses signs and
    // blanks that sscanf would accept, as in "2024-+3-05".
    const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                        IsDigits(text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2));
    if (!shaped || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &extra) != 3 ||
        !IsValidDate(year * 10000 + month * 100 + day)) {
        throw std::invalid_argument(std::string("bad ") + what + " " + text);
    }
    // "2024-03-05" gives 20240000 + 300 + 5 = 20240305.
    return year * 10000 + month * 100 + day;
}

bool IsValidUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        int extra = 0;
        unsigned long code = 0, minimum = 0;
        if (lead < 0x80) {
            ++p;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // `end - p` counts the lead byte as well, so it must exceed `extra`; a sequence cut off by
        // the end of the text fails here before any read past it.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            code = (code << 6) | (p[i] & 0x3F);
        }
        // `minimum` catches overlong forms: C0 80 decodes to 0, below 0x80.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

}  // namespace tavrin_sim
