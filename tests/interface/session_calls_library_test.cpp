// The session calls through the shared library, loaded with dlopen the way R loads it, against
// the tavrin-sim program: a session with the account and then with the stored tokens, the
// threads left after stop, a load that installs the crash filter only when asked to, and an
// unload that leaves the library mapped.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "interface/TavrinAPI.h"
#include "tests/interface/session_calls_fixture.h"
#include "tests/sim_program.h"
#include "tests/thread_count.h"

namespace session_calls_test {
namespace {

using StartCall = int (*)(const _tagTKLoginInfo*, const char*, TKLogCallback);
using StopCall = int (*)();
using SetCallbackCall = int (*)(TKCallback);
using SetFolderCall = void (*)(const char*);

using tavrin_test::ThreadCount;

bool FileHasContent(const std::string& path) {
    std::ifstream file(path);
    return file.good() && file.peek() != std::ifstream::traits_type::eof();
}

int IgnoreLine(const char*) { return 0; }

#ifdef TAVRIN_SIM_PATH
using tavrin_test::SimProgram;

// One simulator for the suite: the library stays loaded between tests and keeps the server list
// it read first.
class LibrarySessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = std::make_unique<SimProgram>(); }
    static void TearDownTestSuite() { sim_.reset(); }

    void SetUp() override { ASSERT_TRUE(sim_->Ready()); }

    void TearDown() override {
        if (library_ != nullptr) {
            stop_();
            EXPECT_EQ(dlclose(library_), 0);
        }
    }

    void Load() {
        library_ = dlopen(TAVRIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        start_ = reinterpret_cast<StartCall>(dlvsym(library_, "start", "TAVRIN_1.0"));
        stop_ = reinterpret_cast<StopCall>(dlvsym(library_, "stop", "TAVRIN_1.0"));
        setCallback_ = reinterpret_cast<SetCallbackCall>(dlvsym(library_, "setcallback", "TAVRIN_1.0"));
        setFolder_ = reinterpret_cast<SetFolderCall>(dlvsym(library_, "setserverlistdir", "TAVRIN_1.0"));
        ASSERT_TRUE(start_ && stop_ && setCallback_ && setFolder_);
        setFolder_(sim_->Folder().c_str());
    }

    int StartWithAccount() {
        const _tagTKLoginInfo account = LoginRecord("simuser", "simpass");
        return start_(&account, "", IgnoreLine);
    }

    static std::unique_ptr<SimProgram> sim_;
    void* library_ = nullptr;
    StartCall start_ = nullptr;
    StopCall stop_ = nullptr;
    SetCallbackCall setCallback_ = nullptr;
    SetFolderCall setFolder_ = nullptr;
};

std::unique_ptr<SimProgram> LibrarySessionTest::sim_;

TEST_F(LibrarySessionTest, AccountThenStoredTokensThroughTheSharedLibrary) {
    ASSERT_NO_FATAL_FAILURE(Load());
    EXPECT_EQ(setCallback_(CaptureMessage), TK_SUCCESS);
    EXPECT_EQ(StartWithAccount(), TK_SUCCESS);
    EXPECT_EQ(stop_(), TK_SUCCESS);
    EXPECT_TRUE(FileHasContent(sim_->Folder() + "userInfo"));
    EXPECT_EQ(start_(nullptr, "", IgnoreLine), TK_SUCCESS);
    EXPECT_EQ(stop_(), TK_SUCCESS);
    EXPECT_EQ(stop_(), TK_SUCCESS);
}

TEST_F(LibrarySessionTest, LoadStartsNoThreadAndStopLeavesNoThread) {
    // A sanitizer runtime starts a thread of its own with the process's first thread: let it.
    std::thread([] {}).join();
    const int beforeLoad = ThreadCount();
    ASSERT_NO_FATAL_FAILURE(Load());
    EXPECT_EQ(ThreadCount(), beforeLoad);

    ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    EXPECT_GT(ThreadCount(), beforeLoad);
    ASSERT_EQ(stop_(), TK_SUCCESS);
    // A joined thread, and the simulator's thread of a connection stop closed, may stay listed for
    // a moment while the kernel finishes its exit: wait for the count, never past the bound.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == beforeLoad; }))
        << ThreadCount() << " threads against " << beforeLoad;
}
#endif  // TAVRIN_SIM_PATH

// Whether a fresh load of the library put a handler of its own on SIGBUS: exit code 1 when it did.
void LoadAndReportCrashFilter(const char* setting) {
    signal(SIGBUS, SIG_DFL);
    setenv("TAVRIN_CRASH_HANDLER", setting, 1);
    if (dlopen(TAVRIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(2);
    struct sigaction current {};
    sigaction(SIGBUS, nullptr, &current);
    _exit((current.sa_flags & SA_SIGINFO) != 0 ? 1 : 0);
}

TEST(LibraryLoadDeathTest, CrashFilterIsInstalledOnlyWhenAsked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // each load in a process of its own
    EXPECT_EXIT(LoadAndReportCrashFilter("0"), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(LoadAndReportCrashFilter("1"), ::testing::ExitedWithCode(1), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

// dlclose leaves the library mapped: its threads, handlers and never-destroyed objects keep their code.
TEST(LibraryLoadTest, StaysLoadedAfterDlclose) {
    void* library = dlopen(TAVRIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    ASSERT_EQ(dlclose(library), 0);
    void* still = dlopen(TAVRIN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still != nullptr) dlclose(still);
}

}  // namespace
}  // namespace session_calls_test
