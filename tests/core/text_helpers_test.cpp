/*
 * Checks the text helpers against exact results, mostly with tables of inputs and expected outputs
 * that a loop feeds to the function under test. Conversions between UTF-8 and ANSI depend on the
 * TAVRIN_ANSI_CODEPAGE environment variable, which is process-wide state, so a test selects a code
 * page before it converts and the fixture removes the variable afterwards. Many output arguments
 * start with junk, which exposes a helper that appends or returns without writing.
 */
#include "core/text_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// "中文" in each encoding, and a character that GBK lacks.
const std::string kUtf8Chinese = "\xe4\xb8\xad\xe6\x96\x87";
// Read as UTF-8 this is invalid, since 0xD6 opens a two-byte sequence and 0xD0 is no continuation
// byte. The UrlEncodeAll checks rely on that to tell the encodings apart.
const std::string kGbkChinese = "\xd6\xd0\xce\xc4";
const std::string kUtf8Emoji = "\xf0\x9f\x98\x80";

class TextAnsiPage : public ::testing::Test {
protected:
    // The variable outlives the test that set it; left in place, it would make later results
    // depend on the order of the tests.
    void TearDown() override { unsetenv("TAVRIN_ANSI_CODEPAGE"); }
    static void UseGbk() { setenv("TAVRIN_ANSI_CODEPAGE", "936", 1); }
    static void UseUtf8() { setenv("TAVRIN_ANSI_CODEPAGE", "65001", 1); }
};

TEST(TextNumbers, DecimalTexts) {
    EXPECT_EQ(IntToString(INT_MIN), "-2147483648");
    EXPECT_EQ(IntToString(0), "0");
    EXPECT_EQ(Int64ToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Int64ToString(1234567890123LL), "1234567890123");
}

TEST(TextUtf8, IsUtf8Text) {
    // A sequence cut off by the end of the text passes, but the same lead bytes followed by 'A'
    // fail. Four-byte sequences are refused even when complete.
    const std::pair<std::string, bool> cases[] = {
        {"plain ascii", true},     {"\xc3\xa9", true},         {"\xe4\xb8\xad", true},
        {"ab\xc3", true},          {"ab\xe4\xb8", true},       {"", true},
        {kUtf8Emoji, false},       {"\x80" "abc", false},      {"\xc3" "A", false},
        {"\xe4\xb8" "A", false},   {kGbkChinese, false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(IsUtf8Text(text.data(), static_cast<int>(text.size())), valid) << text;
    EXPECT_TRUE(IsUtf8Text(nullptr, 5));
    // The length bounds the walk: a bad byte after it is not read.
    EXPECT_TRUE(IsUtf8Text("ab\xff", 2));
}

// Long ASCII runs are walked a word at a time: what follows them is read all the same.
TEST(TextUtf8, IsUtf8TextAfterLongAsciiRuns) {
    // The first high byte sits at offset 8, 16, 17 or 23, so it falls at the start, inside or at
    // the end of an eight-byte word.
    const std::pair<std::string, bool> cases[] = {
        {"abcdefghijklmnop\xc3\xa9q", true},         {"abcdefghijklmnopq\xe4\xb8", true},
        {"abcdefgh\xc3" "Abcdefghij", false},        {"abcdefghijklmnopqrstuvw\x80", false},
        {"abcdefgh\xe4\xb8\xad" "ijklmnopqrst", true}, {"abcdefghijklmnop\xf0\x9f\x98\x80", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(IsUtf8Text(text.data(), static_cast<int>(text.size())), valid) << text;
    // A stray byte anywhere in a long text, on or off a word's edge.
    for (size_t at = 0; at < 24; ++at) {
        std::string text(24, 'a');
        text[at] = '\x80';
        EXPECT_FALSE(IsUtf8Text(text.data(), static_cast<int>(text.size()))) << at;
        EXPECT_TRUE(IsUtf8Text(text.data(), static_cast<int>(at))) << at;
    }
}

TEST_F(TextAnsiPage, ConversionsFollowTheSetting) {
    std::string out;
    UseGbk();
    ASSERT_TRUE(Utf8ToAnsi(kUtf8Chinese.c_str(), out));
    EXPECT_EQ(out, kGbkChinese);
    ASSERT_TRUE(AnsiToUtf8(kGbkChinese.c_str(), out));
    EXPECT_EQ(out, kUtf8Chinese);
    // The code page changes between two calls in one process, so it must not be remembered from
    // the first conversion.
    UseUtf8();
    ASSERT_TRUE(Utf8ToAnsi(kUtf8Chinese.c_str(), out));
    EXPECT_EQ(out, kUtf8Chinese);
    ASSERT_TRUE(AnsiToUtf8(kUtf8Chinese.c_str(), out));
    EXPECT_EQ(out, kUtf8Chinese);
}

TEST_F(TextAnsiPage, UnconvertibleCharactersBecomeTheDefaultCharacter) {
    UseGbk();
    struct Case {
        std::string in;
        bool fromUtf8;
        std::string want;
    };
    // One '?' stands for one bad unit, not one byte: the four-byte emoji and the cut-off E4 B8
    // give one each. A bad 0xFF does not swallow the letter after it. Both directions still report
    // success.
    const Case cases[] = {
        {"a" + kUtf8Emoji + "b", true, "a?b"},
        {"a\xff" "b" + kUtf8Chinese, true, "a?b" + kGbkChinese},
        {kUtf8Chinese + "\xe4\xb8", true, kGbkChinese + "?"},
        {"ab\xd6", false, "ab?"},
        {kGbkChinese + "\xff" "c", false, kUtf8Chinese + "?c"},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        ASSERT_TRUE(c.fromUtf8 ? Utf8ToAnsi(c.in.c_str(), out) : AnsiToUtf8(c.in.c_str(), out));
        EXPECT_EQ(out, c.want);
    }
}

TEST_F(TextAnsiPage, LongTextWithOneBadCharacterKeepsTheRest) {
    UseGbk();
    std::string in;
    std::string want;
    for (int i = 0; i < 5000; ++i) {
        in += kUtf8Chinese;
        want += kGbkChinese;
        if (i == 2500) {
            in += kUtf8Emoji;
            want += "?";
        }
    }
    std::string out;
    ASSERT_TRUE(Utf8ToAnsi(in.c_str(), out));
    EXPECT_EQ(out, want);
}

TEST_F(TextAnsiPage, EmptyAndNullInputs) {
    UseGbk();
    std::string out = "stale";
    EXPECT_TRUE(Utf8ToAnsi(nullptr, out));
    EXPECT_EQ(out, "");
    out = "stale";
    EXPECT_TRUE(AnsiToUtf8("", out));
    EXPECT_EQ(out, "");
    // The zero inside the array ends the text even when the length reaches past it, so length 5
    // gives "ab". A negative length counts as zero.
    const char bytes[] = "ab\0cd";
    const std::pair<int, const char*> lengths[] = {{5, "ab"}, {1, "a"}, {0, ""}, {-3, ""}};
    for (const auto& [length, want] : lengths) {
        out = "stale";
        EXPECT_TRUE(Utf8BytesToAnsi(bytes, length, out));
        EXPECT_EQ(out, want) << length;
    }
    EXPECT_TRUE(Utf8BytesToAnsi(nullptr, 4, out));
    EXPECT_EQ(out, "");
    ASSERT_TRUE(Utf8BytesToAnsi(kUtf8Chinese.data(), 3, out));
    EXPECT_EQ(out, kGbkChinese.substr(0, 2));
}

TEST_F(TextAnsiPage, PercentEncodings) {
    EXPECT_EQ(UrlEncode("a b/c"), "a%20b%2Fc");
    // Even the marks - _ . ~, which URLs may carry unescaped, are escaped. A space becomes %20,
    // not a plus sign.
    EXPECT_EQ(UrlEncode("Az09-_.~"), "Az09%2D%5F%2E%7E");
    EXPECT_EQ(UrlEncode("\xff"), "%FF");
    EXPECT_EQ(UrlEncode(nullptr), "");
    EXPECT_EQ(PercentEncodeAll("ab"), "%61%62");
    EXPECT_EQ(PercentEncodeAll(nullptr), "");
    EXPECT_EQ(EncodedConfigFileName(), "config%2Ee");
    EXPECT_EQ(UrlEncodeAll(nullptr), "");
    EXPECT_EQ(UrlEncodeAll(""), "");
    // UTF-8 is encoded as it is; other text is taken as ANSI and converted first.
    UseGbk();
    EXPECT_EQ(UrlEncodeAll(kUtf8Chinese.c_str()), "%E4%B8%AD%E6%96%87");
    // These bytes fail the UTF-8 check, so they are converted from GBK first and end up as the
    // same escapes as the UTF-8 text.
    EXPECT_EQ(UrlEncodeAll(kGbkChinese.c_str()), "%E4%B8%AD%E6%96%87");
    UseUtf8();
    EXPECT_EQ(UrlEncodeAll(kGbkChinese.c_str()), "%D6%D0%CE%C4");
}

// Lengths one to six meet each padding case twice. The last vector needs its explicit length
// because it starts with a zero byte; its first three bytes split into 0, 15, 63 and 62, which
// gives "AP/+".
const std::pair<std::string, std::string> kBase64Vectors[] = {
    {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
};

TEST(TextBase64, EncodeKnownVectorsAndSizing) {
    for (const auto& [plain, encoded] : kBase64Vectors) {
        EXPECT_EQ(Base64EncodeToString(plain.data(), static_cast<int>(plain.size())), encoded);
        // The capacity is both read and written. Without an output buffer its old value is
        // ignored, the needed size is stored in it, and the result is 0 although there is text to
        // encode.
        int capacity = -7;
        EXPECT_EQ(Base64Encode(plain.data(), static_cast<int>(plain.size()), nullptr, capacity), 0);
        EXPECT_EQ(capacity, static_cast<int>(encoded.size()));
        std::string out(encoded.size() + 4, '#');
        capacity = static_cast<int>(out.size());
        EXPECT_EQ(Base64Encode(plain.data(), static_cast<int>(plain.size()), &out[0], capacity),
                  static_cast<int>(encoded.size()));
        EXPECT_EQ(capacity, static_cast<int>(encoded.size()));
        EXPECT_EQ(out, encoded + "####");  // not zero-terminated, nothing written past the text
        // One byte too few is an error, not a shortened text.
        capacity = static_cast<int>(encoded.size()) - 1;
        EXPECT_EQ(Base64Encode(plain.data(), static_cast<int>(plain.size()), &out[0], capacity), -1);
    }
    EXPECT_EQ(Base64EncodeToString(nullptr, 3), "");
    EXPECT_EQ(Base64EncodeToString("abc", 0), "");
    int capacity = 100;
    char out[100];
    EXPECT_EQ(Base64Encode("abc", -1, out, capacity), -1);
    EXPECT_EQ(Base64Encode(nullptr, 3, out, capacity), -1);
}

TEST(TextBase64, DecodeKnownVectorsPaddedOrNot) {
    for (const auto& [plain, encoded] : kBase64Vectors) {
        std::string unpadded = encoded.substr(0, encoded.find('='));
        for (const std::string& text : {encoded, unpadded, encoded + "\r\n", unpadded + "\n"}) {
            EXPECT_EQ(Base64DecodeToString(text), plain) << text;
            int length = -1;
            auto buffer = Base64DecodeToBuffer(text, length);
            ASSERT_NE(buffer, nullptr) << text;
            ASSERT_EQ(length, static_cast<int>(plain.size())) << text;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.get()), length), plain);
            // The buffer holds one byte more than the reported length, which is what makes reading
            // at this index valid.
            EXPECT_EQ(buffer[length], 0) << "decoded bytes stay zero-terminated";

            int capacity = 0;
            EXPECT_EQ(Base64Decode(text.data(), static_cast<int>(text.size()), nullptr, capacity), 0);
            EXPECT_EQ(capacity, static_cast<int>(plain.size()));
            std::vector<uint8_t> out(plain.size());
            capacity = static_cast<int>(out.size()) - 1;
            EXPECT_EQ(Base64Decode(text.data(), static_cast<int>(text.size()), out.data(), capacity), -1);
            capacity = static_cast<int>(out.size());
            EXPECT_EQ(Base64Decode(text.data(), static_cast<int>(text.size()), out.data(), capacity),
                      static_cast<int>(plain.size()));
            EXPECT_EQ(std::string(out.begin(), out.end()), plain);
        }
    }
}

// Trailing '=' are dropped as padding, but one in the middle keeps its place, so the characters
// after it do not shift. In the last check 'Z' is 25, or 011001, and two zero bits on the right
// make it 01100100, which is 0x64.
TEST(TextBase64, ForeignCharactersCountAsZeroBits) {
    // "Zm9v" + "!mE=": '!' stands for 'A' (zero bits). A "=" inside the text does the same.
    EXPECT_EQ(Base64DecodeToString("Zm9v!mE="), Base64DecodeToString("Zm9vAmE="));
    EXPECT_EQ(Base64DecodeToString("Zm=v"), Base64DecodeToString("ZmAv"));
    // A single leftover character still gives one byte.
    EXPECT_EQ(Base64DecodeToString("Zm9vZ"), std::string("foo") + '\x64');
}

TEST(TextBase64, EmptyAndBadInputs) {
    int length = -1;
    EXPECT_EQ(Base64DecodeToBuffer("", length), nullptr);
    EXPECT_EQ(length, 0);
    length = -1;
    EXPECT_EQ(Base64DecodeToBuffer("====", length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(Base64DecodeToBuffer("\r\n", length), nullptr);
    EXPECT_EQ(Base64DecodeToString(""), "");
    uint8_t out[8];
    int capacity = 8;
    EXPECT_EQ(Base64Decode("Zg==", -1, out, capacity), -1);
    EXPECT_EQ(Base64Decode(nullptr, 4, out, capacity), -1);
    EXPECT_EQ(Base64Decode(nullptr, 0, out, capacity), 0);
    EXPECT_EQ(capacity, 0);
}

TEST(TextBase64, EveryLengthRoundTrips) {
    std::string bytes;
    for (int length = 0; length < 300; ++length) {
        ASSERT_EQ(Base64DecodeToString(Base64EncodeToString(bytes.data(), length)), bytes) << length;
        // Appended after the check, so that the string holds exactly as many bytes as the length
        // compared. Because 37 is odd, the values pass through all 256 bytes before they repeat.
        bytes += static_cast<char>(length * 37 + 11);
    }
}

TEST(TextDigitShift, EncodeAndDecode) {
    // The code is "X9" and then the digits, each raised by its position modulo 10. In
    // "12345678901" the sixth digit becomes 6 + 5 = 11 and is written as 1.
    const std::pair<const char*, const char*> encodes[] = {
        {"0000", "X90123"}, {"12345678901", "X913579135791"}, {"", "ERR"}, {"12a", "ERR"}, {"-1", "ERR"}};
    for (const auto& [in, out] : encodes) EXPECT_EQ(EncodeDigitText(in), out) << in;
    // Decoding accepts a small 'x' as well. A bare "X9" decodes to empty text, although encoding
    // empty text gives "ERR".
    const std::pair<const char*, const char*> decodes[] = {
        {"x90123", "0000"}, {"X913579135791", "12345678901"}, {"X9", ""}, {"X", "ERR"},
        {"Y9123", "ERR"},   {"X8123", "ERR"},                 {"X912a", "ERR"}, {"", "ERR"}};
    for (const auto& [in, out] : decodes) EXPECT_EQ(DecodeDigitText(in), out) << in;
    // Twenty digits exceed what 64 bits hold, so the text cannot pass through an integer, and the
    // positions run into a second cycle.
    const std::string digits = "98765432109876543210";
    EXPECT_EQ(DecodeDigitText(EncodeDigitText(digits)), digits);
}

TEST(TextPlain, SkipBomAndSpace) {
    // Marks and white space may alternate, so skipping goes on until neither comes next. Here that
    // leads to the terminating zero, not to null.
    const char* onlyMarks = "\xef\xbb\xbf \t\xef\xbf\xbe\r\n\xef\xbf\xbf";
    EXPECT_EQ(SkipBomAndSpace(onlyMarks), onlyMarks + std::strlen(onlyMarks));
    const char* json = "\xef\xbb\xbf\n {\"a\":1}";
    EXPECT_STREQ(SkipBomAndSpace(json), "{\"a\":1}");
    // A mark cut off by the end of the text is not a mark.
    const char* partial = "\xef\xbb";
    EXPECT_EQ(SkipBomAndSpace(partial), partial);
    // Text that is empty from the start gives null, so a caller must be ready for both outcomes.
    EXPECT_EQ(SkipBomAndSpace(""), nullptr);
    EXPECT_EQ(SkipBomAndSpace(nullptr), nullptr);
}

TEST(TextPlain, SplitString) {
    struct Case {
        const char* text;
        const char* delimiters;
        bool whole;
        std::vector<std::string> pieces;
    };
    // Empty pieces are dropped at the ends and between delimiters. With "::" taken as a whole, the
    // lone colon in "b:c" stays, while ",;" splits at either character. 0xAC is ',' with its high
    // bit set and must not split.
    const Case cases[] = {
        {"a,,b,", ",", false, {"a", "b"}},
        {",ab,c", ",", false, {"ab", "c"}},
        {"abc", ",", false, {"abc"}},
        {"a;b,c", ",;", false, {"a", "b", "c"}},
        {",,,", ",", false, {}},
        {"", ",", false, {}},
        {"abc", "", false, {"abc"}},
        {"a::b:c::", "::", true, {"a", "b:c"}},
        {"a::::b", "::", true, {"a", "b"}},
        {"a,b", "", true, {"a,b"}},
        {"600000.SH,000001.SZ,,600036.SH,", ",", false, {"600000.SH", "000001.SZ", "600036.SH"}},
        {"abcdefg,hijklmno,p", ",", false, {"abcdefg", "hijklmno", "p"}},
        {"ab\xac" "cdefgh,ijk\xac" "lmnop", ",", false, {"ab\xac" "cdefgh", "ijk\xac" "lmnop"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> pieces{"stale"};
        EXPECT_EQ(SplitString(c.text, c.delimiters, pieces, c.whole), static_cast<int>(c.pieces.size())) << c.text;
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

// One delimiter byte is looked for eight bytes at a time: texts of every length up to a few words,
// with the delimiter, bytes one bit away from it and high bytes anywhere, split as a byte loop would.
TEST(TextPlain, SplitStringAtOneByteMatchesAByteLoop) {
    const char alphabet[] = {'a', ',', '\xac', '\x80', '-', '\xff'};  // ',' is 0x2C; '-' and 0xAC differ by a bit
    uint32_t state = 7;
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const size_t length = static_cast<size_t>(round % 41);
        for (size_t i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            // The upper bits choose the character, because the low bits of such a generator repeat
            // in short cycles.
            text.push_back(alphabet[(state >> 16) % sizeof alphabet]);
        }
        std::vector<std::string> expected;
        std::string piece;
        for (char c : text) {
            if (c != ',') {
                piece.push_back(c);
            } else if (!piece.empty()) {
                expected.push_back(piece);
                piece.clear();
            }
        }
        if (!piece.empty()) expected.push_back(piece);
        std::vector<std::string> pieces;
        EXPECT_EQ(SplitString(text, ",", pieces), static_cast<int>(expected.size())) << round;
        EXPECT_EQ(pieces, expected) << round;
    }
}

TEST(TextPlain, StringReplaceAll) {
    struct Case {
        const char* text;
        const char* search;
        const char* replacement;
        const char* want;
    };
    // Matches are taken from left to right without overlap, so "aaaa" holds "aa" twice and becomes
    // "bb". An empty search text would match at every position, so it has to change nothing.
    const Case cases[] = {
        {"a.b.c", ".", "..", "a..b..c"},  // inserted text is not searched again
        {"aaaa", "aa", "b", "bb"},
        {"abc", "x", "y", "abc"},
        {"abc", "", "y", "abc"},
        {"abab", "ab", "", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        StringReplaceAll(text, c.search, c.replacement);
        EXPECT_EQ(text, c.want) << c.text << " / " << c.search;
    }
}

TEST(TextPlain, PrefixAndSuffixIgnoreAsciiCase) {
    EXPECT_TRUE(HasPrefixNoCase("SH600000", "sh"));
    EXPECT_TRUE(HasSuffixNoCase("600000.sh", ".SH"));
    // An empty prefix or suffix does not match, contrary to the usual convention for such checks.
    EXPECT_FALSE(HasPrefixNoCase("SH600000", ""));
    EXPECT_FALSE(HasSuffixNoCase("SH", ""));
    EXPECT_FALSE(HasPrefixNoCase("sh", "sh6"));
    EXPECT_FALSE(HasSuffixNoCase("sh", "xsh"));
    EXPECT_FALSE(HasPrefixNoCase("SZ000001", "sh"));
    // 0xC4 and 0xE4 differ by 0x20, the same bit as 'A' and 'a', so folding that bit without a
    // letter check would make them equal.
    EXPECT_FALSE(HasPrefixNoCase("\xc4", "\xe4"));  // only ASCII letters fold
}

}  // namespace
}  // namespace tavrin
