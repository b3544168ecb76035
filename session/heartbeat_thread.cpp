#include "session/heartbeat_thread.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "core/log_writer.h"
#include "core/memory_chunk_pool.h"
#include "core/settings.h"
#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "interface/frame_reader.h"
#include "platform/clock.h"
#include "session/notice_thread.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

constexpr uint64_t kHeartbeatRequestType = 25601;  // 01 64: main type 100
constexpr uint8_t kSystemRequestClass = 5;
constexpr uint8_t kHeartbeatAnswerType = 100;
constexpr uint8_t kElsewhereMessageType = 2;
constexpr uint8_t kDisconnectMessageType = 5;
constexpr uint8_t kNoticeSubCode = 4;
constexpr uint8_t kElsewhereBodyMark = 2;

LinkOptions KeepAliveLinkOptions() {
    LinkOptions options;
    options.name = "heartbeatthread";
    options.serverType = kServerXTFW;
    options.family = LinkFamily::KeepAlive;
    options.socketTimeoutSec = CHeartBeatThread::kConnectionTimeoutSec;
    options.reconnectWait = Timing::HeartbeatReconnectWaitMs;
    options.ownerConnects = true;  // the login opens the first connection
    options.texts.reconnecting = "[%s] server disconnect, reconnect now.\n";
    options.texts.reconnected = "[%s] server reconnect success.\n";
    options.texts.reconnectWaiting = "[%s]  server reconnect fail. reconnect after 10 second.\n";
    return options;
}

bool IsReceiveFailure(int code) {
    return code == TK_ERR_NET_CLOSED_ON_RECV || code == TK_ERR_NET_RECV || code == TK_ERR_NET_RECV_TIMEOUT;
}

}  // namespace

// ---- Answers --------------------------------------------------------------------------------

int KeepAliveAnswerReader::Feed(const char* data, size_t size, const AnswerSink& sink) {
    size_t used = 0;
    while (used < size) {
        if (bodyLeft_ == 0) {
            const size_t take = std::min(size - used, static_cast<size_t>(kReplyHeadBytes - headFill_));
            std::memcpy(headBytes_ + headFill_, data + used, take);
            headFill_ += static_cast<int>(take);
            used += take;
            if (headFill_ < kReplyHeadBytes) break;
            headFill_ = 0;
            head_ = replyhead::ReadFrom(headBytes_);
            if (!CFrameReader::AnnouncedBody(head_, kMaxBodyBytes, bodyLeft_)) {
                bodyLeft_ = 0;
                return TK_ERR_INTERNAL;
            }
            bodyBegun_ = false;
            continue;
        }
        if (!bodyBegun_) {
            firstBodyByte_ = static_cast<uint8_t>(data[used]);
            bodyBegun_ = true;
        }
        const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size - used), bodyLeft_));
        bodyLeft_ -= static_cast<int64_t>(take);
        used += take;
        if (bodyLeft_ == 0 && !sink(head_, firstBodyByte_)) break;
    }
    return TK_SUCCESS;
}

void KeepAliveAnswerReader::Reset() {
    headFill_ = 0;
    bodyLeft_ = 0;
    bodyBegun_ = false;
}

// ---- The keep-alive -------------------------------------------------------------------------

CHeartBeatThread& GetHeartBeatThread() {
    // Never destroyed: its thread may still be running when the process exits.
    alignas(CHeartBeatThread) static unsigned char storage[sizeof(CHeartBeatThread)];
    static CHeartBeatThread* thread =
        ::new (storage) CHeartBeatThread(GetServerListMgr(), GetNoticeThread());
    return *thread;
}

CHeartBeatThread::CHeartBeatThread(CServerListMgr& servers, CNoticeThread& notices)
    : CLinkThread(KeepAliveLinkOptions()), servers_(servers), notices_(notices) {
    requesthead head;
    head.totalLength = kHeartbeatFrameBytes;
    head.requestType = kHeartbeatRequestType;
    head.requestClass = kSystemRequestClass;
    head.WriteTo(heartbeatFrame_);  // the four bytes after the head stay 0
}

CHeartBeatThread::~CHeartBeatThread() { Stop(); }

int CHeartBeatThread::ConnectSystemServer() {
    OwnerOpened();
    firstAnswer_.Rearm();
    firstAnswerPending_ = true;
    endCode_ = TK_SUCCESS;
    socket_.sendTimeoutSec = kConnectionTimeoutSec;
    socket_.recvTimeoutSec = kConnectionTimeoutSec;
    return ConnectServerType(servers_, kServerXTFW, socket_);
}

void CHeartBeatThread::BuildSessionMessage(const std::string& uniqueId, const std::string& sessionId) {
    CriticalSectionGuard guard(sessionLock_);
    sessionFrame_.clear();
    sessionPending_ = false;
    if (uniqueId.empty()) return;
    const std::string text = uniqueId + ",1,1,2," + sessionId + "," + GetSetting(Setting::ApplicationId);
    requesthead head;
    head.totalLength = static_cast<uint32_t>(kRequestHeadBytes + text.size());
    head.requestType = kDataRequestType;
    head.requestClass = kSystemRequestClass;
    sessionFrame_.resize(kRequestHeadBytes);
    head.WriteTo(&sessionFrame_[0]);
    sessionFrame_ += text;
    sessionPending_ = true;
}

void CHeartBeatThread::SendOpeningFrames() {
    openingBeatSent_ = false;
    // Both frames in one send: one segment on the wire instead of two, the same bytes.
    CriticalSectionGuard guard(sessionLock_);
    std::string opening = sessionPending_ ? sessionFrame_ : std::string();
    opening.append(heartbeatFrame_, kHeartbeatFrameBytes);
    if (SendBytes(opening.data(), static_cast<int64_t>(opening.size())) != TK_SUCCESS) return;
    sessionPending_ = false;
    lastBeat_ = GetTickCount32();
    openingBeatSent_ = true;
}

CHeartBeatThread::FirstAnswerRead CHeartBeatThread::ReadFirstAnswer(uint32_t milliseconds) {
    if (firstAnswerPending_ && endCode_ == TK_SUCCESS &&
        ReadBeforeRun(static_cast<int>(std::min<uint32_t>(milliseconds, INT_MAX))) != TK_SUCCESS) {
        return FirstAnswerRead::LeftToRun;  // the run rebuilds the connection
    }
    if (!firstAnswerPending_) return FirstAnswerRead::Came;
    // A notice that ended the session: the run ends with it.
    return endCode_ != TK_SUCCESS ? FirstAnswerRead::LeftToRun : FirstAnswerRead::NotYet;
}

bool CHeartBeatThread::WaitFirstAnswer(uint32_t milliseconds) { return firstAnswer_.Wait(milliseconds); }

std::string CHeartBeatThread::SessionFrame() {
    CriticalSectionGuard guard(sessionLock_);
    return sessionFrame_;
}

bool CHeartBeatThread::SessionPending() {
    CriticalSectionGuard guard(sessionLock_);
    return sessionPending_;
}

// The first-answer flag and the end code were readied with the connection: the login may have
// read on it already.
void CHeartBeatThread::OnRunStarted() {
    beatSent_ = openingBeatSent_;  // the login may have sent the first heartbeat already
    openingBeatSent_ = false;
    lastAnswer_ = GetTickCount32();
    answerOverdue_ = false;
    reconnectCause_ = TK_SUCCESS;
}

// Only a reconnected link logs in here: the login announced the session on the first connection.
int CHeartBeatThread::LogIn(int connectCode) {
    if (connectCode != TK_SUCCESS) return connectCode;
    beatSent_ = false;
    CriticalSectionGuard guard(sessionLock_);
    // The session message built at login goes out again on the new connection.
    sessionPending_ = !sessionFrame_.empty();
    return TK_SUCCESS;
}

// The session message when pending, else the answer check and a due heartbeat.
int CHeartBeatThread::Serve(bool& worked) {
    if (endCode_ != TK_SUCCESS) return kEndRun;
    bool sessionSent = false;
    if (SendSessionIfPending(sessionSent) != TK_SUCCESS) {
        endCode_ = TK_ERR_NET_SEND;  // a session that cannot be announced is not retried
        return kEndRun;
    }
    worked = sessionSent;
    if (sessionSent) return TK_SUCCESS;

    const uint32_t now = GetTickCount32();
    if (TickDiff(now, lastAnswer_) > TimingMs(Timing::HeartbeatAnswerTimeoutMs)) {
        LogError("XTFW heart error.\n");
        answerOverdue_ = true;
        return TK_ERR_NET;
    }
    if (!beatSent_ || TickDiff(now, lastBeat_) > TimingMs(Timing::HeartbeatPeriodMs)) {
        if (SendBytes(heartbeatFrame_, kHeartbeatFrameBytes) != TK_SUCCESS) return TK_ERR_NET_SEND;
        lastBeat_ = now;
        beatSent_ = true;
        worked = true;
    }
    return TK_SUCCESS;
}

int CHeartBeatThread::IdleWaitMs() {
    // The thread that runs for the whole session gives back large blocks left unused for long.
    ChunkBlockPool::Instance().TrimIdle();
    return static_cast<int>(TimingMs(Timing::HeartbeatIdleWaitMs));
}

int CHeartBeatThread::OnBytes(const char* data, size_t size) {
    return reader_.Feed(data, size,
                        [this](const replyhead& head, uint8_t firstBodyByte) { return OnAnswer(head, firstBodyByte); });
}

bool CHeartBeatThread::OnAnswer(const replyhead& head, uint8_t firstBodyByte) {
    ClearFailures();
    if (head.messageType == kHeartbeatAnswerType) {
        lastAnswer_ = GetTickCount32();
        if (firstAnswerPending_) {
            firstAnswerPending_ = false;
            firstAnswer_.Signal();
        }
    } else if (head.messageType == kElsewhereMessageType && head.subCode == kNoticeSubCode &&
               firstBodyByte == kElsewhereBodyMark) {
        LogInfo("Your account is login in other places.\n");
        endCode_ = TK_ERR_LOGIN_COUNT_LIMIT;
    } else if (head.messageType == kDisconnectMessageType && head.subCode == kNoticeSubCode) {
        LogInfo("Your account is disconnet. Please invoke start to login.\n");
        endCode_ = TK_ERR_LOGIN_DISCONNECT;
    }
    return endCode_ == TK_SUCCESS;
}

int CHeartBeatThread::SendSessionIfPending(bool& sent) {
    CriticalSectionGuard guard(sessionLock_);
    if (!sessionPending_) return TK_SUCCESS;
    if (SendBytes(sessionFrame_.data(), static_cast<int64_t>(sessionFrame_.size())) != TK_SUCCESS) {
        return TK_ERR_NET_SEND;
    }
    sessionPending_ = false;
    sent = true;
    return TK_SUCCESS;
}

void CHeartBeatThread::OnReconnecting(int code) {
    if (IsReceiveFailure(code) && !reader_.InBody()) {
        LogError("heartbeatthread recv header fail return %d.\n", reader_.HeadBytes());
    }
    reconnectCause_ = code;
    beatSent_ = false;
}

void CHeartBeatThread::OnReconnected() {
    if (answerOverdue_) lastAnswer_ = GetTickCount32();  // the new connection gets its full wait
    answerOverdue_ = false;
}

// Gives up once no answer has come for the give-up time; the run then ends with the failure that
// began the reconnect. A stop ends it quietly instead: a notice would end the next session.
bool CHeartBeatThread::GivesUpReconnecting(int /*connectCode*/) {
    if (TickDiff(GetTickCount32(), lastAnswer_) <= TimingMs(Timing::HeartbeatGiveUpMs)) return false;
    LogError("[heartbeatthread] server reconnect fail. over 2 minute.\n");
    if (!IsStop()) endCode_ = reconnectCause_;
    return true;
}

void CHeartBeatThread::OnRunEnded(bool /*byItself*/) {
    if (endCode_ == TK_SUCCESS) return;
    const int notice = endCode_ == TK_ERR_LOGIN_COUNT_LIMIT ? TK_ERR_LOGIN_COUNT_LIMIT : TK_ERR_LOGIN_DISCONNECT;
    if (endCode_ != TK_ERR_LOGIN_COUNT_LIMIT && endCode_ != TK_ERR_LOGIN_DISCONNECT) {
        LogError("login disconnect, detail errid:%d\n", endCode_);
    }
    notices_.Push(notice);
}

}  // namespace tavrin
