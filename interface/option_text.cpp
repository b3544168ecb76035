#include "interface/option_text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "core/dates.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"

namespace tavrin {
namespace {

constexpr size_t kNotFound = std::string_view::npos;

std::string_view ViewOf(const char* text);
std::string UpperCopy(std::string_view text);
std::string UpperWithoutSpaces(std::string_view text);
std::string WithoutSpaces(const char* text);
size_t FindKeyAtFieldStart(std::string_view options, std::string_view key);
std::string_view ValueAt(std::string_view options, size_t valueStart);
int TextToInt(const std::string& text);
int SplitCodeList(const char* text, std::vector<std::string>& codes);
bool IsMalformedCode(const std::string& code);

}  // namespace

// ---- Option texts -------------------------------------------------------------------------

std::string NormalizeOptions(const char* text) { return UpperWithoutSpaces(ViewOf(text)); }

int FindOptionKey(std::string_view options, std::string_view key, size_t from) {
    if (key.empty()) return -1;
    for (size_t at = options.find(key, from); at != kNotFound; at = options.find(key, at + 1)) {
        if (at > 0 && options[at - 1] == ',') return static_cast<int>(at);
    }
    return -1;
}

std::string GetOption(std::string_view options, std::string_view key, std::string_view defaultValue) {
    const size_t at = FindKeyAtFieldStart(options, key);
    return std::string(at == kNotFound ? defaultValue : ValueAt(options, at + key.size()));
}

std::string GetOption(const char* options, std::string_view key, std::string_view defaultValue) {
    return GetOption(ViewOf(options), key, defaultValue);
}

int GetOptionInt(std::string_view options, std::string_view key, int defaultValue) {
    const size_t at = FindKeyAtFieldStart(options, key);
    if (at == kNotFound) return defaultValue;
    return TextToInt(std::string(ValueAt(options, at + key.size())));
}

int GetOptionInt(const char* options, std::string_view key, int defaultValue) {
    return GetOptionInt(ViewOf(options), key, defaultValue);
}

std::string GetOptionKeepCase(const char* options, std::string_view upperKey, std::string_view defaultValue) {
    const std::string_view asGiven = ViewOf(options);
    // Upper-casing keeps every byte in place, so a position in the copy is one in the caller's text.
    const size_t at = FindKeyAtFieldStart(UpperCopy(asGiven), upperKey);
    return std::string(at == kNotFound ? defaultValue : ValueAt(asGiven, at + upperKey.size()));
}

int OptionGetOrAdd(std::string& value, std::string& options, std::string_view key, bool replace) {
    size_t at = FindKeyAtFieldStart(options, key);
    if (at == kNotFound) {
        if (!options.empty()) options.push_back(',');
        options.append(key).append(value);
        return 0;
    }
    if (!replace) {
        value = std::string(ValueAt(options, at + key.size()));
        return 0;
    }
    // Only fields that begin with the key are rewritten: replacing the key-and-value text anywhere
    // would also rewrite it inside another key (ENDDATE= inside STARTENDDATE=) or a longer value.
    while (at != kNotFound) {
        const size_t valueStart = at + key.size();
        const size_t oldLength = ValueAt(options, valueStart).size();
        options.replace(valueStart, oldLength, value);
        const int next = FindOptionKey(options, key, valueStart + value.size());
        at = next < 0 ? kNotFound : static_cast<size_t>(next);
    }
    return 0;
}

// ---- Lists --------------------------------------------------------------------------------

int ParseCodeList(const char* text, std::vector<std::string>& codes, bool allowDuplicates, int check) {
    const int split = SplitCodeList(text, codes);
    if (split != TK_SUCCESS || check != 1) return split;
    if (codes.empty()) return TK_ERR_PARAMETER;
    for (const std::string& code : codes) {
        if (IsMalformedCode(code)) return TK_ERR_INVALID_CODE;
    }
    if (!allowDuplicates && HasDuplicate(codes)) return TK_ERR_CODE_REPEAT;
    return TK_SUCCESS;
}

int ParseCodeListCollectInvalid(const char* text, std::vector<std::string>& codes,
                                std::vector<std::string>& invalid, bool allowDuplicates) {
    invalid.clear();
    const int split = SplitCodeList(text, codes);
    if (split != TK_SUCCESS) return split;
    if (codes.empty()) return TK_ERR_PARAMETER;
    for (const std::string& code : codes) {
        if (IsMalformedCode(code)) invalid.push_back(code);
    }
    if (!invalid.empty()) return TK_ERR_INVALID_CODE;
    if (!allowDuplicates && HasDuplicate(codes)) return TK_ERR_CODE_REPEAT;
    return TK_SUCCESS;
}

int ParseIndicatorList(const char* text, std::string& normalized, std::vector<std::string>& indicators,
                       bool skipDuplicateCheck) {
    normalized.clear();
    indicators.clear();
    if (text == nullptr || *text == '\0') return TK_ERR_IN_PARAM_NULL;
    normalized = UpperWithoutSpaces(text);
    for (char& c : normalized) {
        if (c == ',') c = '|';
    }
    SplitString(normalized, "|", indicators);
    if (!skipDuplicateCheck && HasDuplicate(indicators)) return TK_ERR_INDICATOR_REPEAT;
    return TK_SUCCESS;
}

// The items' places in one open-addressed table of their hashes, in one small block: linear in
// the list's length, where a sort compares texts n log n times and a set takes a node per code.
bool HasDuplicate(const std::vector<std::string>& items) {
    constexpr uint32_t kFree = UINT32_MAX;
    size_t capacity = 16;
    while (capacity < items.size() * 2) capacity <<= 1;
    const size_t mask = capacity - 1;
    std::vector<uint32_t> places(capacity, kFree);
    const std::hash<std::string_view> hash;
    for (size_t i = 0; i < items.size(); ++i) {
        size_t at = hash(items[i]) & mask;
        for (; places[at] != kFree; at = (at + 1) & mask) {
            if (items[places[at]] == items[i]) return true;
        }
        places[at] = static_cast<uint32_t>(i);
    }
    return false;
}

int CheckDateRange(const char* start, const char* end, std::string& startOut, std::string& endOut) {
    if (start == nullptr || *start == '\0' || end == nullptr || *end == '\0') return TK_ERR_IN_PARAM_NULL;
    std::string startDate = WithoutSpaces(start);
    std::string endDate = WithoutSpaces(end);
    if (!NormalizeDate(startDate)) return TK_ERR_START_DATE_FORMAT;
    if (!NormalizeDate(endDate)) return TK_ERR_END_DATE_FORMAT;
    // Both are "yyyy-mm-dd" now, so byte order is date order.
    if (startDate > endDate) return TK_ERR_START_AFTER_END;
    startOut = std::move(startDate);
    endOut = std::move(endDate);
    return TK_SUCCESS;
}

std::string CommaCodesLine(const std::vector<std::string>& codes) {
    if (codes.empty()) return "\r\n";
    constexpr std::string_view kKey = "$secucode=";
    size_t bytes = kKey.size() + codes.size() + 2;
    for (const std::string& code : codes) bytes += code.size();
    std::string line;
    line.reserve(bytes);
    line += kKey;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i > 0) line.push_back(',');
        line += codes[i];
    }
    line += "\r\n";
    return line;
}

int StripPortfolioSuffix(const char* text, std::string& code) {
    if (text == nullptr || *text == '\0') return TK_ERR_IN_PARAM_NULL;
    const std::string_view given(text);
    if (given.find(',') != kNotFound) return TK_ERR_PARAMETER;
    const std::string_view suffix = ".PF";
    code =
        std::string(HasSuffixNoCase(given, suffix) ? given.substr(0, given.size() - suffix.size()) : given);
    return TK_SUCCESS;
}

// ---- Helpers ------------------------------------------------------------------------------

namespace {

std::string_view ViewOf(const char* text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Upper case a-z only (bytes of multi-byte characters included), spaces kept.
std::string UpperCopy(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = AsciiUpper(c);
    return upper;
}

// The eight bytes with a-z upper-cased; every other byte, high ones included, kept.
uint64_t UpperAsciiWord(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kTopBits = 0x8080808080808080ULL;
    const uint64_t low = word & ~kTopBits;  // no sum below carries out of its byte
    const uint64_t fromA = low + kOnes * (0x80 - 'a');
    const uint64_t pastZ = low + kOnes * (0x80 - 'z' - 1);
    const uint64_t lower = fromA & ~pastZ & ~word & kTopBits;
    return word ^ (lower >> 2);  // 0x80 >> 2 is the case bit
}

// Upper case and every space removed: the form in which options, codes and indicators are read.
// A long code list is upper-cased eight bytes at a time.
std::string UpperWithoutSpaces(std::string_view text) {
    std::string out = WithoutBlanks(text);
    size_t i = 0;
    for (uint64_t word = 0; out.size() - i >= 8; i += 8) {
        std::memcpy(&word, &out[i], sizeof word);
        word = UpperAsciiWord(word);
        std::memcpy(&out[i], &word, sizeof word);
    }
    for (; i < out.size(); ++i) out[i] = AsciiUpper(out[i]);
    return out;
}

// Where the key stands at a field start (position 0 or after a comma), or kNotFound.
size_t FindKeyAtFieldStart(std::string_view options, std::string_view key) {
    if (key.empty()) return kNotFound;
    const size_t first = options.find(key);
    if (first == 0 || first == kNotFound) return first;
    if (options[first - 1] == ',') return first;
    const int next = FindOptionKey(options, key, first + 1);
    return next < 0 ? kNotFound : static_cast<size_t>(next);
}

// The value that starts at `valueStart`: up to the next comma or the end.
std::string_view ValueAt(std::string_view options, size_t valueStart) {
    const size_t comma = options.find(',', valueStart);
    return options.substr(valueStart, comma == kNotFound ? kNotFound : comma - valueStart);
}

// The C library's text-to-integer reading, clamped to int instead of overflowing.
int TextToInt(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

bool IsMalformedCode(const std::string& code) {
    // A plain loop: a code is a few bytes, shorter than a search call's own cost.
    return code.size() > kMaxCodeLength || std::find(code.begin(), code.end(), '.') == code.end();
}

// Shared first step of the code-list readers: 10003001 for no text, else split.
int SplitCodeList(const char* text, std::vector<std::string>& codes) {
    codes.clear();
    if (text == nullptr || *text == '\0') return TK_ERR_IN_PARAM_NULL;
    SplitString(UpperWithoutSpaces(text), ",", codes);
    return TK_SUCCESS;
}

std::string WithoutSpaces(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != ' ') out.push_back(*p);
    }
    return out;
}

}  // namespace

}  // namespace tavrin
