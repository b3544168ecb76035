#include "quotes/quote_lifecycle.h"

#include "core/callback_scope.h"
#include "interface/TavrinAPI.h"

namespace tavrin {

QuoteLifecycle::QuoteLifecycle(QuoteRegistry& registry, CLinkThread& link, std::vector<CBaseThread*> companions)
    : registry_(registry), link_(link), companions_(std::move(companions)) {}

// ---- A subscribe call ------------------------------------------------------------------------

QuoteLifecycle::Call::Call(QuoteLifecycle& lifecycle)
    : lifecycle_(lifecycle), session_([&lifecycle] {
          std::lock_guard<std::mutex> lock(lifecycle.mutex_);
          ++lifecycle.calls_;
          return lifecycle.session_.load();
      }()) {}

QuoteLifecycle::Call::~Call() {
    bool join = false;
    {
        std::lock_guard<std::mutex> lock(lifecycle_.mutex_);
        --lifecycle_.calls_;
        // The stop a cancel left to the last call under way.
        if (lifecycle_.stopDeferred_) join = lifecycle_.StopIfEmpty();
    }
    if (join) lifecycle_.JoinEnding();
}

int QuoteLifecycle::Call::StartLink() {
    QuoteLifecycle& lifecycle = lifecycle_;
    const uint64_t session = session_;
    // Asked under the start gate's lock: a stop raises the session before it stops the link
    // through that gate, so a run started here is one that stop joins. While the library-wide
    // flag is down the start itself is refused (10001001).
    const int code = lifecycle.link_.StartAndWait([&lifecycle, session] { return lifecycle.Current(session); });
    // A failed login keeps its own code, also when the stop it caused has come meanwhile.
    if (code == TK_SUCCESS && !lifecycle.Current(session)) return TK_ERR_NOT_LOGGED_IN;
    return code;
}

int QuoteLifecycle::Call::StartThread(CBaseThread& thread) {
    std::lock_guard<std::mutex> lock(lifecycle_.mutex_);
    if (!lifecycle_.Current(session_)) return TK_ERR_NOT_LOGGED_IN;
    return thread.StartOrRestart();
}

int QuoteLifecycle::Call::Admit(QuoteSubscription& record, const std::function<void()>& admitted) {
    {
        std::lock_guard<std::mutex> lock(lifecycle_.mutex_);
        if (lifecycle_.Current(session_)) {
            record.linkRun = lifecycle_.link_.RunNumber();
            lifecycle_.registry_.Insert(&record);
            lifecycle_.stopDeferred_ = false;
            if (admitted) admitted();
            return TK_SUCCESS;
        }
    }
    // Never registered, so its decode thread has had nothing to deliver: joining it waits for no
    // callback, also from inside one.
    record.StopDecoding();
    return TK_ERR_NOT_LOGGED_IN;
}

// ---- Cancels and stop ------------------------------------------------------------------------

QuoteRecords QuoteLifecycle::Cancel(int32_t serialId) {
    QuoteRecords removed;
    bool join = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (serialId != 0) {
            registry_.Remove(serialId, removed);
        } else {
            removed = registry_.RemoveAll();
        }
        if (!removed.empty() || serialId == 0) join = StopIfEmpty();
    }
    if (join) JoinEnding();
    return removed;
}

QuoteRecords QuoteLifecycle::CancelIf(const std::function<bool(QuoteSubscription&)>& pick) {
    QuoteRecords removed;
    bool join = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed = registry_.RemoveIf(pick);
        if (!removed.empty()) join = StopIfEmpty();
    }
    if (join) JoinEnding();
    return removed;
}

QuoteRecords QuoteLifecycle::EndRun(uint64_t linkRun, bool& familyEnded) {
    QuoteRecords removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed = registry_.RemoveIf([linkRun](QuoteSubscription& record) { return record.linkRun <= linkRun; });
        // Also with nothing taken out: the run's companions end unless later work needs them.
        familyEnded = StopIfEmpty();
    }
    if (familyEnded) JoinEnding();
    return removed;
}

QuoteRecords QuoteLifecycle::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    session_.fetch_add(1);
    stopDeferred_ = false;
    QuoteRecords removed = registry_.RemoveAll();
    link_.StopMe();
    for (CBaseThread* thread : companions_) thread->StopMe();
    return removed;
}

bool QuoteLifecycle::StopIfEmpty() {
    if (!registry_.Empty()) return false;
    if (calls_ > 0) {
        stopDeferred_ = true;  // a call under way may have found the link running: the last one decides
        return false;
    }
    stopDeferred_ = false;
    link_.StopMe();
    for (CBaseThread* thread : companions_) thread->StopMe();
    return true;
}

void QuoteLifecycle::JoinEnding() {
    if (LibraryCallbackDepth() > 0) return;  // joined by the family's next call or by stop
    link_.JoinEndingRun();
    for (CBaseThread* thread : companions_) thread->JoinIfEnding();
}

}  // namespace tavrin
