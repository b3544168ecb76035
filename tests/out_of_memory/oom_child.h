#pragma once
// A case of this program runs in a child process of its own against the tavrin-sim program, so
// that failing allocations (failing_allocator.h), a leak check and a process that dies stay in
// that child. The child's body returns 0, or the number of the first check that failed (each case
// lists its numbers); the test expects the child to end with 0.
//
//   TEST(SomeOutOfMemoryTest, Name) { oom_child::ExpectChildPasses(Body, every, scenario); }
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "interface/TavrinAPI.h"
#include "tests/sim_program.h"

namespace oom_child {

#ifdef TAVRIN_SIM_PATH
using ChildBody = int (*)(unsigned every, const tavrin_test::SimProgram& sim);

// Runs `body(every, sim)` in a child against a simulator of `scenario` (its text, or empty) and
// expects the child to end with 0: a failed check, a signal, a sanitizer's report or a leak
// (address-sanitized builds) fails the test. Codes the harness uses: 10 the simulator did not
// start, 19 leaks.
void ExpectChildPasses(ChildBody body, unsigned every, const char* scenario);
#endif

// The simulator's account.
_tagTKLoginInfo Account();
// A log callback that drops the lines.
int IgnoreLine(const char*);

// The call the child is in, named by the watchdog.
extern std::atomic<const char*> g_call;

// Ends the child with code 40, naming g_call, when the child has not finished within `limit`: a
// call that never returns fails its case instead of hanging it. Made before allocations fail; its
// thread allocates nothing afterwards.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Watch(std::chrono::seconds limit);

    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace oom_child
