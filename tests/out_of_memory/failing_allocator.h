#pragma once
// Allocations that fail on purpose, for every test of this program: its failing_allocator.cpp
// replaces operator new and, where no sanitizer intercepts them, the C library's malloc, calloc,
// realloc and free (forwarded to the C library's own), so that the C libraries the library calls
// (the JSON library's texts, the C library's own bookkeeping) fail as well. Nothing fails until a
// test arms it; the rules are read on every allocation and allocate nothing themselves.
#include <cstddef>
#include <thread>

#include "tests/sanitized.h"

namespace failing_allocator {

// Whether the C library's allocation functions fail too (not under a sanitizer, whose own
// versions stand in for the C library's).
#ifdef TAVRIN_TEST_SANITIZED
constexpr bool kCAllocationsFail = false;
#else
constexpr bool kCAllocationsFail = true;
#endif

// The allocation functions a rule may be limited to.
enum class Only { Any, Calloc };

// From now on every `every`th allocation of at least `fromBytes` bytes fails (0: none fails),
// counted over the allocations the other rules let fail; `only` limits it to calloc.
void FailEvery(unsigned every, std::size_t fromBytes = 0, Only only = Only::Any);
void StopFailing();

// Allocations of this thread never fail (default: none is spared).
void SpareThread(std::thread::id thread);
// Only this thread's allocations fail (default: any thread's).
void FailOnlyOnThread(std::thread::id thread);

// The next `count` allocations made while `when` answers true fail, whatever FailEvery says.
// `when` is asked on every allocation: it must allocate nothing. Null clears it.
void FailNextWhile(bool (*when)(), int count);
// What is left of that count (it is cleared as well).
int TakeUnspentFailures();

// The allocations failed so far.
unsigned Failed();

}  // namespace failing_allocator
