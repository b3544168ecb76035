#pragma once
// The lifecycle of a real-time family's subscriptions, one for csq and chq alike: a subscribe call
// under way, its insert, the cancels and the "family is empty" decision, the start and stop of the
// family's link and of the threads that live while it has subscriptions (its companions), and
// stop's end of the family.
//
// One lock, the lifecycle lock, orders them:
// - A subscribe call holds a Call from before its login check until it returns. The family counts
//   as empty only with no record and no call under way, so a cancel that empties it never stops a
//   link that a call has just found running; the last call to go without a record stops it then.
// - A stop of the family (Close) makes every call under way stale: from then on it starts no
//   thread and registers nothing (10001001). What a call registered or started before is ended and
//   joined by that stop like the rest, so once stop returns no record of the session is left, no
//   decode thread runs and no callback of it comes.
// - A refused login's notice ends the link run it names (EndRun): the records admitted on that run
//   or an earlier one go, and the family is empty only as a cancel finds it, so a record admitted
//   on a later run, or a call under way, keeps the link and companions it needs.
// - An empty family's link and companions are told to stop under the lock; they are joined after
//   it is left (not from a callback, which waits for no thread: the next call or stop joins them),
//   and only if still ending, so that a run a later call started is left alone.
//
// Under the lifecycle lock the registry's lock is taken and threads are told to stop; no link is
// joined or waited for there (the start gate asks the call's session under its own lock, so a run
// started for a call is one its family's stop joins). Only a companion's restart joins its ending
// run there. Neither the link nor a companion ever takes the lifecycle lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/base_thread.h"
#include "quotes/quote_registry.h"
#include "session/link_thread.h"

namespace tavrin {

class QuoteLifecycle {
public:
    // `companions`: threads started by the family's calls that end when its last subscription goes.
    QuoteLifecycle(QuoteRegistry& registry, CLinkThread& link, std::vector<CBaseThread*> companions);
    QuoteLifecycle(const QuoteLifecycle&) = delete;
    QuoteLifecycle& operator=(const QuoteLifecycle&) = delete;

    // One subscribe call under way, from before its login check until it returns.
    class Call {
    public:
        explicit Call(QuoteLifecycle& lifecycle);
        ~Call();  // the family may be empty now: a stop a cancel left to the calls under way
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        // Starts the link unless it runs and waits for its first login: 0, 10002002 (the login
        // failed), or 10001001 when a stop of the family came since the call began.
        int StartLink();
        // Starts `thread` (again when it was told to stop), unless a stop came: 0, 10001001 or the
        // start's code.
        int StartThread(CBaseThread& thread);
        // Registers the record, whose decode thread runs, with the link's run, and runs `admitted`
        // under the same lock (it starts the threads the subscription needs; those a stop joins).
        // 10001001 when a stop came since the call began: nothing is registered and the record's
        // decode thread is joined (it has had nothing to deliver).
        int Admit(QuoteSubscription& record, const std::function<void()>& admitted);

    private:
        QuoteLifecycle& lifecycle_;
        const uint64_t session_;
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
    // Under the lock, after a removal: an empty family with no call under way has its link and
    // companions told to stop. True when they are to be joined once the lock is left.
    bool StopIfEmpty();
    // Outside the lock: joins the link and companions that are still ending.
    void JoinEnding();
    bool Current(uint64_t session) const { return session_.load() == session; }

    QuoteRegistry& registry_;
    CLinkThread& link_;
    const std::vector<CBaseThread*> companions_;
    std::mutex mutex_;          // the lifecycle lock
    std::atomic<uint64_t> session_{1};  // raised by Close; read by the link's start gate too
    int calls_ = 0;             // subscribe calls under way
    bool stopDeferred_ = false;  // a cancel emptied the family while calls were under way
};

}  // namespace tavrin
