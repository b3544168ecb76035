// Quote-code rules: the converter with empty tables (as the library ships it) and with tables
// filled by hand, including rules that do not fit the code they meet.
#include <gtest/gtest.h>

#include <string>

#include "interface/hq_code_mgr.h"
#include "tests/session/server_list_fixture.h"

namespace {

using tavrin::CHQCodeMgr;
using tavrin::HQCodeResult;
using tavrin::HQCodeRule;

// IF|CFE: prefix IF, the second digit alone, then the last two digits.
HQCodeRule FuturesRule(const std::string& prefix) {
    HQCodeRule rule;
    rule.prefix = prefix;
    rule.segments = {{2, 1}, {2, 2}};
    return rule;
}

class HQCodeRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        rules.AddRule("IF", "CFE", FuturesRule("IF"));
        HQCodeRule option = FuturesRule("SR");
        option.optionLetters["C"] = "C";
        option.optionLetters["P"] = "-P-";
        rules.AddRule("SR", "CZC", option);
        rules.AddDirectCode("IH2103.CFE", "IHDIRECT");
        rules.AddDirectCode("600000.SH", "NEVER");  // a code starting with a digit never reaches this table
        rules.AddMarketBySuffix("SH", 1);
        rules.AddMarketBySuffixAndType("SH", 2, 5);
    }

    CHQCodeMgr rules;
};

TEST(HQCodeEmptyTablesTest, CodePartAndNoMarket) {
    CHQCodeMgr empty;
    struct Case {
        const char* code;
        const char* quoteCode;
    } cases[] = {
        {"600000.SH", "600000"},
        {"IF2103.CFE", "IF2103"},
        {"600000", ""},  // no point
        {"", ""},
        {"A.B.SH", "A.B"},  // split at the last point
    };
    for (const Case& c : cases) {
        HQCodeResult result = empty.ToHQCode(c.code, 1);
        EXPECT_EQ(result.quoteCode, c.quoteCode) << c.code;
        EXPECT_EQ(result.market, -1) << c.code;
    }
}

TEST_F(HQCodeRulesTest, ConvertsByTheTables) {
    struct Case {
        const char* code;
        const char* quoteCode;
    } cases[] = {
        {"IF2103.CFE", "IF103"},
        {"SR2103C5000.CZC", "SR103C5000"},
        {"SR2103P5000.CZC", "SR103-P-5000"},
        {"SR2103X5000.CZC", "SR103"},         // an option letter without a row adds nothing
        {"IH2103.CFE", "IHDIRECT"},           // direct code wins over any rule
        {"600000.SH", "600000"},              // first character a digit: code part
        {"IF210.CFE", "IF210"},               // three digits: not rewritten
        {"IF21033.CFE", "IF21033"},           // five digits: not rewritten
        {"IC2103.CFE", "IC2103"},             // no rule for IC
        {"IF2103.SHF", "IF2103"},             // the rule belongs to another exchange
        {"IFABC.CFE", "IFABC"},               // no digit at all
    };
    for (const Case& c : cases) EXPECT_EQ(rules.ToHQCode(c.code, 1).quoteCode, c.quoteCode) << c.code;
}

TEST_F(HQCodeRulesTest, MarketByTypeRowBeforeSuffixRow) {
    EXPECT_EQ(rules.ToHQCode("600000.SH", 1).market, 1);
    EXPECT_EQ(rules.ToHQCode("600000.SH", 2).market, 5);
    EXPECT_EQ(rules.ToHQCode("000001.SZ", 2).market, -1);
}

TEST_F(HQCodeRulesTest, RuleWiderThanTheCodeLogsAndGivesTheCodePart) {
    HQCodeRule wide;
    wide.prefix = "TA";
    wide.segments = {{4, 2}, {8, 2}};
    rules.AddRule("TA", "CZC", wide);
    tavrin_test::LogCapture log;
    EXPECT_EQ(rules.ToHQCode("TA2103.CZC", 1).quoteCode, "TA2103");
    EXPECT_TRUE(log.Has("]:To HQCode rule overflow!\n")) << log.All();
}

// Rules that fit by width but whose copies or option letter reach the code's end or its suffix
// must never read past the code nor copy a negative length.
TEST_F(HQCodeRulesTest, CopiesStayInsideTheCode) {
    HQCodeRule reachEnd;
    reachEnd.prefix = "AP";
    // A two-character copy on the last character, then a one-character copy past the end.
    reachEnd.segments = {{2, 2}, {3, 0}, {1, 2}, {0, 1}};
    rules.AddRule("AP", "X", reachEnd);
    EXPECT_EQ(rules.ToHQCode("AP2103.X", 1).quoteCode, "AP21X");

    HQCodeRule pointLetter;  // the letter after the digits is the point before the suffix
    pointLetter.prefix = "CF";
    pointLetter.segments = {{2, 1}, {2, 2}};
    pointLetter.optionLetters["."] = "#";
    pointLetter.optionLetters["Z"] = "z";
    rules.AddRule("CF", "CZC", pointLetter);
    EXPECT_EQ(rules.ToHQCode("CF2103.CZC", 1).quoteCode, "CF103#");

    pointLetter.segments = {{2, 1}, {2, 2}, {2, 0}};  // ends inside the suffix, on "Z"
    rules.AddRule("CF", "CZC", pointLetter);
    EXPECT_EQ(rules.ToHQCode("CF2103.CZC", 1).quoteCode, "CF103z");
}

TEST(HQCodeProcessWideTest, ShippedTablesAreEmpty) {
    HQCodeResult result = tavrin::GetHQCodeMgr().ToHQCode("IF2103.CFE", 1);
    EXPECT_EQ(result.quoteCode, "IF2103");
    EXPECT_EQ(result.market, -1);
}

}  // namespace
