#pragma once
// The one way into a caller's data callback. Every family (quotes, fund quotes, intraday series,
// news, connection notices) hands its messages to InvokeCallback, which marks the thread as inside
// a caller's callback for as long as the callback runs: session calls that would wait for that very
// thread (start, stop) refuse to run there. Deliveries hold no library lock across the call; the
// main callback is the exception the Parts make (its lock serialises the main callback).
#include <atomic>
#include <cstdint>

#include "interface/TavrinAPI.h"

namespace tavrin {

// The version every message handed to a callback carries.
constexpr int kMessageVersion = 2546;

// Calls `callback` with the message inside a callback scope. Any thread; the caller holds no lock.
int InvokeCallback(TKCallback callback, const _tagTKMSG& message, void* user);

// The caller's callback of one subscription.
struct CallBackRecord {
    TKCallback callback = nullptr;
    void* user = nullptr;
    std::atomic<uint8_t> firstDelivery{1};
};

// Hands one message to the record's callback (the first one after a 200 ms pause) or, without one,
// to the main callback under its lock. 0: the record's callback ran; 1: offered to the main callback.
int DeliverResult(const _tagTKMSG& message, CallBackRecord* record);

}  // namespace tavrin
