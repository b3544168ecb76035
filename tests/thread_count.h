#pragma once
// The threads of this process, as the kernel lists them.
#include <dirent.h>

namespace tavrin_test {

inline int ThreadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(tasks);
    }
    return count;
}

}  // namespace tavrin_test
