// Allocations that fail while the library works, each case in a child process of its own against
// the tavrin-sim program. The child's operator new, once armed, fails every Nth allocation (of at
// least a given size) made off a spared thread. The file is a test program of its own, since its
// operator new serves the whole program.
// - On the library's own threads only (the child's first thread spared), while csq, chq and cnq
//   subscriptions are served: the process lives on, and once memory is back its next calls return
//   codes, a new subscription delivers and stop ends the session.
// - On every thread, the caller's included, while the caller runs the data and subscription calls
//   in a loop with a csq and a cnq subscription live, then stops: every call returns, a lost
//   completion ending as a code, none names damaged data, a damaged gzip body or a failed HTTP
//   exchange for a failed allocation, and no end path (cancel, stop, the records' destructors)
//   lets a failed allocation end the process or leak.
// - On one thread only, during its first inflated answer: that call answers 10000003, and the
//   thread's later calls answer 0, also after stop and start (nothing keeps the failure).
// - One failed allocation on the news query connection's thread while a query waits for its
//   answer: the connection is rebuilt, the query ends at once with 10000003, and the next answers.
// The inflater's own allocations (libdeflate's) are served by the same operator new.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "news/info_mgr.h"
#include "tests/core/thread_wait_until.h"
#include "tests/sanitized.h"
#include "tests/sim_program.h"

namespace {

std::atomic<unsigned> g_failEvery{0};  // 0: every allocation is served
std::atomic<std::size_t> g_failFrom{0};  // smaller allocations are always served
std::atomic<unsigned> g_allocations{0};
std::atomic<unsigned> g_failed{0};
// Allocations of this thread are always served (no thread has the default id: none is spared).
std::atomic<std::thread::id> g_spared{};
// The next allocations of the news query connection's thread that fail (set once the library runs).
std::atomic<int> g_failOnQueryLink{0};

bool FailsOnQueryLink() {
    return g_failOnQueryLink.load(std::memory_order_relaxed) > 0 && tavrin::GetInfoMgr().QueryThread().OnOwnThread() &&
           g_failOnQueryLink.fetch_sub(1) > 0;
}

// When set, only this thread's allocations fail.
std::atomic<std::thread::id> g_failing{};

bool MayFail(std::thread::id self) {
    const std::thread::id failing = g_failing.load(std::memory_order_relaxed);
    return self != g_spared.load(std::memory_order_relaxed) && (failing == std::thread::id() || failing == self);
}

}  // namespace

void* operator new(std::size_t size) {
    if (FailsOnQueryLink()) {
        g_failed.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    const unsigned every = g_failEvery.load(std::memory_order_relaxed);
    if (every != 0 && size >= g_failFrom.load(std::memory_order_relaxed) && MayFail(std::this_thread::get_id()) &&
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

// ---- Every export, allocations failing on every thread ----------------------------------------

// The call the child is in, for the watchdog.
std::atomic<const char*> g_call{"start"};

// Ends the child with code 40, naming the call it is in, when the child has not finished within
// `limit`: a call that never returns fails its case instead of hanging it. Made before allocations
// fail; its thread allocates nothing afterwards.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) : thread_([this, limit] { Watch(limit); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        finished_.notify_all();
        thread_.join();
    }

private:
    void Watch(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (finished_.wait_for(lock, limit, [this] { return done_; })) return;
        const char* call = g_call.load();
        const char head[] = "this call did not return: ";
        (void)!write(STDERR_FILENO, head, sizeof head - 1);
        (void)!write(STDERR_FILENO, call, std::strlen(call));
        (void)!write(STDERR_FILENO, "\n", 1);
        _exit(40);
    }

    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread thread_;
};

// The first call that answered with something other than a result code, and its answer.
std::atomic<const char*> g_wrongAnswer{nullptr};
std::atomic<int> g_wrongCode{0};
// The first call that named a cause other than memory while the simulator sent nothing wrong.
std::atomic<const char*> g_wrongCause{nullptr};
std::atomic<int> g_wrongCauseCode{0};

bool IsResultCode(int code) {
    return code == TK_SUCCESS || (code >= TK_ERR_GENERAL && code <= TK_ERR_INFO_BLOCK_CODE_REPEAT);
}

// Damaged data, a damaged gzip body or a failed HTTP exchange: the simulator sends none of them,
// so a call that answers one read a failed allocation as the peer's fault.
bool NamesAPeerFault(int code) { return code == TK_ERR_PARSE_DATA || code == TK_ERR_GZIP || code == TK_ERR_HTTP; }

void Expect(bool answered, int code) {
    const char* none = nullptr;
    if (!answered && g_wrongAnswer.compare_exchange_strong(none, g_call.load())) g_wrongCode = code;
    none = nullptr;
    if (NamesAPeerFault(code) && g_wrongCause.compare_exchange_strong(none, g_call.load())) g_wrongCauseCode = code;
}

void ExpectCode(int code) { Expect(IsResultCode(code), code); }

// A data call: its code, and a record only with 0.
template <typename Record>
void ExpectRecord(int code, Record* record) {
    Expect(IsResultCode(code) && (code == TK_SUCCESS || record == nullptr), code);
    releasedata(record);
}

// A subscribing call: a serial id with 0, or -1 with a code.
void ExpectSubscription(int serialId, int err) {
    Expect((serialId > 0 && err == TK_SUCCESS) || (serialId == -1 && IsResultCode(err) && err != TK_SUCCESS), err);
}

struct ExportCall {
    const char* name;
    void (*call)();
};

// One round of the loop: each call with arguments the simulator answers.
const ExportCall kExportCalls[] = {
    {"tradedates",
     [] {
         _tagTKDATA* out = nullptr;
         ExpectRecord(tradedates("2024-01-01", "2024-01-31", "", &out), out);
     }},
    {"csd",
     [] {
         _tagTKDATA* out = nullptr;
         ExpectRecord(csd("600000.SH,000001.SZ", "CLOSE,PCTCHG", "2024-03-01", "2024-03-29", "", &out), out);
     }},
    {"csqsnapshot",
     [] {
         _tagTKDATA* out = nullptr;
         ExpectRecord(csqsnapshot("600000.SH,000001.SZ", "NOW,VOLUME", "", &out), out);
     }},
    {"csq and csqcancel",
     [] {
         int err = -1;
         const int serialId = csq("000001.SZ", "NOW,HIGH", "", Count, nullptr, &err);
         ExpectSubscription(serialId, err);
         if (serialId > 0) ExpectCode(csqcancel(serialId));
     }},
    {"cnq and cnqcancel",
     [] {
         int err = -1;
         const int serialId = cnq("000001.SZ", "companynews", "", Count, nullptr, &err);
         ExpectSubscription(serialId, err);
         if (serialId > 0) ExpectCode(cnqcancel(serialId));
     }},
    {"cfn",
     [] {
         _tagTKDATA* out = nullptr;
         ExpectRecord(cfn("600000.SH", "companynews", 2, "count=2", &out), out);
     }},
    {"sector",
     [] {
         _tagTKDATA* out = nullptr;
         ExpectRecord(sector("0001", "2024-03-05", "", &out), out);
     }},
    {"cst",
     [] {
         int err = -1;
         const int serialId = cst("600000.SH", "NOW", "20240603093000", "20240603094000", "", Count, nullptr, &err);
         ExpectSubscription(serialId, err);
     }},
};

// Runs in the child: 0, or the number of the first check that failed (listed at the test).
int CallEveryExportWhileAllocationsFail(unsigned every, const tavrin_test::SimProgram& sim) {
    // The calls' own time-outs, shortened (the news query's counts ticks of the process timer): a
    // completion lost to a failed allocation ends as a code within the case's time.
    tavrin::OverrideTiming(tavrin::Timing::ProcessTimerPeriodMs, 20);
    tavrin::OverrideTiming(tavrin::Timing::InfoSubscribeWaitMs, 1500);
    tavrin::OverrideTiming(tavrin::Timing::SnapshotAnswerWaitMs, 1500);
    tavrin::OverrideTiming(tavrin::Timing::IntradayAnswerWaitMs, 1500);
    tavrin::OverrideTiming(tavrin::Timing::InfoFirstPushPauseMs, 0);
    setserverlistdir(sim.Folder().c_str());
    const _tagTKLoginInfo account = Account();
    if (start(&account, "", IgnoreLine) != TK_SUCCESS) return 31;
    int err = 0;
    const int quotes = csq("600000.SH,000001.SZ", "NOW,VOLUME,HIGH,LOW", "", Count, nullptr, &err);
    const int news = cnq("600000.SH", "companynews", "", Count, nullptr, &err);
    if (quotes < 0 || news < 0) return 32;
    if (!WaitUntil([] { return g_data.load() > 20; })) return 33;

    const Watchdog watchdog(std::chrono::seconds(tavrin_test::kSanitized ? 90 : 30));
    // At least 2.5 s, and on a slow machine until ten allocations have failed (at most 15 s).
    const auto began = std::chrono::steady_clock::now();
    const auto loopEnd = began + std::chrono::milliseconds(2500);
    const auto giveUp = began + std::chrono::seconds(15);
    g_failFrom = 32;
    g_failEvery = every;
    for (auto now = began; now < loopEnd || (g_failed.load() < 10 && now < giveUp);
         now = std::chrono::steady_clock::now()) {
        for (const ExportCall& call : kExportCalls) {
            g_call = call.name;
            call.call();
        }
    }
    g_call = "csqcancel(0)";
    ExpectCode(csqcancel(0));
    g_call = "cnqcancel(0)";
    ExpectCode(cnqcancel(0));
    g_call = "stop";
    const int stopped = stop();
    g_failEvery = 0;
    g_call = "the end of the child";
    if (const char* call = g_wrongAnswer.load()) {
        std::fprintf(stderr, "%s answered with no result code, or a record without 0: %d\n", call, g_wrongCode.load());
        return 34;
    }
    if (const char* call = g_wrongCause.load()) {
        std::fprintf(stderr, "%s answered %d for a failed allocation\n", call, g_wrongCauseCode.load());
        return 37;
    }
    if (stopped != TK_SUCCESS) {
        std::fprintf(stderr, "stop answered %d\n", stopped);
        return 35;
    }
    if (g_failed.load() < 10) {
        std::fprintf(stderr, "only %u allocations failed\n", g_failed.load());
        return 36;
    }
    return 0;
}

// ---- A news query connection that loses a frame to memory ------------------------------------

struct NewsQuery {
    const char* name;
    int (*call)();
};

const NewsQuery kNewsQueries[] = {
    {"cfn",
     [] {
         _tagTKDATA* out = nullptr;
         const int code = cfn("600000.SH", "companynews", 2, "count=1", &out);
         releasedata(out);
         return code;
     }},
    {"cfnquery",
     [] {
         _tagTKDATA* out = nullptr;
         const int code = cfnquery("", &out);
         releasedata(out);
         return code;
     }},
};

// Runs in the child: 0, or the number of the first check that failed (listed at the test). The
// query's countdown stays at 300 s.
int LoseQueryConnectionToMemory(unsigned, const tavrin_test::SimProgram& sim) {
    setserverlistdir(sim.Folder().c_str());
    const _tagTKLoginInfo account = Account();
    if (start(&account, "", IgnoreLine) != TK_SUCCESS) return 51;
    int check = 52;
    for (const NewsQuery& query : kNewsQueries) {
        // The connection is up; once this answer was handed on, its thread allocates nothing until
        // the next frame comes in: the answer of the query below.
        if (query.call() != TK_SUCCESS) return check;
        g_failOnQueryLink = 1;
        const auto began = std::chrono::steady_clock::now();
        const int code = query.call();
        const auto spent = std::chrono::steady_clock::now() - began;
        const int unspent = g_failOnQueryLink.exchange(0);
        if (code != TK_ERR_OUT_OF_MEMORY || spent > std::chrono::seconds(20) || unspent > 0) {
            std::fprintf(stderr, "%s answered %d after %lld ms (%d failures unspent)\n", query.name, code,
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()),
                         unspent);
            return check + 1;
        }
        if (query.call() != TK_SUCCESS) return check + 2;
        check += 3;
    }
    if (stop() != TK_SUCCESS) return 58;
    return 0;
}

// ---- One thread's inflater after a failed allocation -------------------------------------------

int CallTradeDates() {
    _tagTKDATA* out = nullptr;
    const int code = tradedates("2024-01-01", "2024-01-31", "", &out);
    releasedata(out);
    return code;
}

// Runs in the child: 0, or the number of the first check that failed (listed at the test).
// Every `every`th allocation of at least 1 KiB fails on a fresh thread during its first gzip
// answer (the thread's decompressor is one of them).
int InflateAgainAfterAFailedAllocation(unsigned every, const tavrin_test::SimProgram& sim) {
    setserverlistdir(sim.Folder().c_str());
    const _tagTKLoginInfo account = Account();
    if (start(&account, "", IgnoreLine) != TK_SUCCESS) return 51;
    if (CallTradeDates() != TK_SUCCESS) return 52;  // the answer is served and inflates

    int first = -1;
    int later[3] = {-1, -1, -1};
    int afterRestart = -1;
    std::thread caller([&] {
        g_failFrom = 1024;
        g_failing = std::this_thread::get_id();
        g_failEvery = every;
        first = CallTradeDates();
        g_failEvery = 0;
        for (int& code : later) code = CallTradeDates();
        if (stop() != TK_SUCCESS || start(&account, "", IgnoreLine) != TK_SUCCESS) return;
        afterRestart = CallTradeDates();
    });
    caller.join();
    const int stopped = stop();
    std::fprintf(stderr, "allocations failed: %u; the call that met them: %d; later: %d %d %d; after a restart: %d\n",
                 g_failed.load(), first, later[0], later[1], later[2], afterRestart);
    if (g_failed.load() == 0) return 53;
    for (int code : later) {
        if (code != TK_SUCCESS) return 54;
    }
    if (afterRestart != TK_SUCCESS) return 55;
    if (first != TK_ERR_OUT_OF_MEMORY) return 56;
    if (stopped != TK_SUCCESS) return 57;
    return 0;
}

// ---- The child processes ---------------------------------------------------------------------

void* InflaterAllocate(std::size_t size) { return ::operator new(size, std::nothrow); }
void InflaterFree(void* block) { ::operator delete(block); }

// Where the child notes its simulator for the parent, which ends it should the child die first.
std::string SimNote(pid_t parent) {
    return (std::filesystem::temp_directory_path() / ("tavrin-oom-sim-" + std::to_string(parent))).string();
}

using ChildBody = int (*)(unsigned every, const tavrin_test::SimProgram& sim);

void RunChild(ChildBody body, unsigned every, const char* scenario) {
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

struct FailureRate {
    const char* name;
    unsigned every;
};

std::string RateName(const ::testing::TestParamInfo<FailureRate>& info) { return info.param.name; }

constexpr const char* kFastQuotes = R"({"quotes": {"compress": 1, "streamPeriodMs": 2}})";

class ThreadOutOfMemoryTest : public ::testing::TestWithParam<FailureRate> {};

// Exit codes: 10 simulator, 11 start, 12 subscribe, 13 first data, 14 no data while allocations
// failed, 15 cancel, 16 subscribe after, 17 no data after, 18 stop, 19 leaks (address-sanitized
// builds); a signal: the process was ended.
TEST_P(ThreadOutOfMemoryTest, ProcessSurvivesAndTheSessionAnswersAfter) {
#ifndef TAVRIN_SIM_PATH
    GTEST_SKIP() << "built without the simulator program";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_spared = std::this_thread::get_id();  // the caller's calls are served
            RunChild(ServeWhileAllocationsFail, GetParam().every, kFastQuotes);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
    EndChildSim();
#endif
}

INSTANTIATE_TEST_SUITE_P(EveryNth, ThreadOutOfMemoryTest,
                         ::testing::Values(FailureRate{"Every50th", 50}, FailureRate{"Every200th", 200}), RateName);

class EveryThreadOutOfMemoryTest : public ::testing::TestWithParam<FailureRate> {};

// Exit codes: 10 simulator, 31 start, 32 subscribe, 33 first data, 34 a call answered with no
// result code, 35 stop did not return 0, 36 too few allocations failed, 37 a call answered
// 10000004, 10000005 or 10002010 (named on the child's error output), 19 leaks
// (address-sanitized builds), 40 a call did not return (named on the child's error output); a
// signal: the process was ended.
TEST_P(EveryThreadOutOfMemoryTest, EveryCallReturnsACodeAndStopEnds) {
#ifndef TAVRIN_SIM_PATH
    GTEST_SKIP() << "built without the simulator program";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunChild(CallEveryExportWhileAllocationsFail, GetParam().every, kFastQuotes),
                ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
    EndChildSim();
#endif
}

INSTANTIATE_TEST_SUITE_P(EveryNth, EveryThreadOutOfMemoryTest,
                         ::testing::Values(FailureRate{"Every500th", 500}, FailureRate{"Every200th", 200},
                                           FailureRate{"Every100th", 100}, FailureRate{"Every50th", 50}),
                         RateName);

// Exit codes: 10 simulator, 51 start, 52 cfn before, 53 the cfn that met the failure did not end
// at once with 10000003, 54 cfn after, 55 to 57 the same for cfnquery, 58 stop, 19 leaks
// (address-sanitized builds).
TEST(QueryConnectionOutOfMemoryTest, WaitingQueryEndsAtOnceAndTheNextAnswers) {
#ifndef TAVRIN_SIM_PATH
    GTEST_SKIP() << "built without the simulator program";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunChild(LoseQueryConnectionToMemory, 0, ""), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
    EndChildSim();
#endif
}

// Exit codes: 10 simulator, 51 start, 52 a first tradedates did not answer 0, 53 no allocation
// failed, 54 a later call on the thread did not answer 0, 55 nor after stop and start, 56 the
// call that met the failure did not answer 10000003, 57 stop, 19 leaks (address-sanitized
// builds); the child's error output gives every answer.
TEST(ThreadInflaterOutOfMemoryTest, TheThreadsLaterCallsAnswer) {
#ifndef TAVRIN_SIM_PATH
    GTEST_SKIP() << "built without the simulator program";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunChild(InflateAgainAfterAFailedAllocation, 1, ""), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
    EndChildSim();
#endif
}

}  // namespace
