// The R binding's log sink: whole lines to descriptor 1 and, while "LOGTOFILE=1", to the dated
// log file of the log folder.
#include "log_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module_state.h"

namespace tavrin_r {
namespace {

// Sends descriptor 1 into a file while it lives.
class StdoutToFile {
public:
    // Text still held in the stdio buffer is flushed first, since it would otherwise come out into
    // the file once descriptor 1 points there. The old descriptor is kept as a duplicate so that
    // the destructor can put it back.
    explicit StdoutToFile(const std::string& path) : path_(path) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        FILE* file = std::fopen(path.c_str(), "w");
        dup2(fileno(file), STDOUT_FILENO);
        // Closing the stream leaves the redirection in place, because dup2 gave descriptor 1 its
        // own reference to the open file.
        std::fclose(file);
    }
    ~StdoutToFile() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    // May be called while the redirection is still on. It sees only what has reached descriptor 1,
    // not text waiting in a stdio buffer.
    std::string Text() const { return ReadFile(path_); }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string path_;
    int saved_ = -1;
};

class RBindingLogSink : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        char pattern[] = "/tmp/tavrin-rlog-XXXXXX";
        folder_ = mkdtemp(pattern);
        folder_ += "/";
    }
    void TearDown() override {
        State().logToFile.store(0);
        // The folder is changed with logLock held, here and wherever else the tests set it. Going
        // back to "./" keeps later tests from writing into this test's folder.
        std::lock_guard<std::mutex> hold(State().logLock);
        SetLogFolder(State(), "./");
    }
    std::string folder_;
};

TEST_F(RBindingLogSink, LinesGoToDescriptorOneAndWhileAskedToTheDatedFile) {
    {
        std::lock_guard<std::mutex> hold(State().logLock);
        SetLogFolder(State(), folder_);
    }
    const std::string logFile = folder_ + "TavrinR_" + getlogdate() + ".log";
    StdoutToFile out(folder_ + "stdout.txt");
    cpplogcallback("not in the file\n");
    State().logToFile.store(1);
    cpplogcallback("line one\n");
    WriteOwnLine("param error :please input character or NULL.");
    State().logToFile.store(0);
    cpplogcallback("after\n");

    const std::string written = out.Text();
    // One search over the joined text checks order as well as presence: nothing may stand between
    // the three lines.
    EXPECT_NE(written.find("not in the file\nline one\n[Zr_Error]["), std::string::npos) << written;
    EXPECT_NE(written.find("]:param error :please input character or NULL.\nafter\n"), std::string::npos);
    const std::string file = StdoutToFile::ReadFile(logFile);
    EXPECT_EQ(file.find("not in the file"), std::string::npos);
    EXPECT_EQ(file.find("after"), std::string::npos);
    // A reverse search limited to position 0 is a "starts with" test, so the first line in the
    // file must be the one written after the switch went on.
    EXPECT_EQ(file.rfind("line one\n[Zr_Error][", 0), 0u) << file;
}

TEST_F(RBindingLogSink, LinesFromManyThreadsStayWhole) {
    StdoutToFile out(folder_ + "stdout.txt");
    // A line this long makes mixing visible: if two threads' writes overlapped, some line read
    // back would differ from it. Four threads with 50 lines each give the 200 counted below.
    const std::string line = "[Zr_Info]:" + std::string(3000, 'x') + "\n";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k) cpplogcallback(line.c_str());
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::istringstream lines(out.Text());
    std::string got;
    int count = 0;
    while (std::getline(lines, got)) {
        EXPECT_EQ(got + "\n", line);
        ++count;
    }
    EXPECT_EQ(count, 200);
}

TEST(RBindingTimeTexts, Forms) {
    const std::string stamp = getdatetime();
    // Ten characters of date, a blank and eight of time, as in "2024-06-03 09:30:57", make 19.
    ASSERT_EQ(stamp.size(), 19u) << stamp;
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp[13], ':');
    EXPECT_EQ(stamp.substr(0, 10), getlogdate());
}

}  // namespace
}  // namespace tavrin_r
