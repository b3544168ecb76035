#include "session/callback_delivery.h"

#include <chrono>
#include <thread>

#include "core/callback_scope.h"
#include "session/notice_thread.h"

namespace tavrin {
namespace {

constexpr int kFirstDeliveryPauseMs = 200;

}  // namespace

int InvokeCallback(TKCallback callback, const _tagTKMSG& message, void* user) {
    LibraryCallbackScope inCallback;
    return callback(&message, user);
}

int DeliverResult(const _tagTKMSG& message, CallBackRecord* record) {
    if (record != nullptr && record->callback != nullptr) {
        // A plain read first: the exchange, a locked instruction, is paid once per subscription.
        if (record->firstDelivery.load(std::memory_order_relaxed) == 1 && record->firstDelivery.exchange(0) == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kFirstDeliveryPauseMs));
        }
        InvokeCallback(record->callback, message, record->user);
        return 0;
    }
    DeliverToMainCallback(message, record != nullptr ? record->user : nullptr);
    return 1;
}

}  // namespace tavrin
