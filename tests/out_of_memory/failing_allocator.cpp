/*
 * Serves the program's allocations or refuses them as a test has ordered. operator new and,
 * without a sanitizer, malloc, calloc and realloc put their requests to FailsNow, which decides
 * from process-wide atomics that the control functions set and read. A refusal ends as
 * std::bad_alloc, or as null from the nothrow and C forms; a served request goes on to the C
 * library. Thread limits belong before FailEvery, or other threads may meet failures first.
 */
#include "tests/out_of_memory/failing_allocator.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include <atomic>

namespace failing_allocator {
namespace {

std::atomic<unsigned> g_every{0};  // 0: every allocation is served
std::atomic<std::size_t> g_fromBytes{0};
std::atomic<bool> g_callocOnly{false};
// Neither FailEvery nor StopFailing resets this, so a newly armed rule starts mid-cycle: after 5
// counted requests, FailEvery(4) fails the third one from there.
std::atomic<unsigned> g_counted{0};
std::atomic<unsigned> g_failed{0};
std::atomic<std::thread::id> g_spared{};   // no thread has the default id: none is spared
std::atomic<std::thread::id> g_failing{};  // the default id: any thread
std::atomic<bool (*)()> g_failWhile{nullptr};
std::atomic<int> g_failWhileLeft{0};

enum class Call { New, Malloc, Calloc };

// A failure taken by FailNextWhile's rule does not advance g_counted. Nothing here may allocate,
// as that request would come back into this function.
bool FailsNow(std::size_t size, Call call) {
    bool (*const when)() = g_failWhile.load(std::memory_order_relaxed);
    // The count is tested before when() runs, so a predicate that counts its own calls stops once
    // the failures are spent. If two threads both saw 1 left, fetch_sub gives 1 to one, which
    // fails, and 0 to the other, which falls through to the rule below.
    if (when != nullptr && g_failWhileLeft.load(std::memory_order_relaxed) > 0 && when() &&
        g_failWhileLeft.fetch_sub(1) > 0) {
        g_failed.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    const unsigned every = g_every.load(std::memory_order_relaxed);
    if (every == 0 || size < g_fromBytes.load(std::memory_order_relaxed)) return false;
    if (g_callocOnly.load(std::memory_order_relaxed) && call != Call::Calloc) return false;
    const std::thread::id self = std::this_thread::get_id();
    const std::thread::id failing = g_failing.load(std::memory_order_relaxed);
    // Sparing wins for a thread named in both settings.
    if (self == g_spared.load(std::memory_order_relaxed) || (failing != std::thread::id() && failing != self)) {
        return false;
    }
    // With every = 3, counts 0 and 1 are served and 2 fails, then 5; with every = 1 the remainder
    // is always 0, so each request fails.
    if (g_counted.fetch_add(1, std::memory_order_relaxed) % every != every - 1) return false;
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return true;
}

}  // namespace

void FailEvery(unsigned every, std::size_t fromBytes, Only only) {
    g_fromBytes = fromBytes;
    g_callocOnly = only == Only::Calloc;
    // Stored last: a nonzero value arms the rule, whose limits are then in place.
    g_every = every;
}

void StopFailing() { g_every = 0; }

void SpareThread(std::thread::id thread) { g_spared = thread; }

void FailOnlyOnThread(std::thread::id thread) { g_failing = thread; }

void FailNextWhile(bool (*when)(), int count) {
    g_failWhileLeft = count;
    g_failWhile = when;
}

int TakeUnspentFailures() {
    g_failWhile = nullptr;
    return g_failWhileLeft.exchange(0);
}

unsigned Failed() { return g_failed.load(); }

}  // namespace failing_allocator

// ---- The C library's allocation functions (not under a sanitizer) -------------------------------

#ifndef TAVRIN_TEST_SANITIZED
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) {
    if (failing_allocator::FailsNow(size, failing_allocator::Call::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    // The product may wrap, but it only feeds the size threshold; __libc_calloc gets both factors.
    if (failing_allocator::FailsNow(count * size, failing_allocator::Call::Calloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

// Growing a block counts as an allocation of its new size; the block stays as it was on failure.
void* realloc(void* block, std::size_t size) {
    // A size of 0 asks for no new memory, so it is neither counted nor failed.
    if (size != 0 && failing_allocator::FailsNow(size, failing_allocator::Call::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(block, size);
}

void free(void* block) { __libc_free(block); }
}

namespace failing_allocator {
namespace {
// Bypasses the malloc above, which would count the same request twice.
void* RawAllocate(std::size_t size) { return __libc_malloc(size); }
}  // namespace
}  // namespace failing_allocator
#else
namespace failing_allocator {
namespace {
void* RawAllocate(std::size_t size) { return std::malloc(size); }
}  // namespace
}  // namespace failing_allocator
#endif

// ---- operator new ---------------------------------------------------------------------------------

void* operator new(std::size_t size) {
    if (failing_allocator::FailsNow(size, failing_allocator::Call::New)) throw std::bad_alloc();
    // malloc(0) may return null, which would read as a failure here.
    if (void* block = failing_allocator::RawAllocate(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}

// The other forms share it, so that every plain allocation and release is this file's (a
// sanitizer's own forms would see a release of another form's block as a mismatch).
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
