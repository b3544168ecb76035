#include "quotes/quote_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/log_writer.h"
#include "core/timing.h"
#include "platform/clock.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "session/notice_thread.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr int kSocketTimeoutSec = 30;
constexpr int kGiveUpEvery = 6;
constexpr int kFailoverAfter = 3;

// The failures that count towards a move to the next net: the network codes and the family's own
// give-up code (10002009 for csq, 10002015 for chq).
bool IsNetworkFailure(int code, int giveUpNotice) {
    return (code >= TK_ERR_NETWORK && code <= TK_ERR_NET_RECV_TIMEOUT) || code == giveUpNotice;
}

void Post(int code) { GetNoticeThread().Push(code); }

}  // namespace

uint32_t QuoteLoginSpacing::Book() {
    const uint32_t spacing = static_cast<uint32_t>(GetServerListMgr().GetCsqLoginFrequence());
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t now = GetTickCount32();
    uint32_t wait = 0;
    if (once_ && now - last_ < spacing) wait = spacing - (now - last_) + 10;
    once_ = true;
    last_ = now + wait;
    return wait;
}

void StartOrRestartThread(CBaseThread& thread) {
    // Only a run told to stop on its own: while stop clears the library-wide flag nothing restarts.
    if (thread.IsStarted() && thread.IsStop() && LibraryRunFlag.Load() == 1) thread.WaitThreadStop();
    thread.ThreadStart();
}

void MoveQuoteServerToNextNet(int serverType) { GetServerListMgr().SwitchToNextNet(serverType); }

// The login frame and its 2-byte answer on a fresh connection. The login text is the session's
// token text; it is never logged.
int QuoteLoginExchange(CSockConn& socket) {
    const std::string userId = GetLoginInfoMgr().GetUniqueIdN();
    if (userId.size() > kMaxLoginUserIdBytes) {
        LogError("key is [%s], length is %d. not support.\n", userId.c_str(), static_cast<int>(userId.size()));
        return TK_ERR_INTERNAL;
    }
    const std::string frame = BuildQuoteLoginFrame(userId, SessionTokenText());
    if (TrySendSock(socket, frame.data(), static_cast<int>(frame.size())) != static_cast<int>(frame.size())) {
        return SendErrorCode(socket);
    }
    char headBytes[kQuoteRspHeadBytes];
    if (TryRecvSock(socket, headBytes, kQuoteRspHeadBytes) != kQuoteRspHeadBytes) return RecvErrorCode(socket);
    const QuoteRspHead head = QuoteRspHead::ReadFrom(headBytes);
    if (head.bodyLength < 1) {
        LogError("csq body len is [%d] \n", head.bodyLength);
        return TK_ERR_SERVICE;
    }
    if (head.bodyLength != 2) {
        // Not a login answer: nothing of it is read (the connection is closed).
        LogError("not promissory market login protocol.\n");
        return TK_ERR_INTERNAL;
    }
    int16_t result = 0;
    if (TryRecvSock(socket, &result, 2) != 2) return RecvErrorCode(socket);
    if (result != 0) {
        LogError("quote service login fail. fail id[%d]\n", result);
        return TK_ERR_INSUFFICIENT_ACCESS;
    }
    return TK_SUCCESS;
}

QuoteConnection::QuoteConnection(QuoteConnectionSettings settings, QuoteRegistry& registry)
    : settings_(settings), registry_(registry), heartbeatFrame_(BuildQuoteHeartbeatFrame()) {}

QuoteConnection::~QuoteConnection() { Stop(); }

int QuoteConnection::ThreadStart() { return gate_.StartAndWait(); }

void QuoteConnection::Stop() { gate_.Stop(); }

void QuoteConnection::AskToStop() { gate_.AskToStop(); }

unsigned QuoteConnection::DoThreadProc() {
    gate_.RunBegins();
    networkErrors_ = 0;
    lastBeatSent_ = 0;
    lastBeatReceived_ = GetTickCount32();
    reader_.Reset();
    if (!batch_) batch_.reset(new char[kReadBatchBytes]);
    const int first = Connect(true);
    if (first != TK_SUCCESS) {
        gate_.RunEnds();
        LogDebug("c%sreqthread end 2, errid:%d.\n", settings_.family, first);
        return 0;
    }
    gate_.FirstLoginDone(true);
    while (!IsStop()) {
        pollfd entry{socket_.socket, POLLIN, 0};
        const int ready = poll(&entry, 1, 1);
        int failure = 0;
        if (ready < 0 && errno != EINTR) {
            LogError("c%sreqthread select fail return %d. errid:%d\n", settings_.family, ready, TK_ERR_NET);
            failure = TK_ERR_NET;
        } else if (ready > 0 && (entry.revents & (POLLERR | POLLNVAL)) != 0) {
            LogError("c%sreqthread Client socket has an error [%d].\n", settings_.family, static_cast<int>(entry.revents));
            failure = TK_ERR_NET;
        } else if (ready > 0) {
            const ssize_t got = recv(socket_.socket, batch_.get(), kReadBatchBytes, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                failure = got == 0 ? TK_ERR_NET_CLOSED_ON_RECV : TK_ERR_NET_RECV;
                LogError("c%sreqthread recv header fail return %d. errid:%d\n", settings_.family, static_cast<int>(got), failure);
            } else if (got > 0) {
                frameFailure_ = 0;
                reader_.Feed(batch_.get(), static_cast<size_t>(got), *this);
                HandOverBlocks();
                failure = frameFailure_;
            }
        }
        if (failure == 0) {
            if (GetTickCount32() - lastBeatReceived_ > TimingMs(Timing::QuoteHeartbeatLossMs)) {
                LogError("ZURE heart error.\n");
                failure = TK_ERR_NET;
            } else {
                failure = SendDue();
            }
        }
        if (failure != 0 && Reconnect(failure) != 0) break;
    }
    DropClaim();
    CloseSock(socket_);
    gate_.RunEnds();
    LogDebug("c%sreqthread end.\n", settings_.family);
    return 0;
}

int QuoteConnection::Connect(bool first) {
    LogInfo("[%s]%s ZURE ...\n", settings_.name, first ? "connecting" : "reconnecting");
    socket_.sendTimeoutSec = kSocketTimeoutSec;
    socket_.recvTimeoutSec = kSocketTimeoutSec;
    int code = ConnectServerType(GetServerListMgr(), settings_.serverType, socket_);
    if (code != TK_SUCCESS || !first) return code;
    code = Login();
    if (code != TK_SUCCESS) {
        MoveQuoteServerToNextNet(settings_.serverType);
        LogError("[%s]quote service login fail: %d.\n", settings_.name, code);
        Post(settings_.loginNotice);
        CloseSock(socket_);
        return settings_.loginNotice;
    }
    LogInfo("[%s]%s\n", settings_.name, "quote service login success.");
    return TK_SUCCESS;
}

// The login exchange, at least CsqLoginFrequence ms after the previous one it is spaced from.
int QuoteConnection::Login() {
    const uint32_t wait = settings_.loginSpacing != nullptr ? settings_.loginSpacing->Book() : 0;
    if (wait > 0 && WaitForStop(wait)) return TK_ERR_NET_CONNECT;
    return QuoteLoginExchange(socket_);
}

int QuoteConnection::Reconnect(int failure) {
    if (IsNetworkFailure(failure, settings_.giveUpNotice) && ++networkErrors_ >= kFailoverAfter) {
        networkErrors_ = 0;
        MoveQuoteServerToNextNet(settings_.serverType);
    }
    Post(settings_.reconnectNotice);
    registry_.MarkAllUnsent();
    lastBeatSent_ = 0;
    DropClaim();
    reader_.Reset();
    CloseSock(socket_);
    if (IsStop()) return 0;
    int failures = 0;
    int code = TK_SUCCESS;
    while ((code = Connect(false)) != TK_SUCCESS) {
        LogError("[%s]ZURE reconnect after 10 second.\n", settings_.name);
        if (++failures % kGiveUpEvery == 0) Post(settings_.giveUpNotice);
        if (IsStop() || WaitForStop(TimingMs(Timing::QuoteReconnectWaitMs))) return code;
    }
    LogInfo("[%s]reconnect ZURE success.\n", settings_.name);
    code = Login();
    if (code != TK_SUCCESS) {
        LogError("[%s]quote service login fail: %d.\n", settings_.name, code);
        MoveQuoteServerToNextNet(settings_.serverType);
        Post(settings_.loginNotice);
        return settings_.loginNotice;
    }
    LogInfo("[%s]%s\n", settings_.name, "quote service login success.");
    lastBeatReceived_ = GetTickCount32();
    return TK_SUCCESS;
}

int QuoteConnection::SendAll(const std::string& bytes) {
    const int size = static_cast<int>(bytes.size());
    return SendSock(socket_, bytes.data(), size) == size ? TK_SUCCESS : SendErrorCode(socket_);
}

int QuoteConnection::SendDue() {
    const uint32_t now = GetTickCount32();
    if (lastBeatSent_ == 0 || now - lastBeatSent_ > TimingMs(Timing::QuoteHeartbeatPeriodMs)) {
        SendAll(heartbeatFrame_);  // a failed beat shows as a failed read soon after
        lastBeatSent_ = now == 0 ? 1 : now;
        return 0;
    }
    if (!registry_.SendPending()) return 0;
    while (true) {
        if (QuoteSubscription* record = registry_.NextUnsent()) {
            const int code = record->Frame().empty() ? TK_SUCCESS : SendAll(record->Frame());
            record->Release();
            if (code != TK_SUCCESS) {
                LogError("c%sreqthread send %s fail return %d. errid:%d\n", settings_.family, settings_.family, -1, code);
                return code;
            }
            continue;
        }
        const int32_t serial = registry_.NextCancel();
        if (serial < 0) break;
        const int code = SendAll(BuildQuoteCancelFrame(serial));
        if (code != TK_SUCCESS) {
            LogError("c%sreqthread send %scancel fail return %d. errid:%d\n", settings_.family, settings_.family, -1, code);
            return code;
        }
        registry_.RearmAfterCancel(serial);
    }
    registry_.ClearSendPendingIfIdle();
    return 0;
}

char* QuoteConnection::ClaimBody(const QuoteRspHead& head) {
    QuoteSubscription* record = registry_.Find(head.serialId);
    if (record == nullptr) {
        LogDebug("c%sreqthread can not find %d blockdeque, len is %d, requestid is %d\n", settings_.family, head.msgType,
                 head.bodyLength, head.serialId);
        return nullptr;
    }
    char* body = record->ClaimBody(head.bodyLength);
    if (body == nullptr) {
        record->Release();
        return nullptr;
    }
    claimed_ = record;
    claimedHead_ = head;
    claimedBody_ = body;
    return body;
}

void QuoteConnection::DropClaim() {
    HandOverBlocks();  // the whole blocks before the cut one, in order
    if (claimed_ == nullptr) return;
    QuoteBlock block;
    block.head = claimedHead_;
    block.head.dataFlag = 0;  // not decoded, only given back
    block.data = claimedBody_;
    claimed_->Enqueue(block);
    claimed_->Release();
    claimed_ = nullptr;
    claimedBody_ = nullptr;
}

bool QuoteConnection::OnFrame(const QuoteFrame& frame) {
    const QuoteRspHead& head = frame.head;
    if (head.msgType == kQuoteHeartbeat) {
        lastBeatReceived_ = GetTickCount32();  // any heartbeat, with a body or without
        return true;
    }
    if (head.bodyLength < 1) {
        LogError("c%sreqthread body len is [%d] \n", settings_.family, head.bodyLength);
        return true;
    }
    if (head.msgType == kQuotePullNotice || head.msgType == kQuoteMarketNotice) {
        if (head.bodyLength != 2) return true;
        int16_t value = 0;
        std::memcpy(&value, frame.body, 2);
        if (head.msgType == kQuotePullNotice) {
            LogInfo("recv serialid:%d requestid:%d  need pull requestid is:%d \n", head.serialId, head.msgType, value);
        } else {
            LogInfo("recv serialid:%d requestid:%d market:%d \n", head.serialId, head.msgType, value);
            if (GetServerListMgr().HasMarketIndex(value)) registry_.ResubscribeMarket(value);
        }
        return true;
    }
    if (claimed_ == nullptr) return true;  // drained: unknown serial id, over the cap or the bound
    QuoteBlock block;
    block.head = head;
    block.data = const_cast<char*>(frame.body);
    const int mode = QuoteTimeStampMode().load();
    if (mode == 1 || mode == 2) block.timeStamp = QuoteTimeStamp();
    networkErrors_ = 0;
    readBlocks_.emplace_back(claimed_, block);  // with the claim's reference
    claimed_ = nullptr;
    claimedBody_ = nullptr;
    return true;
}

// The blocks of one read batch go to their decode queues together, so that a decode thread that
// has caught up wakes once per batch rather than once per block.
void QuoteConnection::HandOverBlocks() {
    // A run of blocks of one subscription goes to its queue under one lock.
    for (size_t first = 0; first < readBlocks_.size();) {
        QuoteSubscription* const record = readBlocks_[first].first;
        size_t end = first;
        runBlocks_.clear();
        for (; end < readBlocks_.size() && readBlocks_[end].first == record; ++end) {
            runBlocks_.push_back(readBlocks_[end].second);
        }
        record->EnqueueAll(runBlocks_);
        for (; first < end; ++first) record->Release();
    }
    readBlocks_.clear();
}

}  // namespace tavrin
