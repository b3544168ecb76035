#pragma once
// For tests that hold a child process to a little more address space than it already uses
// (setrlimit(RLIMIT_AS)), so that an allocation of a given size must fail there.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "sanitized.h"

namespace tavrin_test {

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
