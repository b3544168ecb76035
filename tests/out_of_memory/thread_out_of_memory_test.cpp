// Allocations that fail on the library's own threads while csq, chq and cnq subscriptions are
// served: the process lives on, and once memory is back its next calls return codes, a new
// subscription delivers and stop ends the session. Each case runs in a child process of its own
// against the tavrin-sim program, so that every thread of the child but its first is the
// library's. The child's operator new, once armed, fails every Nth allocation made off its first
// thread. The file is a test program of its own, since its operator new serves the whole program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "interface/TavrinAPI.h"
#include "tests/core/thread_wait_until.h"
#include "tests/sim_program.h"

namespace {

std::atomic<unsigned> g_failEvery{0};  // 0: every allocation is served
std::atomic<unsigned> g_allocations{0};
std::atomic<unsigned> g_failed{0};
std::atomic<std::thread::id> g_spared{};  // the child's first thread: its calls are the caller's

}  // namespace

void* operator new(std::size_t size) {
    const unsigned every = g_failEvery.load(std::memory_order_relaxed);
    if (every != 0 && std::this_thread::get_id() != g_spared.load(std::memory_order_relaxed) &&
        g_allocations.fetch_add(1, std::memory_order_relaxed) % every == every - 1) {
        g_failed.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}

// The other forms share it, so that every plain allocation and release is this file's (a
// sanitizer's own forms would see a release of another form's block as a mismatch).
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using tavrin::testing_support::WaitUntil;

std::atomic<int> g_data{0};
std::atomic<int> g_outOfMemory{0};

int Count(const _tagTKMSG* message, void*) {
    if (message->err == TK_ERR_OUT_OF_MEMORY) g_outOfMemory.fetch_add(1);
    if (message->err == 0 && message->data != nullptr) g_data.fetch_add(1);
    return 0;
}

int IgnoreLine(const char*) { return 0; }

_tagTKLoginInfo Account() {
    _tagTKLoginInfo record{};
    std::snprintf(record.userName, sizeof record.userName, "simuser");
    std::snprintf(record.password, sizeof record.password, "simpass");
    return record;
}

// Runs in the child: 0, or the number of the first check that failed (listed at the test).
int ServeWhileAllocationsFail(unsigned every, const tavrin_test::SimProgram& sim) {
    setserverlistdir(sim.Folder().c_str());
    const _tagTKLoginInfo account = Account();
    if (start(&account, "", IgnoreLine) != TK_SUCCESS) return 11;
    int err = 0;
    const int quotes = csq("600000.SH,000001.SZ", "NOW,VOLUME,HIGH,LOW", "", Count, nullptr, &err);
    const int deep = chq("510300.SH", "PDNUM,PAMT", "", Count, nullptr, &err);
    const int news = cnq("600000.SH", "companynews", "", Count, nullptr, &err);
    if (quotes < 0 || deep < 0 || news < 0) return 12;
    if (!WaitUntil([] { return g_data.load() > 20; })) return 13;

    g_failEvery = every;
    // Pushes keep coming while allocations fail: a thread that let the failure out ends the process here.
    const int dataBefore = g_data.load();
    const bool served = WaitUntil([&] { return g_failed.load() >= 5 && g_data.load() > dataBefore + 100; });
    g_failEvery = 0;
    if (!served) {
        std::fprintf(stderr, "allocations failed: %u, data messages: %d (%d before), 10000003 messages: %d\n",
                     g_failed.load(), g_data.load(), dataBefore, g_outOfMemory.load());
        return 14;
    }

    // Memory is back: the calls answer, a new subscription delivers, stop ends the session.
    if (csqcancel(quotes) != TK_SUCCESS || chqcancel(deep) != TK_SUCCESS) return 15;
    cnqcancel(news);  // 0, or the code of a link rebuilt meanwhile: it answers
    const int dataAfter = g_data.load();
    if (csq("600000.SH", "NOW", "", Count, nullptr, &err) < 0) return 16;
    if (!WaitUntil([&] { return g_data.load() > dataAfter; })) return 17;
    if (stop() != TK_SUCCESS) return 18;
    return 0;
}

// Where the child notes its simulator for the parent, which ends it should the child die first.
std::string SimNote(pid_t parent) {
    return (std::filesystem::temp_directory_path() / ("tavrin-oom-sim-" + std::to_string(parent))).string();
}

void RunChild(unsigned every) {
    g_spared = std::this_thread::get_id();
    int code = 10;
    {
        tavrin_test::SimProgram sim(R"({"quotes": {"compress": 1, "streamPeriodMs": 2}})");
        std::ofstream(SimNote(getppid())) << sim.Pid() << ' ' << sim.Folder();
        if (sim.Ready()) code = ServeWhileAllocationsFail(every, sim);
    }
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the leak check of an address-sanitized build: what the failed allocations left
    // behind shows here.
    if (code == 0 && __lsan_do_recoverable_leak_check() != 0) code = 19;
#endif
    _exit(code);
}

// The simulator of a child that died before it could end it.
void EndChildSim() {
    const std::string note = SimNote(getpid());
    pid_t pid = -1;
    std::string folder;
    std::ifstream(note) >> pid >> folder;
    if (pid > 0) kill(pid, SIGTERM);
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    std::filesystem::remove(note, ignored);
}

struct FailureRate {
    const char* name;
    unsigned every;
};

class ThreadOutOfMemoryTest : public ::testing::TestWithParam<FailureRate> {};

// Exit codes: 10 simulator, 11 start, 12 subscribe, 13 first data, 14 no data while allocations
// failed, 15 cancel, 16 subscribe after, 17 no data after, 18 stop, 19 leaks (address-sanitized
// builds); a signal: the process was ended.
TEST_P(ThreadOutOfMemoryTest, ProcessSurvivesAndTheSessionAnswersAfter) {
#ifndef TAVRIN_SIM_PATH
    GTEST_SKIP() << "built without the simulator program";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunChild(GetParam().every), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
    EndChildSim();
#endif
}

INSTANTIATE_TEST_SUITE_P(EveryNth, ThreadOutOfMemoryTest,
                         ::testing::Values(FailureRate{"Every50th", 50}, FailureRate{"Every200th", 200}),
                         [](const ::testing::TestParamInfo<FailureRate>& info) { return info.param.name; });

}  // namespace
