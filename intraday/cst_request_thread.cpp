#include "intraday/cst_request_thread.h"

#include <poll.h>

#include <algorithm>
#include <new>

#include "core/log_writer.h"
#include "core/timing.h"
#include "intraday/cst_base.h"
#include "intraday/cst_frames.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

// The longest single wait for readiness: answer waits and keep-alives are looked at this often.
constexpr int kTurnSliceMs = 50;
// Reads of one turn at most, so that a flood still lets the loop look at stop and its waits.
constexpr int kReadsPerTurn = 64;
constexpr size_t kDrainBytes = 65536;

// Whether a failed non-blocking receive or send only means "not now".
bool WouldWait() {
    const int error = SocketLastError();
    return error == kSockErrWouldBlock || error == kSockErrInterrupted;
}

}  // namespace

ccstreqthread::ccstreqthread(ccstbase& owner) : owner_(owner), keepAlive_(BuildCstKeepAlive()) {}

ccstreqthread::~ccstreqthread() { Stop(); }

int ccstreqthread::ThreadStart() {
    // The run's own thread can neither wait for this run nor for a join that waits for it: it
    // gets this run's state at once.
    if (OnRunThread()) return RunTakesCallers() ? TK_SUCCESS : TK_ERR_NET_CONNECT;
    {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        if (!RunTakesCallers()) {
            // A run that is ending has told its subscriptions already: a caller joining it would
            // queue requests that are never sent. It is joined and a new run started.
            WaitThreadStop();
            {
                std::lock_guard<std::mutex> lock(attemptMutex_);
                attemptFinished_ = false;
                connected_ = false;
            }
            if (CBaseThread::ThreadStart() != TK_SUCCESS) return TK_ERR_NET_CONNECT;
        }
    }
    std::unique_lock<std::mutex> lock(attemptMutex_);
    attemptDone_.wait(lock, [this] { return attemptFinished_; });
    return connected_.load() ? TK_SUCCESS : TK_ERR_NET_CONNECT;
}

int ccstreqthread::StopMe() {
    const int previous = CBaseThread::StopMe();
    waker_.Wake();
    return previous;
}

void ccstreqthread::Stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    StopMe();
    WaitThreadStop();
}

void ccstreqthread::SignalAttempt(bool connected) {
    std::lock_guard<std::mutex> lock(attemptMutex_);
    connected_ = connected;
    attemptFinished_ = true;
    attemptDone_.notify_all();
}

bool ccstreqthread::RunTakesCallers() {
    std::lock_guard<std::mutex> lock(attemptMutex_);
    return IsStarted() && !(attemptFinished_ && !connected_);
}

bool ccstreqthread::OnRunThread() {
    std::lock_guard<std::mutex> lock(attemptMutex_);
    return runThread_ == std::this_thread::get_id();
}

void ccstreqthread::EndRun(int code) {
    SignalAttempt(false);  // closed to new callers before anyone hears of the end
    TellAllGaps();
    owner_.ReportErrorToAll(code);
}

void ccstreqthread::CountNetFailure(int code) {
    if (code < TK_ERR_NETWORK || code > TK_ERR_QUOTE_RECONNECT_FAIL) return;
    NoteFailure();
}

void ccstreqthread::NoteFailure() {
    if (failures_.fetch_add(1) + 1 >= kFailoverAfter) {
        failures_ = 0;
        GetServerListMgr().SwitchToNextNet(serverType_);
    }
}

unsigned ccstreqthread::DoThreadProc() {
    {
        std::lock_guard<std::mutex> lock(attemptMutex_);
        runThread_ = std::this_thread::get_id();
    }
    Run();
    std::lock_guard<std::mutex> lock(attemptMutex_);
    runThread_ = std::thread::id();  // a later thread may be given the same id
    return 0;
}

void ccstreqthread::Run() {
    connected_ = false;
    owner_.EnsureReceiveRing();
    lastKeepAlive_ = 0;
    if (!command_) {
        command_.reset(new (std::nothrow) char[kCstMaxFrameBytes]);
        drain_.reset(new (std::nothrow) char[kDrainBytes]);
        if (!command_ || !drain_) {
            command_.reset();
            LogError("apply pCommand 1M fail.\n");
            SignalAttempt(false);
            return;
        }
    }
    socket_.sendTimeoutSec = kSendTimeoutSec;
    socket_.recvTimeoutSec = kRecvTimeoutSec;
    if (ConnectServerType(GetServerListMgr(), serverType_, socket_) != TK_SUCCESS) {
        SignalAttempt(false);
        return;
    }
    // From here every wait is SocketPollOrWake's: a send or receive never blocks.
    SetSocketBlocking(socket_.socket, false);
    outgoing_.clear();
    outgoingSent_ = 0;
    headGot_ = 0;
    draining_ = false;
    answerWaits_.clear();
    dropped_.clear();
    waker_.Clear();  // a stop that came before is seen by IsStop below
    SignalAttempt(true);
    while (!IsStop() && Turn()) {
    }
    ReleaseHalfRead();
    CloseSock(socket_);
    SignalAttempt(false);  // the connected flag goes with the run
    LogDebug("ccstreqthread end.\n");
}

bool ccstreqthread::Turn() {
    const uint32_t now = GetTickCount32();
    if (!CheckAnswerWaits(now)) return false;
    if (outgoing_.empty()) FillOutgoing(now);
    const short events = static_cast<short>(POLLIN | POLLPRI | (outgoing_.empty() ? 0 : POLLOUT));
    const int ready = SocketPollOrWake(socket_.socket, events, waker_, kTurnSliceMs);
    if (ready == kSocketPollWoken) {
        waker_.Clear();
        return true;
    }
    if (ready < 0) {
        LogError("ccstreqthread select fail return %d. errid:%d\n", ready, TK_ERR_NET);
        EndRun(TK_ERR_NET);
        CountNetFailure(TK_ERR_NET);
        return false;
    }
    if (ready == 0) {
        // A quiet moment: the packages dropped meanwhile are told now, not only with the next one.
        if (!FrameInProgress()) TellAllGaps();
        return true;
    }
    if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadAvailable()) return false;
    if ((ready & POLLOUT) != 0 && !WriteAvailable()) return false;
    if ((ready & POLLPRI) != 0) {
        LogError("ccstreqthread Client socket has an error [%d].\n", SocketLastError());
        NoteFailure();
        // The connection is gone: its subscriptions would otherwise wait for ever.
        EndRun(TK_ERR_NET);
        return false;
    }
    return true;
}

bool ccstreqthread::CheckAnswerWaits(uint32_t now) {
    const uint32_t wait = TimingMs(Timing::IntradayAnswerWaitMs);
    if (FrameInProgress() && TickDiff(now, lastByteTick_) > wait) {
        LogError("ccstreqthread package stalled after %d of its bytes for %u ms. errid:%d\n",
                 headGot_ < kCstReplyHeadBytes ? headGot_ : kCstReplyHeadBytes + bodyGot_, wait,
                 TK_ERR_NET_RECV_TIMEOUT);
        ReleaseHalfRead();
        EndRun(TK_ERR_NET_RECV_TIMEOUT);
        CountNetFailure(TK_ERR_NET_RECV_TIMEOUT);
        return false;
    }
    for (auto it = answerWaits_.begin(); it != answerWaits_.end();) {
        if (TickDiff(now, it->second.since) <= wait) {
            ++it;
            continue;
        }
        LogError("ccstreqthread [serialid:%d] no answer for %u ms. errid:%d\n", it->first, wait,
                 TK_ERR_NET_RECV_TIMEOUT);
        TellGap(it->first);
        owner_.EndSubscription(it->first, TK_ERR_NET_RECV_TIMEOUT);
        CountNetFailure(TK_ERR_NET_RECV_TIMEOUT);
        it = answerWaits_.erase(it);
    }
    return true;
}

void ccstreqthread::FillOutgoing(uint32_t now) {
    outgoingSent_ = 0;
    if (lastKeepAlive_ == 0 || now < lastKeepAlive_ || now - lastKeepAlive_ > TimingMs(Timing::IntradayKeepAliveMs)) {
        outgoing_ = keepAlive_;
        lastKeepAlive_ = now == 0 ? 1 : now;
    }
    CstRequestRecord request;
    if (!owner_.TakeRequest(request)) return;
    if (!WriteCstRequestFrame(request, command_.get(), kCstMaxFrameBytes)) {
        LogError("req command too long.\n");
        RefuseRequest(request);
        return;
    }
    outgoing_.append(command_.get(), static_cast<size_t>(CstFrameLength(request)));
    AnswerWait& answer = answerWaits_[request.serialId];
    ++answer.outstanding;
    answer.since = now;
}

bool ccstreqthread::WriteAvailable() {
    while (outgoingSent_ < outgoing_.size()) {
        const ssize_t sent = SocketSend(socket_.socket, outgoing_.data() + outgoingSent_, outgoing_.size() - outgoingSent_);
        if (sent > 0) {
            outgoingSent_ += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && WouldWait()) return true;
        const int code = TK_ERR_NET_SEND;
        LogError("ccstreqthread send fail return %d. errid:%d\n", static_cast<int>(outgoingSent_), code);
        EndRun(code);
        CountNetFailure(code);
        return false;
    }
    outgoing_.clear();
    outgoingSent_ = 0;
    return true;
}

bool ccstreqthread::ReadAvailable() {
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        ssize_t got = 0;
        if (headGot_ < kCstReplyHeadBytes) {
            got = SocketRecv(socket_.socket, head_ + headGot_, static_cast<size_t>(kCstReplyHeadBytes - headGot_));
            if (got <= 0) return got < 0 && WouldWait() ? true : ReadFailed(got);
            lastByteTick_ = GetTickCount32();
            headGot_ += static_cast<int>(got);
            if (headGot_ == kCstReplyHeadBytes && !BeginPackage()) return false;
            continue;
        }
        const int32_t left = reading_.BodyLength() - bodyGot_;
        char* into = draining_ ? drain_.get() : reading_.body + bodyGot_;
        const size_t room = draining_ ? std::min(kDrainBytes, static_cast<size_t>(left)) : static_cast<size_t>(left);
        got = SocketRecv(socket_.socket, into, room);
        if (got <= 0) return got < 0 && WouldWait() ? true : ReadFailed(got);
        lastByteTick_ = GetTickCount32();
        bodyGot_ += static_cast<int32_t>(got);
        if (bodyGot_ == reading_.BodyLength()) FinishPackage();
    }
    return true;
}

bool ccstreqthread::ReadFailed(ssize_t got) {
    const int code = got == 0 ? TK_ERR_NET_CLOSED_ON_RECV : TK_ERR_NET_RECV;
    if (headGot_ < kCstReplyHeadBytes) {
        LogError("ccstreqthread recv header fail return %d. errid:%d\n", -1, code);
    } else {
        LogError("ccstreqthread recv body fail return %d. errid:%d\n", -1, code);
    }
    ReleaseHalfRead();
    EndRun(code);
    CountNetFailure(code);
    return false;
}

bool ccstreqthread::BeginPackage() {
    reading_ = CstPackage::ReadHead(head_);
    bodyGot_ = 0;
    draining_ = false;
    if (reading_.length < kCstReplyHeadBytes) {
        LogError("ccstreqthread body len is [%d] , errid:%d\n", reading_.length, TK_ERR_SERVICE);
        headGot_ = 0;
        EndRun(TK_ERR_SERVICE);
        return false;
    }
    auto waiting = answerWaits_.find(reading_.serialId);
    if (waiting != answerWaits_.end()) waiting->second.since = lastByteTick_;
    if (reading_.length == kCstReplyHeadBytes) {
        headGot_ = 0;
        if (reading_.kind == kCstPackageEmpty) failures_ = 0;
        if (reading_.kind == kCstPackageEnd) {
            failures_ = 0;
            LogDebug("ccstreqthread %s.\n", "end package");
            TellGap(reading_.serialId);
            if (waiting != answerWaits_.end() && --waiting->second.outstanding <= 0) answerWaits_.erase(waiting);
            owner_.QueuePackage(reading_);
        }
        return true;
    }
    if (!owner_.WithinAllowance(reading_.BodyLength())) {
        draining_ = true;  // read off the connection and dropped: the decode thread is too far behind
        return true;
    }
    reading_.body = owner_.TakeBody(reading_.BodyLength());
    if (reading_.body == nullptr) {
        LogError("ccstreqthread new memory fail.\n");
        headGot_ = 0;
        EndRun(TK_ERR_OUT_OF_MEMORY);
        return false;
    }
    return true;
}

void ccstreqthread::FinishPackage() {
    headGot_ = 0;
    failures_ = 0;
    if (draining_) {
        draining_ = false;
        ++dropped_[reading_.serialId];
        return;
    }
    TellGap(reading_.serialId);
    owner_.QueuePackage(reading_);
    reading_.body = nullptr;
}

void ccstreqthread::ReleaseHalfRead() {
    // Queued only to give the body back to the ring in order.
    if (FrameInProgress() && !draining_ && reading_.body != nullptr) {
        owner_.QueueUnreadBody(reading_.body, reading_.BodyLength());
    }
    reading_.body = nullptr;
    headGot_ = 0;
    draining_ = false;
}

void ccstreqthread::TellGap(int32_t serialId) {
    auto found = dropped_.find(serialId);
    if (found == dropped_.end()) return;
    LogError("cst [serialid:%d] callback too slow, %llu pushed blocks dropped.\n", serialId,
             static_cast<unsigned long long>(found->second));
    owner_.QueueNotice(serialId, TK_ERR_OUT_OF_MEMORY);
    dropped_.erase(found);
}

void ccstreqthread::TellAllGaps() {
    while (!dropped_.empty()) TellGap(dropped_.begin()->first);
}

void ccstreqthread::RefuseRequest(const CstRequestRecord& request) {
    owner_.QueueNotice(request.serialId, TK_ERR_PARAMETER);
    CstPackage end;
    end.length = kCstReplyHeadBytes;
    end.kind = kCstPackageEnd;
    end.serialId = request.serialId;
    owner_.QueuePackage(end);
}

}  // namespace tavrin
