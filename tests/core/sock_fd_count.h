#pragma once
// Counts the process's open descriptors, to show that a connection leaves none behind.
#include <dirent.h>

#include <chrono>
#include <thread>

namespace tavrin {

inline int CountOpenFds() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// The simulated peers close their ends on their own threads; waits up to 3 s for the count to
// come back to `expected` and returns the last count seen.
inline int CountOpenFdsSettlingTo(int expected) {
    int count = CountOpenFds();
    for (int i = 0; i < 300 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = CountOpenFds();
    }
    return count;
}

}  // namespace tavrin
