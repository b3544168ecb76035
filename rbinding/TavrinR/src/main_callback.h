#pragma once
// The binding's main callback: a lost login is logged and, after "DISCONNECTAUTOLOGIN=1", the
// session is opened again with the stored tokens after a wait that zrstop and zrstart cancel.
// Nothing here touches R.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "TavrinAPI.h"

namespace tavrin_r {

// One re-login at a time: a wait that Cancel ends early and a login that Cancel waits for, so
// that no session comes back after zrstop, and stop never waits on the notice thread for a login
// nobody asked for any more.
class ReloginGate {
public:
    // Taken as the notice arrives, before it is logged: a Cancel from then on ends its wait, even
    // one that comes before the wait has begun; taken while CancelWhile runs, it is void from the
    // start. Notice thread.
    uint64_t Arm();
    // Waits `wait`; then, unless Cancel came since `Arm` gave `ticket` or the ticket is void, runs
    // `login` holding the gate. True when `login` ran. Notice thread.
    bool WaitThenRun(uint64_t ticket, std::chrono::milliseconds wait, const std::function<void()>& login);
    // Ends a waiting re-login without its login; a login that has begun is waited for. R's thread,
    // before zrstart calls the library.
    void Cancel();
    // A Cancel that lasts until `stopSession` (the library's stop) returns, and its result: stop
    // hands a notice it cuts short to the callback before it joins the notice thread, and the
    // re-login that notice arms is void, so stop never waits out the re-login wait. R's thread
    // (zrstop).
    int CancelWhile(const std::function<int()>& stopSession);

private:
    static constexpr uint64_t kVoidTicket = 0;

    std::mutex lock_;
    std::condition_variable cancelled_;
    uint64_t generation_ = kVoidTicket + 1;  // counts Cancel calls
    int cancelling_ = 0;                     // CancelWhile calls under way
};

ReloginGate& AutoRelogin();

}  // namespace tavrin_r

// The TKCallback registered with setcallback at load. Runs on the library's notice thread inside
// its main-callback lock; handles the notices 10001009 and 10001011 only; returns 1.
extern "C" int maindatacallback(const _tagTKMSG* message, void* user);
