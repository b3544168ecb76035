#pragma once
// The one way into a caller's data callback. Every family (quotes, fund quotes, intraday series,
// news, connection notices) hands its messages to InvokeCallback, which marks the thread as inside
// a caller's callback for as long as the callback runs: session calls that would wait for that very
// thread (start, stop) refuse to run there. Deliveries hold no library lock across the call; the
// main callback is the exception the Parts make (its lock serialises the main callback).
#include <atomic>
#include <cstdint>

#include "core/thread_owner.h"
#include "interface/TavrinAPI.h"

namespace tavrin {

// The version every message handed to a callback carries.
constexpr int kMessageVersion = 2546;

// Calls `callback` with the message inside a callback scope. Any thread; the caller holds no lock.
// With `owner`, builds with thread checks abort when the calling thread is not its owner.
int InvokeCallback(TKCallback callback, const _tagTKMSG& message, void* user, const ThreadOwner* owner = nullptr);

// The caller's callback of one subscription.
struct CallBackRecord {
    TKCallback callback = nullptr;
    void* user = nullptr;
    std::atomic<uint8_t> firstDelivery{1};
    // Set by the subscription's cancel: no delivery begins afterwards. Any thread.
    std::atomic<bool> closed{false};
    // The thread that delivers the subscription's messages, when the family has one (bound on it).
    ThreadOwner deliverer;
};

// Hands one message to the record's callback (the first one after a 200 ms pause) or, without one,
// to the main callback under its lock. 0: the record's callback ran; 1: offered to the main
// callback; -1: the record was closed (before or during the pause), nothing delivered.
int DeliverResult(const _tagTKMSG& message, CallBackRecord* record);

// A subscription that ended (a cancel or stop) while pushes it lost behind its slow callback were
// still untold: no callback may follow its end, so the count goes to the log, once. Every family
// logs it with this line.
void LogDropsUntoldAtEnd(const char* family, int32_t serialId, uint64_t dropped);

}  // namespace tavrin
