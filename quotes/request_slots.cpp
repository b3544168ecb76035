/*
 * Counts registered subscriptions plus calls under way against a limit, under one lock.
 */
#include "quotes/request_slots.h"

namespace tavrin {

RequestSlots::Reservation::~Reservation() {
    if (slots_ == nullptr) return;
    std::lock_guard<std::mutex> lock(slots_->mutex_);
    --slots_->reserved_;
}

RequestSlots::Reservation RequestSlots::Reserve(const QuoteRegistry& registry, int limit, int& now) {
    std::lock_guard<std::mutex> lock(mutex_);
    now = static_cast<int>(registry.Size()) + reserved_;
    // With limit 3, two registered and one held give 3: refused, nothing to give back.
    if (now >= limit) return Reservation(nullptr);
    ++reserved_;
    return Reservation(this);
}

}  // namespace tavrin
