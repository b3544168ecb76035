#pragma once
// For tests that hold a child process to a little more address space than it already uses
// (setrlimit(RLIMIT_AS)), so that an allocation of a given size must fail there.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace tavrin_test {

// A sanitizer's shadow memory cannot live under an address-space limit: such tests skip.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The address space in use now, in bytes.
inline int64_t AddressSpaceBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        long long kb = 0;
        if (std::sscanf(line.c_str(), "VmSize: %lld kB", &kb) == 1) return kb * 1024;
    }
    return 0;
}

}  // namespace tavrin_test
