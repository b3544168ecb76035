/*
 * Runs one intraday connection in short turns on the link's thread. Serve checks the waits,
 * refills the outgoing buffer once it is empty and writes what the socket takes. OnBytes feeds
 * received bytes to the reader, which asks OnHead for a body buffer and hands the finished package
 * to OnPackage, from where it goes to the owner's queue. These steps share the answer waits and
 * drop counts without a lock, and LogIn clears both before the run's first turn.
 */
#include "intraday/cst_request_thread.h"

#include <new>

#include "core/log_writer.h"
#include "core/timing.h"
#include "intraday/cst_base.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "session/callback_delivery.h"

namespace tavrin {
namespace {

// The longest single wait for readiness: answer waits and keep-alives are looked at this often,
// and a connection quiet for as long tells the gaps of dropped packages.
constexpr int kTurnSliceMs = 50;

LinkOptions CstLinkOptions(int serverType) {
    LinkOptions options;
    options.name = "ccstreqthread";
    options.serverType = serverType;
    options.family = LinkFamily::Intraday;
    options.socketTimeoutSec = ccstreqthread::kSendTimeoutSec;
    options.idlePassMs = kTurnSliceMs;
    options.reconnect = false;
    options.timesFrames = false;  // the answer wait times a begun package
    return options;
}

// Whether a failed non-blocking send only means "not now".
bool WouldWait() {
    const int error = SocketLastError();
    return error == kSockErrWouldBlock || error == kSockErrInterrupted;
}

}  // namespace

ccstreqthread::ccstreqthread(ccstbase& owner, int serverType)
    : CLinkThread(CstLinkOptions(serverType)), owner_(owner), keepAlive_(BuildCstKeepAlive()) {}

// The thread calls this class's overrides and uses its members, so it has to end here; the base
// destructor would be too late.
ccstreqthread::~ccstreqthread() { Stop(); }

bool ccstreqthread::ReadyToRun() {
    owner_.EnsureReceiveRing();
    if (command_) return true;
    command_.reset(new (std::nothrow) char[kCstMaxFrameBytes]);
    if (command_) return true;
    LogError("apply pCommand 1M fail.\n");
    return false;
}

int ccstreqthread::LogIn(int connectCode) {
    if (connectCode != TK_SUCCESS) return connectCode;
    // From here every wait is the link's: a send never blocks.
    SetSocketBlocking(socket_.socket, false);
    // Bytes left from an earlier run, such as the rest of a half-sent frame, would break the
    // framing of the new connection.
    outgoing_.clear();
    outgoingSent_ = 0;
    answerWaits_.clear();
    dropped_.clear();
    lastKeepAlive_ = 0;
    lastByteTick_ = GetTickCount32();
    return TK_SUCCESS;
}

int ccstreqthread::Serve(bool& worked) {
    const uint32_t now = GetTickCount32();
    if (int code = CheckAnswerWaits(now)) return code;
    // Refilled only once the last bytes are gone, as FillOutgoing resets the send offset and may
    // overwrite the buffer.
    if (outgoing_.empty()) FillOutgoing(now);
    if (int code = WriteAvailable(worked)) return code;
    // A quiet moment: the packages dropped meanwhile are told now, not only with the next one.
    if (!reader_.InFrame() && TickDiff(now, lastByteTick_) >= static_cast<uint32_t>(kTurnSliceMs)) TellAllGaps();
    return TK_SUCCESS;
}

int ccstreqthread::OnBytes(const char* data, size_t size) {
    // Set before Feed, because OnHead copies this tick into the answer wait.
    lastByteTick_ = GetTickCount32();
    return reader_.Feed(data, size, *this);
}

void ccstreqthread::ResetReader() {
    // A body read in part goes back to the ring, queued only to keep the ring's order.
    const CstPackage& partial = reader_.Partial();
    if (reader_.InFrame() && partial.body != nullptr) owner_.QueueUnreadBody(partial.body, partial.BodyLength());
    reader_.Reset();
}

void ccstreqthread::OnConnectionLost(int code) {
    if (code == TK_ERR_NET_CLOSED_ON_RECV || code == TK_ERR_NET_RECV) {
        if (reader_.BytesRead() < kCstReplyHeadBytes) {
            LogError("ccstreqthread recv header fail return %d. errid:%d\n", -1, code);
        } else {
            LogError("ccstreqthread recv body fail return %d. errid:%d\n", -1, code);
        }
    }
    ResetReader();
    // Gaps are queued ahead of the error. This also empties dropped_, so OnRunEnded has nothing
    // left to log after a lost connection.
    TellAllGaps();
    owner_.ReportErrorToAll(code);
}

void ccstreqthread::OnRunEnded(bool /*byItself*/) {
    for (const auto& entry : dropped_) LogDropsUntoldAtEnd("cst", entry.first, entry.second);
    dropped_.clear();
}

int ccstreqthread::CheckAnswerWaits(uint32_t now) {
    const uint32_t wait = TimingMs(Timing::IntradayAnswerWaitMs);
    if (reader_.InFrame() && TickDiff(now, lastByteTick_) > wait) {
        LogError("ccstreqthread package stalled after %d of its bytes for %u ms. errid:%d\n",
                 static_cast<int>(reader_.BytesRead()), wait, TK_ERR_NET_RECV_TIMEOUT);
        return TK_ERR_NET_RECV_TIMEOUT;
    }
    for (auto it = answerWaits_.begin(); it != answerWaits_.end();) {
        // The limit itself is still in time: with a wait of 1000 ms, a difference of 1000 stays
        // and 1001 ends the subscription, whatever its number of outstanding requests.
        if (TickDiff(now, it->second.since) <= wait) {
            ++it;
            continue;
        }
        LogError("ccstreqthread [serialid:%d] no answer for %u ms. errid:%d\n", it->first, wait,
                 TK_ERR_NET_RECV_TIMEOUT);
        TellGap(it->first);
        owner_.EndSubscription(it->first, TK_ERR_NET_RECV_TIMEOUT);
        CountFailure(TK_ERR_NET_RECV_TIMEOUT);
        it = answerWaits_.erase(it);
    }
    return TK_SUCCESS;
}

void ccstreqthread::FillOutgoing(uint32_t now) {
    outgoingSent_ = 0;
    // Zero means none was sent in this run, so one is due at once; that is why a tick of 0 is
    // stored as 1 below. A now smaller than the last tick means the counter wrapped, and a
    // keep-alive goes out early.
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
    // A second request for the same serial id shares the entry: outstanding goes from 1 to 2 and
    // the wait starts afresh, counted from buffering the frame, not from sending it.
    AnswerWait& answer = answerWaits_[request.serialId];
    ++answer.outstanding;
    answer.since = now;
}

int ccstreqthread::WriteAvailable(bool& worked) {
    while (outgoingSent_ < outgoing_.size()) {
        // If the socket takes 120 of 300 bytes, the next send starts at offset 120 with 180 left.
        const ssize_t sent = SocketSend(socket_.socket, outgoing_.data() + outgoingSent_, outgoing_.size() - outgoingSent_);
        if (sent > 0) {
            outgoingSent_ += static_cast<size_t>(sent);
            worked = true;
            continue;
        }
        // The rest stays in outgoing_, so WantsToWrite remains true and a later turn goes on from
        // the offset. A send of 0 bytes is not covered here and ends the run like an error.
        if (sent < 0 && WouldWait()) return TK_SUCCESS;
        LogError("ccstreqthread send fail return %d. errid:%d\n", static_cast<int>(outgoingSent_), TK_ERR_NET_SEND);
        return TK_ERR_NET_SEND;
    }
    outgoing_.clear();
    outgoingSent_ = 0;
    return TK_SUCCESS;
}

int ccstreqthread::OnHead(const CstPackage& head, char*& body) {
    if (head.length < kCstReplyHeadBytes) {
        LogError("ccstreqthread body len is [%d] , errid:%d\n", head.length, TK_ERR_SERVICE);
        return TK_ERR_SERVICE;
    }
    auto waiting = answerWaits_.find(head.serialId);
    if (waiting != answerWaits_.end()) waiting->second.since = lastByteTick_;
    if (head.BodyLength() == 0) return TK_SUCCESS;
    // Over the queue's allowance the body is read off the connection and dropped: the decode
    // thread is too far behind.
    if (!owner_.WithinAllowance(head.BodyLength())) return TK_SUCCESS;
    body = owner_.TakeBody(head.BodyLength());
    if (body != nullptr) return TK_SUCCESS;
    LogError("ccstreqthread new memory fail.\n");
    return TK_ERR_OUT_OF_MEMORY;
}

void ccstreqthread::OnPackage(const CstPackage& package, bool drained) {
    if (package.BodyLength() == 0) {
        if (package.kind == kCstPackageEmpty) ClearFailures();
        if (package.kind != kCstPackageEnd) return;
        ClearFailures();
        LogDebug("ccstreqthread %s.\n", "end package");
        TellGap(package.serialId);
        auto waiting = answerWaits_.find(package.serialId);
        // With two requests outstanding, the first end package leaves 1 and the entry stays; the
        // second brings 0 and removes it.
        if (waiting != answerWaits_.end() && --waiting->second.outstanding <= 0) answerWaits_.erase(waiting);
        owner_.QueuePackage(package);
        return;
    }
    ClearFailures();
    if (drained) {
        ++dropped_[package.serialId];
        return;
    }
    // The notice has to be queued before the package, so that the gap shows up where the blocks
    // are missing.
    TellGap(package.serialId);
    owner_.QueuePackage(package);
}

void ccstreqthread::TellGap(int32_t serialId) {
    auto found = dropped_.find(serialId);
    if (found == dropped_.end()) return;
    LogError("cst [serialid:%d] callback too slow, %llu pushed blocks dropped.\n", serialId,
             static_cast<unsigned long long>(found->second));
    owner_.QueueNotice(serialId, TK_ERR_OUT_OF_MEMORY);
    dropped_.erase(found);
}

// Each TellGap erases its entry, which is what lets the loop end.
void ccstreqthread::TellAllGaps() {
    while (!dropped_.empty()) TellGap(dropped_.begin()->first);
}

void ccstreqthread::RefuseRequest(const CstRequestRecord& request) {
    owner_.QueueNotice(request.serialId, TK_ERR_PARAMETER);
    CstPackage end;
    // A length of just the head means no body, the same form in which OnPackage queues a received
    // end package.
    end.length = kCstReplyHeadBytes;
    end.kind = kCstPackageEnd;
    end.serialId = request.serialId;
    owner_.QueuePackage(end);
}

}  // namespace tavrin
