#pragma once
// The lifecycle of a subscription family, one for csq, chq and cnq alike: a subscribe call under
// way, its insert, the removals (cancels, a refused login's end of a link run, a lease that
// lapsed) and the "family is empty" decision, the start and stop of the family's link and of the
// threads that live while it has subscriptions (its companions), and stop's end of the family.
// The family keeps its records itself: the lifecycle runs the family's inserts and removals under
// its lock and asks the family, under the same lock, whether any record is left.
//
// One lock, the lifecycle lock, orders them:
// - A subscribe call holds a Call from before it starts the link until it returns. The family
//   counts as empty only with no record and no call under way, so a removal that empties it never
//   stops a link that a call has just found running; the last call to go without a record stops
//   it then.
// - A record is inserted only on a link run that has logged in and goes on (connected or
//   reconnecting; CLinkThread::LiveRun), with that run's number. A run that ended while the call
//   was under way (a refused login on a reconnect) is started again as for a new subscribe, so a
//   subscribe never answers 0 on an ended run.
// - A refused login's notice ends the link run it names: the family's records admitted on that
//   run or an earlier one go, and the family is empty only as a cancel finds it, so a record
//   admitted on a later run, or a call under way, keeps the link and companions it needs.
// - A stop of the family (Close) makes every call under way stale: from then on it starts no
//   thread and inserts nothing (10001001). What a call inserted or started before is ended and
//   joined by that stop like the rest, so once stop returns no record of the session is left.
// - An empty family's link and companions are told to stop under the lock; they are joined after
//   it is left (not from a callback, which waits for no thread: the next call or stop joins them),
//   and only if still ending, so that a run a later call started is left alone.
//
// Under the lifecycle lock the family's record locks are taken and threads are told to stop or
// started; no link is joined or waited for there (the start gate asks the call's session under its
// own lock, so a run started for a call is one its family's stop joins). StartThread joins a
// thread's ending run before it takes the lock (the run may be finishing a callback); only an
// insert's own starts of threads that run no callback may join there. Neither the link nor a
// companion ever takes the lifecycle lock.
//
// Threads: callers' threads (also inside callbacks), the notice thread and stop's; never the
// family's link or a companion itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/base_thread.h"
#include "session/link_thread.h"

namespace tavrin {

class SubscriptionLifecycle {
public:
    // `empty`: whether the family records no subscription, asked under the lifecycle lock.
    // `companions`: threads started by the family's calls that end when its last subscription goes.
    SubscriptionLifecycle(std::function<bool()> empty, CLinkThread& link,
                          std::vector<CBaseThread*> companions);
    SubscriptionLifecycle(const SubscriptionLifecycle&) = delete;
    SubscriptionLifecycle& operator=(const SubscriptionLifecycle&) = delete;

    // One subscribe call under way, from before it starts the link until it returns.
    class Call {
    public:
        explicit Call(SubscriptionLifecycle& lifecycle);
        ~Call();  // the family may be empty now: a stop a removal left to the calls under way
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        // Starts the link unless it runs and waits for its first login: 0, 10002002 (the login
        // failed), or 10001001 when a stop of the family came since the call began.
        int StartLink();
        // Starts `thread` (again when it was told to stop), unless a stop came: 0, 10001001 or the
        // start's code.
        int StartThread(CBaseThread& thread);
        // Inserts the subscription: runs `insert` under the lifecycle lock with the number of the
        // link's live run, which it records with the subscription. `insert` answers false when it
        // inserted nothing because that run ended meanwhile. A run that ended while the call was
        // under way is started again first. 0; 10001001 when a stop came since the call began
        // (nothing is inserted); or the code of the start that failed.
        int Admit(const std::function<bool(uint64_t linkRun)>& insert);

    private:
        SubscriptionLifecycle& lifecycle_;
        const uint64_t session_;
    };

    // Runs `remove` under the lifecycle lock; when it answers true (it took records out, or the
    // caller asks for the decision anyway) the family is looked at: left empty with no call under
    // way, its link and companions are told to stop, and joined once the lock is left. True when
    // they were told to stop.
    bool Remove(const std::function<bool()>& remove);
    // stop's end of the family: every call under way is refused from here on, `removeAll` runs
    // under the lock and the link and companions are told to stop. The caller joins the threads.
    void Close(const std::function<void()>& removeAll);

private:
    // Under the lock, after a removal: an empty family with no call under way has its link and
    // companions told to stop. True when they are to be joined once the lock is left.
    bool StopIfEmpty();
    void TellThreadsToStop();
    // Outside the lock: joins the link and companions that are still ending.
    void JoinEnding();
    bool Current(uint64_t session) const { return session_.load() == session; }

    const std::function<bool()> empty_;
    CLinkThread& link_;
    const std::vector<CBaseThread*> companions_;
    std::mutex mutex_;                  // the lifecycle lock
    std::atomic<uint64_t> session_{1};  // raised by Close; read by the link's start gate too
    int calls_ = 0;                     // subscribe calls under way
    bool stopDeferred_ = false;         // a removal emptied the family while calls were under way
};

}  // namespace tavrin
