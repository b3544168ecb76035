// Thread creation that fails at each of start's thread starts in turn. A thread the session can do
// without (an update check, a latency test) is logged and start opens a whole session; without its
// keep-alive or notice thread start fails with the creation's code and leaves nothing running. The
// next start works either way and hears no notice of the one before.
//
// The file is a test program of its own, since its pthread_create serves the whole program (under
// a sanitizer it hands on to the sanitizer's). The simulator runs as a program of its own, so that
// every thread this process makes while start runs is the library's.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/base_thread.h"
#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "session/check_update_thread.h"
#include "session/heartbeat_thread.h"
#include "session/login_info_mgr.h"
#include "session/notice_thread.h"
#include "tests/core/sock_fd_count.h"
#include "tests/core/thread_wait_until.h"
#include "tests/sim_program.h"
#include "tests/thread_count.h"

namespace {

// While armed, thread creations are counted from 1 and the one numbered `failAt` fails as on a
// system out of threads.
struct Creations {
    std::atomic<bool> armed{false};
    std::atomic<int> made{0};
    std::atomic<int> failAt{0};
    std::atomic<int> failed{0};
};

Creations& TheCreations() {
    static Creations creations;
    return creations;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    Creations& creations = TheCreations();
    if (creations.armed.load() && creations.made.fetch_add(1) + 1 == creations.failAt.load()) {
        creations.failed.fetch_add(1);
        return EAGAIN;
    }
    return next(thread, attributes, body, argument);
}

namespace {

using tavrin::testing_support::WaitUntil;

struct Received {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<int> notices;
};

Received& TheReceived() {
    static Received received;
    return received;
}

int KeepLine(const char* line) {
    std::lock_guard<std::mutex> lock(TheReceived().mutex);
    TheReceived().lines.emplace_back(line);
    return 0;
}

int KeepNotice(const _tagTKMSG* message, void*) {
    std::lock_guard<std::mutex> lock(TheReceived().mutex);
    TheReceived().notices.push_back(message->err);
    return 0;
}

std::vector<int> Notices() {
    std::lock_guard<std::mutex> lock(TheReceived().mutex);
    return TheReceived().notices;
}

int LinesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(TheReceived().mutex);
    int count = 0;
    for (const std::string& line : TheReceived().lines) count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

void ClearReceived() {
    std::lock_guard<std::mutex> lock(TheReceived().mutex);
    TheReceived().lines.clear();
    TheReceived().notices.clear();
}

// The thread starts of one start, in the order start makes them.
enum class Made { LatencyTest, KeepAlive, Notice, UpdateCheck };

const char* NameOf(Made made) {
    switch (made) {
        case Made::LatencyTest: return "a latency test";
        case Made::KeepAlive: return "the keep-alive";
        case Made::Notice: return "the notice thread";
        default: return "the update check";
    }
}

// One simulator for the whole program: the client keeps the addresses of the first it was shown.
// It reads its scenario again on SIGHUP and then sends "disconnected" on every open system
// connection.
tavrin_test::SimProgram& Sim() {
    static tavrin_test::SimProgram sim(R"({"noticeOnReload": "disconnected"})");
    return sim;
}

class StartThreadCreationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sim().Ready());
        setserverlistdir(Sim().Folder().c_str());
        ASSERT_EQ(setcallback(KeepNotice), TK_SUCCESS);
        tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, 10);
    }

    void TearDown() override { stop(); }

    static int Start(const char* options, int failAt) {
        _tagTKLoginInfo account{};
        std::snprintf(account.userName, sizeof account.userName, "simuser");
        std::snprintf(account.password, sizeof account.password, "simpass");
        Creations& creations = TheCreations();
        creations.made = 0;
        creations.failed = 0;
        creations.failAt = failAt;
        creations.armed = true;
        const int code = start(&account, options, KeepLine);
        creations.armed = false;
        return code;
    }

    // A session that answers data calls and hears of its end: the server ends it, and the notice
    // is the only one the main callback gets.
    static void ExpectAWholeSession() {
        _tagTKDATA* dates = nullptr;
        EXPECT_EQ(tradedates("2024-02-01", "2024-02-29", "", &dates), TK_SUCCESS);
        if (dates != nullptr) releasedata(dates);
        ASSERT_EQ(kill(Sim().Pid(), SIGHUP), 0);
        EXPECT_TRUE(WaitUntil([] { return !Notices().empty(); })) << "the session never heard of its end";
        EXPECT_EQ(Notices(), std::vector<int>{TK_ERR_LOGIN_DISCONNECT});
    }

    static void ExpectNothingRunning(int threadsBefore, int descriptorsBefore) {
        EXPECT_FALSE(tavrin::GetNoticeThread().IsStarted());
        EXPECT_FALSE(tavrin::GetHeartBeatThread().IsStarted());
        EXPECT_FALSE(tavrin::GetCheckUpdateThread().IsStarted());
        // A joined thread may still be listed for a moment after its join.
        EXPECT_TRUE(WaitUntil([&] { return tavrin_test::ThreadCount() == threadsBefore; }))
            << tavrin_test::ThreadCount() << " threads, " << threadsBefore << " before";
        // The system connection the login opened is closed, also when no keep-alive took it over.
        EXPECT_EQ(tavrin::CountOpenFdsSettlingTo(descriptorsBefore), descriptorsBefore);
        EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_ERR_NOT_LOGGED_IN);
        _tagTKDATA* dates = nullptr;
        EXPECT_EQ(tradedates("2024-02-01", "2024-02-29", "", &dates), TK_ERR_NOT_LOGGED_IN);
    }
};

// The latency tests are made first, one for each net tested, then the keep-alive, which makes the
// notice and update-check threads. Of the latency tests, all alike, the first and the last fail.
TEST_F(StartThreadCreationTest, EachThreadStartOfStartFailsInTurn) {
    for (const char* options : {"", "TESTLATENCY=1"}) {
        SCOPED_TRACE(options);
        // What a start makes when every creation succeeds.
        ASSERT_EQ(Start(options, 0), TK_SUCCESS);
        const int made = TheCreations().made.load();
        ASSERT_EQ(stop(), TK_SUCCESS);
        const int latencyTests = made - 3;
        if (std::string(options).empty()) {
            ASSERT_EQ(latencyTests, 0);
        } else {
            ASSERT_GT(latencyTests, 1) << "no latency test ran";
        }
        struct Failing {
            int creation;  // from 1
            Made kind;
        };
        std::vector<Failing> table;
        if (latencyTests > 0) table.insert(table.end(), {{1, Made::LatencyTest}, {latencyTests, Made::LatencyTest}});
        table.insert(table.end(), {{latencyTests + 1, Made::KeepAlive},
                                   {latencyTests + 2, Made::Notice},
                                   {latencyTests + 3, Made::UpdateCheck}});

        for (const Failing& failing : table) {
            const Made kind = failing.kind;
            SCOPED_TRACE(NameOf(kind));
            ClearReceived();
            const int threadsBefore = tavrin_test::ThreadCount();
            const int descriptorsBefore = tavrin::CountOpenFds();
            const int code = Start(options, failing.creation);
            ASSERT_EQ(TheCreations().failed.load(), 1);
            if (kind == Made::KeepAlive || kind == Made::Notice) {
                EXPECT_EQ(code, TK_ERR_SYSTEM);
                EXPECT_EQ(LinesWith(kind == Made::KeepAlive ? "the keep-alive thread did not start, errid:10000010."
                                                            : "the notice thread did not start, errid:10000010."),
                          1);
                ExpectNothingRunning(threadsBefore, descriptorsBefore);
            } else {
                EXPECT_EQ(code, TK_SUCCESS);
                if (kind == Made::UpdateCheck) {
                    EXPECT_EQ(LinesWith("the update check thread did not start"), 1);
                }
                ExpectAWholeSession();
            }
            ASSERT_EQ(stop(), TK_SUCCESS);

            // The next start, with every creation served.
            ClearReceived();
            ASSERT_EQ(Start(options, 0), TK_SUCCESS);
            ExpectAWholeSession();
            ASSERT_EQ(stop(), TK_SUCCESS);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
