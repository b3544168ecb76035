#pragma once
// Which thread owns a piece of state, and a debug-only check that a function runs on it.
//
//   ThreadOwner owner_;                 // member of the object whose thread owns the state
//   owner_.Bind();                      // first thing on the owning thread
//   TAVRIN_ASSERT_OWNING_THREAD(owner_);  // in every function that must run there
//
// The check is compiled in when TAVRIN_THREAD_CHECKS is defined (the build defines it for
// sanitizer and debug builds) and compiled out of release builds. A breach writes the function's
// name to standard error and aborts: it is a programming fault, never a run-time condition.
#include <atomic>
#include <thread>

namespace tavrin {

#if defined(TAVRIN_THREAD_CHECKS)
constexpr bool kThreadChecksActive = true;
#else
constexpr bool kThreadChecksActive = false;
#endif

class ThreadOwner {
public:
    // Makes the calling thread the owner. Called on the owning thread.
    void Bind() { owner_.store(std::this_thread::get_id()); }
    // No owner: nothing may claim to run on it until the next Bind.
    void Release() { owner_.store(std::thread::id()); }
    bool IsOwner() const { return owner_.load() == std::this_thread::get_id(); }
    bool IsBound() const { return owner_.load() != std::thread::id(); }

private:
    std::atomic<std::thread::id> owner_{};
};

// Aborts with `function` named when the calling thread is not `owner`'s.
void FailOffOwningThread(const char* function);

}  // namespace tavrin

#if defined(TAVRIN_THREAD_CHECKS)
#define TAVRIN_ASSERT_OWNING_THREAD(owner) \
    ((owner).IsOwner() ? static_cast<void>(0) : ::tavrin::FailOffOwningThread(__func__))
#else
#define TAVRIN_ASSERT_OWNING_THREAD(owner) static_cast<void>(sizeof((owner).IsOwner()))
#endif
