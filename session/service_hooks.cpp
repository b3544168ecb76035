#include "session/service_hooks.h"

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

template <typename Function>
void FillEmpty(Function& hook) {
    if (!hook) hook = [](auto&&...) {};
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
    if (!copy.prepareNews) copy.prepareNews = [] { return 0; };
    return copy;
}

}  // namespace tavrin
