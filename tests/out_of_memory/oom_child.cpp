#include "tests/out_of_memory/oom_child.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace oom_child {

std::atomic<const char*> g_call{"start"};

_tagTKLoginInfo Account() {
    _tagTKLoginInfo record{};
    std::snprintf(record.userName, sizeof record.userName, "simuser");
    std::snprintf(record.password, sizeof record.password, "simpass");
    return record;
}

int IgnoreLine(const char*) { return 0; }

Watchdog::Watchdog(std::chrono::seconds limit) : thread_([this, limit] { Watch(limit); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    thread_.join();
}

void Watchdog::Watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_.wait_for(lock, limit, [this] { return done_; })) return;
    const char* call = g_call.load();
    const char head[] = "this call did not return: ";
    (void)!write(STDERR_FILENO, head, sizeof head - 1);
    (void)!write(STDERR_FILENO, call, std::strlen(call));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(40);
}

#ifdef TAVRIN_SIM_PATH
namespace {

// The inflater's own allocations (libdeflate's) are served by the program's operator new.
void* InflaterAllocate(std::size_t size) { return ::operator new(size, std::nothrow); }
void InflaterFree(void* block) { ::operator delete(block); }

// Where the child notes its simulator for the parent, which ends it should the child die first.
std::string SimNote(pid_t parent) {
    return (std::filesystem::temp_directory_path() / ("tavrin-oom-sim-" + std::to_string(parent))).string();
}

[[noreturn]] void RunChild(ChildBody body, unsigned every, const char* scenario) {
    // Before any decompressor exists, as libdeflate asks.
    libdeflate_set_memory_allocator(InflaterAllocate, InflaterFree);
    int code = 10;
    {
        tavrin_test::SimProgram sim(scenario);
        std::ofstream(SimNote(getppid())) << sim.Pid() << ' ' << sim.Folder();
        if (sim.Ready()) code = body(every, sim);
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

}  // namespace

void ExpectChildPasses(ChildBody body, unsigned every, const char* scenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A sanitizer's report in the child fails the case as well.
    EXPECT_EXIT(RunChild(body, every, scenario), ::testing::ExitedWithCode(0),
                ::testing::Not(::testing::HasSubstr("Sanitizer")));
    GTEST_FLAG_SET(death_test_style, "fast");
    EndChildSim();
}
#endif

}  // namespace oom_child
