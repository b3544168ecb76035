/*
 * Checks the setup log by writing lines to a real file in a temporary folder and comparing the
 * bytes read back. The cases follow a line through formatting, cutting to the length limit and
 * conversion from UTF-8 to code page 936 with CR LF endings. Others cover two threads writing at
 * once and a folder that cannot be written. The log's folder is shared state, so the fixture sets
 * it before each of its tests and clears it afterwards.
 */
#include "installer/setup_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "installer_fakes.h"

namespace tavrin::setup {
namespace {

using test::ReadAll;
using test::TempFolder;

class SetupLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty path the next line would point the log at "/", the root folder. A fatal
        // failure here also keeps the test body from running.
        ASSERT_FALSE(folder_.path().empty());
        InitSetupLog().SetFolder(folder_.path() + "/");
    }
    void TearDown() override { InitSetupLog().SetFolder(std::string()); }
    std::string LogText() const { return ReadAll(folder_.path() + "/TavrinAPIRSetUp.txt"); }

    TempFolder folder_;
};

TEST_F(SetupLogTest, LineIsStoredInCodePage936WithCrLf) {
    // "安装" in UTF-8 is E5 AE 89 E8 A3 85; in GBK B0 B2 D7 B0.
    WriteSetupLog("[Zr_Info][%s]:%s excute result: %s\n", "2023-01-10 11:49:22", "/opt/R/bin/Rscript",
                  "\xE5\xAE\x89\xE8\xA3\x85\nDONE (TavrinR)\n");
    // Newlines inside an argument are converted as well. The text ends in two line ends, one from
    // the argument and one from the format.
    EXPECT_EQ(LogText(),
              "[Zr_Info][2023-01-10 11:49:22]:/opt/R/bin/Rscript excute result: \xB0\xB2\xD7\xB0\r\n"
              "DONE (TavrinR)\r\n\r\n");
}

TEST_F(SetupLogTest, LinesAppendAndOddBytesBecomeQuestionMarks) {
    WriteSetupLog("[Zr_Error][%s]:new vector fail\n", "t1");
    // 0xFF can never start a UTF-8 character. The emoji takes four bytes but becomes a single "?",
    // as a character is replaced whole.
    WriteSetupLog("[Zr_Error][%s]:%s\n", "t2", "bad \xFF byte, emoji \xF0\x9F\x98\x80");
    EXPECT_EQ(LogText(), "[Zr_Error][t1]:new vector fail\r\n[Zr_Error][t2]:bad ? byte, emoji ?\r\n");
}

TEST_F(SetupLogTest, LongLineIsCutAndEndsInDots) {
    const std::string output(2 * SetupLogWriter::kBufferSize, 'x');
    WriteSetupLog("[Zr_Info][%s]:%s\n", "t", output.c_str());
    const std::string text = LogText();
    // The text is plain ASCII, so bytes in the file equal characters in the line: the kept part
    // plus three dots.
    ASSERT_EQ(text.size(), SetupLogWriter::kMaxLineLength + 3);
    EXPECT_EQ(text.compare(0, 14, "[Zr_Info][t]:x"), 0);
    EXPECT_EQ(text.substr(text.size() - 4), "x...");
    // The next line starts on a line of its own after the cut one.
    WriteSetupLog("[Zr_Info][%s]:next\n", "t");
    EXPECT_EQ(LogText().substr(text.size()), "[Zr_Info][t]:next\r\n");
}

TEST_F(SetupLogTest, CutNeverSplitsACharacter) {
    // Three-byte characters across the cut: the kept part converts without "?".
    std::string output;
    while (output.size() < SetupLogWriter::kBufferSize) output += "\xE5\xAE\x89";
    WriteSetupLog("%s", output.c_str());
    const std::string text = LogText();
    // No second byte of a GBK character has the value of "?", so finding one could only mean a
    // failed conversion, such as half a character left at the cut.
    EXPECT_EQ(text.find('?'), std::string::npos);
    // Three UTF-8 bytes become two in GBK, so the last five bytes are one whole character and the
    // dots.
    EXPECT_EQ(text.substr(text.size() - 5), "\xB0\xB2...");
}

TEST_F(SetupLogTest, ConcurrentLinesStayWhole) {
    constexpr int kLines = 200;
    auto writer = [](const char* who) {
        for (int i = 0; i < kLines; ++i) WriteSetupLog("[Zr_Info][%s]:%s line %d of a longer text\n", "t", who, i);
    };
    std::thread first(writer, "first");
    std::thread second(writer, "second");
    first.join();
    second.join();
    const std::string text = LogText();
    const std::regex line(R"(\[Zr_Info\]\[t\]:(first|second) line \d+ of a longer text\r\n)");
    const auto begin = std::sregex_iterator(text.begin(), text.end(), line);
    size_t covered = 0;
    int count = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it, ++count) {
        // Each match must begin where the one before ended, so torn or mixed text between two
        // lines fails here. The order of the two threads does not matter.
        ASSERT_EQ(static_cast<size_t>(it->position()), covered);
        covered += static_cast<size_t>(it->length());
    }
    EXPECT_EQ(count, 2 * kLines);
    // Catches leftover text behind the last match, which the loop never sees.
    EXPECT_EQ(covered, text.size());
}

TEST_F(SetupLogTest, UnwritableFolderLosesTheLineAndGoesOn) {
    InitSetupLog().SetFolder(folder_.path() + "/missing/");
    WriteSetupLog("[Zr_Error][%s]:lost\n", "t");
    InitSetupLog().SetFolder(folder_.path() + "/");
    WriteSetupLog("[Zr_Error][%s]:kept\n", "t");
    // The first line is neither kept back for later nor able to block the next one: only the
    // second is in the file.
    EXPECT_EQ(LogText(), "[Zr_Error][t]:kept\r\n");
}

TEST(SetupLogTimeStamp, HasTheLogForm) {
    EXPECT_TRUE(std::regex_match(GetTimeStamp(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
    // The folder and the name are joined as they stand, which is why the fixture adds the closing
    // slash itself.
    EXPECT_EQ(AppFilePath("/opt/setup/", "TavrinAPIRSetUp.txt"), "/opt/setup/TavrinAPIRSetUp.txt");
}

}  // namespace
}  // namespace tavrin::setup
