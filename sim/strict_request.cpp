/*
 * Takes request texts apart and throws StrictRequestError at the first departure from the expected
 * form, so that a client's mistake is not silently accepted. A text is cut into lines or
 * comma-separated fields, and each piece then gives up its value under the one key the caller
 * expects at that place. Dates, issued tokens and GUID texts have helpers of their own.
 */
#include "sim/strict_request.h"

#include <cctype>
#include <cstdio>

#include "sim/market.h"

namespace tavrin_sim {

// Lines are parted by CRLF: "$a=1\r\n$b=2" with count 2 gives "a=1" and "b=2". A CRLF at the end
// leaves an empty last line and therefore throws.
std::vector<std::string> StrictLines(const std::string& text, size_t count) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (true) {
        const size_t at = text.find("\r\n", from);
        std::string line = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
        if (line.empty() || line[0] != '$') throw StrictRequestError("a line does not begin with $");
        lines.push_back(line.substr(1));
        if (at == std::string::npos) break;
        from = at + 2;
    }
    if (lines.size() != count)
        throw StrictRequestError("expected " + std::to_string(count) + " lines, got " + std::to_string(lines.size()));
    return lines;
}

// The value may be empty; only the key and its "=" are required.
std::string StrictLineValue(const std::string& line, const std::string& key) {
    if (line.compare(0, key.size() + 1, key + "=") != 0) throw StrictRequestError("expected the line " + key);
    return line.substr(key.size() + 1);
}

// An empty text, a doubled comma and a comma at the end all throw, as each leaves an empty field.
std::vector<std::string> StrictFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t from = 0;
    while (true) {
        const size_t at = text.find(',', from);
        std::string field = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
        if (field.empty()) throw StrictRequestError("empty field");
        fields.push_back(field);
        if (at == std::string::npos) return fields;
        from = at + 1;
    }
}

std::string StrictFieldValue(const std::string& field, const std::string& key) {
    if (field.compare(0, key.size() + 1, key + "=") != 0) throw StrictRequestError("expected the key " + key);
    return field.substr(key.size() + 1);
}

int StrictDate(const std::string& text, const char* what) {
    int year = 0, month = 0, day = 0;
    char extra = 0;
    // Checks the first digit of month and day because sscanf would also take a blank or a sign
    // there.
    const bool digits = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                        std::isdigit(static_cast<unsigned char>(text[5])) &&
                        std::isdigit(static_cast<unsigned char>(text[8]));
    // Exactly three conversions means nothing follows the day. "2024-03-05" then becomes 20240305.
    if (!digits || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &extra) != 3 ||
        !IsValidDate(year * 10000 + month * 100 + day)) {
        throw StrictRequestError(std::string("bad ") + what + " " + text);
    }
    return year * 10000 + month * 100 + day;
}

IssuedTokens TokensOf(const Scenario& scenario) {
    IssuedTokens tokens;
    // Each account is copied, so CompleteAccount works on the copy and the scenario stays
    // unchanged; the token is read afterwards.
    for (Account account : scenario.accounts) {
        CompleteAccount(account);
        tokens.insert(account.token);
    }
    return tokens;
}

// Accepts 36 characters in groups of 8-4-4-4-12, with upper-case hexadecimal only.
bool IsGuidText(const std::string& text) {
    static const size_t groups[] = {8, 4, 4, 4, 12};
    size_t at = 0;
    for (size_t g = 0; g < 5; ++g) {
        // The increment steps over the hyphen, leaving at on the group's first digit.
        if (g > 0 && (at >= text.size() || text[at++] != '-')) return false;
        for (size_t i = 0; i < groups[g]; ++i, ++at) {
            if (at >= text.size()) return false;
            const char c = text[at];
            if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return false;
        }
    }
    return at == text.size();
}

}  // namespace tavrin_sim
