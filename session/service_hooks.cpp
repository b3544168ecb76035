/*
 * Holds the process's one set of hooks behind a mutex and hands out copies whose empty members
 * have been filled with do-nothing functions.
 */
#include "session/service_hooks.h"

#include <functional>
#include <mutex>
#include <utility>

namespace tavrin {
namespace {

std::mutex& HooksLock() {
    static std::mutex lock;
    return lock;
}

ServiceHooks& InstalledHooks() {
    static ServiceHooks hooks;
    return hooks;
}

// An empty hook does nothing and answers a zero (nothing ended, success).
template <typename Result, typename... Args>
void FillEmpty(std::function<Result(Args...)>& hook) {
    // Result() is valid for void too, so one template serves hooks with and without an answer.
    if (!hook) hook = [](Args...) { return Result(); };
}

}  // namespace

void InstallServiceHooks(ServiceHooks hooks) {
    std::lock_guard<std::mutex> guard(HooksLock());
    InstalledHooks() = std::move(hooks);
}

ServiceHooks GetServiceHooks() {
    ServiceHooks copy;
    {
        std::lock_guard<std::mutex> guard(HooksLock());
        copy = InstalledHooks();
    }
    // Filling touches only the copy, so it needs no lock. A hook added to ServiceHooks needs its
    // own line here, or calling it while empty throws std::bad_function_call.
    FillEmpty(copy.stopCsq);
    FillEmpty(copy.stopChq);
    FillEmpty(copy.stopIntraday);
    FillEmpty(copy.stopNews);
    FillEmpty(copy.csqPushStopped);
    FillEmpty(copy.csqFlowFailed);
    FillEmpty(copy.infoPushStopped);
    FillEmpty(copy.chqPushStopped);
    FillEmpty(copy.chqCancelAll);
    FillEmpty(copy.cancelLapsedCffex);
    FillEmpty(copy.prepareNews);
    return copy;
}

}  // namespace tavrin
