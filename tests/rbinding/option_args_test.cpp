// The R binding's own option reader and the order-line date and time checks.
#include "option_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin_r {
namespace {

// A key matches at the start of the options or right after a comma, whatever the case of the
// options. In the fifth case the first LOGTOFILE= follows an equals sign and is passed over, so
// the result is 0 from the second field, neither the 1 nor the fallback 9.
TEST(RBindingOptions, KeysCountOnlyAtFieldStartsAndValuesComeBackUpperCase) {
    struct Case {
        const char* options;
        const char* key;
        const char* fallback;
        const char* value;
    } cases[] = {
        {"TooneDataFrame=1,ORGANIZDATABY=date", "ORGANIZDATABY=", "CODE", "DATE"},
        {"TooneDataFrame=1,ORGANIZDATABY=date", "TOONEDATAFRAME=", "0", "1"},
        {"", "LOGTOFILE=", "0", "0"},
        {"XLOGTOFILE=1", "LOGTOFILE=", "0", "0"},                 // glued to other letters
        {"A=LOGTOFILE=1,LOGTOFILE=0", "LOGTOFILE=", "9", "0"},     // found in the second field
        {"ORGANIZDATABY=,X=1", "ORGANIZDATABY=", "CODE", ""},      // empty value, not the default
        {"X=1, LOGTOFILE=1", "LOGTOFILE=", "0", "0"},               // a blank keeps it from matching
        {"LOGTOFILE= 1", "LOGTOFILE=", "0", " 1"},                  // and belongs to the value
        {"ORDERMODE=2", "ORDERMODE=", "0", "2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkoptionstring(c.options, c.key, c.fallback), c.value) << c.options << " " << c.key;
    }
}

TEST(RBindingOptions, LayoutFlags) {
    EXPECT_EQ(getbykey(""), 0);
    EXPECT_EQ(getbykey("organizdataby=code"), 0);
    EXPECT_EQ(getbykey("ORGANIZDATABY=DATE"), 1);
    // A key with an empty value is not a missing key: the default layout applies only when the key
    // is absent, so this reads as 1.
    EXPECT_EQ(getbykey("ORGANIZDATABY="), 1);
    EXPECT_EQ(getbytoonedataframe(""), 0);
    EXPECT_EQ(getbytoonedataframe("TOONEDATAFRAME=0"), 0);
    // The value need not be a number: "yes" switches the flag on just as 1 would.
    EXPECT_EQ(getbytoonedataframe("toonedataframe=yes"), 1);
}

TEST(RBindingOptions, CompleteFindSkipsGluedKeys) {
    EXPECT_EQ(copmletefind("KEY=1", "KEY=", 0), 0u);
    // The result is the offset of the key itself, not of its value. The match at offset 1 has an X
    // before it and is skipped; the comma is at 6, so the next field starts at 7.
    EXPECT_EQ(copmletefind("XKEY=1,KEY=2", "KEY=", 0), 7u);
    EXPECT_EQ(copmletefind("XKEY=1", "KEY=", 0), std::string::npos);
}

// An accepted date comes back as year * 10000 + month * 100 + day, so "2024-2-5" gives 20240205.
// With dashes, month and day may have one digit; without them the text needs all eight, which is
// why "2024031" fails.
TEST(RBindingOrderLines, Dates) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"2024-02-29", true, 20240229}, {"2024-2-5", true, 20240205},  {"20240315", true, 20240315},
        {"2023-02-29", false, 0},       {"20241301", false, 0},        {"999-01-01", false, 0},
        {"2024/01/01", false, 0},       {"2024-01-01-01", false, 0},   {"", false, 0},
        {"2024-1a-01", false, 0},       {"2024031", false, 0},         {"2024-00-10", false, 0},
        {"2024-04-31", false, 0},       {"2024-01-00", false, 0},
        // A digit group too long for an int is no date (it would wrap into a plausible one).
        {"4294967296-01-01", false, 0}, {"2024-4294967297-01", false, 0}, {"2024-01-99999999999", false, 0},
    };
    for (const Case& c : cases) {
        // The output is compared only for accepted texts; nothing is promised here about its value
        // after a refusal.
        int value = -1;
        EXPECT_EQ(CheckIfDate(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// An accepted time is hour * 10000 + minute * 100 + second, and leading zeros may be left out:
// "930" is nine minutes and thirty seconds past midnight. 4294967296 is 2 to the power 32, which
// would wrap to hour 0 in a 32-bit int, so it has to be refused.
TEST(RBindingOrderLines, Times) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"09:30:00", true, 93000}, {"93000", true, 93000}, {"930", true, 930},   {"0", true, 0},
        {"23:59:59", true, 235959}, {"24:00:00", false, 0}, {"1234567", false, 0}, {"12:60", false, 0},
        {"12:00:60", false, 0},    {"", false, 0},         {"9:3x:00", false, 0}, {"4294967296:00:00", false, 0},
    };
    for (const Case& c : cases) {
        int value = -1;
        EXPECT_EQ(CheckIfTime(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// Century years are leap years only when 400 divides them, hence 28 for 1900 and 29 for 2000. A
// month outside 1 to 12 gives 0 instead of a day count.
TEST(RBindingOrderLines, MonthLastDays) {
    EXPECT_EQ(MonthLastDays(1900, 2), 28);
    EXPECT_EQ(MonthLastDays(2000, 2), 29);
    EXPECT_EQ(MonthLastDays(2024, 2), 29);
    EXPECT_EQ(MonthLastDays(2023, 4), 30);
    EXPECT_EQ(MonthLastDays(2023, 12), 31);
    EXPECT_EQ(MonthLastDays(2023, 0), 0);
    EXPECT_EQ(MonthLastDays(2023, 13), 0);
}

// The first flag keeps empty pieces. The second takes the delimiter as one string instead of a set
// of characters: "a:-b-:c" splits at each colon and dash into a, b and c, but as a whole ":-"
// occurs once and leaves "b-:c" together. Each call replaces what the vector held before.
TEST(RBindingOrderLines, FastSplitFlags) {
    std::vector<std::string> pieces;
    EXPECT_EQ(FastSplit("a--b-c", "-", pieces, false, false), 3u);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(FastSplit("a--b", "-", pieces, true, false), 3u);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(FastSplit("a:-b-:c", ":-", pieces, false, false), 3u);
    EXPECT_EQ(FastSplit("a:-b-:c", ":-", pieces, false, true), 2u);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b-:c"}));
    EXPECT_EQ(to_str(-42), "-42");
}

}  // namespace
}  // namespace tavrin_r
