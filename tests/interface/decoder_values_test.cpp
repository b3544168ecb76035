// Single values of an answer body: varints, every wire type through each reader, empty limits,
// decimals, digit texts and code pages.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "interface/answer_decoder.h"
#include "tests/interface/decoder_body_builder.h"

namespace tavrin {
namespace {

using namespace testing_body;

// Hands single encoded values to the decoder's readers and checks the result code, the content and
// the position left behind. EveryWireType supplies one value for each wire type, and the same list
// runs through reading, skipping and cell filling, so the readers have to agree on where a value
// ends. In these calls the position is an offset that a successful read moves on, and the end is
// the first offset that may not be read. The other tests cover limit values, missing arena room,
// decimals, digit texts, strings and the code page, which is taken from an environment variable.
constexpr int kOk = 0;
constexpr int kNoRoom = 10000003;
constexpr int kMalformed = 10000004;

std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

std::string VariantText(const _tagTKVARIENT& v) {
    // Built from the stored length, so for a text the result includes the terminator: "x y" comes
    // back as four characters.
    return v.buffer.pChar == nullptr ? std::string() : std::string(v.buffer.pChar, v.buffer.length);
}

TEST(DecoderVarint, ReadsSevenBitGroupsBoundedByTheEnd) {
    // Each byte adds seven bits, lowest group first: 0xAC 0x02 is 44 + 2 * 128 = 300. Four bytes
    // of 0xFF fill 28 bits, and the fifth supplies the last four, so 0x07 gives INT32_MAX and 0x0F
    // gives -1.
    struct Case {
        std::string bytes;
        int64_t end;
        bool ok;
        int32_t value;
        int64_t position;
    } cases[] = {
        {Bytes({0x00}), 1, true, 0, 1},
        {Bytes({0x7F}), 1, true, 127, 1},
        {Bytes({0xAC, 0x02}), 2, true, 300, 2},
        {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x07}), 5, true, INT32_MAX, 5},
        {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 5, true, -1, 5},
        // The fifth byte ends the number even with its top bit set.
        {Bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x05}), 6, true, 1, 5},
        // Cut by the end: never read past it.
        {Bytes({0xAC, 0x02}), 1, false, 0, 0},
        {Bytes({0x80}), 1, false, 0, 0},
        {Bytes({0x05}), 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        int64_t position = 0;
        int32_t value = -77;
        EXPECT_EQ(ReadVarint(c.bytes.data(), position, c.end, value), c.ok);
        // A refused number leaves the position where it was, at 0, as the cut cases expect.
        EXPECT_EQ(position, c.position);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(DecoderVarint, TextLengthNegativeOrPastTheEndIsMalformed) {
    std::string_view text;
    int64_t position = 0;
    // The length reads as -1. Without a check for it, the end of the text would lie before its
    // start.
    const std::string negative = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'});
    EXPECT_EQ(ReadVarintText(negative.data(), position, negative.size(), text), kMalformed);
    const std::string tooLong = Text("abcd");
    position = 0;
    // The text takes five bytes, one for the length and four letters, and the end is set to 4, one
    // byte short.
    EXPECT_EQ(ReadVarintText(tooLong.data(), position, tooLong.size() - 1, text), kMalformed);
    position = 0;
    ASSERT_EQ(ReadVarintText(tooLong.data(), position, tooLong.size(), text), kOk);
    EXPECT_EQ(text, "abcd");
    EXPECT_EQ(position, 5);
}

// One value of each wire type, what ReadValue makes of it, and what a table cell holds.
struct WireCase {
    const char* label;
    int wireType;
    std::string encoded;
    int vtype;
    std::function<void(const _tagTKVARIENT&)> checkVariant;
    std::function<void(const AnswerCell&)> checkCell;
};

// Several numbers lie right beside a limit: 2147483646, 4294967294 and 65534 are one below the
// largest value, which would be read as empty. The type numbers are written out from 0 to 16, so
// the list also pins the numbering. A type added to the decoder needs an entry here to be covered
// by the two tests that walk this list.
std::vector<WireCase> EveryWireType() {
    return {
        {"bool", 0, Bytes({1}), TKVT_BOOL, [](auto& v) { EXPECT_EQ(v.value.boolValue, 1); },
         [](auto& c) { EXPECT_EQ(c.value.byteValue, 1); }},
        {"byte", 1, Bytes({0xFE}), TKVT_BYTE, [](auto& v) { EXPECT_EQ(v.value.byteValue, 254); },
         [](auto& c) { EXPECT_EQ(c.value.byteValue, 254); }},
        {"bytes", 2, Le<int32_t>(3) + Bytes({1, 2, 3}), TKVT_BYTES,
         [](auto& v) {
             // A byte string's length is the plain byte count, with no terminator added. Texts
             // below count one more.
             EXPECT_EQ(v.buffer.length, 3);
             EXPECT_EQ(std::string(v.buffer.pChar, 3), Bytes({1, 2, 3}));
         },
         [](auto& c) {
             // Table cells skip byte strings, and the cell must also lose the text it held before.
             // The test puts "stale" there first.
             EXPECT_TRUE(c.text.empty());
             EXPECT_EQ(c.value.uint64Value, 0u);
         }},
        {"char", 3, Bytes({0xFF}), TKVT_CHAR, [](auto& v) { EXPECT_EQ(v.value.charValue, -1); },
         [](auto& c) { EXPECT_EQ(c.value.charValue, -1); }},
        {"text", 4, Text("abc def"), TKVT_TEXT,
         [](auto& v) {
             EXPECT_EQ(v.buffer.length, 8);
             EXPECT_STREQ(v.buffer.pChar, "abc def");
         },
         [](auto& c) { EXPECT_EQ(c.text, "abc def"); }},
        {"date text", 5, Text("2024-01-02 15:00:00"), TKVT_TEXT,
         [](auto& v) {
             // Cut at the blank: ten characters and the terminator. The position still moves past
             // the whole encoded text, time included.
             EXPECT_EQ(v.buffer.length, 11);
             EXPECT_STREQ(v.buffer.pChar, "2024-01-02");
         },
         [](auto& c) { EXPECT_EQ(c.text, "2024-01-02"); }},
        {"decimal", 6, Decimal(123, 0, 4, true), TKVT_DOUBLE, [](auto& v) { EXPECT_DOUBLE_EQ(v.value.doubleValue, -0.0123); },
         [](auto& c) { EXPECT_DOUBLE_EQ(c.value.doubleValue, -0.0123); }},
        {"double", 7, Le(3.25), TKVT_DOUBLE, [](auto& v) { EXPECT_EQ(v.value.doubleValue, 3.25); },
         [](auto& c) { EXPECT_EQ(c.value.doubleValue, 3.25); }},
        {"float", 8, Le(-1.5f), TKVT_FLOAT, [](auto& v) { EXPECT_EQ(v.value.floatValue, -1.5f); },
         [](auto& c) { EXPECT_EQ(c.value.floatValue, -1.5f); }},
        {"int", 9, Le<int32_t>(2147483646), TKVT_INT, [](auto& v) { EXPECT_EQ(v.value.intValue, 2147483646); },
         [](auto& c) { EXPECT_EQ(c.value.intValue, 2147483646); }},
        {"int64", 10, Le<int64_t>(-5000000000000000), TKVT_INT64,
         [](auto& v) { EXPECT_EQ(v.value.int64Value, -5000000000000000); },
         [](auto& c) { EXPECT_EQ(c.value.int64Value, -5000000000000000); }},
        {"short", 11, Le<int16_t>(-32767), TKVT_SHORT, [](auto& v) { EXPECT_EQ(v.value.shortValue, -32767); },
         [](auto& c) { EXPECT_EQ(c.value.shortValue, -32767); }},
        {"utf8", 12, Text("x y"), TKVT_TEXT, [](auto& v) { EXPECT_EQ(VariantText(v), std::string("x y\0", 4)); },
         [](auto& c) { EXPECT_EQ(c.text, "x y"); }},
        {"uint", 13, Le<uint32_t>(4294967294u), TKVT_UINT, [](auto& v) { EXPECT_EQ(v.value.uintValue, 4294967294u); },
         [](auto& c) { EXPECT_EQ(c.value.uintValue, 4294967294u); }},
        {"uint64", 14, Le<uint64_t>(18446744073709551614u), TKVT_UINT64,
         [](auto& v) { EXPECT_EQ(v.value.uint64Value, 18446744073709551614u); },
         [](auto& c) { EXPECT_EQ(c.value.uint64Value, 18446744073709551614u); }},
        {"ushort", 15, Le<uint16_t>(65534), TKVT_USHORT, [](auto& v) { EXPECT_EQ(v.value.ushortValue, 65534); },
         [](auto& c) { EXPECT_EQ(c.value.ushortValue, 65534); }},
        // No value: a variant that already held something keeps it.
        {"none", 16, Bytes({0x5A}), TKVT_INT, [](auto& v) { EXPECT_EQ(v.value.intValue, 42); },
         [](auto& c) { EXPECT_EQ(c.value.uint64Value, 0u); }},
    };
}

TEST(DecoderWireTypes, EveryTypeReadsSkipsAndFillsACellToTheSameEnd) {
    clistchunkwraper arena(4096);
    for (const WireCase& c : EveryWireType()) {
        SCOPED_TRACE(c.label);
        // A trailing byte shows that no reader takes more than its value.
        const std::string body = c.encoded + "#";
        const int64_t valueEnd = static_cast<int64_t>(c.encoded.size());

        _tagTKVARIENT variant{};
        // A known content, needed by the none case, which expects the reader to leave type and
        // value as they were.
        variant.vtype = TKVT_INT;
        variant.value.intValue = 42;
        int64_t position = 0;
        ASSERT_EQ(ReadValue(arena, body.data(), position, c.wireType, body.size(), variant), kOk);
        EXPECT_EQ(position, valueEnd);
        EXPECT_EQ(variant.vtype, c.vtype);
        c.checkVariant(variant);

        position = 0;
        ASSERT_EQ(SkipAnswerValue(body.data(), position, c.wireType, body.size()), kOk);
        EXPECT_EQ(position, valueEnd);

        AnswerCell cell;
        cell.text = "stale";
        position = 0;
        ASSERT_EQ(ReadAnswerCell(body.data(), position, c.wireType, body.size(), cell), kOk);
        EXPECT_EQ(position, valueEnd);
        c.checkCell(cell);
    }
}

TEST(DecoderWireTypes, AValueEndingPastTheBlockEndIsRefusedByEveryReader) {
    clistchunkwraper arena(4096);
    for (const WireCase& c : EveryWireType()) {
        SCOPED_TRACE(c.label);
        const std::string body = c.encoded;
        // Every end short of the full value is tried, so an int is offered 0 to 3 bytes. The bytes
        // themselves are all present, which means that a refusal has to come from the end that was
        // passed in.
        for (int64_t end = 0; end < static_cast<int64_t>(body.size()); ++end) {
            _tagTKVARIENT variant{};
            AnswerCell cell;
            int64_t position = 0;
            EXPECT_EQ(ReadValue(arena, body.data(), position, c.wireType, end, variant), kMalformed);
            position = 0;
            EXPECT_EQ(ReadValueAsText(arena, body.data(), position, c.wireType, end, variant), kMalformed);
            position = 0;
            EXPECT_EQ(SkipAnswerValue(body.data(), position, c.wireType, end), kMalformed);
            position = 0;
            EXPECT_EQ(ReadAnswerCell(body.data(), position, c.wireType, end, cell), kMalformed);
        }
    }
}

TEST(DecoderWireTypes, UnknownTypesAndNegativeLengthsAreMalformed) {
    clistchunkwraper arena(4096);
    // Enough bytes for any fixed-size value, so a refusal here is due to the type number and not
    // to a lack of data.
    const std::string body(32, '\x01');
    for (int wireType : {17, 255, -1}) {
        _tagTKVARIENT variant{};
        AnswerCell cell;
        // The three calls share this position without a reset. The unknown type has to be refused
        // wherever it stands.
        int64_t position = 0;
        EXPECT_EQ(ReadValue(arena, body.data(), position, wireType, body.size(), variant), kMalformed);
        EXPECT_EQ(SkipAnswerValue(body.data(), position, wireType, body.size()), kMalformed);
        EXPECT_EQ(ReadAnswerCell(body.data(), position, wireType, body.size(), cell), kMalformed);
    }
    // The length is -1 with four bytes behind it. Taken at face value it would move the position
    // backwards.
    const std::string negativeBytes = Le<int32_t>(-1) + "abcd";
    _tagTKVARIENT variant{};
    int64_t position = 0;
    EXPECT_EQ(ReadValue(arena, negativeBytes.data(), position, kWireBytes, negativeBytes.size(), variant), kMalformed);
    position = 0;
    EXPECT_EQ(SkipAnswerValue(negativeBytes.data(), position, kWireBytes, negativeBytes.size()), kMalformed);
    // A length that would wrap a 32-bit sum is refused too.
    const std::string hugeBytes = Le<int32_t>(INT32_MAX) + "abcd";
    position = 0;
    EXPECT_EQ(ReadValue(arena, hugeBytes.data(), position, kWireBytes, hugeBytes.size(), variant), kMalformed);
}

TEST(DecoderWireTypes, LimitValuesAndEmptyTextsGiveAnEmptyValue) {
    const uint64_t all = UINT64_MAX;
    // Signed and floating types use both ends of their range for "no value", unsigned ones just
    // the largest. 1.79769e308 is a little below DBL_MAX and is still empty, so the double limit
    // is not an exact comparison with DBL_MAX. For a decimal it is the full 96-bit magnitude at
    // scale 0, with either sign.
    struct Case {
        int wireType;
        std::string encoded;
    } cases[] = {
        {6, Decimal(all, UINT32_MAX, 0, false)},
        {6, Decimal(all, UINT32_MAX, 0, true)},
        {7, Le(DBL_MAX)},
        {7, Le(-DBL_MAX)},
        {7, Le(1.79769e308)},
        {8, Le(FLT_MAX)},
        {8, Le(-FLT_MAX)},
        {9, Le<int32_t>(INT32_MAX)},
        {9, Le<int32_t>(INT32_MIN)},
        {10, Le<int64_t>(INT64_MAX)},
        {10, Le<int64_t>(INT64_MIN)},
        {11, Le<int16_t>(32767)},
        {11, Le<int16_t>(-32768)},
        {13, Le<uint32_t>(UINT32_MAX)},
        {14, Le<uint64_t>(UINT64_MAX)},
        {15, Le<uint16_t>(65535)},
        {4, Text("")},
        {5, Text("")},
        {12, Text("")},
    };
    clistchunkwraper arena(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "wire type " << c.wireType);
        // Both readers have the same signature and must agree on what counts as empty, so each
        // case runs through both.
        for (auto reader : {&ReadValue, &ReadValueAsText}) {
            _tagTKVARIENT variant{};
            variant.vtype = TKVT_INT;
            // A leftover payload shows whether the reader clears the value too, not just the type.
            variant.value.uint64Value = 0x1234;
            int64_t position = 0;
            ASSERT_EQ(reader(arena, c.encoded.data(), position, c.wireType, c.encoded.size(), variant), kOk);
            EXPECT_EQ(variant.vtype, TKVT_EMPTY);
            EXPECT_EQ(variant.value.uint64Value, 0u);
            // An empty value is a success and is consumed like any other, which keeps the next
            // value aligned.
            EXPECT_EQ(position, static_cast<int64_t>(c.encoded.size()));
        }
    }
    // The scale moves a 96-bit magnitude back into range.
    const std::string scaled = Decimal(all, UINT32_MAX, 2, false);
    _tagTKVARIENT variant{};
    int64_t position = 0;
    ASSERT_EQ(ReadValue(arena, scaled.data(), position, kWireDecimal, scaled.size(), variant), kOk);
    EXPECT_EQ(variant.vtype, TKVT_DOUBLE);
    // The magnitude is 2^96 - 1, about 7.92e28. Divided by 10^2 it is an ordinary number.
    EXPECT_DOUBLE_EQ(variant.value.doubleValue, 7.922816251426434e26);
}

TEST(DecoderWireTypes, AByteStringOfLengthZeroLeavesTheValueAndTheNextValueFollows) {
    clistchunkwraper arena(4096);
    // Fifteen bytes: an empty byte string (4), one of three bytes (7) and an int (4). The empty
    // one must consume its length field and nothing more, or the two later reads start in the
    // wrong place.
    const std::string body = Le<int32_t>(0) + Le<int32_t>(3) + Bytes({1, 2, 3}) + Le<int32_t>(7);
    _tagTKVARIENT variant{};
    variant.vtype = TKVT_INT;
    variant.value.intValue = 9;
    int64_t position = 0;
    ASSERT_EQ(ReadValue(arena, body.data(), position, kWireBytes, body.size(), variant), kOk);
    EXPECT_EQ(position, 4);
    // Unlike an empty text, which resets the variant, a byte string of length zero leaves it
    // alone. A caller that reuses a variant keeps its earlier content in this case.
    EXPECT_EQ(variant.vtype, TKVT_INT);
    EXPECT_EQ(variant.value.intValue, 9);
    ASSERT_EQ(ReadValue(arena, body.data(), position, kWireBytes, body.size(), variant), kOk);
    EXPECT_EQ(variant.vtype, TKVT_BYTES);
    ASSERT_EQ(ReadValue(arena, body.data(), position, kWireInt, body.size(), variant), kOk);
    EXPECT_EQ(variant.value.intValue, 7);
    EXPECT_EQ(position, static_cast<int64_t>(body.size()));
}

TEST(DecoderWireTypes, TextsAndByteStringsWithoutArenaRoomGiveOutOfMemory) {
    clistchunkwraper noArena;  // never initialised: it gives no bytes
    // The int is in the list because ReadValueAsText turns it into a digit text, which needs arena
    // bytes just as a text does.
    for (const auto& [wireType, encoded] : std::vector<std::pair<int, std::string>>{
             {kWireText, Text("abc")}, {kWireBytes, Le<int32_t>(2) + "ab"}, {kWireInt, Le<int32_t>(5)}}) {
        _tagTKVARIENT variant{};
        int64_t position = 0;
        EXPECT_EQ(ReadValueAsText(noArena, encoded.data(), position, wireType, encoded.size(), variant), kNoRoom);
    }
    TKString entry{};
    const std::string text = Text("abc");
    int64_t position = 0;
    EXPECT_EQ(ReadStringValue(noArena, text.data(), position, text.size(), entry), kNoRoom);
}

TEST(DecoderDecimal, TextOfMagnitudeScaleAndSign) {
    // The magnitude is high * 2^64 + low, and the scale is the number of digits after the point.
    // Zeros are kept on both sides: 0 at scale 2 is "0.00". In the case with scale 30, the 20
    // digits of 2^64 + 1 are filled up with ten zeros after the point.
    struct Case {
        uint64_t low;
        uint32_t high;
        int scale;
        bool negative;
        const char* text;
    } cases[] = {
        {0, 0, 0, false, "0"},
        {0, 0, 2, false, "0.00"},
        {5, 0, 2, false, "0.05"},
        {123, 0, 4, true, "-0.0123"},
        {123456, 0, 2, false, "1234.56"},
        {123456, 0, 6, true, "-0.123456"},
        {UINT64_MAX, 0, 0, false, "18446744073709551615"},
        {0, 1, 0, false, "18446744073709551616"},
        {1, 1, 30, true, "-0.000000000018446744073709551617"},
        {UINT64_MAX, UINT32_MAX, 0, false, "79228162514264337593543950335"},
        {UINT64_MAX, UINT32_MAX, 28, true, "-7.9228162514264337593543950335"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecimalToText(c.low, c.high, c.scale, c.negative), c.text);
        const std::string bytes = Decimal(c.low, c.high, static_cast<uint8_t>(c.scale), c.negative);
        // Compared for exact equality, not nearness: the direct conversion must give the same
        // double as parsing the decimal text.
        EXPECT_EQ(DecimalBytesToDouble(bytes.data()), std::strtod(c.text, nullptr)) << c.text;
    }
}

TEST(DecoderDecimal, DoubleEqualsTheTextConversionAcrossMagnitudesAndScales) {
    // Covers both the exact-division path and the text path around their border.
    uint64_t state = 88172645463325252u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 20000; ++i) {
        // Picking the bit length first spreads the values over small and large magnitudes. Plain
        // 64-bit numbers would nearly all be large.
        const int bits = 1 + static_cast<int>(next() % 64);
        // A shift by 64 is undefined for a 64-bit value, so the full width is handled apart from
        // the mask.
        const uint64_t low = bits == 64 ? next() : next() & ((uint64_t{1} << bits) - 1);
        // Every fifth number gets a high word and so usually needs more than 64 bits. The others
        // stay within the low word, where small magnitudes occur.
        const uint32_t high = (i % 5 == 0) ? static_cast<uint32_t>(next()) : 0;
        const int scale = static_cast<int>(next() % 30);
        const bool negative = (next() & 1) != 0;
        const std::string text = DecimalToText(low, high, scale, negative);
        const std::string bytes = Decimal(low, high, static_cast<uint8_t>(scale), negative);
        ASSERT_EQ(DecimalBytesToDouble(bytes.data()), std::strtod(text.c_str(), nullptr)) << text;
    }
}

TEST(DecoderDigitText, NumbersAndTextsBecomeEncodedDigitTexts) {
    // The expected texts are "X9" followed by each digit plus its index: 42 gives 4 + 0 and 2 + 1,
    // so "X943", and "0012" gives "X90135". A character that is not a digit, such as a sign, a
    // point or a blank, makes the whole text "ERR", still with a success code. Doubles pass
    // through the six-digit number text first, which is why 1234567.0 fails on its exponent form.
    // Byte and decimal values keep their own type.
    struct Case {
        int wireType;
        std::string encoded;
        int vtype;
        const char* text;
    } cases[] = {
        {kWireInt, Le<int32_t>(12345), TKVT_TEXT, "X913579"},
        {kWireInt, Le<int32_t>(-5), TKVT_TEXT, "ERR"},
        {kWireDouble, Le(42.0), TKVT_TEXT, "X943"},
        {kWireDouble, Le(1234567.0), TKVT_TEXT, "ERR"},  // 1.23457e+06
        {kWireDouble, Le(2.5), TKVT_TEXT, "ERR"},
        {kWireUInt64, Le<uint64_t>(10), TKVT_TEXT, "X911"},
        {kWireUShort, Le<uint16_t>(7), TKVT_TEXT, "X97"},
        {kWireText, Text("0012"), TKVT_TEXT, "X90135"},
        {kWireDateText, Text("12 34"), TKVT_TEXT, "ERR"},  // not cut at the blank
        {kWireByte, Bytes({9}), TKVT_BYTE, nullptr},
        {kWireDecimal, Decimal(15, 0, 1, false), TKVT_DOUBLE, nullptr},
    };
    clistchunkwraper arena(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.encoded));
        _tagTKVARIENT variant{};
        int64_t position = 0;
        ASSERT_EQ(ReadValueAsText(arena, c.encoded.data(), position, c.wireType, c.encoded.size(), variant), kOk);
        EXPECT_EQ(position, static_cast<int64_t>(c.encoded.size()));
        EXPECT_EQ(variant.vtype, c.vtype);
        // No expected text marks the types that are not turned into digits. For them, type and
        // position are all that is checked.
        if (c.text != nullptr) {
            EXPECT_STREQ(variant.buffer.pChar, c.text);
            EXPECT_EQ(variant.buffer.length, static_cast<int>(std::strlen(c.text)) + 1);
        }
    }
}

TEST(DecoderStrings, StringValueIsCutAtItsBlankAndAnEmptyOneLeavesTheEntry) {
    clistchunkwraper arena(4096);
    // The empty text behind the first shows that the position passes the whole encoded text,
    // including the time that was cut from the result.
    const std::string body = Text("2024-01-02 10:00") + Text("");
    TKString entry{};
    int64_t position = 0;
    ASSERT_EQ(ReadStringValue(arena, body.data(), position, body.size(), entry), kOk);
    EXPECT_STREQ(entry.pChar, "2024-01-02");
    EXPECT_EQ(entry.length, 11);
    TKString untouched{};
    ASSERT_EQ(ReadStringValue(arena, body.data(), position, body.size(), untouched), kOk);
    // The entry keeps its null pointer. Success alone therefore does not mean that there is a
    // string to read.
    EXPECT_EQ(untouched.pChar, nullptr);
    EXPECT_EQ(position, static_cast<int64_t>(body.size()));
}

TEST(DecoderStrings, AnswerStringTakesOnlyUtf8TextsUpToAZeroByte) {
    const std::string body = Text(std::string("ab\0cd", 5));
    std::string text;
    int64_t position = 0;
    ASSERT_EQ(ReadAnswerString(body.data(), position, kWireUtf8, body.size(), text), kOk);
    EXPECT_EQ(text, "ab");
    // One length byte and all five bytes of the text are consumed, although the result stops at
    // the zero byte after "ab".
    EXPECT_EQ(position, 6);
    position = 0;
    // The same bytes under another text type are refused, so a caller has to pass on the column's
    // real type.
    EXPECT_EQ(ReadAnswerString(body.data(), position, kWireText, body.size(), text), kMalformed);
}

TEST(DecoderStrings, CountStopsAtATextThatRunsPastTheEnd) {
    const std::string body = Text("a") + Text("") + Text("bcd") + Text("cut");
    // One byte less cuts the last text, so three whole ones are left to count. The empty text
    // counts as well.
    const int64_t cutEnd = static_cast<int64_t>(body.size()) - 1;
    EXPECT_EQ(CountAnswerStrings(body.data(), 0, body.size(), kWireUtf8), 4);
    EXPECT_EQ(CountAnswerStrings(body.data(), 0, cutEnd, kWireText), 3);
    // Failures show up as a smaller count, not as an error: 0 for a type that is not a text, and
    // below, 1 when the second length is negative.
    EXPECT_EQ(CountAnswerStrings(body.data(), 0, body.size(), kWireDouble), 0);
    const std::string negative = Text("a") + Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}) + "zz";
    EXPECT_EQ(CountAnswerStrings(negative.data(), 0, negative.size(), kWireDateText), 1);
}

class DecoderCodePage : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves the test early, so the chosen code page does not reach later
    // tests.
    void TearDown() override { unsetenv("TAVRIN_ANSI_CODEPAGE"); }
};

TEST_F(DecoderCodePage, TextsArriveInTheAnsiCodePage) {
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87 x";  // two Chinese characters, a blank, x
    // The same two characters in GBK, code page 936: two bytes each, where UTF-8 takes three.
    const std::string gbk = "\xD6\xD0\xCE\xC4";
    const std::string body = Text(utf8);
    clistchunkwraper arena(4096);
    for (const auto& [page, expectedWhole, expectedCut] :
         std::vector<std::tuple<const char*, std::string, std::string>>{{"936", gbk + " x", gbk},
                                                                         {"65001", utf8, utf8.substr(0, 6)}}) {
        SCOPED_TRACE(page);
        // Set anew in each round within one process. A decoder that kept the first code page it
        // saw would fail the second round.
        setenv("TAVRIN_ANSI_CODEPAGE", page, 1);
        _tagTKVARIENT variant{};
        int64_t position = 0;
        ASSERT_EQ(ReadValue(arena, body.data(), position, kWireText, body.size(), variant), kOk);
        EXPECT_STREQ(variant.buffer.pChar, expectedWhole.c_str());
        EXPECT_EQ(variant.buffer.length, static_cast<int>(expectedWhole.size()) + 1);
        position = 0;
        ASSERT_EQ(ReadValue(arena, body.data(), position, kWireDateText, body.size(), variant), kOk);
        // The date text is cut at the blank, which leaves the two characters: four bytes in code
        // page 936, six in UTF-8.
        EXPECT_STREQ(variant.buffer.pChar, expectedCut.c_str());
        AnswerCell cell;
        position = 0;
        ASSERT_EQ(ReadAnswerCell(body.data(), position, kWireUtf8, body.size(), cell), kOk);
        // Cells hold converted text as well, so a table and a variant filled from the same bytes
        // agree.
        EXPECT_EQ(cell.text, expectedWhole);
        // Takes UTF-8 from a string instead of the body and must convert it in the same way.
        ASSERT_EQ(StringToVariant(arena, utf8, variant), kOk);
        EXPECT_STREQ(variant.buffer.pChar, expectedWhole.c_str());
    }
}

}  // namespace
}  // namespace tavrin
