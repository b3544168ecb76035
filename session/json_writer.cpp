/*
 * Turns a JSON library value into text by walking it depth first and appending each piece to one
 * string passed by reference. AppendValue picks the form by the value's type and calls itself for
 * array elements and object members. String values and member names share AppendQuoted, the one
 * place where the NonAscii choice takes effect. Nothing appended is taken back, so the order of
 * the calls is the order of the output.
 */
#include "session/json_writer.h"

#include <cmath>
#include <cstdio>

namespace tavrin {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexEscape(unsigned codePoint, std::string& out) {
    const char escape[] = {'\\', 'u', kHexDigits[(codePoint >> 12) & 0xF], kHexDigits[(codePoint >> 8) & 0xF],
                           kHexDigits[(codePoint >> 4) & 0xF], kHexDigits[codePoint & 0xF]};
    // The array has no terminating zero, so its size of six is passed as the length.
    out.append(escape, sizeof escape);
}

// The code point of the UTF-8 sequence at `at`, which moves to its last byte, as the JSON library
// reads it: continuation bytes are not checked, and a cut, overlong or surrogate sequence is
// U+FFFD (a cut one moves nowhere).
unsigned Utf8CodePoint(const char*& at, const char* end) {
    constexpr unsigned kReplacement = 0xFFFD;
    // Goes through unsigned char because a signed char would turn 0xC3 into a huge unsigned number
    // and defeat the range tests below.
    const auto byte = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(at[i])); };
    const unsigned first = byte(0);
    if (first < 0x80) return first;
    if (first < 0xE0) {
        // Tested before the next byte is read. With `at` left in place, the caller's loop passes
        // the lead byte alone and then handles what remains.
        if (end - at < 2) return kReplacement;
        // For C3 A9: (3 << 6) | 0x29 = 0xE9.
        const unsigned codePoint = ((first & 0x1F) << 6) | (byte(1) & 0x3F);
        at += 1;
        return codePoint < 0x80 ? kReplacement : codePoint;
    }
    if (first < 0xF0) {
        if (end - at < 3) return kReplacement;
        const unsigned codePoint = ((first & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        at += 2;
        // `at` has already moved, so the three bytes yield one U+FFFD, not three.
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return kReplacement;
        return codePoint < 0x800 ? kReplacement : codePoint;
    }
    if (first < 0xF8) {
        if (end - at < 4) return kReplacement;
        const unsigned codePoint =
            ((first & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
        at += 3;
        return codePoint < 0x10000 ? kReplacement : codePoint;
    }
    return kReplacement;
}

void AppendQuoted(const char* text, const char* end, NonAscii nonAscii, std::string& out) {
    out += '"';
    for (const char* at = text; at != end; ++at) {
        switch (*at) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const auto byte = static_cast<unsigned char>(*at);
                if (byte < 0x20) {
                    AppendHexEscape(byte, out);
                } else if (byte < 0x80 || nonAscii == NonAscii::Raw) {
                    out += *at;
                } else {
                    // Leaves `at` on the last byte of the sequence; the loop's own increment then
                    // steps past it.
                    unsigned codePoint = Utf8CodePoint(at, end);
                    if (codePoint < 0x10000) {
                        AppendHexEscape(codePoint, out);
                    } else {
                        codePoint -= 0x10000;
                        AppendHexEscape(0xD800 + ((codePoint >> 10) & 0x3FF), out);
                        AppendHexEscape(0xDC00 + (codePoint & 0x3FF), out);
                    }
                }
            }
        }
    }
    out += '"';
}

// Seventeen significant digits, a point and a zero added to whole numbers; no infinities or NaN
// in JSON, so those take the JSON library's stand-ins.
void AppendDouble(double value, std::string& out) {
    if (!std::isfinite(value)) {
        // NaN is tested first because it compares false with everything and would otherwise come
        // out as the positive form.
        out += std::isnan(value) ? "null" : value < 0 ? "-1e+9999" : "1e+9999";
        return;
    }
    char text[40];
    const int length = std::snprintf(text, sizeof text, "%.17g", value);
    bool pointOrExponent = false;
    for (int i = 0; i < length; ++i) {
        // Replaced before the test below, so that a comma counts as the point too.
        if (text[i] == ',') text[i] = '.';  // a locale's decimal comma
        pointOrExponent = pointOrExponent || text[i] == '.' || text[i] == 'e';
    }
    out.append(text, static_cast<size_t>(length));
    // 3.0 prints as "3" and becomes "3.0", which reads back as a double, not an integer; 1e+20
    // stays as it is.
    if (!pointOrExponent) out += ".0";
}

// Adds no separator around the value itself: commas and colons come from the enclosing array or
// object case.
void AppendValue(const Json::Value& value, NonAscii nonAscii, std::string& out) {
    switch (value.type()) {
        case Json::nullValue: out += "null"; break;
        case Json::intValue: out += std::to_string(value.asLargestInt()); break;
        case Json::uintValue: out += std::to_string(value.asLargestUInt()); break;
        case Json::realValue: AppendDouble(value.asDouble(), out); break;
        case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (value.getString(&begin, &end)) AppendQuoted(begin, end, nonAscii, out);
            break;
        }
        case Json::arrayValue: {
            out += '[';
            const Json::ArrayIndex size = value.size();
            for (Json::ArrayIndex index = 0; index < size; ++index) {
                if (index > 0) out += ',';
                AppendValue(value[index], nonAscii, out);
            }
            out += ']';
            break;
        }
        case Json::objectValue: {
            out += '{';
            for (auto member = value.begin(); member != value.end(); ++member) {
                // The comma goes before each member but the first, so an empty object is just {}.
                if (member != value.begin()) out += ',';
                const char* nameEnd = nullptr;
                const char* name = member.memberName(&nameEnd);
                AppendQuoted(name, nameEnd, nonAscii, out);
                out += ':';
                AppendValue(*member, nonAscii, out);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string WriteCompactJson(const Json::Value& value, NonAscii nonAscii) {
    std::string text;
    text.reserve(256);
    AppendValue(value, nonAscii, text);
    // Added here because AppendValue also runs for nested values.
    text += '\n';
    return text;
}

}  // namespace tavrin
