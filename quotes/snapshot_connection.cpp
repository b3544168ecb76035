#include "quotes/snapshot_connection.h"

#include <algorithm>
#include <new>

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "core/timing.h"
#include "platform/clock.h"

namespace tavrin {
namespace {

// The link's name is the family's ("csq", "chq").
LinkTexts SnapshotTexts() {
    LinkTexts texts;
    texts.connecting = "[%ssnapshot]connecting ZURE ...\n";
    texts.connectFailed = nullptr;
    texts.runEndsUnconnected = nullptr;
    texts.reconnecting = "[%ssnapshot]reconnecting ZURE ...\n";
    texts.reconnected = "[%ssnapshot]reconnect ZURE success.\n";
    texts.reconnectFailed = nullptr;
    texts.reconnectWaiting = "[%ssnapshot]ZURE reconnect after 10 second.\n";
    texts.pollFailed = "c%ssnapshotthread select fail return %d.\n";
    texts.socketError = "c%ssnapshotthread Client socket has an error [%d].\n";
    texts.recvFailed = "c%ssnapshotthread recv header fail return %d.\n";
    texts.ended = nullptr;  // the connection logs its own end
    return texts;
}

}  // namespace

QuoteSnapshotConnection::QuoteSnapshotConnection(QuoteConnectionSettings settings, SnapshotRegistry& registry,
                                                 SnapshotDecoder& decoder, CBaseThread& usage)
    : QuoteLink(settings, settings.family, SnapshotTexts()), registry_(registry), decoder_(decoder), usage_(usage) {}

int DropSnapshotResult(int code, _tagTKDATA** out) {
    clistchunkwraper::ReleaseRecord(*out);
    *out = nullptr;
    return code;
}

QuoteSnapshotConnection::~QuoteSnapshotConnection() { Stop(); }

int QuoteSnapshotConnection::StartInSession(uint64_t session) {
    // A run of a later session is not this call's to wait for (its stop would fail the call with
    // that run's code).
    if (!LibraryRunFlag.UpIn(session)) return TK_ERR_NOT_LOGGED_IN;
    // Asked under the start gate's lock: a stop lowers the run flag before it stops the link
    // through that gate, so a run started here is one that stop joins.
    const int code = StartAndWait([session] { return LibraryRunFlag.UpIn(session); });
    return code == TK_SUCCESS && !LibraryRunFlag.UpIn(session) ? TK_ERR_NOT_LOGGED_IN : code;
}

int QuoteSnapshotConnection::Request(SnapshotRequest& request, const char* call, uint64_t session,
                                     _tagTKDATA** out) {
    const uint32_t wait = TimingMs(Timing::SnapshotAnswerWaitMs);
    registry_.Queue(&request);  // the link sends it, in order
    if (ending_.load()) {
        // The run that was asked ends without sending it: an idle one gives way to a new run,
        // which sends what is queued; a failed one fails the request as it failed the others.
        const int code = endingIdle_.load() ? StartInSession(session) : endCode_.load();
        if (code != TK_SUCCESS) {
            if (SnapshotRequest* mine = registry_.Take(request.serialId, false)) {
                mine->Complete(code);
                mine->Release();
            }
        }
    }
    Wake();
    if (!request.WaitCompleted(wait)) {
        registry_.Forget(request.serialId);
        LogError("%s [serialid:%d] no answer, errid:%d.\n", call, request.serialId, TK_ERR_NET_RECV_TIMEOUT);
        return TK_ERR_NET_RECV_TIMEOUT;
    }
    const int code = request.ResultCode();
    if (code == TK_SUCCESS) {
        *out = request.result;
        request.resultArena.release();  // the caller's releasedata frees it
    } else if (ending_.load() && !endingIdle_.load()) {
        JoinEndingRun();  // failed as the run ends: the caller's next snapshot starts a new one
    }
    return code;
}

bool QuoteSnapshotConnection::ReadyToRun() {
    runStarted_ = false;
    loginFailure_ = 0;
    lastRequest_ = 0;
    endCode_ = 0;
    endingIdle_ = false;
    ending_ = false;
    if (!buffer_) {
        buffer_.reset(new (std::nothrow) char[kReceiveBufferBytes]);
        if (!buffer_) {
            LogError("m_recvbuffer new memory fail.\n");
            return false;
        }
        bufferBytes_ = kReceiveBufferBytes;
    }
    return true;
}

// A refused login (any failure but a stop's) moves the server type to its next net and ends the
// run; the requests waiting then fail with the family's login code.
int QuoteSnapshotConnection::LogIn(int connectCode) {
    int code = connectCode == TK_SUCCESS ? LoginExchange() : connectCode;
    if (code == TK_SUCCESS) {
        LogInfo("[%ssnapshot]%s\n", settings_.family, "quote service login success.");
        lastBeatSent_ = 0;  // the heartbeat goes first on a new link
        return TK_SUCCESS;
    }
    if (connectCode == TK_SUCCESS && !IsStop()) {
        MoveQuoteServerToNextNet(settings_.serverType);
        LogError("[%ssnapshot]quote service login fail: %d.\n", settings_.family, code);
        code = settings_.loginNotice;
        loginFailure_ = code;
    }
    if (!runStarted_) LogDebug("c%ssnapshotthread end.\n", settings_.family);
    return code;
}

// A due heartbeat ends the round; else the queued frames go out in order.
int QuoteSnapshotConnection::Serve(bool& worked) {
    if (IdleEnd()) return kEndRun;
    const uint32_t now = GetTickCount32();
    if (lastBeatSent_ == 0 || now - lastBeatSent_ > TimingMs(Timing::QuoteHeartbeatPeriodMs)) {
        worked = true;
        lastBeatSent_ = now == 0 ? 1 : now;
        return SendFrame(heartbeatFrame_);
    }
    while (const int32_t serial = registry_.NextPending()) {
        SnapshotRequest* request = registry_.Take(serial, true);
        if (request == nullptr) continue;  // timed out before it was sent
        worked = true;
        lastRequest_ = GetTickCount32();
        if (lastRequest_ == 0) lastRequest_ = 1;
        const int code = SendFrame(request->frame);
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

// Until the next heartbeat is due or, with no answer awaited, the link has been idle long enough.
int QuoteSnapshotConnection::IdleWaitMs() {
    const uint32_t now = GetTickCount32();
    const uint32_t period = TimingMs(Timing::QuoteHeartbeatPeriodMs);
    const uint32_t sinceBeat = now - lastBeatSent_;
    uint32_t due = sinceBeat > period ? 0 : period - sinceBeat;
    if (lastRequest_ != 0 && registry_.Size() == 0) {
        const uint32_t idle = TimingMs(Timing::SnapshotIdleMs);
        const uint32_t sinceRequest = now - lastRequest_;
        due = std::min(due, sinceRequest > idle ? 0 : idle - sinceRequest);
    }
    return static_cast<int>(due) + 1;  // just past the due time
}

bool QuoteSnapshotConnection::IdleEnd() const {
    if (lastRequest_ == 0 || GetTickCount32() - lastRequest_ < TimingMs(Timing::SnapshotIdleMs)) return false;
    return registry_.Size() == 0;
}

int QuoteSnapshotConnection::OnBytes(const char* data, size_t size) {
    frameFailure_ = 0;
    reader_.Feed(data, size, *this);
    return frameFailure_;
}

void QuoteSnapshotConnection::OnRunEnded(bool byItself) {
    endCode_ = IsStop() || loginFailure_ == 0 ? TK_ERR_NOT_LOGGED_IN : loginFailure_;
    endingIdle_ = byItself;
    ending_ = true;
    FailClaim(TK_ERR_NOT_LOGGED_IN);
    if (byItself) usage_.StopMe();
    LogDebug("c%ssnapshotthread end.\n", settings_.family);
    StopMe();  // the next start joins this run and begins a new one
    if (!byItself) registry_.FailAll(endCode_.load());
}

int QuoteSnapshotConnection::SendFrame(const std::string& frame) {
    return SendBytes(frame.data(), static_cast<int64_t>(frame.size()));
}

void QuoteSnapshotConnection::FailClaim(int code) {
    if (claimed_ == nullptr) return;
    claimed_->Complete(code);
    claimed_->Release();
    claimed_ = nullptr;
}

char* QuoteSnapshotConnection::ClaimBody(const QuoteRspHead& head) {
    char* answer = nullptr;
    if (login_.Claim(head, answer)) return answer;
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
    if (login_.Take(frame)) return true;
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
    ClearFailures();
    SnapshotRequest* request = claimed_;
    claimed_ = nullptr;
    int code = TK_SUCCESS;
    try {
        code = decoder_.DecodeSnapshot(*request, head, frame.body);
    } catch (...) {
        // Out of memory part way: the caller learns it now, and the claim's reference goes back.
        code = FailedThreadStep("snapshot decode");
    }
    request->Complete(code);
    request->Release();
    return true;
}

}  // namespace tavrin
