#include "session/callback_delivery.h"

#include <chrono>
#include <thread>

#include "core/callback_scope.h"
#include "core/log_writer.h"
#include "session/notice_thread.h"

namespace tavrin {
namespace {

constexpr int kFirstDeliveryPauseMs = 200;

// The record's delivering thread when the family binds one; checked in builds with thread checks.
const ThreadOwner* DelivererOf(const CallBackRecord& record) {
    return kThreadChecksActive && record.deliverer.IsBound() ? &record.deliverer : nullptr;
}

}  // namespace

int InvokeCallback(TKCallback callback, const _tagTKMSG& message, void* user, const ThreadOwner* owner) {
    if (owner != nullptr) TAVRIN_ASSERT_OWNING_THREAD(*owner);
    LibraryCallbackScope inCallback;
    return callback(&message, user);
}

int DeliverResult(const _tagTKMSG& message, CallBackRecord* record) {
    if (record != nullptr && record->callback != nullptr) {
        // A plain read first: the exchange, a locked instruction, is paid once per subscription.
        if (record->firstDelivery.load(std::memory_order_relaxed) == 1 && record->firstDelivery.exchange(0) == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kFirstDeliveryPauseMs));
        }
        // Looked at after the pause: a cancel made meanwhile has returned, and nothing may begin.
        if (record->closed.load()) return -1;
        InvokeCallback(record->callback, message, record->user, DelivererOf(*record));
        return 0;
    }
    if (record != nullptr && record->closed.load()) return -1;
    DeliverToMainCallback(message, record != nullptr ? record->user : nullptr);
    return 1;
}

void LogDropsUntoldAtEnd(const char* family, int32_t serialId, uint64_t dropped) {
    if (dropped == 0) return;
    LogError("%s [serialid:%d] ended before its gap was told: %llu pushes dropped behind a slow callback.\n", family,
             serialId, static_cast<unsigned long long>(dropped));
}

}  // namespace tavrin
