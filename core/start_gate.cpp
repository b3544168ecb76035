#include "core/start_gate.h"

#include <chrono>

#include "interface/TavrinAPI.h"

namespace tavrin {

int ConnectionStartGate::StartAndWait(uint32_t waitMs, const std::function<bool()>& mayStart) {
    std::shared_ptr<Attempt> mine;
    {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        // Under the lifecycle lock, so that of callers who all find a run ending only the first
        // joins it and starts the next; the others wait for that new attempt. A run that has
        // reported its end is ending too, though its thread may not have returned yet: its
        // attempt's outcome belongs to it, not to a caller that comes after.
        if (!thread_.IsStarted() || !thread_.OwnRunFlagSet() || RunHasEnded()) {
            if (mayStart && !mayStart()) return TK_ERR_NOT_LOGGED_IN;
            thread_.WaitThreadStop();  // an ended or ending run's thread is joined before a new one starts
            {
                std::lock_guard<std::mutex> lock(mutex_);
                attempt_ = std::make_shared<Attempt>();
                connected_ = false;
            }
            const int started = startThread_();
            if (started != TK_SUCCESS) {
                FirstLoginDone(false);
                return started == TK_ERR_NOT_LOGGED_IN ? started : TK_ERR_NET_CONNECT;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        mine = attempt_;
        ++waiters_;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The attempt is shared: a caller that gives up leaves it to the run and the other waiters.
    const bool reported = reported_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return mine->done; });
    --waiters_;
    if (!reported) return TK_ERR_NET_CONNECT_TIMEOUT;
    return mine->connected ? TK_SUCCESS : TK_ERR_NET_CONNECT;
}

void ConnectionStartGate::Stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    thread_.StopMe();
    thread_.WaitThreadStop();
}

void ConnectionStartGate::JoinEndingRun() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (thread_.IsStarted() && !thread_.OwnRunFlagSet()) thread_.WaitThreadStop();
}

void ConnectionStartGate::FirstLoginDone(bool connected) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReportLocked(connected);
}

void ConnectionStartGate::RunCloses() {
    std::lock_guard<std::mutex> lock(mutex_);
    attempt_->runEnded = true;
}

// Marked ended in the same step that wakes the waiters: a waiter's caller that comes straight back
// must find the run ending, though its thread may not have returned yet.
void ConnectionStartGate::RunEnds() {
    std::lock_guard<std::mutex> lock(mutex_);
    attempt_->runEnded = true;
    ReportLocked(false);  // waiters of a run that never reported learn that it failed
}

void ConnectionStartGate::ReportLocked(bool connected) {
    connected_ = connected;
    if (attempt_->done) return;
    attempt_->done = true;
    attempt_->connected = connected;
    reported_.notify_all();
}

bool ConnectionStartGate::RunHasEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempt_->runEnded;
}

}  // namespace tavrin
