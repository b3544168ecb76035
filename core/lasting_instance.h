#pragma once
// Process-wide objects that must outlive static destruction.
#include <cstdlib>
#include <new>
#include <type_traits>

namespace tavrin {

// The one T of the process, built on first use (once, whichever thread comes first) in static
// storage and never destructed, so that objects torn down at exit can still use it. `atExit`,
// when given, is registered with std::atexit once the object exists, to empty or save it then.
template <typename T>
T& LastingInstance(void (*atExit)() = nullptr) {
    static T* const instance = [atExit] {
        static std::aligned_storage_t<sizeof(T), alignof(T)> storage;
        T* created = new (&storage) T();
        if (atExit != nullptr) std::atexit(atExit);
        return created;
    }();
    return *instance;
}

}  // namespace tavrin
