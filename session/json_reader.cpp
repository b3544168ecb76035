#include "session/json_reader.h"

#include <cstring>
#include <new>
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
// string stream): a value out of the double range fails, as does anything unreadable. The stream
// keeps a failed allocation of its own to itself (its bad state): that says nothing of the text.
bool DecodeDouble(const char* begin, const char* end, Json::Value& slot) {
    double value = 0;
    std::istringstream stream(std::string(begin, end));
    if (!(stream >> value)) {
        if (stream.bad()) throw std::bad_alloc();
        return false;
    }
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
// The values go to `Builder`, which makes them where its slots say (a JSON library value, a node
// of a tree).
template <class Builder>
class DocumentParser {
public:
    using Slot = typename Builder::Slot;

    DocumentParser(const char* begin, const char* end, Builder& builder) : at_(begin), end_(end), builder_(builder) {}

    bool Read(Slot root, bool rejectTrailing) {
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

    bool ReadValue(Slot slot, size_t depth) {
        if (depth > kDepthLimit) return false;
        const char* begin = nullptr;
        const char* end = nullptr;
        switch (NextSkippingComments()) {
            case Token::ObjectBegin: return ReadObject(slot, depth);
            case Token::ArrayBegin: return ReadArray(slot, depth);
            case Token::Number: return DecodeNumber(tokenBegin_, at_, builder_.Scalar(slot));
            case Token::String:
                if (!StringText(begin, end)) return false;
                builder_.SetString(slot, begin, end, escaped_);
                return true;
            case Token::True: builder_.Scalar(slot) = Json::Value(true); return true;
            case Token::False: builder_.Scalar(slot) = Json::Value(false); return true;
            case Token::Null: builder_.Scalar(slot) = Json::Value(); return true;
            default: return false;
        }
    }

    bool ReadObject(Slot object, size_t depth) {
        builder_.MakeObject(object);
        while (true) {
            const Token name = NextSkippingComments();
            if (name == Token::ObjectEnd) return builder_.Close(object);  // empty, or after a trailing comma
            if (name != Token::String) return false;
            const char* begin = nullptr;
            const char* end = nullptr;
            if (!StringText(begin, end)) return false;
            if (Next() != Token::MemberSeparator) return false;
            if (!ReadValue(builder_.Member(object, begin, end, escaped_), depth + 1)) return false;
            Token after = Next();
            if (after != Token::ObjectEnd && after != Token::ArraySeparator && after != Token::Comment) return false;
            while (after == Token::Comment) after = Next();
            if (after == Token::ObjectEnd) return builder_.Close(object);
        }
    }

    bool ReadArray(Slot array, size_t depth) {
        builder_.MakeArray(array);
        while (true) {
            SkipSpaces();
            if (at_ != end_ && *at_ == ']') {  // empty, or after a trailing comma
                ++at_;
                return builder_.Close(array);
            }
            if (!ReadValue(builder_.Element(array), depth + 1)) return false;
            Token after = Next();
            while (after == Token::Comment) after = Next();
            if (after == Token::ArrayEnd) return builder_.Close(array);
            if (after != Token::ArraySeparator) return false;
        }
    }

    const char* at_;
    const char* const end_;
    Builder& builder_;
    const char* tokenBegin_ = nullptr;
    bool escaped_ = false;
    std::string scratch_;  // the last escaped text, resolved; a builder keeps what it needs of it
};

// Values of the JSON library, made in place: a slot is the value to fill.
class ValueBuilder {
public:
    using Slot = Json::Value*;

    Json::Value& Scalar(Slot slot) { return *slot; }
    void SetString(Slot slot, const char* begin, const char* end, bool) { *slot = Json::Value(begin, end); }
    void MakeObject(Slot slot) { *slot = Json::Value(Json::objectValue); }
    void MakeArray(Slot slot) { *slot = Json::Value(Json::arrayValue); }
    Slot Member(Slot object, const char* begin, const char* end, bool) { return object->demand(begin, end); }
    Slot Element(Slot array) { return &array->append(Json::Value()); }
    bool Close(Slot) { return true; }
};

}  // namespace

// The nodes of a tree, appended in document order: a slot is a node's index (the array grows).
class JsonTreeBuilder {
public:
    using Slot = size_t;

    explicit JsonTreeBuilder(JsonTree& tree) : tree_(tree) {}

    Slot Root() {
        tree_.nodes_.emplace_back();
        return 0;
    }
    Json::Value& Scalar(Slot slot) { return tree_.nodes_[slot].scalar_; }
    void SetString(Slot slot, const char* begin, const char* end, bool escaped) {
        JsonNode& node = tree_.nodes_[slot];
        node.kind_ = JsonNode::Kind::String;
        node.text_ = Keep(begin, end, escaped);
    }
    void MakeObject(Slot slot) { tree_.nodes_[slot].kind_ = JsonNode::Kind::Object; }
    void MakeArray(Slot slot) { tree_.nodes_[slot].kind_ = JsonNode::Kind::Array; }
    Slot Member(Slot object, const char* begin, const char* end, bool escaped) {
        const Slot member = Element(object);
        tree_.nodes_[member].key_ = Keep(begin, end, escaped);
        return member;
    }
    Slot Element(Slot parent) {
        ++tree_.nodes_[parent].children_;
        tree_.nodes_.emplace_back();
        return tree_.nodes_.size() - 1;
    }
    // False past the nodes a tree can count.
    bool Close(Slot slot) {
        const size_t subtree = tree_.nodes_.size() - slot;
        if (subtree > UINT32_MAX) return false;
        tree_.nodes_[slot].subtree_ = static_cast<uint32_t>(subtree);
        return true;
    }

private:
    // A text of the document as it stands there, or (escaped: resolved in the parser's scratch) a
    // copy of its own.
    std::string_view Keep(const char* begin, const char* end, bool escaped) {
        if (!escaped) return std::string_view(begin, static_cast<size_t>(end - begin));
        return tree_.decoded_.emplace_back(begin, end);
    }

    JsonTree& tree_;
};

bool ReadJsonDocument(std::string_view text, Json::Value& root, bool rejectTrailing) {
    ValueBuilder builder;
    DocumentParser<ValueBuilder> parser(text.data(), text.data() + text.size(), builder);
    return parser.Read(&root, rejectTrailing);
}

bool JsonTree::Read(std::string_view text, bool rejectTrailing) {
    text_.assign(text.data(), text.size());
    decoded_.clear();
    nodes_.clear();
    // About one value for every dozen bytes of a usual answer: the array seldom grows.
    nodes_.reserve(text_.size() / 12 + 4);
    try {
        JsonTreeBuilder builder(*this);
        DocumentParser<JsonTreeBuilder> parser(text_.data(), text_.data() + text_.size(), builder);
        if (parser.Read(builder.Root(), rejectTrailing)) return true;
    } catch (const std::bad_alloc&) {
        decoded_.clear();
        nodes_.clear();
        throw;  // no verdict on the text: the caller's handler gives 10000003
    }
    decoded_.clear();
    nodes_.clear();
    return false;
}

const JsonNode* JsonNode::Find(std::string_view name) const {
    if (kind_ != Kind::Object) return nullptr;
    const JsonNode* found = nullptr;
    for (const JsonNode& member : *this) {
        if (member.key_ == name) found = &member;
    }
    return found;
}

}  // namespace tavrin
