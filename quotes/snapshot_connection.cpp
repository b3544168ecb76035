#include "quotes/snapshot_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/log_writer.h"
#include "core/timing.h"
#include "platform/clock.h"
#include "session/notice_thread.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr int kSocketTimeoutSec = 30;
constexpr int kGiveUpEvery = 6;
constexpr int kFailoverAfter = 3;
constexpr uint32_t kIdleNapMs = 10;
// A reading caller looks at its own completion at least this often.
constexpr uint32_t kCallerPollMs = 100;

bool IsNetworkFailure(int code) { return code >= TK_ERR_NETWORK && code <= TK_ERR_NET_RECV_TIMEOUT; }

}  // namespace

QuoteSnapshotConnection::QuoteSnapshotConnection(QuoteConnectionSettings settings, SnapshotRegistry& registry,
                                                 SnapshotDecoder& decoder, CBaseThread& usage)
    : settings_(settings), registry_(registry), decoder_(decoder), usage_(usage),
      heartbeatFrame_(BuildQuoteHeartbeatFrame()) {}

QuoteSnapshotConnection::~QuoteSnapshotConnection() { Stop(); }

int QuoteSnapshotConnection::ThreadStart() {
    {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        if (!IsStarted()) {
            WaitThreadStop();
            {
                std::lock_guard<std::mutex> lock(startMutex_);
                firstDone_ = false;
            }
            ending_ = false;
            if (CBaseThread::ThreadStart() != TK_SUCCESS) return TK_ERR_NET_CONNECT;
        }
    }
    // A connection made once before counts: a request queued now waits for the new one.
    std::unique_lock<std::mutex> lock(startMutex_);
    if (connected_.load()) return TK_SUCCESS;
    started_.wait(lock, [this] { return firstDone_; });
    return connected_.load() ? TK_SUCCESS : TK_ERR_NET_CONNECT;
}

void QuoteSnapshotConnection::Stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    StopMe();
    WaitThreadStop();
}

void QuoteSnapshotConnection::SignalFirst(bool connected) {
    std::lock_guard<std::mutex> lock(startMutex_);
    connected_ = connected;
    firstDone_ = true;
    started_.notify_all();
}

unsigned QuoteSnapshotConnection::DoThreadProc() {
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        connected_ = false;
    }
    std::unique_lock<std::mutex> firstRole(readMutex_);
    networkErrors_ = 0;
    reader_.Reset();
    if (!buffer_) {
        buffer_.reset(new (std::nothrow) char[kReceiveBufferBytes]);
        if (!buffer_) {
            LogError("m_recvbuffer new memory fail.\n");
            SignalFirst(false);
            return 0;
        }
        bufferBytes_ = kReceiveBufferBytes;
    }
    if (!batch_) batch_.reset(new char[QuoteConnection::kReadBatchBytes]);
    {
        std::lock_guard<std::mutex> send(sendMutex_);
        lastRequest_ = 0;
        linkFailure_ = 0;
    }
    if (Connect(true) != TK_SUCCESS) {
        LogDebug("c%ssnapshotthread end.\n", settings_.family);
        SignalFirst(false);
        return 0;
    }
    int failure = SetLinkUp();
    firstRole.unlock();
    SignalFirst(true);
    int ended = 0;
    bool idle = false;
    int pollMs = 1;
    while (!IsStop()) {
        bool sent = false;
        bool watching = false;  // the thread reads for waiting requests
        if (failure == 0) failure = SendDue(sent);
        if (failure == 0) {
            // A caller holding the read role reads for everyone until its own answer is in.
            std::unique_lock<std::mutex> role(readMutex_, std::try_to_lock);
            if (role.owns_lock() && linkUp_.load()) {
                failure = ReadOnce(pollMs);
                watching = reader_.InFrame() || registry_.Size() > 0;
            }
        }
        pollMs = 1;
        if (failure != 0) {
            TakeLinkDown();
            std::lock_guard<std::mutex> role(readMutex_);
            FailClaim(failure);
            ended = Reconnect(failure);
            if (ended != 0 || IsStop()) break;
            failure = SetLinkUp();
            continue;
        }
        // While an answer is due and no caller reads, the socket is watched; otherwise the thread
        // naps until a request is queued, a caller hands the reading back or 10 ms passed.
        if (sent || watching) continue;
        registry_.WaitForPending(kIdleNapMs);
        pollMs = 0;  // a request may have been queued: it goes out without waiting on the socket
        if (IdleEnd()) {
            idle = true;
            break;
        }
    }
    TakeLinkDown();
    {
        std::lock_guard<std::mutex> role(readMutex_);
        FailClaim(TK_ERR_NOT_LOGGED_IN);
        CloseSock(socket_);
    }
    if (idle) usage_.StopMe();
    LogDebug("c%ssnapshotthread end.\n", settings_.family);
    // Last: a caller failed here joins the thread before it returns (see Request).
    ending_ = true;
    if (!idle) registry_.FailAll(ended == 0 || IsStop() ? TK_ERR_NOT_LOGGED_IN : ended);
    return 0;
}

int QuoteSnapshotConnection::Request(SnapshotRequest& request, const char* call, _tagTKDATA** out) {
    const uint32_t began = GetTickCount32();
    const uint32_t wait = TimingMs(Timing::SnapshotAnswerWaitMs);
    bool failed = false;
    {
        std::lock_guard<std::mutex> send(sendMutex_);
        if (!linkUp_.load() || !registry_.NonePending()) {
            registry_.Queue(&request);  // the thread sends it, in order, once the link is up
        } else {
            registry_.Register(&request);
            const int code = SendFrameLocked(request.frame, true);
            if (code != TK_SUCCESS) {
                LogError("c%ssnapshotthread send csq fail return %d.\n", settings_.family, code);
                registry_.Forget(request.serialId);
                request.Complete(code);
                linkUp_ = false;
                linkFailure_ = code;
                failed = true;
            }
        }
    }
    if (failed) {
        registry_.Wake();
    } else {
        std::unique_lock<std::mutex> role(readMutex_, std::try_to_lock);
        if (role.owns_lock()) {
            ReadFor(request, began, wait);
            role.unlock();
            if (registry_.Size() > 0) registry_.Wake();  // the thread reads for the others
        }
    }
    const uint32_t spent = GetTickCount32() - began;
    if (!request.WaitCompleted(spent < wait ? wait - spent : 0)) {
        registry_.Forget(request.serialId);
        LogError("%s [serialid:%d] no answer, errid:%d.\n", call, request.serialId, TK_ERR_NET_RECV_TIMEOUT);
        return TK_ERR_NET_RECV_TIMEOUT;
    }
    const int code = request.ResultCode();
    if (code == TK_SUCCESS) {
        *out = request.result;
        request.resultArena.release();  // the caller's releasedata frees it
    } else if (ending_.load()) {
        // Failed as the thread ends: once it has, the caller's next snapshot starts a new one
        // instead of queueing for the ending thread.
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        if (ending_.load()) WaitThreadStop();
    }
    return code;
}

void QuoteSnapshotConnection::ReadFor(SnapshotRequest& request, uint32_t began, uint32_t wait) {
    while (linkUp_.load() && !request.IsCompleted()) {
        const uint32_t spent = GetTickCount32() - began;
        if (spent >= wait) return;
        const int failure = ReadOnce(static_cast<int>(std::min<uint32_t>(wait - spent, kCallerPollMs)));
        if (failure == 0) continue;
        // A failure of a link that the thread took down already is the thread's to handle.
        if (MarkLinkDown(failure)) FailClaim(failure);
        return;
    }
}

int QuoteSnapshotConnection::ReadOnce(int pollMs) {
    pollfd entry{socket_.socket, POLLIN, 0};
    const int ready = poll(&entry, 1, pollMs);
    if (ready < 0 && errno != EINTR) {
        LogError("c%ssnapshotthread select fail return %d.\n", settings_.family, ready);
        return TK_ERR_NET;
    }
    if (ready <= 0) return TK_SUCCESS;
    if ((entry.revents & (POLLERR | POLLNVAL)) != 0) {
        LogError("c%ssnapshotthread Client socket has an error [%d].\n", settings_.family, static_cast<int>(entry.revents));
        return TK_ERR_NET;
    }
    const ssize_t got = recv(socket_.socket, batch_.get(), QuoteConnection::kReadBatchBytes, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // A link taken down for a stop or a reconnect ends reads this way too: nothing to report.
        if (linkUp_.load()) {
            LogError("c%ssnapshotthread recv header fail return %d.\n", settings_.family, static_cast<int>(got));
        }
        return got == 0 ? TK_ERR_NET_CLOSED_ON_RECV : TK_ERR_NET_RECV;
    }
    if (got < 0) return TK_SUCCESS;
    frameFailure_ = 0;
    reader_.Feed(batch_.get(), static_cast<size_t>(got), *this);
    return frameFailure_;
}

bool QuoteSnapshotConnection::MarkLinkDown(int failure) {
    {
        std::lock_guard<std::mutex> send(sendMutex_);
        if (!linkUp_.load()) return false;
        linkUp_ = false;
        linkFailure_ = failure;
    }
    registry_.Wake();
    return true;
}

void QuoteSnapshotConnection::TakeLinkDown() {
    {
        std::lock_guard<std::mutex> send(sendMutex_);
        linkUp_ = false;
        linkFailure_ = 0;
    }
    if (socket_.IsOpen()) ::shutdown(socket_.socket, SHUT_RDWR);
}

int QuoteSnapshotConnection::SetLinkUp() {
    std::lock_guard<std::mutex> send(sendMutex_);
    // The heartbeat goes first on a new link.
    lastBeatSent_ = 0;
    bool sent = false;
    const int code = SendHeartbeatLocked(sent);
    if (code == TK_SUCCESS) linkUp_ = true;
    return code;
}

bool QuoteSnapshotConnection::IdleEnd() {
    std::lock_guard<std::mutex> send(sendMutex_);
    if (lastRequest_ == 0 || GetTickCount32() - lastRequest_ < TimingMs(Timing::SnapshotIdleMs)) return false;
    if (registry_.Size() > 0) return false;
    linkUp_ = false;  // a caller from now on queues its request
    return true;
}

int QuoteSnapshotConnection::Connect(bool first) {
    LogInfo("[%ssnapshot]%s ZURE ...\n", settings_.family, first ? "connecting" : "reconnecting");
    socket_.sendTimeoutSec = kSocketTimeoutSec;
    socket_.recvTimeoutSec = kSocketTimeoutSec;
    int code = ConnectServerType(GetServerListMgr(), settings_.serverType, socket_);
    if (code != TK_SUCCESS) return code;
    if (!first) LogInfo("[%ssnapshot]reconnect ZURE success.\n", settings_.family);
    if (settings_.loginSpacing != nullptr) {
        const uint32_t wait = settings_.loginSpacing->Book();
        if (wait > 0 && WaitForStop(wait)) {
            CloseSock(socket_);
            return TK_ERR_NET_CONNECT;
        }
    }
    code = QuoteLoginExchange(socket_);
    if (code != TK_SUCCESS) {
        MoveQuoteServerToNextNet(settings_.serverType);
        LogError("[%ssnapshot]quote service login fail: %d.\n", settings_.family, code);
        CloseSock(socket_);
        return settings_.loginNotice;
    }
    LogInfo("[%ssnapshot]%s\n", settings_.family, "quote service login success.");
    return TK_SUCCESS;
}

int QuoteSnapshotConnection::Reconnect(int failure) {
    if (IsNetworkFailure(failure) && ++networkErrors_ >= kFailoverAfter) {
        networkErrors_ = 0;
        MoveQuoteServerToNextNet(settings_.serverType);
    }
    reader_.Reset();
    CloseSock(socket_);
    if (IsStop()) return 0;
    int failures = 0;
    while (true) {
        const int code = Connect(false);
        if (code == TK_SUCCESS) return TK_SUCCESS;
        if (code == settings_.loginNotice) return code;  // waiting snapshots fail with it
        LogError("[%ssnapshot]ZURE reconnect after 10 second.\n", settings_.family);
        int result = code;
        if (++failures % kGiveUpEvery == 0) {
            GetNoticeThread().Push(settings_.giveUpNotice);
            result = settings_.giveUpNotice;
        }
        if (IsStop() || WaitForStop(TimingMs(Timing::QuoteReconnectWaitMs))) return result;
    }
}

int QuoteSnapshotConnection::SendDue(bool& sent) {
    std::lock_guard<std::mutex> send(sendMutex_);
    if (linkFailure_ != 0) {
        const int failure = linkFailure_;
        linkFailure_ = 0;
        return failure;
    }
    if (!linkUp_.load()) return TK_SUCCESS;
    const uint32_t now = GetTickCount32();
    if (now - lastBeatSent_ > TimingMs(Timing::QuoteHeartbeatPeriodMs)) return SendHeartbeatLocked(sent);
    while (const int32_t serial = registry_.NextPending()) {
        SnapshotRequest* request = registry_.Take(serial, true);
        if (request == nullptr) continue;  // timed out before it was sent
        sent = true;
        const int code = SendFrameLocked(request->frame, true);
        if (code != TK_SUCCESS) {
            LogError("c%ssnapshotthread send csq fail return %d.\n", settings_.family, code);
            registry_.Forget(serial);
            request->Complete(code);
        }
        request->Release();
        if (code != TK_SUCCESS) return code;
    }
    return TK_SUCCESS;
}

int QuoteSnapshotConnection::SendHeartbeatLocked(bool& sent) {
    sent = true;
    const uint32_t now = GetTickCount32();
    lastBeatSent_ = now == 0 ? 1 : now;
    return SendFrameLocked(heartbeatFrame_, false);
}

int QuoteSnapshotConnection::SendFrameLocked(const std::string& frame, bool request) {
    if (request) {
        lastRequest_ = GetTickCount32();
        if (lastRequest_ == 0) lastRequest_ = 1;
    }
    const int size = static_cast<int>(frame.size());
    if (size > 0 && SendSock(socket_, frame.data(), size) != size) return SendErrorCode(socket_);
    return TK_SUCCESS;
}

void QuoteSnapshotConnection::FailClaim(int code) {
    if (claimed_ == nullptr) return;
    claimed_->Complete(code);
    claimed_->Release();
    claimed_ = nullptr;
}

char* QuoteSnapshotConnection::ClaimBody(const QuoteRspHead& head) {
    SnapshotRequest* request = registry_.Take(head.serialId, false);
    if (request == nullptr) return nullptr;  // late or unknown: drained
    if (head.bodyLength >= bufferBytes_) {
        const int64_t bytes = static_cast<int64_t>(head.bodyLength) + 1;
        buffer_.reset();
        buffer_.reset(new (std::nothrow) char[static_cast<size_t>(bytes)]);
        bufferBytes_ = buffer_ ? bytes : 0;
        if (!buffer_) {
            request->Complete(TK_ERR_OUT_OF_MEMORY);
            request->Release();
            frameFailure_ = TK_ERR_OUT_OF_MEMORY;
            return nullptr;
        }
    }
    claimed_ = request;
    return buffer_.get();
}

bool QuoteSnapshotConnection::OnFrame(const QuoteFrame& frame) {
    const QuoteRspHead& head = frame.head;
    if (head.bodyLength < 1) {
        if (head.msgType != kQuoteHeartbeat) LogError("c%ssnapshotthread body len is [%d] \n", settings_.family, head.bodyLength);
        return true;
    }
    if (head.msgType == kQuoteHeartbeat || head.msgType == kQuoteMarketNotice || head.msgType == kQuotePullNotice) {
        return true;
    }
    if (claimed_ == nullptr) {
        // An answer above the cap was drained unread: its caller learns it at once.
        if (head.bodyLength > kMaxQuoteBodyBytes) {
            if (SnapshotRequest* request = registry_.Take(head.serialId, false)) {
                request->Complete(TK_ERR_PARSE_DATA);
                request->Release();
            }
        }
        return frameFailure_ == 0;
    }
    networkErrors_ = 0;
    SnapshotRequest* request = claimed_;
    claimed_ = nullptr;
    request->Complete(decoder_.DecodeSnapshot(*request, head, frame.body));
    request->Release();
    return true;
}

}  // namespace tavrin
