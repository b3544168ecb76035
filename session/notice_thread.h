#pragma once
// Connection events become messages for the caller: the keep-alive thread and the quote and news
// threads put result codes on the notice queue; the notice thread stops the work each event
// affects and then hands the code to the main callback as a message without data. A lost session
// also clears LibraryRunFlag and resets the login state, so that every worker ends and data calls
// report that nobody is logged in. The library does not log in again by itself.
//
// A notice acts only on what existed when it was raised. A family's refused login (10001021,
// 10001024, 10001027) carries the run of the link whose login failed: it ends that run's
// subscriptions and those taken before it, never one taken later on a run that has logged in
// since, and the family's threads only when nothing else is left to them. It is still handed to
// the main callback. The same family's refused-login notices still queued fold into the one taken
// (one action on the newest run, one delivery, their count logged), and only a notice that ended
// subscriptions pauses before it is told, until the next notice comes at the latest: so a burst
// of refusals never holds back a later notice, a loss included.
//
// A notice belongs to the session that raised it. start opens the session's notices; stop closes
// them as it begins and, once every producer and the thread have ended, drops what is still
// queued; a lost session closes them and drops what waits behind the loss before the loss is
// handed over. A code pushed while the notices are closed is refused. The loss itself is handed
// over only while no later session has been opened: a start begun after the loss, from the
// caller's own thread, that logs in during the pause after the loss ends that pause, and the loss
// is dropped (a start that fails opens no session; one under way as the loss came leaves it to be
// told; one made inside the loss's delivery comes after the look). What is
// dropped or refused is counted and logged in one line, so that nothing of one session reaches
// the next.
#include <atomic>
#include <cstdint>
#include <limits>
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

// A code on the notice queue with the link run it concerns.
struct Notice {
    // Every run of the family's link: for the notices that are not tied to one failed login.
    static constexpr uint64_t kEveryLinkRun = std::numeric_limits<uint64_t>::max();

    int code = 0;
    // A refused login's notice: the run of the link whose login failed (CLinkThread::RunNumber).
    uint64_t linkRun = kEveryLinkRun;
};

class CNoticeThread : public CBaseThread {
public:
    CNoticeThread() = default;
    // Neither stops nor joins a running thread (the process-wide object lives until exit).
    ~CNoticeThread() override = default;

    // Queues a code of the open session for the thread, with the link run it concerns; while the
    // notices are closed the code is refused and counted. Any thread.
    void Push(int code, uint64_t linkRun = Notice::kEveryLinkRun);
    // Opens the notices of a new session; open ones stay as they are. Logs the codes refused since
    // the last session ended, if any. start, under the session-call lock, before it logs in; the
    // start's number, for SessionOpened.
    uint64_t OpenSession();
    // The start of that number has logged in: a loss acted on before that start began, whose
    // notice still waits for its delivery, is dropped. start, once it succeeded (a failed start
    // opens no session).
    void SessionOpened(uint64_t start);
    // Refuses (and counts) every code pushed from now on. Any thread.
    void CloseSession();
    // Closes the notices, drops what is queued and logs in one line, beginning with `who`, how many
    // codes of the ended session were dropped or refused, when any. stop once the thread and every
    // producer have ended; the notice thread as it acts on a lost session.
    void EndSession(const char* who);
    // The queue, for a look at what waits in it; producers push through Push.
    CBlockQueue<Notice>& Queue() { return queue_; }

    // Clears the own run flag and ends a waiting pop at once. Any thread.
    int StopMe() override;
    // Only the own run flag counts: this thread clears LibraryRunFlag on session loss and outlives it.
    bool IsStop() override;


protected:
    // Runs on the notice thread: pops codes, acts on each, delivers each.
    unsigned DoThreadProc() override;

private:
    // Stops the work the notice concerns and pauses; false when the notice is not to be delivered
    // (a later session has been opened meanwhile: it is counted and logged as dropped).
    bool ActOn(const Notice& notice);
    // A refused login's notice takes the same family's refused-login notices still queued before
    // any loss out of the queue (one log line with their count): the newest link run among them
    // all, for one action and one delivery.
    uint64_t FoldQueuedRefusals(const Notice& notice);
    // The loss's sequence, then the lost session's notices ended.
    void EndLostSession(int loginState);
    // The pause after a loss, ended early by a start, begun after the loss, that logs in; false
    // (counted and logged as dropped) when one did.
    bool LossStillToBeTold();
    static void LogDropped(const char* who, int dropped);
    // Delivers the notice to the main callback. Notice thread only (checked in debug builds).
    void Deliver(int code);

    CBlockQueue<Notice> queue_;
    // Taken around every push and every open, close and drain, so that no code slips in between a
    // close and the drain that follows it.
    std::mutex gate_;
    bool accepting_ = false;  // a session's notices are open
    int dropped_ = 0;         // codes refused or emptied since the last line about them
    std::atomic<uint64_t> startsBegun_{0};    // numbers the starts
    std::atomic<uint64_t> latestOpened_{0};  // the number of the latest start that logged in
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
