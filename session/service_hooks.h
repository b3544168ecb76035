#pragma once
// The stop and cancel work of the real-time quotes, intraday series and news subsystems, as the
// session code reaches it: one set of hooks that the bootstrap fills in as those subsystems are
// built. Every hook that is not filled in does nothing, so the session code runs the same with or
// without them.
//
// Each hook runs on the thread of the session code that calls it (stop's caller, the notice
// thread, the update-check thread) and may block until the subsystem's threads have ended; none
// is called while a lock of the session code is held.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tavrin {

struct ServiceHooks {
    // Real-time quotes: CsqManagerStop with flag 0, then the csq trade-status, snapshot and usage
    // threads stopped and joined (stop and the session-loss sequence).
    std::function<void()> stopCsq;
    // ChqManagerStop, then its snapshot usage thread stopped and joined.
    std::function<void()> stopChq;
    // Intraday series: the custom-stock and financial-futures decoders' threads stopped and joined.
    std::function<void()> stopIntraday;
    // News: CInfoMgr::StopAll with flag 0.
    std::function<void()> stopNews;
    // News, after each successful login (first step of FinishLogin, while the news threads are
    // stopped): the logins of the query and subscription connections. Its result is not acted on.
    std::function<int()> prepareNews;

    // Notices of the quote and news threads (10001021, 10001022, 10001024/10001025, 10001027, 10001028).
    // The refused logins' hooks take the run of the family's subscription link that the notice
    // concerns (Notice::linkRun): they end the subscriptions taken on that run or an earlier one,
    // and the family's threads only when no later subscription or subscribe call is left to them.
    // Notice::kEveryLinkRun (10001025 and notices not tied to a run) ends every subscription.
    // Each of these four answers the number of subscriptions it ended: the notice thread pauses
    // only after a notice that ended some.
    std::function<size_t(uint64_t)> csqPushStopped;
    std::function<size_t()> csqFlowFailed;
    std::function<size_t(uint64_t)> infoPushStopped;
    std::function<size_t(uint64_t)> chqPushStopped;
    std::function<void()> chqCancelAll;

    // CsqCancelLapsedCffex: cancels the csq subscriptions of these CFFEX type codes (a copy).
    std::function<void(std::vector<int>)> cancelLapsedCffex;
};

// Replaces every hook at once; an empty function stands for "nothing to do". Any thread.
void InstallServiceHooks(ServiceHooks hooks);

// The hooks in force, as a copy taken under the hooks' lock; call them outside any lock.
// Every member of the copy is callable (the empty ones do nothing).
ServiceHooks GetServiceHooks();

}  // namespace tavrin
