#include "session/subscription_lifecycle.h"

#include "core/callback_scope.h"
#include "core/log_writer.h"
#include "interface/TavrinAPI.h"

namespace tavrin {
namespace {

// Starts of the link that one call makes after runs that ended under it: each needs a run that
// logged in for it and ended before the call could insert, so more means a link that cannot keep
// a run.
constexpr int kRestartsAfterAnEndedRun = 3;

}  // namespace

SubscriptionLifecycle::SubscriptionLifecycle(std::function<bool()> empty, CLinkThread& link,
                                             std::vector<CBaseThread*> companions)
    : empty_(std::move(empty)), link_(link), companions_(std::move(companions)) {}

// ---- A subscribe call ------------------------------------------------------------------------

SubscriptionLifecycle::Call::Call(SubscriptionLifecycle& lifecycle)
    : lifecycle_(lifecycle), session_([&lifecycle] {
          std::lock_guard<std::mutex> lock(lifecycle.mutex_);
          ++lifecycle.calls_;
          return lifecycle.session_.load();
      }()) {}

SubscriptionLifecycle::Call::~Call() {
    bool join = false;
    {
        std::lock_guard<std::mutex> lock(lifecycle_.mutex_);
        --lifecycle_.calls_;
        // The stop a removal left to the last call under way.
        if (lifecycle_.stopDeferred_) join = lifecycle_.StopIfEmpty();
    }
    if (join) lifecycle_.JoinEnding();
}

int SubscriptionLifecycle::Call::StartLink() {
    SubscriptionLifecycle& lifecycle = lifecycle_;
    const uint64_t session = session_;
    // Asked under the start gate's lock: a stop raises the session before it stops the link
    // through that gate, so a run started here is one that stop joins. While the library-wide
    // flag is down the start itself is refused (10001001).
    const int code =
        lifecycle.link_.StartAndWait([&lifecycle, session] { return lifecycle.Current(session); });
    // A failed login keeps its own code, also when the stop it caused has come meanwhile.
    if (code == TK_SUCCESS && !lifecycle.Current(session)) return TK_ERR_NOT_LOGGED_IN;
    return code;
}

int SubscriptionLifecycle::Call::StartThread(CBaseThread& thread) {
    // A run told to stop is joined before the lock is taken: it may still be finishing a
    // callback, which may wait for a caller that needs the lock.
    thread.JoinIfEnding();
    std::lock_guard<std::mutex> lock(lifecycle_.mutex_);
    if (!lifecycle_.Current(session_)) return TK_ERR_NOT_LOGGED_IN;
    return thread.StartOrRestart();
}

int SubscriptionLifecycle::Call::Admit(const std::function<bool(uint64_t linkRun)>& insert) {
    for (int restarts = 0;; ++restarts) {
        {
            std::lock_guard<std::mutex> lock(lifecycle_.mutex_);
            if (!lifecycle_.Current(session_)) return TK_ERR_NOT_LOGGED_IN;
            const uint64_t run = lifecycle_.link_.LiveRun();
            if (run != 0 && insert(run)) {
                lifecycle_.stopDeferred_ = false;
                return TK_SUCCESS;
            }
        }
        // The run the call started or found has ended since (its login back was refused): the
        // subscription would never be sent on it.
        if (restarts == kRestartsAfterAnEndedRun) {
            LogError("%s: its runs keep ending, the subscribe fails.\n", lifecycle_.link_.Name().c_str());
            return TK_ERR_NET_CONNECT;
        }
        LogInfo("%s: the run ended while a subscribe was under way, start again.\n",
                lifecycle_.link_.Name().c_str());
        if (int code = StartLink()) return code;
    }
}

// ---- Removals and stop -----------------------------------------------------------------------

bool SubscriptionLifecycle::Remove(const std::function<bool()>& remove) {
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (remove()) stopped = StopIfEmpty();
    }
    if (stopped) JoinEnding();
    return stopped;
}

void SubscriptionLifecycle::Close(const std::function<void()>& removeAll) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_.fetch_add(1);
    stopDeferred_ = false;
    removeAll();
    TellThreadsToStop();
}

bool SubscriptionLifecycle::StopIfEmpty() {
    if (!empty_()) return false;
    if (calls_ > 0) {
        stopDeferred_ = true;  // a call under way may have found the link running: the last one decides
        return false;
    }
    stopDeferred_ = false;
    TellThreadsToStop();
    return true;
}

void SubscriptionLifecycle::TellThreadsToStop() {
    link_.StopMe();
    for (CBaseThread* thread : companions_) thread->StopMe();
}

void SubscriptionLifecycle::JoinEnding() {
    if (LibraryCallbackDepth() > 0) return;  // joined by the family's next call or by stop
    link_.JoinEndingRun();
    for (CBaseThread* thread : companions_) thread->JoinIfEnding();
}

}  // namespace tavrin
