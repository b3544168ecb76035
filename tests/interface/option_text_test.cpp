/*
 * Feeds fixed tables of texts to the helpers that read options, code lists, indicator lists, date
 * ranges and portfolio names, then compares the returned code and the rewritten output. Option
 * texts are comma-separated fields, and the keys are passed with their equals sign, so that the
 * value starts right behind the key. Several outputs are filled with "stale" or "unchanged" before
 * the call, which shows whether a failing call clears its output or leaves it alone. The tests
 * share no state and can run in any order.
 */
#include "interface/option_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using Texts = std::vector<std::string>;

// A null pointer gives the same empty text as an empty string. Spaces go from inside values too,
// so "utf - 8" becomes "UTF-8".
TEST(OptionText, NormalizeUpperCasesAndDropsEverySpace) {
    EXPECT_EQ(NormalizeOptions(nullptr), "");
    EXPECT_EQ(NormalizeOptions(""), "");
    EXPECT_EQ(NormalizeOptions(" encode = utf - 8 , Period=1 "), "ENCODE=UTF-8,PERIOD=1");
    // Only a-z change; other bytes, tabs and multi-byte characters stay.
    EXPECT_EQ(NormalizeOptions("a\tz\xc3\xa9"), "A\tZ\xc3\xa9");
}

// Long texts are upper-cased a word at a time: the bytes around a-z, and high bytes whose low
// seven bits are a letter, come out as a byte loop leaves them.
TEST(OptionText, NormalizeLongTextsAsAByteLoop) {
    // Holds the neighbours of both letter ranges, such as the backtick before a and the brace
    // after z. The high bytes are letters with the top bit set: 0xe1 is 0x80 plus 'a', and 0xfa is
    // 0x80 plus 'z'.
    const char alphabet[] = {'`', 'a', 'm', 'z', '{', '@', 'A', 'Z', '[', ' ', ',', '\xe1', '\xc1', '\xfa'};
    // The fixed seed makes every run build the same texts, so a failing round number can be
    // reproduced.
    uint32_t state = 11;
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Lengths run from 0 to 36 and repeat, which covers the empty text, texts shorter than a
        // machine word and the bytes left over behind whole words.
        for (size_t i = 0, length = static_cast<size_t>(round % 37); i < length; ++i) {
            state = state * 1103515245u + 12345u;
            // The upper bits choose the character because the low bits of such a generator repeat
            // after a short period. The array has no terminating zero, so sizeof is exactly the 14
            // characters.
            text.push_back(alphabet[(state >> 16) % sizeof alphabet]);
        }
        std::string expected;
        for (char c : text) {
            if (c != ' ') expected.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        }
        EXPECT_EQ(NormalizeOptions(text.c_str()), expected) << round;
    }
}

struct GetOptionCase {
    const char* options;
    const char* key;
    const char* expected;  // with default "DEF"
};

// A key counts at the start of the text or right behind a comma. In "A=B=1" the text "B=" sits
// inside the value of A, so the default comes back.
TEST(OptionText, GetOptionFindsKeysOnlyAtFieldStarts) {
    const GetOptionCase cases[] = {
        {"XENCODE=GBK,ENCODE=UTF-8", "ENCODE=", "UTF-8"},  // first occurrence is inside another key
        {"ENCODE=GBK,XENCODE=UTF-8", "ENCODE=", "GBK"},
        {"STARTREPORTDATE=1,REPORTDATE=2", "REPORTDATE=", "2"},
        {"XENCODE=GBK", "ENCODE=", "DEF"},
        {"ENCODE=,PERIOD=1", "ENCODE=", ""},  // present but empty is not absent
        {"PERIOD=1,ENCODE=", "ENCODE=", ""},
        {"ENCODEX=1", "ENCODE=", "DEF"},
        {"", "ENCODE=", "DEF"},
        {"A=1,,B=2", "B=", "2"},
        {"A=B=1", "B=", "DEF"},
    };
    for (const GetOptionCase& c : cases) {
        EXPECT_EQ(GetOption(std::string(c.options), c.key, "DEF"), c.expected) << c.options << " / " << c.key;
    }
    // The cast makes the argument a C string pointer; a null pointer must give the default and
    // must not be turned into a std::string.
    EXPECT_EQ(GetOption(static_cast<const char*>(nullptr), "ENCODE=", "DEF"), "DEF");
}

// The result is the offset of the key itself, not of the comma. A key at offset 0 has no comma
// before it and is passed over: in "ENCODE=1,ENCODE=2" the answer is 9. Callers have to test the
// start of the text themselves. In the last case the key at 4 lies before the search start 5, so
// 13 is found.
TEST(OptionText, FindOptionKeyNeedsACommaBefore) {
    EXPECT_EQ(FindOptionKey("ENCODE=1,ENCODE=2", "ENCODE=", 0), 9);
    EXPECT_EQ(FindOptionKey("XENCODE=1,YENCODE=2", "ENCODE=", 0), -1);
    EXPECT_EQ(FindOptionKey("A=1,ENCODE=2,ENCODE=3", "ENCODE=", 5), 13);
}

// The default 99 stands for an absent key only; a key that is present without digits reads as 0.
// Numbers beyond the int range stop at its nearest end instead of wrapping.
TEST(OptionText, GetOptionIntReadsLeadingDigits) {
    const struct {
        const char* options;
        int expected;
    } cases[] = {
        {"N=12AB", 12},
        {"N=", 0},
        {"N=AB", 0},
        {"N=-7,M=3", -7},
        {"N=+5", 5},
        {"M=3", 99},
        {"XN=4", 99},
        {"N=99999999999", 2147483647},
        {"N=-99999999999", -2147483647 - 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetOptionInt(std::string(c.options), "N=", 99), c.expected) << c.options;
    EXPECT_EQ(GetOptionInt(static_cast<const char*>(nullptr), "N=", 99), 99);
}

// This lookup takes the caller's text before normalisation, so the key matches in any case while
// spaces and case inside the value survive: "Name=Ab c" gives "Ab c".
TEST(OptionText, GetOptionKeepCaseMatchesAnyCaseAndKeepsTheValue) {
    EXPECT_EQ(GetOptionKeepCase("period=1,Name=Ab c,x=1", "NAME=", "DEF"), "Ab c");
    EXPECT_EQ(GetOptionKeepCase("xname=Ab", "NAME=", "DEF"), "DEF");
    EXPECT_EQ(GetOptionKeepCase("xname=1,NAME=", "NAME=", "DEF"), "");
    EXPECT_EQ(GetOptionKeepCase(nullptr, "NAME=", "DEF"), "DEF");
}

// The value is both input and output: it goes in as the default and comes out as the value in
// force after the call.
struct GetOrAddCase {
    const char* options;
    const char* key;
    const char* value;  // default in
    bool replace;
    const char* expectedOptions;
    const char* expectedValue;
};

// Without replace, a present field wins even when its value is empty, and an absent one is
// appended, with a comma only if the text already had fields. With replace, each field of that key
// is rewritten to the given value, and the field is appended if there was none.
TEST(OptionText, OptionGetOrAddReadsAddsOrForces) {
    const GetOrAddCase cases[] = {
        {"", "PERIOD=", "1", false, "PERIOD=1", "1"},
        {"ADJUSTFLAG=1", "PERIOD=", "1", false, "ADJUSTFLAG=1,PERIOD=1", "1"},
        {"PERIOD=3,A=1", "PERIOD=", "1", false, "PERIOD=3,A=1", "3"},
        {"PERIOD=,A=1", "PERIOD=", "1", false, "PERIOD=,A=1", ""},
        {"XPERIOD=3", "PERIOD=", "1", false, "XPERIOD=3,PERIOD=1", "1"},
        {"", "PERIOD=", "1", true, "PERIOD=1", "1"},
        {"A=1,PERIOD=3", "PERIOD=", "1", true, "A=1,PERIOD=1", "1"},
        {"PERIOD=3,PERIOD=33", "PERIOD=", "1", true, "PERIOD=1,PERIOD=1", "1"},  // no caller value survives
        {"LISTSTATE=1", "LISTSTATE=", "0,1", true, "LISTSTATE=0,1", "0,1"},
        // Forcing one key leaves the same text inside another key's field alone.
        {"STARTDATE=20200630,ENDDATE=20200630", "DATE=", "X", true,
         "STARTDATE=20200630,ENDDATE=20200630,DATE=X", "X"},
        {"DATE=1,STARTDATE=1", "DATE=", "2", true, "DATE=2,STARTDATE=1", "2"},
    };
    for (const GetOrAddCase& c : cases) {
        std::string options = c.options;
        std::string value = c.value;
        // The return value is 0 whether the field was found, added or forced, so it does not tell
        // these outcomes apart.
        EXPECT_EQ(OptionGetOrAdd(value, options, c.key, c.replace), 0);
        EXPECT_EQ(options, c.expectedOptions) << c.options << " / " << c.key;
        EXPECT_EQ(value, c.expectedValue) << c.options << " / " << c.key;
    }
}

struct CodeListCase {
    const char* text;
    bool allowDuplicates;
    int check;
    int expectedCode;
    Texts expectedCodes;
};

// In check mode 1 the codes are, in order of precedence: 10003001 for null or empty text, 10003003
// when no code is left after dropping blanks, 10003008 for a malformed code and 10003009 for a
// repetition. Repetition is judged after upper-casing, so "600000.SH,600000.sh" repeats. The split
// codes are handed out even when a check fails.
TEST(CodeList, ParseCodeListSplitsAndChecks) {
    // These two sit on either side of the length limit: 16 digits plus ".SH" make 19 characters
    // and pass, one digit more makes 20 and is refused.
    const std::string code19 = "1234567890123456.SH";
    const std::string code20 = "12345678901234567.SH";
    const CodeListCase cases[] = {
        {",,600000.SH, ,000001.sz,", false, 1, 0, {"600000.SH", "000001.SZ"}},
        {"600000", false, 1, 10003008, {"600000"}},
        {"600000.SH,600000.sh", false, 1, 10003009, {"600000.SH", "600000.SH"}},
        {"600000.SH,600000.sh", true, 1, 0, {"600000.SH", "600000.SH"}},
        {", ,", false, 1, 10003003, {}},
        {"", false, 1, 10003001, {}},
        {code19.c_str(), false, 1, 0, {code19}},
        {code20.c_str(), false, 1, 10003008, {code20}},
        // A malformed code wins over an earlier repetition.
        {"A.SH,A.SH,B", false, 1, 10003008, {"A.SH", "A.SH", "B"}},
        // Check modes other than 1 only split.
        {"600000,600000", false, 0, 0, {"600000", "600000"}},
        {", ,", false, 2, 0, {}},
    };
    for (const CodeListCase& c : cases) {
        Texts codes = {"stale"};
        EXPECT_EQ(ParseCodeList(c.text, codes, c.allowDuplicates, c.check), c.expectedCode) << c.text;
        EXPECT_EQ(codes, c.expectedCodes) << c.text;
    }
    Texts codes = {"stale"};
    EXPECT_EQ(ParseCodeList(nullptr, codes, false, 1), 10003001);
    EXPECT_TRUE(codes.empty());
}

// The codes 100000 to 119999 are all different, and the comma at the end adds no empty code.
// Appending "100000.SZ" repeats the very first one, so a check that compared only neighbours would
// miss it.
TEST(CodeList, LongListsAreCheckedWhole) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += std::to_string(100000 + i) + ".SZ,";
    Texts codes;
    EXPECT_EQ(ParseCodeList(text.c_str(), codes, false, 1), 0);
    EXPECT_EQ(codes.size(), 20000u);
    text += "100000.SZ";
    EXPECT_EQ(ParseCodeList(text.c_str(), codes, false, 1), 10003009);
    const std::string overLong(100000, 'A');
    EXPECT_EQ(ParseCodeList(overLong.c_str(), codes, false, 1), 10003008);
}

// The repeated "A.SH" does not show in the result because malformed codes take precedence, and it
// is not put into the invalid list either. That list is emptied on each call, so a pure repetition
// returns 10003009 with nothing in it.
TEST(CodeList, CollectInvalidGathersEveryMalformedCode) {
    Texts codes, invalid = {"stale"};
    EXPECT_EQ(ParseCodeListCollectInvalid("600000,A.SH,123456789012345678901.SZ,A.SH", codes, invalid, false),
              10003008);
    EXPECT_EQ(invalid, (Texts{"600000", "123456789012345678901.SZ"}));
    EXPECT_EQ(codes.size(), 4u);

    EXPECT_EQ(ParseCodeListCollectInvalid("A.SH,a.sh", codes, invalid, false), 10003009);
    EXPECT_TRUE(invalid.empty());
    EXPECT_EQ(ParseCodeListCollectInvalid("A.SH,a.sh", codes, invalid, true), 0);
    EXPECT_EQ(ParseCodeListCollectInvalid(" , ", codes, invalid, false), 10003003);
    EXPECT_EQ(ParseCodeListCollectInvalid(nullptr, codes, invalid, false), 10003001);
}

// The two outputs treat an empty piece differently: the joined text keeps it as a double bar,
// while the list drops it. A repeated indicator has its own code, 10003022, and null or empty text
// clears both outputs.
TEST(CodeList, IndicatorsAreNormalisedAndJoinedByBars) {
    std::string normalized = "stale";
    Texts indicators;
    EXPECT_EQ(ParseIndicatorList("close, open ,,high", normalized, indicators, false), 0);
    EXPECT_EQ(normalized, "CLOSE|OPEN||HIGH");
    EXPECT_EQ(indicators, (Texts{"CLOSE", "OPEN", "HIGH"}));

    EXPECT_EQ(ParseIndicatorList("close,CLOSE", normalized, indicators, false), 10003022);
    EXPECT_EQ(ParseIndicatorList("close,CLOSE", normalized, indicators, true), 0);
    EXPECT_EQ(indicators.size(), 2u);
    EXPECT_EQ(ParseIndicatorList("", normalized, indicators, false), 10003001);
    EXPECT_EQ(ParseIndicatorList(nullptr, normalized, indicators, false), 10003001);
    EXPECT_TRUE(normalized.empty());
    EXPECT_TRUE(indicators.empty());
}

struct DateRangeCase {
    const char* start;
    const char* end;
    int expectedCode;
    const char* expectedStart;
    const char* expectedEnd;
};

// The start date is checked before the end date, so two bad dates report 10003004, the start's
// code. Equal dates are a valid range. A text of spaces counts as a bad date, not as a missing
// one, and after a failure neither date is handed out.
TEST(DateRange, ChecksAndRewritesBothDates) {
    const DateRangeCase cases[] = {
        {"2020/1/5", "2020-01-05", 0, "2020-01-05", "2020-01-05"},
        {" 20200105 ", "2020 - 2 - 1", 0, "2020-01-05", "2020-02-01"},
        {"2021-01-01", "2020-12-31", 10003006, "", ""},
        {"2020-13-01", "2020-12-31", 10003004, "", ""},
        {"2020-01-01", "2020-02-30", 10003005, "", ""},
        {"bad", "also bad", 10003004, "", ""},
        {"", "2020-01-01", 10003001, "", ""},
        {"2020-01-01", nullptr, 10003001, "", ""},
        {nullptr, "2020-01-01", 10003001, "", ""},
        {"   ", "2020-01-01", 10003004, "", ""},
    };
    for (const DateRangeCase& c : cases) {
        std::string start, end;
        EXPECT_EQ(CheckDateRange(c.start, c.end, start, end), c.expectedCode)
            << (c.start ? c.start : "null") << " .. " << (c.end ? c.end : "null");
        EXPECT_EQ(start, c.expectedStart);
        EXPECT_EQ(end, c.expectedEnd);
    }
}

// An empty list gives a bare line end without the "$secucode=" key.
TEST(CodeList, CommaCodesLine) {
    EXPECT_EQ(CommaCodesLine({}), "\r\n");
    EXPECT_EQ(CommaCodesLine({"600000.SH"}), "$secucode=600000.SH\r\n");
    EXPECT_EQ(CommaCodesLine({"600000.SH", "000001.SZ"}), "$secucode=600000.SH,000001.SZ\r\n");
}

// One suffix is removed, in any case, so "A.PF.PF" keeps its first. The rest keeps its case and
// leading space, unlike a parsed code list. A name without the suffix passes as it is, a comma is
// refused, and a refused call leaves the output untouched.
TEST(CodeList, StripPortfolioSuffix) {
    const struct {
        const char* text;
        int expectedCode;
        const char* expected;
    } cases[] = {
        {"abc.pf", 0, "abc"},           {"ABC.PF", 0, "ABC"},
        {" My Fund.Pf", 0, " My Fund"}, {"ABC", 0, "ABC"},
        {"A.PF.PF", 0, "A.PF"},         {"A.PF,B.PF", 10003003, "unchanged"},
        {"", 10003001, "unchanged"},    {nullptr, 10003001, "unchanged"},
    };
    for (const auto& c : cases) {
        std::string code = "unchanged";
        EXPECT_EQ(StripPortfolioSuffix(c.text, code), c.expectedCode) << (c.text ? c.text : "null");
        EXPECT_EQ(code, c.expected);
    }
}

}  // namespace
}  // namespace tavrin
