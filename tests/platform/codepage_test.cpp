#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

namespace tavrin {
namespace {

// "中文" in each encoding.
const std::string kGbk = "\xd6\xd0\xce\xc4";
const std::string kUtf8 = "\xe4\xb8\xad\xe6\x96\x87";

class CodePageSetting : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("TAVRIN_ANSI_CODEPAGE"); }
};

TEST_F(CodePageSetting, OverrideSelectsThePage) {
    setenv("TAVRIN_ANSI_CODEPAGE", "936", 1);
    EXPECT_EQ(AnsiCodePage(), kCodePageGbk);
    EXPECT_EQ(GbkToAnsi(kGbk), kGbk);
    EXPECT_EQ(Utf8ToAnsi(kUtf8), kGbk);
    setenv("TAVRIN_ANSI_CODEPAGE", "65001", 1);
    EXPECT_EQ(AnsiCodePage(), kCodePageUtf8);
    EXPECT_EQ(GbkToAnsi(kGbk), kUtf8);
    EXPECT_EQ(AnsiToUtf8(kUtf8), kUtf8);
}

// A scope holds the page it began with on its own thread, nested scopes give the outer one back,
// and outside them every call reads the setting again.
TEST_F(CodePageSetting, ScopeHoldsThePageOfItsThreadUntilItEnds) {
    setenv("TAVRIN_ANSI_CODEPAGE", "936", 1);
    {
        const AnsiCodePageScope outer;
        setenv("TAVRIN_ANSI_CODEPAGE", "65001", 1);
        EXPECT_EQ(AnsiCodePage(), kCodePageGbk);
        EXPECT_EQ(Utf8ToAnsi(kUtf8), kGbk);
        int elsewhere = 0;
        std::thread([&] { elsewhere = AnsiCodePage(); }).join();
        EXPECT_EQ(elsewhere, kCodePageUtf8);
        {
            const AnsiCodePageScope inner;
            EXPECT_EQ(AnsiCodePage(), kCodePageGbk);
        }
        EXPECT_EQ(AnsiCodePage(), kCodePageGbk);
    }
    EXPECT_EQ(AnsiCodePage(), kCodePageUtf8);
}

TEST(CodePage, InvalidInputGivesFalseAndEmptyText) {
    std::string out = "stale";
    EXPECT_FALSE(ConvertCodePage("\xff\xfe\xfd", kCodePageUtf8, kCodePageGbk, out));
    EXPECT_TRUE(out.empty());
    // A GBK lead byte cut off at the end of the text.
    EXPECT_FALSE(ConvertCodePage("ab\xd6", kCodePageGbk, kCodePageUtf8, out));
    EXPECT_TRUE(ConvertCodePage("", kCodePageGbk, kCodePageUtf8, out));
    EXPECT_TRUE(out.empty());
}

TEST(CodePage, LongTextsConvertWhole) {
    std::string gbk;
    std::string utf8;
    for (int i = 0; i < 10000; ++i) {
        gbk += kGbk + "x";
        utf8 += kUtf8 + "x";
    }
    std::string out;
    ASSERT_TRUE(ConvertCodePage(gbk, kCodePageGbk, kCodePageUtf8, out));
    EXPECT_EQ(out, utf8);
}

}  // namespace
}  // namespace tavrin
