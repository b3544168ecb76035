// Load-time pieces: the network codes that start retries on, and the crash filter (its report,
// its chaining to the handler before it, the report's name and the clock it reads in the handler).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "interface/crash_filter.h"
#include "interface/library_load.h"

namespace {

// The loop walks the whole block of network codes, including numbers between the named ones. Only
// the run from connect failure to receive time-out and the single response time-out may count;
// other codes of the block must not, so adding a retry code means changing this expectation as
// well.
TEST(NetErrorCodesTest, HoldTheConnectSendAndReceiveFailures) {
    for (int code = TK_ERR_NETWORK; code <= TK_ERR_CHQ_RECONNECT; ++code) {
        const bool expected = (code >= TK_ERR_NET_CONNECT && code <= TK_ERR_NET_RECV_TIMEOUT) ||
                              code == TK_ERR_NET_RESPONSE_TIMEOUT;
        EXPECT_EQ(tavrin::IsNetErrorCode(code), expected) << code;
    }
    EXPECT_FALSE(tavrin::IsNetErrorCode(TK_SUCCESS));
    EXPECT_FALSE(tavrin::IsNetErrorCode(TK_ERR_NO_DATA));
}

TEST(CrashFileNameTest, NamesTheReportAfterTheLocalTime) {
    char name[tavrin::kCrashFileNameBytes];
    tavrin::FormatCrashFileName(2024, 3, 5, 7, 8, 9, name);
    EXPECT_STREQ(name, "2546-20240305-070809.txt");
    // A year below 1000 is padded to four digits, 987 becoming 0987, so the name always has the
    // same length and IsReportName can check it by position.
    tavrin::FormatCrashFileName(987, 12, 31, 23, 59, 59, name);
    EXPECT_STREQ(name, "2546-09871231-235959.txt");
}

// The handler cannot call localtime; its own conversion must agree with the C library's.
TEST(CrashFileNameTest, EpochConversionAgreesWithTheCLibrary) {
    // The offsets are in seconds: none, 8 hours ahead, 5 and a half hours behind and 14 hours
    // ahead. The half hour catches a conversion that works in whole hours.
    const long offsets[] = {0, 8 * 3600, -5 * 3600 - 1800, 14 * 3600};
    for (long offset : offsets) {
        // The range runs from the start of 1950 to the start of 2100. Times before 1970 are
        // negative and must round down: -1 is 23:59:59 on the last day of 1969. The step of 7 h 13
        // min 17 s drifts through the hours, minutes and seconds, so about 182,000 different times
        // are tried for each offset.
        for (long long epoch = -631152000LL; epoch < 4102444800LL; epoch += 7 * 3600 + 13 * 60 + 17) {
            // Adding the offset and converting as UTC gives the local time without using the time
            // zone of the machine the test runs on.
            const time_t shifted = static_cast<time_t>(epoch + offset);
            tm expected{};
            ASSERT_NE(gmtime_r(&shifted, &expected), nullptr);
            const tavrin::CrashTime got = tavrin::CrashTimeFromEpoch(epoch, offset);
            ASSERT_EQ(std::vector<int>({got.year, got.month, got.day, got.hour, got.minute, got.second}),
                      std::vector<int>({expected.tm_year + 1900, expected.tm_mon + 1, expected.tm_mday,
                                        expected.tm_hour, expected.tm_min, expected.tm_sec}))
                << "epoch " << epoch << " offset " << offset;
        }
    }
}

// "2546-" eight digits "-" six digits ".txt"
bool IsReportName(const std::string& name) {
    // A 'd' in the shape stands for any digit and every other character for itself, which works
    // because the fixed parts of the name contain no 'd'.
    const std::string shape = "2546-dddddddd-dddddd.txt";
    if (name.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i]) return false;
    }
    return true;
}

class CrashFilterDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The child is forked where it stands, so it writes into this test's folder.
        GTEST_FLAG_SET(death_test_style, "fast");
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-crash-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        folder_ = pattern;  // without the final "/": the filter adds it
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // The reports written into the folder, by name.
    std::vector<std::string> Reports() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::string ReportText(const std::string& name) const {
        std::ifstream file(folder_ + "/" + name);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Checks in the parent what the child wrote before it died. The text must have at least four
    // line ends: the signal line, the "backtrace:" line and two frames.
    void ExpectOneReportFor(int signal) const {
        const std::vector<std::string> reports = Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(IsReportName(reports[0])) << reports[0];
        const std::string text = ReportText(reports[0]);
        EXPECT_NE(text.find("crash: signal " + std::to_string(signal) + "\nbacktrace:\n"), std::string::npos) << text;
        // At least the frames of the handler and of the code that raised the signal.
        EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 4) << text;
    }

    std::string folder_;
};

// It leaves with _exit, which may be called in a signal handler and skips the exit handlers. The
// status 42 tells the parent that this handler ran.
void ExitFortyTwo(int) { _exit(42); }

TEST_F(CrashFilterDeathTest, WritesABacktraceThenEndsTheProcessAsWithoutIt) {
    // The default action is set first, so that is what the filter finds and passes the signal on
    // to. The child must therefore still die of the signal itself and not end with an exit status.
    EXPECT_EXIT(
        {
            signal(SIGSEGV, SIG_DFL);
            tavrin::InstallCrashFilter(folder_);
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    ExpectOneReportFor(SIGSEGV);
}

TEST_F(CrashFilterDeathTest, ChainsToTheHandlerInstalledBeforeIt) {
    // The host's handler has to be in place before the filter is installed, since the filter
    // chains to the one it finds. That handler ends the process at once, so the report checked
    // afterwards must have been written before the signal was passed on.
    EXPECT_EXIT(
        {
            signal(SIGFPE, ExitFortyTwo);
            tavrin::InstallCrashFilter(folder_);
            raise(SIGFPE);
        },
        ::testing::ExitedWithCode(42), "");
    ExpectOneReportFor(SIGFPE);
}

TEST_F(CrashFilterDeathTest, RemovingGivesTheHostItsHandlerBack) {
    // Unlike the two tests above, this one changes the signal action of the test process itself.
    // The action found at the start is therefore kept in original and put back at the end.
    struct sigaction host {};
    host.sa_handler = ExitFortyTwo;
    sigemptyset(&host.sa_mask);
    struct sigaction original {};
    ASSERT_EQ(sigaction(SIGILL, &host, &original), 0);

    ASSERT_TRUE(tavrin::InstallCrashFilter(folder_));
    EXPECT_TRUE(tavrin::CrashFilterInstalled());
    struct sigaction current {};
    sigaction(SIGILL, nullptr, &current);
    // The host's handler was installed without SA_SIGINFO, so the flag shows that the filter's own
    // handler is now in place.
    EXPECT_NE(current.sa_flags & SA_SIGINFO, 0);

    tavrin::RemoveCrashFilter();
    EXPECT_FALSE(tavrin::CrashFilterInstalled());
    sigaction(SIGILL, nullptr, &current);
    // The flag is checked before the pointer because it decides which of the two handler fields is
    // valid; without it, sa_handler is the one to read.
    EXPECT_EQ(current.sa_flags & SA_SIGINFO, 0);
    EXPECT_EQ(current.sa_handler, &ExitFortyTwo);
    // Installing and removing alone must leave no file behind, as no signal was raised.
    EXPECT_TRUE(Reports().empty());
    sigaction(SIGILL, &original, nullptr);
}

}  // namespace
