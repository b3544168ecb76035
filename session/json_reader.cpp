#include "session/json_reader.h"

#include <cstring>
#include <sstream>
#include <string>

namespace tavrin {
namespace {

// Nested values beyond this fail the document, as they do in the JSON library's reader.
constexpr size_t kDepthLimit = 1000;

enum class Token {
    ObjectBegin,
    ObjectEnd,
    ArrayBegin,
    ArrayEnd,
    String,
    Number,
    True,
    False,
    Null,
    ArraySeparator,
    MemberSeparator,
    Comment,
    EndOfStream,
    Error,
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendUtf8(unsigned int codePoint, std::string& out) {
    if (codePoint <= 0x7F) {
        out += static_cast<char>(codePoint);
    } else if (codePoint <= 0x7FF) {
        out += static_cast<char>(0xC0 | (0x1F & (codePoint >> 6)));
        out += static_cast<char>(0x80 | (0x3F & codePoint));
    } else if (codePoint <= 0xFFFF) {
        out += static_cast<char>(0xE0 | (0xF & (codePoint >> 12)));
        out += static_cast<char>(0x80 | (0x3F & (codePoint >> 6)));
        out += static_cast<char>(0x80 | (0x3F & codePoint));
    } else if (codePoint <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (0x7 & (codePoint >> 18)));
        out += static_cast<char>(0x80 | (0x3F & (codePoint >> 12)));
        out += static_cast<char>(0x80 | (0x3F & (codePoint >> 6)));
        out += static_cast<char>(0x80 | (0x3F & codePoint));
    }
}

// Four hex digits at `at`, which moves past them.
bool ReadHexQuad(const char*& at, const char* end, unsigned int& value) {
    if (end - at < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *at++;
        value *= 16;
        if (c >= '0' && c <= '9') {
            value += static_cast<unsigned int>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value += static_cast<unsigned int>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value += static_cast<unsigned int>(c - 'A' + 10);
        } else {
            return false;
        }
    }
    return true;
}

// The text between a string's quotes, escapes resolved. A high surrogate takes the next escape as
// its low half without checking its range, as the JSON library does.
bool DecodeEscapedText(const char* at, const char* end, std::string& out) {
    out.clear();
    while (at != end) {
        const char c = *at++;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (at == end) return false;
        switch (*at++) {
            case '"': out += '"'; break;
            case '/': out += '/'; break;
            case '\\': out += '\\'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned int codePoint = 0;
                if (!ReadHexQuad(at, end, codePoint)) return false;
                if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                    if (end - at < 6) return false;
                    if (*at++ != '\\' || *at++ != 'u') return false;
                    unsigned int low = 0;
                    if (!ReadHexQuad(at, end, low)) return false;
                    codePoint = 0x10000 + ((codePoint & 0x3FF) << 10) + (low & 0x3FF);
                }
                AppendUtf8(codePoint, out);
                break;
            }
            default: return false;
        }
    }
    return true;
}

// A number that does not fit the integer forms, read as the JSON library reads it (through a
// string stream): a value out of the double range fails, as does anything unreadable.
bool DecodeDouble(const char* begin, const char* end, Json::Value& slot) {
    double value = 0;
    std::istringstream stream(std::string(begin, end));
    if (!(stream >> value)) return false;
    slot = Json::Value(value);
    return true;
}

// Integers that fit 64 bits become ints (uints above the int range); everything else a double.
bool DecodeNumber(const char* begin, const char* end, Json::Value& slot) {
    using UInt64 = Json::Value::LargestUInt;
    using Int64 = Json::Value::LargestInt;
    const char* at = begin;
    const bool negative = *at == '-';
    if (negative) ++at;
    constexpr UInt64 kPositiveThreshold = Json::Value::maxLargestUInt / 10;
    constexpr unsigned kPositiveLastDigit = Json::Value::maxLargestUInt % 10;
    constexpr UInt64 kNegativeThreshold = static_cast<UInt64>(-(Json::Value::minLargestInt / 10));
    constexpr unsigned kNegativeLastDigit = static_cast<unsigned>(-(Json::Value::minLargestInt % 10));
    const UInt64 threshold = negative ? kNegativeThreshold : kPositiveThreshold;
    const unsigned lastDigitLimit = negative ? kNegativeLastDigit : kPositiveLastDigit;

    UInt64 value = 0;
    while (at < end) {
        const char c = *at++;
        if (!IsDigit(c)) return DecodeDouble(begin, end, slot);
        const auto digit = static_cast<unsigned>(c - '0');
        if (value >= threshold && (value > threshold || at != end || digit > lastDigitLimit)) {
            return DecodeDouble(begin, end, slot);
        }
        value = value * 10 + digit;
    }
    if (negative) {
        slot = Json::Value(-static_cast<Int64>(value / 10) * 10 - static_cast<Int64>(value % 10));
    } else if (value <= static_cast<UInt64>(Json::Value::maxLargestInt)) {
        slot = Json::Value(static_cast<Int64>(value));
    } else {
        slot = Json::Value(value);
    }
    return true;
}

// One document, read token by token with the JSON library's grammar, quirks included: a comment
// after an object member lets any one token stand for the comma, and "/*/" is a whole comment.
class DocumentParser {
public:
    DocumentParser(const char* begin, const char* end) : at_(begin), end_(end) {}

    bool Read(Json::Value& root, bool rejectTrailing) {
        if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0) at_ += 3;
        if (!ReadValue(root, 1)) return false;
        return !rejectTrailing || NextSkippingComments() == Token::EndOfStream;
    }

private:
    void SkipSpaces() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\r' || *at_ == '\n')) ++at_;
    }

    Token Next() {
        SkipSpaces();
        tokenBegin_ = at_;
        if (at_ == end_) return Token::EndOfStream;
        switch (*at_++) {
            case '{': return Token::ObjectBegin;
            case '}': return Token::ObjectEnd;
            case '[': return Token::ArrayBegin;
            case ']': return Token::ArrayEnd;
            case '"': return ScanString() ? Token::String : Token::Error;
            case '/': return ScanComment() ? Token::Comment : Token::Error;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                ScanNumber();
                return Token::Number;
            case '-':
            case '+':
                if (at_ != end_ && *at_ == 'I') return Token::Error;  // no infinities
                ScanNumber();
                return Token::Number;
            case 't': return Match("rue", 3) ? Token::True : Token::Error;
            case 'f': return Match("alse", 4) ? Token::False : Token::Error;
            case 'n': return Match("ull", 3) ? Token::Null : Token::Error;
            case ',': return Token::ArraySeparator;
            case ':': return Token::MemberSeparator;
            case '\0': return Token::EndOfStream;
            default: return Token::Error;
        }
    }

    Token NextSkippingComments() {
        Token token = Next();
        while (token == Token::Comment) token = Next();
        return token;
    }

    bool Match(const char* rest, size_t length) {
        if (static_cast<size_t>(end_ - at_) < length || std::memcmp(at_, rest, length) != 0) return false;
        at_ += length;
        return true;
    }

    // Past the closing quote; notes whether the text holds an escape.
    bool ScanString() {
        escaped_ = false;
        while (at_ != end_) {
            const char c = *at_++;
            if (c == '"') return true;
            if (c == '\\') {
                escaped_ = true;
                if (at_ == end_) return false;
                ++at_;
            }
        }
        return false;
    }

    bool ScanComment() {
        if (at_ == end_) return false;
        const char kind = *at_++;
        if (kind == '*') {
            while (at_ + 1 < end_) {
                if (*at_++ == '*' && *at_ == '/') break;
            }
            return at_ != end_ && *at_++ == '/';
        }
        if (kind != '/') return false;
        while (at_ != end_) {
            const char c = *at_++;
            if (c == '\n') break;
            if (c == '\r') {
                if (at_ != end_ && *at_ == '\n') ++at_;
                break;
            }
        }
        return true;
    }

    // Digits, then "." and digits, then an exponent, each part as far as it goes.
    void ScanNumber() {
        auto skipDigits = [this] {
            while (at_ != end_ && IsDigit(*at_)) ++at_;
        };
        skipDigits();
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            skipDigits();
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            skipDigits();
        }
    }

    // The last string token's text: straight from the document, or decoded into the scratch text.
    bool StringText(const char*& begin, const char*& end) {
        begin = tokenBegin_ + 1;
        end = at_ - 1;
        if (!escaped_) return true;
        if (!DecodeEscapedText(begin, end, scratch_)) return false;
        begin = scratch_.data();
        end = begin + scratch_.size();
        return true;
    }

    bool ReadValue(Json::Value& slot, size_t depth) {
        if (depth > kDepthLimit) return false;
        const char* begin = nullptr;
        const char* end = nullptr;
        switch (NextSkippingComments()) {
            case Token::ObjectBegin: return ReadObject(slot, depth);
            case Token::ArrayBegin: return ReadArray(slot, depth);
            case Token::Number: return DecodeNumber(tokenBegin_, at_, slot);
            case Token::String:
                if (!StringText(begin, end)) return false;
                slot = Json::Value(begin, end);
                return true;
            case Token::True: slot = Json::Value(true); return true;
            case Token::False: slot = Json::Value(false); return true;
            case Token::Null: slot = Json::Value(); return true;
            default: return false;
        }
    }

    bool ReadObject(Json::Value& object, size_t depth) {
        object = Json::Value(Json::objectValue);
        while (true) {
            const Token name = NextSkippingComments();
            if (name == Token::ObjectEnd) return true;  // empty, or after a trailing comma
            if (name != Token::String) return false;
            const char* begin = nullptr;
            const char* end = nullptr;
            if (!StringText(begin, end)) return false;
            if (Next() != Token::MemberSeparator) return false;
            if (!ReadValue(*object.demand(begin, end), depth + 1)) return false;
            Token after = Next();
            if (after != Token::ObjectEnd && after != Token::ArraySeparator && after != Token::Comment) return false;
            while (after == Token::Comment) after = Next();
            if (after == Token::ObjectEnd) return true;
        }
    }

    bool ReadArray(Json::Value& array, size_t depth) {
        array = Json::Value(Json::arrayValue);
        while (true) {
            SkipSpaces();
            if (at_ != end_ && *at_ == ']') {  // empty, or after a trailing comma
                ++at_;
                return true;
            }
            if (!ReadValue(array.append(Json::Value()), depth + 1)) return false;
            Token after = Next();
            while (after == Token::Comment) after = Next();
            if (after == Token::ArrayEnd) return true;
            if (after != Token::ArraySeparator) return false;
        }
    }

    const char* at_;
    const char* const end_;
    const char* tokenBegin_ = nullptr;
    bool escaped_ = false;
    std::string scratch_;
};

}  // namespace

bool ReadJsonDocument(std::string_view text, Json::Value& root, bool rejectTrailing) {
    DocumentParser parser(text.data(), text.data() + text.size());
    return parser.Read(root, rejectTrailing);
}

}  // namespace tavrin
