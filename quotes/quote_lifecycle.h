#pragma once
// The lifecycle of a real-time quote family's subscriptions (csq and chq): the family lifecycle
// (session/subscription_lifecycle.h) over the family's registry. Records admitted carry the link
// run they were registered on; what a removal takes out passes, with the registry's references, to
// the caller, who retires it once the lifecycle lock is left.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/base_thread.h"
#include "quotes/quote_registry.h"
#include "session/link_thread.h"
#include "session/subscription_lifecycle.h"

namespace tavrin {

class QuoteLifecycle {
public:
    // `companions`: threads started by the family's calls that end when its last subscription goes.
    QuoteLifecycle(QuoteRegistry& registry, CLinkThread& link, std::vector<CBaseThread*> companions);
    QuoteLifecycle(const QuoteLifecycle&) = delete;
    QuoteLifecycle& operator=(const QuoteLifecycle&) = delete;

    // One subscribe call under way, from before its login check until it returns.
    class Call : public SubscriptionLifecycle::Call {
    public:
        explicit Call(QuoteLifecycle& lifecycle)
            : SubscriptionLifecycle::Call(lifecycle.lifecycle_), registry_(lifecycle.registry_) {}

        // Registers the record, whose decode thread runs, on the link's live run, and runs
        // `admitted` under the same lock (it starts the threads the subscription needs; those a
        // stop joins). A run that ended while the call was under way is started again first.
        // Otherwise nothing is registered and the record's decode thread is joined (it has had
        // nothing to deliver): 10001001 when a stop came since the call began, or the code of the
        // link's start that failed.
        int Admit(QuoteSubscription& record, const std::function<void()>& admitted);

    private:
        QuoteRegistry& registry_;
    };

    // Takes out the subscription `serialId` (queueing its cancel frame), or every one when 0 (no
    // cancel frames: the link stops next); nothing when unknown. The records' references pass to
    // the caller, who retires them. A family left empty stops its link and companions.
    QuoteRecords Cancel(int32_t serialId);
    // Takes out (queueing their cancel frames) the subscriptions `pick` answers true for.
    QuoteRecords CancelIf(const std::function<bool(QuoteSubscription&)>& pick);
    // A refused login ended the link's run `linkRun`: takes out (queueing their cancel frames) the
    // subscriptions admitted on that run or an earlier one, whose references pass to the caller.
    // A family left empty with no call under way stops its link and companions: `familyEnded`.
    QuoteRecords EndRun(uint64_t linkRun, bool& familyEnded);
    // stop's end of the family: every call under way is refused from here on, every subscription
    // is taken out (references to the caller) and the link and companions are told to stop. The
    // caller retires the records and joins the threads.
    QuoteRecords Close();

private:
    QuoteRegistry& registry_;
    SubscriptionLifecycle lifecycle_;
};

}  // namespace tavrin
