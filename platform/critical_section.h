#pragma once
// Stands in for Win32 critical sections. They are recursive: the log callback runs inside the
// log lock, and a main callback may call back into the library while its lock is held.
#include <mutex>

namespace tavrin {

using CriticalSection = std::recursive_mutex;
using CriticalSectionGuard = std::lock_guard<std::recursive_mutex>;

}  // namespace tavrin
