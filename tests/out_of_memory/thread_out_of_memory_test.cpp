// Allocations that fail while the library works (failing_allocator.h), each case in a child
// process of its own against the tavrin-sim program (oom_child.h). In builds without a sanitizer
// the C library's allocations fail as well as operator new's.
// - On the library's own threads only (the child's first thread spared), while csq, chq and cnq
//   subscriptions are served: the process lives on, no message names a cause other than memory,
//   and once memory is back its next calls return codes, a new subscription delivers and stop
//   ends the session.
// - On every thread, the caller's included, while the caller calls every family in a loop with a
//   csq and a cnq subscription live: every call returns, a lost completion ending as a code, and
//   none (no message either) names damaged data, a damaged gzip body, an internal fault or a
//   failed HTTP exchange for a failed allocation. Once memory is back a call of every family
//   answers 0 and a new csq, chq and cnq deliver in the same session, and stop ends it; no end
//   path (cancel, stop, the records' destructors) lets a failed allocation end the process or
//   leak.
// - On one thread only, during its first inflated answer (its allocations of 1 KiB and more, or
//   only its callocs, which the C library's registrations of per-thread destructors use): the
//   process lives, that call answers 10000003 (or 0 when nothing it needed failed), and the
//   thread's later calls answer 0, also after stop and start (nothing keeps the failure).
// - One failed allocation on the news query connection's thread while a query waits for its
//   answer: the connection is rebuilt, the query ends at once with 10000003, and the next answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "news/info_mgr.h"
#include "tests/core/thread_wait_until.h"
#include "tests/out_of_memory/failing_allocator.h"
#include "tests/out_of_memory/oom_child.h"
#include "tests/sanitized.h"
#include "tests/sim_program.h"

namespace {

using failing_allocator::FailEvery;
using failing_allocator::Failed;
using failing_allocator::StopFailing;
using oom_child::Account;
using oom_child::g_call;
using oom_child::IgnoreLine;
using tavrin::testing_support::WaitUntil;

// A code that names a cause other than memory: damaged data, a damaged gzip body, an internal
// fault or a failed HTTP exchange. The simulator gives none of them, so a call or message that
// answers one read a failed allocation as something else.
bool NamesAnotherCause(int code) {
    return code == TK_ERR_PARSE_DATA || code == TK_ERR_GZIP || code == TK_ERR_INTERNAL || code == TK_ERR_HTTP;
}

std::atomic<int> g_data{0};
std::atomic<int> g_outOfMemory{0};
// The first message code that named another cause.
std::atomic<int> g_wrongMessage{0};

// Counts every message; `user`, when set, is the subscription's own count of data messages.
int Count(const _tagTKMSG* message, void* user) {
    if (message->err == TK_ERR_OUT_OF_MEMORY) g_outOfMemory.fetch_add(1);
    if (NamesAnotherCause(message->err)) {
        int none = 0;
        g_wrongMessage.compare_exchange_strong(none, message->err);
    }
    if (message->err == 0 && message->data != nullptr) {
        g_data.fetch_add(1);
        if (user != nullptr) static_cast<std::atomic<int>*>(user)->fetch_add(1);
    }
    return 0;
}

// Prints the message code that named another cause; false when there was one.
bool NoMessageNamedAnotherCause() {
    const int code = g_wrongMessage.load();
    if (code != 0) std::fprintf(stderr, "a subscription's message answered %d for a failed allocation\n", code);
    return code == 0;
}

// Quotes pushed every 2 ms, compressed; a snapshot of each group every millisecond.
constexpr const char* kFastQuotes = R"({"quotes": {"compress": 1, "streamPeriodMs": 2}, "snapshotFrequenceMs": 1})";

// ---- The library's own threads ----------------------------------------------------------------

// Runs in the child: 0, or the number of the first check that failed (listed at the test).
int ServeWhileAllocationsFail(unsigned every, const tavrin_test::SimProgram& sim) {
    failing_allocator::SpareThread(std::this_thread::get_id());  // the caller's calls are served
    setserverlistdir(sim.Folder().c_str());
    const _tagTKLoginInfo account = Account();
    if (start(&account, "", IgnoreLine) != TK_SUCCESS) return 11;
    int err = 0;
    const int quotes = csq("600000.SH,000001.SZ", "NOW,VOLUME,HIGH,LOW", "", Count, nullptr, &err);
    const int deep = chq("510300.SH", "PDNUM,PAMT", "", Count, nullptr, &err);
    const int news = cnq("600000.SH", "companynews", "", Count, nullptr, &err);
    if (quotes < 0 || deep < 0 || news < 0) return 12;
    if (!WaitUntil([] { return g_data.load() > 20; })) return 13;

    FailEvery(every);
    // Pushes keep coming while allocations fail: a thread that let the failure out ends the process here.
    const int dataBefore = g_data.load();
    const bool served = WaitUntil([&] { return Failed() >= 5 && g_data.load() > dataBefore + 100; });
    StopFailing();
    if (!served) {
        std::fprintf(stderr, "allocations failed: %u, data messages: %d (%d before), 10000003 messages: %d\n",
                     Failed(), g_data.load(), dataBefore, g_outOfMemory.load());
        return 14;
    }
    if (!NoMessageNamedAnotherCause()) return 20;

    // Memory is back: the calls answer, a new subscription delivers, stop ends the session.
    if (csqcancel(quotes) != TK_SUCCESS || chqcancel(deep) != TK_SUCCESS) return 15;
    cnqcancel(news);  // 0, or the code of a link rebuilt meanwhile: it answers
    const int dataAfter = g_data.load();
    if (csq("600000.SH", "NOW", "", Count, nullptr, &err) < 0) return 16;
    if (!WaitUntil([&] { return g_data.load() > dataAfter; })) return 17;
    if (stop() != TK_SUCCESS) return 18;
    return 0;
}

// ---- Every family, allocations failing on every thread ----------------------------------------

// What a call gave: whether the answer had the form of one (a result code; a record only with 0;
// a serial id with 0 or -1 with a code), and its code.
struct Answer {
    bool wellFormed;
    int code;
};

bool IsResultCode(int code) {
    return code == TK_SUCCESS || (code >= TK_ERR_GENERAL && code <= TK_ERR_INFO_BLOCK_CODE_REPEAT);
}

Answer Code(int code) { return {IsResultCode(code), code}; }

template <typename Record>
Answer RecordAnswer(int code, Record* record) {
    releasedata(record);
    return {IsResultCode(code) && (code == TK_SUCCESS || record == nullptr), code};
}

// A subscription taken and cancelled at once: the subscribe's code, else the cancel's.
Answer SubscribedAndCancelled(int serialId, int err, int (*cancel)(int)) {
    const bool wellFormed = (serialId > 0 && err == TK_SUCCESS) || (serialId == -1 && IsResultCode(err) && err != 0);
    if (!wellFormed || serialId < 0) return {wellFormed, err};
    return Code(cancel(serialId));
}

// One call of a family: `data` hands out a record, `call` is any other.
struct FamilyCall {
    const char* name;
    int (*data)(_tagTKDATA** out);
    Answer (*call)();

    Answer operator()() const {
        if (call != nullptr) return call();
        _tagTKDATA* out = nullptr;
        const int code = data(&out);
        return RecordAnswer(code, out);
    }
};

// A call of every family, each with arguments the simulator answers with 0.
const FamilyCall kFamilyCalls[] = {
    {"tradedates", [](_tagTKDATA** out) { return tradedates("2024-01-01", "2024-01-31", "", out); }, nullptr},
    {"csd",
     [](_tagTKDATA** out) { return csd("600000.SH,000001.SZ", "CLOSE,PCTCHG", "2024-03-01", "2024-03-29", "", out); },
     nullptr},
    {"css", [](_tagTKDATA** out) { return css("600000.SH,000001.SZ", "CLOSE,HIGH", "", out); }, nullptr},
    {"sector", [](_tagTKDATA** out) { return sector("0001", "2024-03-05", "", out); }, nullptr},
    {"ctr", nullptr,
     [] {
         _tagTKCtrData* out = nullptr;
         const int code = ctr("STOCKINFO", "SECUCODE,OLDID", "", &out);
         return RecordAnswer(code, out);
     }},
    {"edb", [](_tagTKDATA** out) { return edb("E1234567", "ISLATEST=1", out); }, nullptr},
    {"csc", [](_tagTKDATA** out) { return csc("600000.SH", "CLOSE", "2024-03-18", "2024-03-19", "", out); }, nullptr},
    {"pquery", [](_tagTKDATA** out) { return pquery("", out); }, nullptr},
    {"csqsnapshot", [](_tagTKDATA** out) { return csqsnapshot("600000.SH,000001.SZ", "NOW,VOLUME", "", out); },
     nullptr},
    {"chqsnapshot", [](_tagTKDATA** out) { return chqsnapshot("510300.SH", "PDNUM", "", out); }, nullptr},
    {"cfn", [](_tagTKDATA** out) { return cfn("600000.SH", "companynews", 2, "count=2", out); }, nullptr},
    {"cfnquery", [](_tagTKDATA** out) { return cfnquery("", out); }, nullptr},
    {"csq and csqcancel", nullptr,
     [] {
         int err = -1;
         const int serialId = csq("000001.SZ", "NOW,HIGH", "", Count, nullptr, &err);
         return SubscribedAndCancelled(serialId, err, csqcancel);
     }},
    {"chq and chqcancel", nullptr,
     [] {
         int err = -1;
         const int serialId = chq("159915.SZ", "PDNUM", "", Count, nullptr, &err);
         return SubscribedAndCancelled(serialId, err, chqcancel);
     }},
    {"cnq and cnqcancel", nullptr,
     [] {
         int err = -1;
         const int serialId = cnq("000001.SZ", "companynews", "", Count, nullptr, &err);
         return SubscribedAndCancelled(serialId, err, cnqcancel);
     }},
    {"cst", nullptr,
     [] {
         int err = -1;
         const int serialId = cst("600000.SH", "NOW", "20240603093000", "20240603094000", "", Count, nullptr, &err);
         return Answer{(serialId > 0 && err == 0) || (serialId == -1 && IsResultCode(err) && err != 0), err};
     }},
};

// The first call that answered with no result code or a wrong form, and the first that named
// another cause, with their codes.
std::atomic<const char*> g_wrongAnswer{nullptr};
std::atomic<int> g_wrongCode{0};
std::atomic<const char*> g_wrongCause{nullptr};
std::atomic<int> g_wrongCauseCode{0};

void Expect(const Answer& answer) {
    const char* none = nullptr;
    if (!answer.wellFormed && g_wrongAnswer.compare_exchange_strong(none, g_call.load())) g_wrongCode = answer.code;
    none = nullptr;
    if (NamesAnotherCause(answer.code) && g_wrongCause.compare_exchange_strong(none, g_call.load())) {
        g_wrongCauseCode = answer.code;
    }
}

// Once memory is back, in the same session: a call of every family answers 0, and a new csq, chq
// and cnq deliver. 0, or the number of the check that failed.
int EveryFamilyWorks() {
    // A cnqcancel that failed left its subscription: they are cancelled together.
    g_call = "cnqcancel(0)";
    if (const int code = cnqcancel(0)) {
        std::fprintf(stderr, "once memory was back, cnqcancel(0) answered %d\n", code);
        return 41;
    }
    for (const FamilyCall& call : kFamilyCalls) {
        g_call = call.name;
        const Answer answer = call();
        if (answer.code != TK_SUCCESS) {
            std::fprintf(stderr, "once memory was back, %s answered %d\n", call.name, answer.code);
            return 41;
        }
    }
    g_call = "new subscriptions";
    static std::atomic<int> quotes{0};
    static std::atomic<int> deep{0};
    static std::atomic<int> news{0};
    int err[3] = {-1, -1, -1};
    const int serialIds[3] = {csq("600000.SH", "NOW", "", Count, &quotes, &err[0]),
                              chq("510300.SH", "PDNUM", "", Count, &deep, &err[1]),
                              cnq("600000.SH", "companynews", "", Count, &news, &err[2])};
    for (int i = 0; i < 3; ++i) {
        if (serialIds[i] > 0) continue;
        std::fprintf(stderr, "once memory was back, subscription %d of csq, chq, cnq answered %d\n", i, err[i]);
        return 42;
    }
    if (!WaitUntil([&] { return quotes.load() > 0 && deep.load() > 0 && news.load() > 0; })) {
        std::fprintf(stderr, "once memory was back, data messages of csq %d, chq %d, cnq %d\n", quotes.load(),
                     deep.load(), news.load());
        return 43;
    }
    if (csqcancel(serialIds[0]) != TK_SUCCESS || chqcancel(serialIds[1]) != TK_SUCCESS ||
        cnqcancel(serialIds[2]) != TK_SUCCESS) {
        return 44;
    }
    return 0;
}

// Runs in the child: 0, or the number of the first check that failed (listed at the test).
int CallEveryFamilyWhileAllocationsFail(unsigned every, const tavrin_test::SimProgram& sim) {
    // The calls' own time-outs, shortened (the news query's counts ticks of the process timer): a
    // completion lost to a failed allocation ends as a code within the case's time.
    tavrin::OverrideTiming(tavrin::Timing::ProcessTimerPeriodMs, 20);
    tavrin::OverrideTiming(tavrin::Timing::InfoSubscribeWaitMs, 1500);
    tavrin::OverrideTiming(tavrin::Timing::SnapshotAnswerWaitMs, 1500);
    tavrin::OverrideTiming(tavrin::Timing::IntradayAnswerWaitMs, 1500);
    tavrin::OverrideTiming(tavrin::Timing::InfoFirstPushPauseMs, 0);
    // A link rebuilt for a failed allocation is back soon after memory is.
    for (const tavrin::Timing pause : {tavrin::Timing::HeartbeatReconnectWaitMs, tavrin::Timing::QuoteReconnectWaitMs,
                                       tavrin::Timing::InfoReconnectWaitMs}) {
        tavrin::OverrideTiming(pause, 50);
    }
    setserverlistdir(sim.Folder().c_str());
    const _tagTKLoginInfo account = Account();
    if (start(&account, "", IgnoreLine) != TK_SUCCESS) return 31;
    int err = 0;
    const int quotes = csq("600000.SH,000001.SZ", "NOW,VOLUME,HIGH,LOW", "", Count, nullptr, &err);
    const int news = cnq("600000.SH", "companynews", "", Count, nullptr, &err);
    if (quotes < 0 || news < 0) return 32;
    if (!WaitUntil([] { return g_data.load() > 20; })) return 33;

    const oom_child::Watchdog watchdog(std::chrono::seconds(tavrin_test::kSanitized ? 120 : 45));
    // At least 2.5 s, and on a slow machine until ten allocations have failed (at most 15 s).
    const auto began = std::chrono::steady_clock::now();
    const auto loopEnd = began + std::chrono::milliseconds(2500);
    const auto giveUp = began + std::chrono::seconds(15);
    FailEvery(every, 32);
    for (auto now = began; now < loopEnd || (Failed() < 10 && now < giveUp); now = std::chrono::steady_clock::now()) {
        for (const FamilyCall& call : kFamilyCalls) {
            g_call = call.name;
            Expect(call());
        }
    }
    StopFailing();
    const unsigned failed = Failed();
    if (const char* call = g_wrongAnswer.load()) {
        std::fprintf(stderr, "%s answered with no result code, or a record without 0: %d\n", call, g_wrongCode.load());
        return 34;
    }
    if (const char* call = g_wrongCause.load()) {
        std::fprintf(stderr, "%s answered %d for a failed allocation\n", call, g_wrongCauseCode.load());
        return 37;
    }
    if (!NoMessageNamedAnotherCause()) return 38;
    if (failed < 10) {
        std::fprintf(stderr, "only %u allocations failed\n", failed);
        return 36;
    }
    if (const int check = EveryFamilyWorks()) return check;

    // Allocations fail again while the session ends: every end path gets through.
    FailEvery(every, 32);
    g_call = "csqcancel(0)";
    Expect(Code(csqcancel(0)));
    g_call = "cnqcancel(0)";
    Expect(Code(cnqcancel(0)));
    g_call = "stop";
    const int stopped = stop();
    StopFailing();
    g_call = "the end of the child";
    if (const char* call = g_wrongAnswer.load()) {
        std::fprintf(stderr, "%s answered with no result code: %d\n", call, g_wrongCode.load());
        return 34;
    }
    if (stopped != TK_SUCCESS) {
        std::fprintf(stderr, "stop answered %d\n", stopped);
        return 35;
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

bool OnQueryLink() { return tavrin::GetInfoMgr().QueryThread().OnOwnThread(); }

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
        failing_allocator::FailNextWhile(OnQueryLink, 1);
        const auto began = std::chrono::steady_clock::now();
        const int code = query.call();
        const auto spent = std::chrono::steady_clock::now() - began;
        const int unspent = failing_allocator::TakeUnspentFailures();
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

// ---- One thread's first inflated answer --------------------------------------------------------

int CallTradeDates() {
    _tagTKDATA* out = nullptr;
    const int code = tradedates("2024-01-01", "2024-01-31", "", &out);
    releasedata(out);
    return code;
}

struct ThreadFailure {
    const char* name;
    std::size_t fromBytes;
    failing_allocator::Only only;
    bool mustFail;  // whether the call needs an allocation that fails
};

// The failure of the case (its name is the test's).
ThreadFailure g_threadFailure{};

// Runs in the child: 0, or the number of the first check that failed (listed at the test). Every
// allocation the failure names fails on a fresh thread during its first gzip answer (the thread's
// decompressor and kept blocks are made then).
int InflateAgainAfterAFailedAllocation(unsigned, const tavrin_test::SimProgram& sim) {
    setserverlistdir(sim.Folder().c_str());
    const _tagTKLoginInfo account = Account();
    if (start(&account, "", IgnoreLine) != TK_SUCCESS) return 51;
    if (CallTradeDates() != TK_SUCCESS) return 52;  // the answer is served and inflates

    int first = -1;
    int later[3] = {-1, -1, -1};
    int afterRestart = -1;
    std::thread caller([&] {
        failing_allocator::FailOnlyOnThread(std::this_thread::get_id());
        FailEvery(1, g_threadFailure.fromBytes, g_threadFailure.only);
        first = CallTradeDates();
        StopFailing();
        for (int& code : later) code = CallTradeDates();
        if (stop() != TK_SUCCESS || start(&account, "", IgnoreLine) != TK_SUCCESS) return;
        afterRestart = CallTradeDates();
    });
    caller.join();
    const int stopped = stop();
    std::fprintf(stderr, "allocations failed: %u; the call that met them: %d; later: %d %d %d; after a restart: %d\n",
                 Failed(), first, later[0], later[1], later[2], afterRestart);
    if (g_threadFailure.mustFail && Failed() == 0) return 53;
    for (int code : later) {
        if (code != TK_SUCCESS) return 54;
    }
    if (afterRestart != TK_SUCCESS) return 55;
    const bool firstAnswered = first == TK_ERR_OUT_OF_MEMORY || (first == TK_SUCCESS && !g_threadFailure.mustFail);
    if (!firstAnswered) return 56;
    if (stopped != TK_SUCCESS) return 57;
    return 0;
}

// ---- The tests -----------------------------------------------------------------------------------

struct FailureRate {
    const char* name;
    unsigned every;
};

std::string RateName(const ::testing::TestParamInfo<FailureRate>& info) { return info.param.name; }

class ThreadOutOfMemoryTest : public ::testing::TestWithParam<FailureRate> {};

// Exit codes: 10 simulator, 11 start, 12 subscribe, 13 first data, 14 no data while allocations
// failed, 20 a message named another cause, 15 cancel, 16 subscribe after, 17 no data after, 18
// stop, 19 leaks (address-sanitized builds); a signal: the process was ended.
TEST_P(ThreadOutOfMemoryTest, ProcessSurvivesAndTheSessionAnswersAfter) {
#ifndef TAVRIN_SIM_PATH
    GTEST_SKIP() << "built without the simulator program";
#else
    oom_child::ExpectChildPasses(ServeWhileAllocationsFail, GetParam().every, kFastQuotes);
#endif
}

INSTANTIATE_TEST_SUITE_P(EveryNth, ThreadOutOfMemoryTest,
                         ::testing::Values(FailureRate{"Every50th", 50}, FailureRate{"Every200th", 200}), RateName);

class EveryThreadOutOfMemoryTest : public ::testing::TestWithParam<FailureRate> {};

// Exit codes: 10 simulator, 31 start, 32 subscribe, 33 first data, 34 a call answered with no
// result code, 35 stop did not return 0, 36 too few allocations failed, 37 a call answered
// 10000004, 10000005, 10000007 or 10002010, 38 a subscription's message did, 41 once memory was
// back a call did not answer 0, 42 a subscription was refused, 43 one did not deliver, 44 a cancel
// of them did not answer 0, 40 a call did not return (each named on the child's error output), 19
// leaks (address-sanitized builds); a signal: the process was ended.
TEST_P(EveryThreadOutOfMemoryTest, EveryCallAnswersAndEveryFamilyWorksAfter) {
#ifndef TAVRIN_SIM_PATH
    GTEST_SKIP() << "built without the simulator program";
#else
    oom_child::ExpectChildPasses(CallEveryFamilyWhileAllocationsFail, GetParam().every, kFastQuotes);
#endif
}

INSTANTIATE_TEST_SUITE_P(EveryNth, EveryThreadOutOfMemoryTest,
                         ::testing::Values(FailureRate{"Every500th", 500}, FailureRate{"Every200th", 200},
                                           FailureRate{"Every100th", 100}, FailureRate{"Every50th", 50},
                                           FailureRate{"Every10th", 10}),
                         RateName);

// Exit codes: 10 simulator, 51 start, 52 cfn before, 53 the cfn that met the failure did not end
// at once with 10000003, 54 cfn after, 55 to 57 the same for cfnquery, 58 stop, 19 leaks
// (address-sanitized builds).
TEST(QueryConnectionOutOfMemoryTest, WaitingQueryEndsAtOnceAndTheNextAnswers) {
#ifndef TAVRIN_SIM_PATH
    GTEST_SKIP() << "built without the simulator program";
#else
    oom_child::ExpectChildPasses(LoseQueryConnectionToMemory, 0, "");
#endif
}

class ThreadFirstAnswerOutOfMemoryTest : public ::testing::TestWithParam<ThreadFailure> {};

// Exit codes: 10 simulator, 51 start, 52 a first tradedates did not answer 0, 53 no allocation
// failed, 54 a later call on the thread did not answer 0, 55 nor after stop and start, 56 the
// call that met the failure answered something else than 10000003 (or 0), 57 stop, 19 leaks
// (address-sanitized builds); the child's error output gives every answer. A signal: the process
// was ended (the C library aborts when it cannot register a per-thread destructor).
TEST_P(ThreadFirstAnswerOutOfMemoryTest, TheCallAnswersAndTheThreadsLaterCallsToo) {
#ifndef TAVRIN_SIM_PATH
    GTEST_SKIP() << "built without the simulator program";
#else
    if (GetParam().only == failing_allocator::Only::Calloc && !failing_allocator::kCAllocationsFail) {
        GTEST_SKIP() << "the sanitizer's own calloc stands in for the C library's here: it cannot be made to fail";
    }
    g_threadFailure = GetParam();
    oom_child::ExpectChildPasses(InflateAgainAfterAFailedAllocation, 0, "");
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Failing, ThreadFirstAnswerOutOfMemoryTest,
    ::testing::Values(ThreadFailure{"AllocationsOf1KiB", 1024, failing_allocator::Only::Any, true},
                      ThreadFailure{"EveryCalloc", 0, failing_allocator::Only::Calloc, false}),
    [](const ::testing::TestParamInfo<ThreadFailure>& info) { return std::string(info.param.name); });

}  // namespace
