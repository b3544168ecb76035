#pragma once
// Bounded polling for thread tests: a broken wake-up fails the test instead of hanging it.
#include <chrono>
#include <thread>

namespace tavrin {
namespace testing_support {

constexpr std::chrono::milliseconds kGenerous{5000};

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit = kGenerous) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testing_support
}  // namespace tavrin
