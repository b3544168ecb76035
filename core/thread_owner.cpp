/*
 * Writes the function's name to unbuffered stderr, so abort cannot lose it.
 */
#include "core/thread_owner.h"

#include <cstdio>
#include <cstdlib>

namespace tavrin {

void FailOffOwningThread(const char* function) {
    std::fprintf(stderr, "tavrin: %s runs off its owning thread\n", function);
    std::abort();
}

}  // namespace tavrin
