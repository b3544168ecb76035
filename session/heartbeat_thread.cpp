#include "session/heartbeat_thread.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "core/log_writer.h"
#include "core/memory_chunk_pool.h"
#include "core/settings.h"
#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "interface/frame_reader.h"
#include "platform/clock.h"
#include "platform/socket.h"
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
constexpr int kInterruptedCall = 10004;
constexpr uint32_t kIdleSliceMs = 20;

bool IsNetworkFailure(int code) { return code >= TK_ERR_NETWORK && code <= TK_ERR_NET_RECV_TIMEOUT; }

}  // namespace

CHeartBeatThread& GetHeartBeatThread() {
    // Never destroyed: its thread may still be running when the process exits.
    alignas(CHeartBeatThread) static unsigned char storage[sizeof(CHeartBeatThread)];
    static CHeartBeatThread* thread =
        ::new (storage) CHeartBeatThread(GetServerListMgr(), GetNoticeThread().Queue());
    return *thread;
}

CHeartBeatThread::CHeartBeatThread(CServerListMgr& servers, CBlockQueue<int>& notices)
    : servers_(servers), notices_(notices), receiveBuffer_(new (std::nothrow) char[kReceiveBufferBytes]) {
    conn_.sendTimeoutSec = kConnectionTimeoutSec;
    conn_.recvTimeoutSec = kConnectionTimeoutSec;
    requesthead head;
    head.totalLength = kHeartbeatFrameBytes;
    head.requestType = kHeartbeatRequestType;
    head.requestClass = kSystemRequestClass;
    head.WriteTo(heartbeatFrame_);  // the four bytes after the head stay 0
}

CHeartBeatThread::~CHeartBeatThread() { CloseSock(conn_); }

int CHeartBeatThread::ThreadStart() {
    if (!IsStarted()) firstAnswer_.Rearm();
    return CBaseThread::ThreadStart();
}

int CHeartBeatThread::ConnectSystemServer() {
    conn_.sendTimeoutSec = kConnectionTimeoutSec;
    conn_.recvTimeoutSec = kConnectionTimeoutSec;
    return ConnectServerType(servers_, kServerXTFW, conn_);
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
    bool sessionSent = false;
    if (SendSessionIfPending(sessionSent) != TK_SUCCESS) return;
    if (SendSock(conn_, heartbeatFrame_, kHeartbeatFrameBytes) != kHeartbeatFrameBytes) return;
    lastBeat_ = GetTickCount32();
    openingBeatSent_ = true;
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

unsigned CHeartBeatThread::DoThreadProc() {
    firstAnswerPending_ = true;
    beatSent_ = openingBeatSent_;  // the login may have sent the first heartbeat already
    openingBeatSent_ = false;
    lastAnswer_ = GetTickCount32();
    if (!receiveBuffer_) {
        LogError("heartbeatthread new memory %s fail.\n", "1M");
        return 0;
    }
    // Every answer's body (at least one byte) is read into the buffer before its first byte is
    // looked at, so the buffer needs no clearing.

    int endCode = TK_SUCCESS;
    while (true) {
        SockWaitSet sets;
        int ready = 0;
        do {
            ready = SelectSock(sets, conn_.socket);
        } while (ready < 0 && SocketLastError() == kInterruptedCall);
        if (IsStop()) break;
        if (ready == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }

        int failure = TK_SUCCESS;
        if (ready < 0) {
            LogError("heartbeatthread select fail return %d.\n", ready);
            failure = TK_ERR_NET;
        } else {
            if (sets.readable) {
                AnswerEffect effect = AnswerEffect::None;
                failure = ReadAnswer(effect);
                if (effect == AnswerEffect::LoggedInElsewhere) {
                    LogInfo("Your account is login in other places.\n");
                    endCode = TK_ERR_LOGIN_COUNT_LIMIT;
                    break;
                }
                if (effect == AnswerEffect::Disconnected) {
                    LogInfo("Your account is disconnet. Please invoke start to login.\n");
                    endCode = TK_ERR_LOGIN_DISCONNECT;
                    break;
                }
            }
            if (failure == TK_SUCCESS && sets.writable) {
                bool endRun = false;
                failure = ServeWritable(sets.readable, endRun);
                if (endRun) {
                    endCode = failure;
                    break;
                }
            }
            if (failure == TK_SUCCESS && sets.error) {
                LogError("heartbeatthread Client socket has an error [%d].\n", SocketLastError());
                failure = TK_ERR_NET;
            }
        }
        if (failure != TK_SUCCESS && HeartbeatReconnect(failure) != TK_SUCCESS) {
            // A stop request ends the run quietly: a notice would end the next session.
            endCode = IsStop() ? TK_SUCCESS : failure;
            break;
        }
    }
    EndRun(endCode);
    return 0;
}

int CHeartBeatThread::ReadAnswer(AnswerEffect& effect) {
    CFrameReader reader(conn_, CFrameReader::Patience::WhileConnected);
    replyhead head;
    int got = 0;
    if (reader.ReadHead(head, &got) != TK_SUCCESS) {
        const int code = conn_.recvClosed ? TK_ERR_NET_CLOSED_ON_RECV
                         : conn_.recvTimedOut ? TK_ERR_NET_RECV_TIMEOUT
                                              : TK_ERR_NET_RECV;
        LogError("heartbeatthread recv header fail return %d.\n", got);
        return code;
    }
    int64_t bodyLength = 0;
    if (!CFrameReader::AnnouncedBody(head, kReceiveBufferBytes, bodyLength)) return TK_ERR_INTERNAL;
    if (int code = reader.ReadBody(receiveBuffer_.get(), bodyLength)) return code;
    failureCount_ = 0;
    if (head.messageType == kHeartbeatAnswerType) {
        lastAnswer_ = GetTickCount32();
        if (firstAnswerPending_) {
            firstAnswerPending_ = false;
            firstAnswer_.Signal();
        }
    } else if (head.messageType == kElsewhereMessageType && head.subCode == kNoticeSubCode &&
               static_cast<uint8_t>(receiveBuffer_[0]) == kElsewhereBodyMark) {
        effect = AnswerEffect::LoggedInElsewhere;
    } else if (head.messageType == kDisconnectMessageType && head.subCode == kNoticeSubCode) {
        effect = AnswerEffect::Disconnected;
    }
    return TK_SUCCESS;
}

int CHeartBeatThread::ServeWritable(bool readable, bool& endRun) {
    bool sessionSent = false;
    const int sessionCode = SendSessionIfPending(sessionSent);
    if (sessionCode != TK_SUCCESS) {
        endRun = true;  // a session that cannot be announced is not retried
        return sessionCode;
    }
    if (sessionSent) return TK_SUCCESS;

    const uint32_t now = GetTickCount32();
    if (TickDiff(now, lastAnswer_) > TimingMs(Timing::HeartbeatAnswerTimeoutMs)) {
        LogError("XTFW heart error.\n");
        if (HeartbeatReconnect(TK_ERR_NET) != TK_SUCCESS) {
            endRun = true;
            return IsStop() ? TK_SUCCESS : TK_ERR_NET;
        }
        lastAnswer_ = GetTickCount32();
        return TK_SUCCESS;
    }
    if (!beatSent_ || TickDiff(now, lastBeat_) > TimingMs(Timing::HeartbeatPeriodMs)) {
        if (SendSock(conn_, heartbeatFrame_, kHeartbeatFrameBytes) != kHeartbeatFrameBytes) return TK_ERR_NET_SEND;
        lastBeat_ = now;
        beatSent_ = true;
        return TK_SUCCESS;
    }
    if (!readable) IdleWait();
    return TK_SUCCESS;
}

// Waits up to the idle wait, in short slices that each end early when an answer arrives, so the
// first answer of a login is read as it lands instead of after a full idle second; a stop is seen
// within one slice.
void CHeartBeatThread::IdleWait() {
    // The thread that runs for the whole session gives back large blocks left unused for long.
    ChunkBlockPool::Instance().TrimIdle();
    const uint32_t limit = TimingMs(Timing::HeartbeatIdleWaitMs);
    const uint32_t start = GetTickCount32();
    while (!IsStop()) {
        const uint32_t waited = TickDiff(GetTickCount32(), start);
        if (waited >= limit) return;
        const int slice = static_cast<int>(std::min<uint32_t>(limit - waited, kIdleSliceMs));
        if (SocketPoll(conn_.socket, POLLIN, slice) != 0) return;
    }
}

int CHeartBeatThread::SendSessionIfPending(bool& sent) {
    CriticalSectionGuard guard(sessionLock_);
    if (!sessionPending_) return TK_SUCCESS;
    const int size = static_cast<int>(sessionFrame_.size());
    if (SendSock(conn_, sessionFrame_.data(), size) != size) return TK_ERR_NET_SEND;
    sessionPending_ = false;
    sent = true;
    return TK_SUCCESS;
}

int CHeartBeatThread::HeartbeatReconnect(int code) {
    if (IsNetworkFailure(code) && ++failureCount_ >= 3) {
        failureCount_ = 0;
        servers_.SwitchToNextNet(kServerXTFW);
    }
    if (IsStop()) return TK_ERR_NET_CONNECT;
    while (true) {
        beatSent_ = false;
        LogInfo("[heartbeatthread] server disconnect, reconnect now.\n");
        const int connectCode = ConnectSystemServer();
        if (connectCode == TK_SUCCESS) {
            LogInfo("[heartbeatthread] server reconnect success.\n");
            CriticalSectionGuard guard(sessionLock_);
            // The session message built at login goes out again on the new connection.
            sessionPending_ = !sessionFrame_.empty();
            return TK_SUCCESS;
        }
        if (lastAnswer_ == 0) {
            lastAnswer_ = GetTickCount32();
        } else if (TickDiff(GetTickCount32(), lastAnswer_) > TimingMs(Timing::HeartbeatGiveUpMs)) {
            LogError("[heartbeatthread] server reconnect fail. over 2 minute.\n");
            return connectCode;
        }
        LogError("[heartbeatthread]  server reconnect fail. reconnect after 10 second.\n");
        if (IsStop()) return connectCode;
        if (WaitForStop(TimingMs(Timing::HeartbeatReconnectWaitMs))) return connectCode;
    }
}

void CHeartBeatThread::EndRun(int code) {
    CloseSock(conn_);
    if (code != TK_SUCCESS) {
        const int notice = code == TK_ERR_LOGIN_COUNT_LIMIT ? TK_ERR_LOGIN_COUNT_LIMIT : TK_ERR_LOGIN_DISCONNECT;
        if (code != TK_ERR_LOGIN_COUNT_LIMIT && code != TK_ERR_LOGIN_DISCONNECT) {
            LogError("login disconnect, detail errid:%d\n", code);
        }
        notices_.Push(notice);
    }
    LogInfo("heartbeatthread end.\n");
}

}  // namespace tavrin
