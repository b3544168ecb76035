#pragma once
// The bound of the tests that call the library where it could deadlock its own threads (from inside
// callbacks, racing cancels): a call that does not come back within it is such a deadlock, which
// nothing can end any more, so the test program ends with a failure instead of hanging.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

namespace tavrin_test {

// Far above what any of these calls takes, also under the thread sanitizer.
constexpr std::chrono::milliseconds kDeadlockBound{20000};

inline void EndIfStuck(bool returned, const std::string& what) {
    if (returned) return;
    std::fprintf(stderr, "FAILED: %s did not return within %lld ms: the library is deadlocked\n", what.c_str(),
                 static_cast<long long>(kDeadlockBound.count()));
    std::fflush(stderr);
    std::_Exit(1);
}

// Runs `call` on a thread of its own and waits for it within the bound.
inline int CallWithinBound(const std::string& what, std::function<int()> call) {
    auto result = std::async(std::launch::async, std::move(call));
    EndIfStuck(result.wait_for(kDeadlockBound) == std::future_status::ready, what);
    return result.get();
}

}  // namespace tavrin_test
