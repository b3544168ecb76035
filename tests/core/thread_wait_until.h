#pragma once
// Bounded polling for thread and simulator tests: a broken wake-up fails the test instead of
// hanging it. The limit is only a ceiling, generous so that a loaded machine (sanitizers, two
// cores) does not fail a test that would pass.
#include <chrono>
#include <thread>

namespace tavrin {
namespace testing_support {

constexpr std::chrono::milliseconds kGenerous{30000};

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit = kGenerous) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

template <typename Predicate>
bool WaitUntil(Predicate done, int limitMs) {
    return WaitUntil(done, std::chrono::milliseconds(limitMs));
}

}  // namespace testing_support
}  // namespace tavrin
