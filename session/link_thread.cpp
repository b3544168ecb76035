/*
 * Runs one long-lived connection on its own thread: connect, log in, serve until a stop or a
 * failure that cannot be mended, then close. DoThreadProc wraps Run, whose ServeLoop alternates
 * the family's Serve with ReadAvailable, which feeds received bytes to OnBytes. Codes drive the
 * control flow: a non-zero one from either goes to Reconnect, which restores the connection or
 * ends the run. Callers on other threads meet the run through the gate, the waker and the atomic
 * run and login numbers; the socket and reader belong to whichever thread currently stands for the
 * link.
 */
#include "session/link_thread.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "core/log_writer.h"
#include "platform/clock.h"
#include "session/notice_thread.h"
#include "session/server_connect.h"

namespace tavrin {
namespace {

// The most one receive can take; a longer frame reaches OnBytes in several pieces, so the family's
// reader has to join them.
constexpr size_t kReadChunkBytes = 64 * 1024;

}  // namespace

CLinkThread::CLinkThread(LinkOptions options) : options_(std::move(options)) {}

// The thread is joined before the socket it uses is closed. A derived object is already gone here,
// hooks included, so a family has to stop the link in its own destructor.
CLinkThread::~CLinkThread() {
    Stop();
    CloseSock(socket_);
}

int CLinkThread::StartAndWait(const std::function<bool()>& mayStart) {
    // Waiting here would block the very thread that has to bring the login about, so the present
    // state is the answer.
    if (OnOwnThread()) return Connected() ? TK_SUCCESS : TK_ERR_NET_CONNECT;
    return gate_.StartAndWait(FirstLoginWaitMs(), mayStart);
}

// With three nets, a connect time-out of 5000 ms, a 30 s socket time-out and a 1000 ms second this
// gives 3 * 6000 + 60000 + 1000 = 79000 ms. An empty net list counts as one net.
uint32_t CLinkThread::FirstLoginWaitMs() const {
    const uint32_t nets = static_cast<uint32_t>(std::max(1, GetServerListMgr().GetNetCount(options_.serverType)));
    const uint32_t connectMs = TimingMs(Timing::ServerConnectTimeoutMs) + 1000;  // whole seconds, rounded up
    const uint32_t secondMs = std::max<uint32_t>(1000, TimingMs(Timing::SocketTimeoutSecondMs));
    const uint32_t loginMs = 2u * static_cast<uint32_t>(options_.socketTimeoutSec) * secondMs;
    return nets * connectMs + loginMs + 1000;
}

void CLinkThread::Stop() {
    if (OnOwnThread()) {
        // A thread cannot join itself, so from inside the run a stop is only asked for and the
        // loop ends at its next check.
        StopMe();
        return;
    }
    gate_.Stop();
}

int CLinkThread::StopMe() {
    const int previous = CBaseThread::StopMe();
    // Comes after the stop request, so that a loop woken by it finds the stop already set instead
    // of going back to wait.
    waker_.Wake();
    return previous;
}

unsigned CLinkThread::DoThreadProc() {
    // A held run that is not handed over leaves before it gets a run number or tells the gate that
    // it began.
    if (held_ && !WaitForOwner()) return 0;
    runThread_ = std::this_thread::get_id();
    runNumber_.fetch_add(1);
    gate_.RunBegins();
    try {
        Run();
    } catch (...) {
        // Failed outside a pass (a login, a rebuild): the run ends as a lost one does, and the
        // next StartAndWait starts a new run. Its waiters learn of the end in any case.
        FailedThreadStep(options_.name.c_str());
        CloseRun();
        CloseSock(socket_);
        ResetReader();
        // The hook may throw as well; catching that here keeps the gate's RunEnds below reachable
        // and the exception inside the thread.
        try {
            OnRunEnded(false);
        } catch (...) {
            FailedThreadStep(options_.name.c_str());
        }
        gate_.RunEnds();
        runThread_ = std::thread::id();
    }
    return 0;
}

void CLinkThread::Run() {
    waker_.Clear();
    // Only a link that rebuilds starts each run with a clean count. Without rebuilding every lost
    // connection ends its run, so a reset here would lose the failures of earlier runs.
    if (options_.reconnect) failuresInARow_ = 0;
    bool byItself = false;
    if (!ReadyToRun()) {
        gate_.RunEnds();
        runThread_ = std::thread::id();
        return;
    }
    if (Connect() != TK_SUCCESS) {
        if (options_.texts.runEndsUnconnected) LogError(options_.texts.runEndsUnconnected, options_.name.c_str());
        CloseSock(socket_);
        ResetReader();
        gate_.RunEnds();
        runThread_ = std::thread::id();
        return;
    }
    liveRun_ = RunNumber();
    // Both numbers are set before the hook and before the gate wakes the waiters, so a caller
    // returning from StartAndWait can already register on this run and connection.
    loggedIn_ = ++logins_;
    OnRunStarted();
    gate_.FirstLoginDone(true);
    byItself = ServeLoop();
    // Skipped when the family ended the run itself or the socket is already gone, since then there
    // is no one to send last frames to.
    if (!byItself && IsStop() && socket_.socket != kNoSocket) OnStopping();
    CloseRun();
    CloseSock(socket_);
    ResetReader();
    OnRunEnded(byItself);
    if (options_.texts.ended) LogInfo(options_.texts.ended, options_.name.c_str());
    gate_.RunEnds();
    // The system may give an ended thread's id to a new one; a stale id would make OnOwnThread
    // true for a stranger.
    runThread_ = std::thread::id();
}

int CLinkThread::Connect() {
    if (options_.ownerConnects) {  // the run begins on the connection its owner opened (and read)
        lastBytesTick_ = GetTickCount32();
        return TK_SUCCESS;
    }
    LogInfo(options_.texts.connecting, options_.name.c_str());
    socket_.sendTimeoutSec = options_.socketTimeoutSec;
    socket_.recvTimeoutSec = options_.socketTimeoutSec;
    ResetReader();
    const int code = ConnectServerType(GetServerListMgr(), options_.serverType, socket_);
    if (code != TK_SUCCESS && options_.texts.connectFailed) LogError(options_.texts.connectFailed, options_.name.c_str());
    lastBytesTick_ = GetTickCount32();
    // LogIn is called after a failed connect too, and its return value, not the connect's, decides
    // whether the run goes on.
    return LogIn(code);
}

bool CLinkThread::ServeLoop() {
    // A failure kept from the owner's reads is taken over once and cleared, then mended before the
    // first Serve. If a stop came first, the loop below is not entered.
    int failure = failureBeforeRun_;
    failureBeforeRun_ = TK_SUCCESS;
    if (failure != TK_SUCCESS && !IsStop() && Reconnect(failure) != TK_SUCCESS) return false;
    while (!IsStop()) {
        bool worked = false;
        try {
            failure = Serve(worked);
            if (failure == kEndRun) return true;
            // After a pass that did something the socket is only polled, so more work follows
            // without delay; an idle pass sleeps until bytes, a wake or the family's next duty.
            if (failure == TK_SUCCESS) failure = ReadAvailable(worked ? 0 : IdleWaitMs());
        } catch (...) {
            // A frame half read or half handed on cannot be trusted: the connection is rebuilt with
            // the code, which the family's rebuild hands on (its subscriptions are sent again).
            failure = FailedThreadStep(options_.name.c_str());
        }
        // The time runs from the last bytes received, not from the frame's start, so a slow frame
        // that keeps arriving is left alone. Unsigned subtraction survives the tick's wrap: from
        // 0xFFFFFF00 to 0x00000100 is 512 ms.
        if (failure == TK_SUCCESS && options_.timesFrames && InFrame() &&
            GetTickCount32() - lastBytesTick_ > FrameAnswerWaitMs()) {
            LogError("%s frame unfinished for %d s.\n", options_.name.c_str(),
                     static_cast<int>(FrameAnswerWaitMs() / 1000));
            failure = TK_ERR_NET_RECV_TIMEOUT;
        }
        if (failure != TK_SUCCESS && IsStop()) return false;  // ended by the stop, not by the server
        if (failure != TK_SUCCESS && Reconnect(failure) != TK_SUCCESS) return false;
    }
    return false;
}

uint32_t CLinkThread::FrameAnswerWaitMs() const {
    if (options_.frameAnswerWait) return TimingMs(*options_.frameAnswerWait);
    return static_cast<uint32_t>(options_.socketTimeoutSec) * 1000u;
}

void CLinkThread::OwnerOpened() {
    ResetReader();
    failureBeforeRun_ = TK_SUCCESS;
}

int CLinkThread::ReadBeforeRun(int timeoutMs) {
    // The first failure sticks: later calls return it without touching the socket, until
    // OwnerOpened or the run clears it.
    if (failureBeforeRun_ != TK_SUCCESS) return failureBeforeRun_;
    failureBeforeRun_ = ReadAvailable(timeoutMs);
    return failureBeforeRun_;
}

int CLinkThread::ThreadStartHeld(uint32_t holdBoundMs, std::function<void()> meanwhile) {
    // All of this is set before the thread exists, because the new thread reads it at once;
    // rearming drops a hand-over signal left from an earlier start.
    handOver_.Rearm();
    held_ = true;
    holdBoundMs_ = holdBoundMs;
    whileHeld_ = std::move(meanwhile);
    const int code = ThreadStart();
    if (code != TK_SUCCESS) {
        held_ = false;
        whileHeld_ = nullptr;
        // No run will take the owner's connection over.
        CloseSock(socket_);
        ResetReader();
    }
    return code;
}

// Runs on the link's thread, before anything of the link is touched: the owner still reads.
bool CLinkThread::WaitForOwner() {
    // Cleared at once, so that a later plain start of the same object does not wait for an owner.
    held_ = false;
    if (whileHeld_) {
        std::function<void()> task = std::move(whileHeld_);
        whileHeld_ = nullptr;
        task();
    }
    // The bound starts only after the task: with a task of 300 ms and a bound of 2000 ms the run
    // may end about 2300 ms after it began.
    if (handOver_.Wait(holdBoundMs_)) return true;
    LogError("%s was not handed its connection within %u ms, end.\n", options_.name.c_str(),
             static_cast<unsigned>(holdBoundMs_));
    return false;
}

int CLinkThread::ReadAvailable(int timeoutMs) {
    const short events = static_cast<short>(WantsToWrite() ? POLLIN | POLLOUT : POLLIN);
    const int ready = SocketPollOrWake(socket_.socket, events, waker_, timeoutMs);
    if (ready == 0) return TK_SUCCESS;
    if (ready == kSocketPollWoken) {
        waker_.Clear();
        // A wake counts as success without bytes: the caller's loop comes round, sees a stop or
        // serves what was queued.
        return TK_SUCCESS;
    }
    if (ready < 0) {
        LogError(options_.texts.pollFailed, options_.name.c_str(), ready);
        return SendErrorCode(socket_);
    }
    // A hang-up alone is not an error here: the receive below still collects bytes that came
    // before it and then reports the close as 0.
    if ((ready & (POLLERR | POLLNVAL)) != 0) {
        LogError(options_.texts.socketError, options_.name.c_str(), ready);
        return TK_ERR_NET;
    }
    if (readChunk_.empty()) readChunk_.resize(kReadChunkBytes);  // a link that never reads holds none
    char* chunk = readChunk_.data();
    // Does not block when the poll ended only because the socket can be written; the would-block
    // error then counts as success and the next Serve can send.
    const ssize_t got = SocketRecv(socket_.socket, chunk, readChunk_.size(), MSG_DONTWAIT);
    if (got == 0) {
        socket_.recvClosed = true;
        if (options_.texts.recvFailed) LogError(options_.texts.recvFailed, options_.name.c_str(), 0, TK_ERR_NET_CLOSED_ON_RECV);
        return TK_ERR_NET_CLOSED_ON_RECV;
    }
    if (got < 0) {
        const int error = SocketLastError();
        if (error == kSockErrWouldBlock || error == kSockErrInterrupted || error == kSockErrTimedOut) {
            return TK_SUCCESS;
        }
        if (options_.texts.recvFailed) LogError(options_.texts.recvFailed, options_.name.c_str(), -1, TK_ERR_NET_RECV);
        return TK_ERR_NET_RECV;
    }
    lastBytesTick_ = GetTickCount32();
    return OnBytes(chunk, static_cast<size_t>(got));
}

bool CLinkThread::SendWithoutWaiting(const char* data, int64_t length) {
    for (int64_t done = 0; done < length;) {
        const ssize_t sent = SocketSendNow(socket_.socket, data + done, static_cast<size_t>(length - done));
        // False may come after part of the data has gone, so the stream can end in the middle of a
        // frame.
        if (sent <= 0) return false;
        done += sent;
    }
    return true;
}

int CLinkThread::SendBytes(const char* data, int64_t length) {
    // Waits for room together with the link's waker: a peer that stops reading holds the link for
    // the send time-out at most, and a stop not at all.
    socket_.sendTimedOut = false;
    socket_.sendClosed = false;
    socket_.responseTimedOut = false;
    // One limit for the whole send, not for each piece: with 30 s and a 1000 ms second, 12000 ms
    // already spent leave 18000. A limit of zero or less waits without a bound.
    const int64_t limitMs = static_cast<int64_t>(options_.socketTimeoutSec) * TimingMs(Timing::SocketTimeoutSecondMs);
    const uint32_t began = GetTickCount32();
    bool wokenMeanwhile = false;
    int code = TK_SUCCESS;
    // A frame that fits the socket's buffer goes out even after a stop was asked (the cancel that
    // preceded the stop of the last subscription); only the wait for room ends at the stop.
    bool tried = false;
    for (int64_t done = 0; done < length; tried = true) {
        if (tried && IsStop()) {
            code = TK_ERR_NET;
            break;
        }
        int waitMs = -1;
        if (limitMs > 0) {
            const int64_t left = limitMs - static_cast<int64_t>(GetTickCount32() - began);
            if (left <= 0) {
                socket_.sendTimedOut = true;
                SetSocketLastError(kSockErrTimedOut);
                code = SendErrorCode(socket_);
                break;
            }
            waitMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        }
        const ssize_t sent =
            SocketSendOrWake(socket_.socket, data + done, static_cast<size_t>(length - done), waker_, waitMs);
        if (sent > 0) {
            done += sent;
        } else if (sent == kSocketPollWoken) {
            // A stop, or a frame queued for the loop, which runs again once this send is through.
            waker_.Clear();
            wokenMeanwhile = true;
        } else if (SocketLastError() != kSockErrTimedOut) {  // a time-out ends at the check above
            code = SendErrorCode(socket_);
            break;
        }
    }
    // Clearing the waker during the send used up a wake meant for the loop; raising it again makes
    // the next read wait return at once, so a queued frame is not left lying.
    if (wokenMeanwhile) waker_.Wake();
    if (code != TK_SUCCESS && !IsStop()) LogError("send failed: %d\n", SocketLastError());
    return code;
}

int CLinkThread::ReadUntil(const std::function<bool()>& done, int timeoutMs) {
    const uint32_t began = GetTickCount32();
    // The condition is tested before the stop and the clock, so an answer that has already arrived
    // wins over both.
    while (!done()) {
        if (IsStop()) return TK_ERR_NET;
        const uint32_t spent = GetTickCount32() - began;
        if (spent >= static_cast<uint32_t>(timeoutMs)) {
            MarkResponseTimedOut(socket_);
            return TK_ERR_NET_RESPONSE_TIMEOUT;
        }
        const int left = timeoutMs - static_cast<int>(spent);
        // Waits in slices of ten idle passes, 100 ms by default, or the rest if shorter: with 50
        // ms left it waits 50.
        if (int code = ReadAvailable(left < options_.idlePassMs * 10 ? left : options_.idlePassMs * 10)) return code;
    }
    return TK_SUCCESS;
}

int CLinkThread::Reconnect(int code) {
    loggedIn_ = 0;
    if (!options_.reconnect) return EndLostRun(code);
    OnReconnecting(code);
    // Counted once for each lost connection; the failed attempts in the loop below add nothing
    // here.
    CountFailure(code);
    // Success here means only that there is nothing to mend: ServeLoop then sees the stop and ends
    // the run.
    if (IsStop()) return TK_SUCCESS;
    int result = TK_SUCCESS;
    for (int tries = 0;;) {
        bool connected = false;
        result = ReconnectAttempt(connected);
        if (result == TK_SUCCESS) break;
        // An attempt that never connected is always open to another try; after a connect the code
        // decides.
        if (connected && (IsStop() || !FailedBeforeAVerdict(result))) {  // a stop, or the server's refusal
            if (options_.texts.reconnectFailed) LogError(options_.texts.reconnectFailed, options_.name.c_str());
            return result;
        }
        if (GivesUpReconnecting(result)) return result;
        if (options_.texts.reconnectWaiting) LogError(options_.texts.reconnectWaiting, options_.name.c_str());
        // With triesBeforeNotice 5, failures one to five raise the counter from 0 to 5, the sixth
        // posts the notice and resets it, and the next follows at the twelfth.
        if (tries == options_.triesBeforeNotice && options_.reconnectNotice != 0) {
            GetNoticeThread().Push(options_.reconnectNotice);
            result = options_.reconnectNotice;
            tries = 0;
        } else {
            ++tries;
        }
        // A stop during the pause returns the last failure, or the notice just posted, and so ends
        // the run.
        if (IsStop() || WaitForStop(TimingMs(options_.reconnectWait))) return result;
    }
    // The new number is in place before OnReconnected, so subscriptions sent again there belong to
    // the new connection.
    loggedIn_ = ++logins_;
    if (!IsStop()) OnReconnected();
    return TK_SUCCESS;
}

void CLinkThread::PostLoginRefused(int notice) {
    CloseRun();
    GetNoticeThread().Push(notice, RunNumber());
}

void CLinkThread::CloseRun() {
    liveRun_ = 0;
    loggedIn_ = 0;
    gate_.RunCloses();
}

int CLinkThread::ReconnectAttempt(bool& connected) {
    try {
        CloseSock(socket_);
        // Bytes of the new connection must not be appended to a frame begun on the old one.
        ResetReader();
        LogInfo(options_.texts.reconnecting, options_.name.c_str());
        const int result = ConnectServerType(GetServerListMgr(), options_.serverType, socket_);
        if (result != TK_SUCCESS) return result;
        // Set before the login, so that Reconnect can tell a refused login from a failed connect.
        connected = true;
        lastBytesTick_ = GetTickCount32();
        LogInfo(options_.texts.reconnected, options_.name.c_str());
        return LogIn(TK_SUCCESS);
    } catch (...) {
        // A failed allocation is an attempt that failed before the server's verdict: tried again.
        return FailedThreadStep(options_.name.c_str());
    }
}

int CLinkThread::EndLostRun(int code) {
    StopMe();  // closed to new callers before the family tells anyone of the end
    OnConnectionLost(code);
    CountFailure(code);
    // The failure code passes back through Reconnect, which makes ServeLoop return false.
    return code;
}

bool CLinkThread::FailedBeforeAVerdict(int code) {
    // The range test relies on the numeric order of the codes: a new code placed between these two
    // would be retried as a network failure.
    return (code >= TK_ERR_NETWORK && code <= TK_ERR_NET_RECV_TIMEOUT) || code == TK_ERR_NET_RESPONSE_TIMEOUT ||
           code == TK_ERR_OUT_OF_MEMORY;
}

int CLinkThread::LoginAnswerWaitMs() const {
    // Multiplied in 64 bits and then capped, so a large time-out cannot overflow the int; 30 s of
    // 1000 ms give 30000.
    const int64_t ms = static_cast<int64_t>(options_.socketTimeoutSec) * TimingMs(Timing::SocketTimeoutSecondMs);
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

void CLinkThread::CountFailure(int code) {
    GetServerListMgr().CountLinkFailure(options_.family, options_.serverType, code, failuresInARow_);
}

}  // namespace tavrin
