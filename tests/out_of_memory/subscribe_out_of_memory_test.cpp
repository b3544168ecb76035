// Subscribes that meet failed allocations (failing_allocator.h) give back what they took: every
// request slot, code count and reference, and with the reference the record's decode thread. The
// case runs in a child process of its own against the tavrin-sim program (oom_child.h): csq and chq
// are taken and cancelled in a loop while the caller's allocations fail, then memory is back and
// the session ends; a new session takes the full number of subscriptions of each family, and once
// it ends the process runs as many threads as after a session with nothing in it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "interface/TavrinAPI.h"
#include "tests/core/thread_wait_until.h"
#include "tests/out_of_memory/failing_allocator.h"
#include "tests/out_of_memory/oom_child.h"
#include "tests/sim_program.h"
#include "tests/thread_count.h"

namespace subscribe_out_of_memory_test {

using tavrin::testing_support::WaitUntil;

// The account's and the configuration's limits of the simulator: csq and chq subscriptions.
constexpr int kSubscriptionLimit = 10;

int Ignore(const _tagTKMSG*, void*) { return 0; }

struct Family {
    const char* name;
    // A subscription; with `other`, of a code that no subscription of the first kind holds (a csq
    // then adds its code to the lease's count, and a cancel takes it out again).
    int (*subscribe)(bool other, int* err);
    int (*cancel)(int serialId);
};

const Family kFamilies[] = {
    {"csq",
     [](bool other, int* err) { return csq(other ? "000001.SZ" : "600000.SH", "NOW,VOLUME", "", Ignore, nullptr, err); },
     csqcancel},
    {"chq", [](bool other, int* err) { return chq(other ? "159915.SZ" : "510300.SH", "PDNUM", "", Ignore, nullptr, err); },
     chqcancel},
};

// Takes the limit of the family's subscriptions, and one more, which the limit refuses. 0, or the
// number of the check that failed.
int TakeTheFullNumber(const Family& family) {
    for (int i = 0; i < kSubscriptionLimit; ++i) {
        int err = -1;
        if (family.subscribe(false, &err) <= 0) {
            std::fprintf(stderr, "%s %d of %d answered %d\n", family.name, i + 1, kSubscriptionLimit, err);
            return 63;
        }
    }
    int err = -1;
    if (family.subscribe(false, &err) > 0 || err != TK_ERR_SUBSCRIPTION_LIMIT) {
        std::fprintf(stderr, "%s past the limit answered %d\n", family.name, err);
        return 64;
    }
    return 0;
}

// Runs in the child: 0, or the number of the first check that failed (listed at the test).
int SubscribeWhileAllocationsFail(unsigned every, const tavrin_test::SimProgram& sim) {
    setserverlistdir(sim.Folder().c_str());
    const _tagTKLoginInfo account = oom_child::Account();
    // The threads of a process that has run a session (a sanitizer's runtime keeps one of its own
    // from the first thread on).
    if (start(&account, "", oom_child::IgnoreLine) != TK_SUCCESS) return 61;
    if (stop() != TK_SUCCESS) return 65;
    const int threadsBefore = tavrin_test::ThreadCount();
    if (start(&account, "", oom_child::IgnoreLine) != TK_SUCCESS) return 61;

    // One subscription of each family stays, so that the links run on between the calls below.
    for (const Family& family : kFamilies) {
        int err = -1;
        if (family.subscribe(false, &err) <= 0) return 67;
    }
    // The caller's subscribes and cancels meet failed allocations for 2 s, and on a slow machine
    // until 30 have failed (at most 15 s).
    failing_allocator::FailOnlyOnThread(std::this_thread::get_id());
    const auto began = std::chrono::steady_clock::now();
    failing_allocator::FailEvery(every);
    for (auto now = began; now < began + std::chrono::seconds(2) ||
                           (failing_allocator::Failed() < 30 && now < began + std::chrono::seconds(15));
         now = std::chrono::steady_clock::now()) {
        for (const Family& family : kFamilies) {
            int err = -1;
            const int serialId = family.subscribe(true, &err);
            if (serialId > 0) family.cancel(serialId);
        }
    }
    failing_allocator::StopFailing();
    if (failing_allocator::Failed() < 30) {
        std::fprintf(stderr, "only %u allocations failed\n", failing_allocator::Failed());
        return 62;
    }
    csqcancel(0);
    chqcancel(0);
    stop();

    // A new session: nothing the failures took is missing.
    if (start(&account, "", oom_child::IgnoreLine) != TK_SUCCESS) return 61;
    for (const Family& family : kFamilies) {
        if (const int check = TakeTheFullNumber(family)) return check;
    }
    if (stop() != TK_SUCCESS) return 65;
    if (!WaitUntil([&] { return tavrin_test::ThreadCount() <= threadsBefore; })) {
        std::fprintf(stderr, "threads after stop: %d, before: %d\n", tavrin_test::ThreadCount(), threadsBefore);
        return 66;
    }
    return 0;
}

struct FailureRate {
    const char* name;
    unsigned every;
};

class SubscribeOutOfMemoryTest : public ::testing::TestWithParam<FailureRate> {};

// Exit codes: 10 simulator, 61 start, 67 a first subscription, 62 too few allocations failed, 63 a subscription under the
// limit was refused, 64 one past the limit was not refused with 10003013, 65 stop, 66 threads
// outlived stop (each named on the child's error output), 19 leaks (address-sanitized builds); a
// signal: the process was ended.
TEST_P(SubscribeOutOfMemoryTest, ANewSessionTakesTheFullNumberAndStopEndsEveryThread) {
#ifndef TAVRIN_SIM_PATH
    GTEST_SKIP() << "built without the simulator program";
#else
    oom_child::ExpectChildPasses(SubscribeWhileAllocationsFail, GetParam().every, "");
#endif
}

INSTANTIATE_TEST_SUITE_P(EveryNth, SubscribeOutOfMemoryTest,
                         ::testing::Values(FailureRate{"Every100th", 100}, FailureRate{"Every300th", 300}),
                         [](const ::testing::TestParamInfo<FailureRate>& info) { return std::string(info.param.name); });

}  // namespace subscribe_out_of_memory_test
