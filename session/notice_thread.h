#pragma once
// Connection events become messages for the caller: the keep-alive thread and the quote and news
// threads put result codes on the notice queue; the notice thread stops the work each event
// affects and then hands the code to the main callback as a message without data. A lost session
// also clears LibraryRunFlag and resets the login state, so that every worker ends and data calls
// report that nobody is logged in. The library does not log in again by itself.
//
// A notice belongs to the session that raised it. start opens the session's notices; stop closes
// them as it begins and, once every producer and the thread have ended, drops what is still
// queued; a lost session closes them and drops what waits behind the loss before the loss is
// handed over. A code pushed while the notices are closed is refused. What is dropped or refused
// is counted and logged in one line, so that nothing of one session reaches the next.
#include <mutex>

#include "core/base_thread.h"
#include "core/block_queue.h"
#include "core/thread_owner.h"
#include "interface/TavrinAPI.h"
#include "platform/critical_section.h"

namespace tavrin {

// ---- The main callback ----------------------------------------------------------------------

// Guards MainCallback and is held while the main callback runs (notices and subscription
// deliveries). Built on first use, never destroyed.
CriticalSection& MainCallbackLock();
// The caller's main data callback (setcallback); null until set. Read and written only under
// MainCallbackLock.
TKCallback& MainCallback();
// Calls the main callback, when one is set, with the message under MainCallbackLock. Any thread;
// the callback must not wait for anything that needs that lock.
void DeliverToMainCallback(const _tagTKMSG& message, void* user);

// ---- The notice thread ----------------------------------------------------------------------

class CNoticeThread : public CBaseThread {
public:
    CNoticeThread() = default;
    // Neither stops nor joins a running thread (the process-wide object lives until exit).
    ~CNoticeThread() override = default;

    // Queues a code of the open session for the thread; while the notices are closed the code is
    // refused and counted. Any thread.
    void Push(int code);
    // Opens the notices of a new session; open ones stay as they are. Logs the codes refused since
    // the last session ended, if any. start, under the session-call lock.
    void OpenSession();
    // Refuses (and counts) every code pushed from now on. Any thread.
    void CloseSession();
    // Closes the notices, drops what is queued and logs in one line, beginning with `who`, how many
    // codes of the ended session were dropped or refused, when any. stop once the thread and every
    // producer have ended; the notice thread as it acts on a lost session.
    void EndSession(const char* who);
    // The queue, for a look at what waits in it; producers push through Push.
    CBlockQueue<int>& Queue() { return queue_; }

    // Clears the own run flag and ends a waiting pop at once. Any thread.
    int StopMe() override;
    // Only the own run flag counts: this thread clears LibraryRunFlag on session loss and outlives it.
    bool IsStop() override;


protected:
    // Runs on the notice thread: pops codes, acts on each, delivers each.
    unsigned DoThreadProc() override;

private:
    void ActOn(int code);
    // The loss's sequence, then the lost session's notices ended.
    void EndLostSession(int loginState);
    static void LogDropped(const char* who, int dropped);
    // Delivers the notice to the main callback. Notice thread only (checked in debug builds).
    void Deliver(int code);

    CBlockQueue<int> queue_;
    // Taken around every push and every open, close and drain, so that no code slips in between a
    // close and the drain that follows it.
    std::mutex gate_;
    bool accepting_ = false;  // a session's notices are open
    int dropped_ = 0;         // codes refused or emptied since the last line about them
    _tagTKMSG message_{};  // rewritten for every notice; only the notice thread touches it
    ThreadOwner owner_;    // the thread running the body, bound as it starts
};

// True on the notice thread while it hands a connection notice to the main callback.
bool InNoticeDelivery();

// The process's notice thread object, built on first use.
CNoticeThread& GetNoticeThread();

// What a session loss (10001009 logged in elsewhere, 10001011 disconnected) does, in order:
// LibraryRunFlag cleared; quotes, intraday series and news stopped (service hooks); the store
// reset to `loginState` (130 or 9999); the csq permission read forgotten. Runs on the caller's
// thread (the notice thread) and blocks until the stopped threads have ended.
void RunSessionLossSequence(int loginState);

}  // namespace tavrin
