#pragma once
// The request slots of a real-time family with a limit on its subscriptions (csq, chq). A subscribe
// call holds a slot from its limit check until its record is registered or refused, so that racing
// calls cannot pass the limit together; the slot goes back when the call's Reservation goes, on
// every way out of the call, exceptions included.
//
//   const RequestSlots::Reservation slot = slots_.Reserve(registry_, limit, now);
//   if (!slot) return TK_ERR_SUBSCRIPTION_LIMIT;   // `now` subscriptions and calls hold the limit
//   ... lease, decode thread, registration ...      // the slot goes back on return or throw
#include <mutex>

#include "quotes/quote_registry.h"

namespace tavrin {

class RequestSlots {
public:
    // One call's slot; empty when none was free.
    class Reservation {
    public:
        ~Reservation();
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        explicit operator bool() const { return slots_ != nullptr; }

    private:
        friend class RequestSlots;
        explicit Reservation(RequestSlots* slots) : slots_(slots) {}

        RequestSlots* const slots_;
    };

    // A slot when the registered subscriptions of `registry` and the slots held by calls under way
    // stay below `limit`; else an empty reservation, their count in `now`. Any thread.
    Reservation Reserve(const QuoteRegistry& registry, int limit, int& now);

private:
    std::mutex mutex_;
    int reserved_ = 0;
};

}  // namespace tavrin
