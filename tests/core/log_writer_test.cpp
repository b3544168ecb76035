/*
 * Drives CLogWriter through its callback and checks what arrives: which levels pass, how lines are
 * formatted and cut, and that concurrent or nested writes stay whole. The callback is a plain
 * function, so it stores lines in one global record under a mutex; the fixture empties that record
 * before each test and gives each test a fresh writer. A line is delivered once a callback is set
 * and its level is not below the least level. Further tests cover the shared writer's first use
 * from several threads and the date and time texts.
 */
#include "core/log_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

// What the log callback saw; the callback type carries no user value, so this is shared.
struct CapturedLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Number of callback calls running at this moment; a call that finds it above zero on entry
    // has overlapped another.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};
CapturedLines captured;

int CaptureLine(const char* line) {
    // Counted before the mutex is taken. Inside the lock the callers would already be in single
    // file, and an overlap could not be seen.
    if (captured.inside.fetch_add(1) != 0) {
        captured.overlapped = true;
    }
    {
        std::lock_guard<std::mutex> lock(captured.mutex);
        // Stores a copy of the text, so the record does not depend on the writer's buffer after
        // the callback returns.
        captured.lines.emplace_back(line);
    }
    captured.inside.fetch_sub(1);
    return 0;
}

class LogWriterTest : public ::testing::Test {
protected:
    // Also called by hand between table rows to empty the record. The writer keeps its callback
    // and level.
    void SetUp() override {
        std::lock_guard<std::mutex> lock(captured.mutex);
        captured.lines.clear();
        captured.overlapped = false;
    }
    // Returns a copy made under the lock, so a test can inspect it without holding the mutex.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(captured.mutex);
        return captured.lines;
    }

    CLogWriter writer;
};

TEST_F(LogWriterTest, LevelsBelowTheLeastLevelAreDropped) {
    struct Case {
        int least;
        int level;
        bool delivered;
    };
    const Case cases[] = {
        {kLogDebug, kLogDebug, true}, {kLogDebug, kLogInfo, true},  {kLogDebug, kLogError, true},
        {kLogInfo, kLogDebug, false}, {kLogInfo, kLogInfo, true},   {kLogInfo, kLogError, true},
        {kLogError, kLogDebug, false}, {kLogError, kLogInfo, false}, {kLogError, kLogError, true},
    };
    for (const Case& c : cases) {
        // Without this, lines from earlier rows would add to the count expected for this one.
        SetUp();
        writer.SetCallbackAndLevel(CaptureLine, c.least);
        EXPECT_EQ(writer.Delivers(c.level), c.delivered) << "least " << c.least << " level " << c.level;
        writer.Write(c.level, "[Zr_Info][%s]:line\n", "t");
        EXPECT_EQ(Lines().size(), c.delivered ? 1u : 0u) << "least " << c.least << " level " << c.level;
    }
}

// Without a callback no line is formatted (Delivers is what the log helpers ask first).
TEST_F(LogWriterTest, FreshWriterIsSilentAtLevelTwoAndReplaysNothing) {
    EXPECT_EQ(writer.LeastLevel(), kLogInfo);
    EXPECT_FALSE(writer.Delivers(kLogError));
    // Written before a callback exists, so the line is dropped and not held back. The comparison
    // below would show it if setting the callback replayed it.
    writer.Write(kLogError, "[Zr_Error][%s]:lost\n", "t");
    writer.SetCallbackAndLevel(CaptureLine, kLogInfo);
    writer.Write(kLogDebug, "[Zr_Debug][%s]:filtered\n", "t");
    writer.Write(kLogInfo, "[Zr_Info][%s]:kept\n", "t");
    EXPECT_EQ(Lines(), std::vector<std::string>{"[Zr_Info][t]:kept\n"});

    // A null callback silences the writer even at the lowest threshold.
    writer.SetCallbackAndLevel(nullptr, kLogDebug);
    EXPECT_FALSE(writer.Delivers(kLogError));
    writer.Write(kLogError, "[Zr_Error][%s]:silent again\n", "t");
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(LogWriterTest, LinesReadTagTimeColonMessage) {
    writer.SetCallbackAndLevel(CaptureLine, kLogDebug);
    // Read once and used for both the lines and the expected texts, so a change of second in
    // between does no harm.
    std::string time = GetLocalTimeString();
    writer.Write(kLogError, "[Zr_Error][%s]:new memory chunk [size:%d] fail.\n", time.c_str(), 4096);
    writer.Write(kLogInfo, "[Zr_Info][%s]:To HQCode rule overflow!\n", time.c_str());
    writer.Write(kLogDebug, "[Zr_Debug][%s]:circlechunck new system memory [size:%d].\n", time.c_str(), 996);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[Zr_Error][" + time + "]:new memory chunk [size:4096] fail.\n");
    EXPECT_EQ(lines[1], "[Zr_Info][" + time + "]:To HQCode rule overflow!\n");
    EXPECT_EQ(lines[2], "[Zr_Debug][" + time + "]:circlechunck new system memory [size:996].\n");
}

TEST_F(LogWriterTest, OverlongLinesAreCutAndEndInThreeFullStops) {
    writer.SetCallbackAndLevel(CaptureLine, kLogDebug);
    const size_t limit = CLogWriter::kMaxLineChars;
    // The limit, three full stops and the terminating zero add up to 1024000 bytes.
    ASSERT_EQ(limit, 1023996u);
    struct Case {
        size_t length;
        bool cut;
    };
    // The longest line left alone has limit - 1 characters, 1023995. A line of exactly the limit
    // keeps all its characters but still gets the full stops, giving limit + 3.
    const Case cases[] = {{limit - 1, false}, {limit, true}, {limit + 1, true}, {limit + 50000, true}};
    for (const Case& c : cases) {
        SetUp();
        std::string text(c.length - 1, 'x');
        text += 'y';  // so that a cut shows which characters were kept
        writer.Write(kLogInfo, "%s", text.c_str());
        std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size(), 1u);
        if (c.cut) {
            EXPECT_EQ(lines[0].size(), limit + 3) << c.length;
            EXPECT_EQ(lines[0].substr(0, limit), text.substr(0, limit));
            EXPECT_EQ(lines[0].substr(limit), "...");
        } else {
            EXPECT_EQ(lines[0], text);
        }
    }
    // The fixed tail survives a cut: the next short line is whole, the next long one cut again.
    SetUp();
    writer.Write(kLogInfo, "%s", "short");
    writer.Write(kLogInfo, "%s", std::string(limit + 7, 'z').c_str());
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(lines[0], "short");
    EXPECT_EQ(lines[1], std::string(limit, 'z') + "...");
}

TEST_F(LogWriterTest, ConcurrentWritersDeliverWholeLinesOneAtATime) {
    writer.SetCallbackAndLevel(CaptureLine, kLogDebug);
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLinesEach; ++i) {
                // A thread fills its lines with its own letter, 200 times: thread 0 writes 'a',
                // thread 2 writes 'c'. Text mixed from two threads then breaks the pattern checked
                // below.
                writer.Write(kLogInfo, "[Zr_Info][%s]:thread %d line %d %s\n", "t", t, i, std::string(200, 'a' + t).c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
    EXPECT_FALSE(captured.overlapped.load());
    // One letter followed by 199 repeats of it makes the 200 characters; the first group holds the
    // thread number that the letter must agree with.
    std::regex whole(R"(\[Zr_Info\]\[t\]:thread (\d) line \d+ ([a-d])\2{199}\n)");
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 80);
        EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str()));
    }
}

// A callback that logs again must not overwrite the line it is still reading.
CLogWriter* nestedWriter = nullptr;
std::string outerSeenAfterNested;
// Logs a second line from inside the callback, then copies the outer line from its original
// pointer to show whether the nested write disturbed it. The prefix test ends the recursion, since
// "inner line" does not start with "outer". A writer holding a non-recursive lock during the
// callback would hang here.
int LogAgainFromCallback(const char* line) {
    std::string before = line;
    if (before.rfind("outer", 0) == 0) {
        nestedWriter->Write(kLogInfo, "%s", "inner line");
        outerSeenAfterNested = line;
    }
    CaptureLine(line);
    return 0;
}

TEST_F(LogWriterTest, LineLoggedFromInsideTheCallbackLeavesTheOuterLineIntact) {
    nestedWriter = &writer;
    writer.SetCallbackAndLevel(LogAgainFromCallback, kLogDebug);
    writer.Write(kLogInfo, "outer %d", 1);
    EXPECT_EQ(outerSeenAfterNested, "outer 1");
    // The inner line comes first because the outer call records its own line after the nested
    // write has returned.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"inner line", "outer 1"}));
}

TEST_F(LogWriterTest, DestroyedWriterDropsLinesAndReturnsToLevelTwo) {
    writer.SetCallbackAndLevel(CaptureLine, kLogDebug);
    writer.Destroy();
    EXPECT_EQ(writer.LeastLevel(), kLogInfo);
    writer.Write(kLogError, "[Zr_Error][%s]:after exit\n", "t");
    // Setting a callback again after Destroy does not revive the writer: the next line is lost
    // too.
    writer.SetCallbackAndLevel(CaptureLine, kLogDebug);  // no buffer any more
    writer.Write(kLogError, "[Zr_Error][%s]:after exit\n", "t");
    EXPECT_TRUE(Lines().empty());
}

TEST(LogWriterSingleton, FirstUseFromManyThreadsBuildsOneWriter) {
    std::vector<CLogWriter*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value and each thread fills its own element, so the vector
        // needs no lock; it is read after the joins.
        threads.emplace_back([&seen, i] { seen[i] = &GetLogWriter(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (CLogWriter* writer : seen) {
        EXPECT_EQ(writer, seen[0]);
    }
}

TEST(LocalTimeTexts, FormatAGivenLocalTime) {
    LocalTime time{2021, 3, 5, 9, 7, 2, 45, 5};
    // The digits are hour, minute, second and milliseconds: 9 * 10000000 + 7 * 100000 + 2 * 1000 +
    // 45 = 90702045. As a number it loses the hour's leading zero.
    EXPECT_EQ(GetTimeOfDayInt(time), 90702045);
    EXPECT_EQ(GetTodayInt(time), 20210305);
    EXPECT_EQ(GetLocalTimeString(time), "2021-03-05 09:07:02");
    EXPECT_EQ(GetLocalDateString(time), "2021-03-05");
    LocalTime late{987, 12, 31, 23, 59, 59, 999, 0};
    EXPECT_EQ(GetTimeOfDayInt(late), 235959999);
    EXPECT_EQ(GetLocalTimeString(late), "987-12-31 23:59:59");  // the year is not padded here
    EXPECT_EQ(GetLocalDateString(late), "0987-12-31");          // but is here
}

TEST(LocalTimeTexts, ClockReadingsAgreeWithEachOther) {
    std::string date = GetLocalDateString();
    std::string time = GetLocalTimeString();
    int today = GetTodayInt();
    ASSERT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << time;
    // Around midnight the readings may straddle two days; then read again.
    if (time.substr(0, 10) != date || std::stoi(date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2)) != today) {
        // One more reading is enough, since midnight does not come twice in so short a time.
        date = GetLocalDateString();
        today = GetTodayInt();
    }
    EXPECT_EQ(std::stoi(date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2)), today);
    int timeOfDay = GetTimeOfDayInt();
    EXPECT_GE(timeOfDay, 0);
    EXPECT_LT(timeOfDay, 240000000);
    // Drops hours and minutes, then milliseconds: 90702045 gives 2045, then 2. The bound of 61
    // leaves room for a leap second.
    EXPECT_LT(timeOfDay % 100000 / 1000, 61);  // seconds
}

}  // namespace
}  // namespace tavrin
