#include "news/info_threads.h"

#include <poll.h>

#include <cerrno>

#include "core/log_writer.h"
#include "core/timing.h"
#include "interface/frame_reader.h"
#include "news/info_mgr.h"
#include "platform/clock.h"
#include "session/notice_thread.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr int kSocketTimeoutSec = 30;
constexpr int kNetworkErrorsBeforeSwitch = 3;
constexpr int kTriesBeforeNotice = 5;
constexpr int kPollMs = 1;
constexpr uint32_t kIdlePassMs = 10;

bool IsNetworkFailure(int code) { return code >= TK_ERR_NET && code <= TK_ERR_NET_RECV_TIMEOUT; }

void SwitchInfoNet() { GetServerListMgr().SwitchToNextNet(kInfoServerType); }

}  // namespace

// ---- Connection threads ---------------------------------------------------------------------

CInfoQueryReqThread::CInfoQueryReqThread(const char* name, const char* types) : name_(name), types_(types) {}

CInfoQueryReqThread::~CInfoQueryReqThread() {
    Stop();
    CloseSock(socket_);
}

int CInfoQueryReqThread::PrepareLogin() {
    auto heart = std::make_unique<CInfoHeart>();
    if (int code = heart->BuildRequest(types_)) {
        LogError("%s heart setParam fail. %d\n", IsSubscription() ? "sub" : "query", code);
        return code;
    }
    InfoFrame frame;
    if (int code = BuildInfoFrame(0, heart.get(), frame)) {
        LogError("make %s heart business fail. %d\n", IsSubscription() ? "sub" : "query", code);
        return code;
    }
    auto login = std::make_unique<CInfoLogin>();
    const int code = login->BuildRequest(types_);
    if (code != TK_SUCCESS) LogError("%s login setParam fail. %d\n", IsSubscription() ? "sub" : "query", code);
    std::lock_guard<std::mutex> lock(sendMutex_);
    heartFrame_ = std::move(frame);
    login_ = std::move(login);
    return code;
}

void CInfoQueryReqThread::QueueFrame(InfoFrame frame) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    sendQueue_.push_back(Queued{std::move(frame), false});
}

int CInfoQueryReqThread::OnTimer() {
    if (heartTicks_.fetch_sub(1) - 1 <= 0) {
        LogDebug("add a heart req to deque.\n");
        std::lock_guard<std::mutex> lock(sendMutex_);
        sendQueue_.push_back(Queued{InfoFrame(), true});
        heartTicks_ = kInfoHeartTicks;
    }
    idleTicks_.fetch_sub(1);
    heartAnswerTicks_.fetch_sub(1);
    return 0;
}

unsigned CInfoQueryReqThread::DoThreadProc() {
    gate_.RunBegins();
    if (mediator_ == nullptr) {
        LogError("Parent is null, %s end.\n", name_.c_str());
        gate_.RunEnds();
        return 0;
    }
    if (Connect() != TK_SUCCESS) {
        LogError("connect fail, %s end.\n", name_.c_str());
        CloseSock(socket_);
        gate_.RunEnds();
        return 0;
    }
    idleTicks_ = kInfoIdleTicks;
    heartTicks_ = kInfoHeartTicks;
    gate_.FirstLoginDone(true);
    GetZrTimer().Register(this);
    const bool idleStop = ServeLoop() == 1;
    CloseSock(socket_);
    if (idleStop) {
        // Frames still queued stay for the next run; the workers fail what waits.
        StopMe();
        mediator_->StopQueryWorkers();
    } else {
        ClearSendQueue();
    }
    LogInfo("%s end.\n", name_.c_str());
    GetZrTimer().Unregister(this);
    gate_.RunEnds();
    return 0;
}

int CInfoQueryReqThread::Connect() {
    LogInfo("%s connect...\n", name_.c_str());
    socket_.sendTimeoutSec = kSocketTimeoutSec;
    socket_.recvTimeoutSec = kSocketTimeoutSec;
    const int code = ConnectServerType(GetServerListMgr(), kInfoServerType, socket_);
    if (code != TK_SUCCESS) LogError("%s connect fail...\n", name_.c_str());
    return Login(code);
}

int CInfoQueryReqThread::Login(int connectCode) {
    if (connectCode != TK_SUCCESS) {
        LogError("%s connect fail.\n", name_.c_str());
        SwitchInfoNet();
        return connectCode;
    }
    if (mediator_ == nullptr || !login_) {
        LogError("assert false, m_pMediator or m_pInfoLogn  is null, set the infos first!\n");
        SwitchInfoNet();
        return TK_ERR_INTERNAL;
    }
    LogInfo(" info %s login ...\n", name_.c_str());
    int code = Exchange(login_.get());
    if (code == TK_SUCCESS) {
        LogInfo("info %s login succese !!! \n", name_.c_str());
        std::lock_guard<std::mutex> lock(sendMutex_);
        sendQueue_.push_back(Queued{InfoFrame(), true});
        heartAnswerTicks_ = kInfoHeartAnswerTicks;
        return TK_SUCCESS;
    }
    LogError("info %s Login fail. nError:%d\n", name_.c_str(), code);
    code = IsSubscription() ? TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION : TK_ERR_INFO_QUERY_LOGIN_VALIDATION;
    SwitchInfoNet();
    return code;
}

int CInfoQueryReqThread::Exchange(CInfoBase* request) {
    if (request == nullptr) {
        LogError("assert false, pInfo is null\n");
        return TK_ERR_INTERNAL;
    }
    InfoReply reply;
    InfoFrame frame;
    reply.result = BuildInfoFrame(NextInfoMessageId(), request, frame);
    if (reply.result != TK_SUCCESS) {
        LogError("make request fail.\n");
    } else if (TrySendSock(socket_, frame.bytes.get(), static_cast<int>(frame.length)) != frame.length) {
        reply.result = SendErrorCode(socket_);
    } else {
        CFrameReader reader(socket_);
        reply.result = reader.ReadHead(reply.head);
        if (reply.result == TK_SUCCESS && !InfoFrameLengthAccepted(reply.head)) {
            LogInfo("body len is 0, shMsgId is %d\n", reply.head.messageId);
            reply.result = TK_ERR_INTERNAL;
        } else if (reply.result == TK_SUCCESS) {
            const int64_t length = reply.head.totalLength - kReplyHeadBytes;
            reply.result = reader.ReadBody(length, reply.body);
            if (reply.result == TK_ERR_OUT_OF_MEMORY) {
                LogError("new memory %lld byte fail.\n", static_cast<long long>(length));
                reply.result = TK_ERR_INTERNAL;
            }
            if (reply.result == TK_SUCCESS) reply.bodyLength = length;
        }
    }
    std::string text;
    uint16_t messageId = 0;
    return request->ParseReply(UnpackInfoReply(reply, text, messageId), text);
}

int CInfoQueryReqThread::ServeLoop() {
    while (!IsStop()) {
        pollfd entry{socket_.socket, POLLIN, 0};
        const int ready = poll(&entry, 1, kPollMs);
        int failure = TK_SUCCESS;
        bool worked = false;
        if (ready < 0 && errno != EINTR) {
            LogError("%s select fail return %d.\n", name_.c_str(), ready);
            failure = SendErrorCode(socket_);
        } else if (ready > 0 && (entry.revents & (POLLERR | POLLNVAL)) != 0) {
            LogError("%s Client socket has an error [%d].\n", name_.c_str(), static_cast<int>(entry.revents));
            failure = TK_ERR_NET;
        } else if (ready > 0) {
            failure = ReadFrame();
            worked = true;
        }
        if (failure == TK_SUCCESS) {
            const int sent = SendQueued();
            if (sent > 0) failure = sent;
            worked = worked || sent == 0;
        }
        if (failure == TK_SUCCESS) {
            if (IsSubscription() && heartAnswerTicks_.load() <= 0) {
                LogError("%s server disconnect. reconnect...\n", name_.c_str());
                failure = TK_ERR_NET;
            } else if (!IsSubscription() && idleTicks_.load() < 1) {
                return 1;  // the idle stop
            }
        }
        if (failure != TK_SUCCESS) {
            if (Reconnect(failure) != TK_SUCCESS) return 0;
            continue;
        }
        if (!worked) WaitForStop(kIdlePassMs);
    }
    return 0;
}

int CInfoQueryReqThread::ReadFrame() {
    CFrameReader reader(socket_, CFrameReader::Patience::WhileConnected);
    auto reply = std::make_unique<InfoReply>();
    int code = reader.ReadHead(reply->head);
    if (code != TK_SUCCESS) return code;
    if (!InfoFrameLengthAccepted(reply->head)) {
        LogInfo("body len is %d, shMsgId is %d\n", reply->head.totalLength, reply->head.messageId);
        reply->result = TK_ERR_SERVICE;
        HandOn(std::move(reply));
        return TK_SUCCESS;
    }
    const int64_t length = reply->head.totalLength - kReplyHeadBytes;
    const uint32_t began = GetTickCount32();
    code = reader.ReadBody(length, reply->body);
    if (code != TK_SUCCESS) {
        if (code == TK_ERR_OUT_OF_MEMORY) LogError("new memory %lld byte fail.\n", static_cast<long long>(length));
        if (!IsSubscription()) {
            reply->result = code;
            HandOn(std::move(reply));
        }
        return code;
    }
    reply->bodyLength = length;
    if (reply->head.messageId == 0) {
        LogDebug("reqthread:%s recv Heart Res.\n", name_.c_str());
        heartAnswerTicks_ = kInfoHeartAnswerTicks;
    }
    if (!IsSubscription()) {
        const uint32_t elapsed = GetTickCount32() - began + 1;
        LogDebug("reqthread:%s recv data size:%lld bytes time:%u ms average speed:%f KB/ms\n", name_.c_str(),
                 static_cast<long long>(length), elapsed, static_cast<double>(length) / 1024.0 / elapsed);
    }
    HandOn(std::move(reply));
    return TK_SUCCESS;
}

int CInfoQueryReqThread::SendQueued() {
    Queued item;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (sendQueue_.empty()) return -1;
        item = std::move(sendQueue_.front());
        sendQueue_.pop_front();
    }
    const InfoFrame& frame = item.heart ? heartFrame_ : item.frame;
    if (frame.length <= 0) return -1;
    if (!item.heart) idleTicks_ = kInfoIdleTicks;
    if (SendSock(socket_, frame.bytes.get(), static_cast<int>(frame.length)) == frame.length) return TK_SUCCESS;
    const int code = SendErrorCode(socket_);
    if (!IsSubscription() && !item.heart) {
        // The request of that message id fails with the send code.
        auto reply = std::make_unique<InfoReply>();
        reply->head.messageId = frame.messageId;
        reply->result = code;
        HandOn(std::move(reply));
    }
    return code;
}

void CInfoQueryReqThread::ClearSendQueue() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    sendQueue_.clear();
}

int CInfoQueryReqThread::Reconnect(int code) {
    if (IsNetworkFailure(code) && ++networkErrors_ >= kNetworkErrorsBeforeSwitch) {
        networkErrors_ = 0;
        SwitchInfoNet();
    }
    if (IsStop()) return TK_SUCCESS;
    CloseSock(socket_);
    int result = TK_SUCCESS;
    for (int tries = 0;;) {
        LogInfo("%s reconnect...\n", name_.c_str());
        result = ConnectServerType(GetServerListMgr(), kInfoServerType, socket_);
        if (result == TK_SUCCESS) break;
        if (tries == kTriesBeforeNotice) {
            GetNoticeThread().Push(TK_ERR_INFO_RECONNECT_FAIL);
            result = TK_ERR_INFO_RECONNECT_FAIL;
            tries = 0;
        } else {
            ++tries;
        }
        if (IsStop() || WaitForStop(TimingMs(Timing::InfoReconnectWaitMs))) return result;
    }
    heartAnswerTicks_ = kInfoHeartAnswerTicks;
    LogInfo("%s reconnect success.\n", name_.c_str());
    result = Login(TK_SUCCESS);
    if (result != TK_SUCCESS) LogError("%s reconnect fail.\n", name_.c_str());
    return result;
}

void CInfoQueryReqThread::HandOn(std::unique_ptr<InfoReply> reply) { mediator_->ReplyWorker().Push(std::move(reply)); }

CInfoSubscribeReqThread::~CInfoSubscribeReqThread() { Stop(); }

int CInfoSubscribeReqThread::Login(int connectCode) {
    const int code = CInfoQueryReqThread::Login(connectCode);
    if (code == TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION) GetNoticeThread().Push(code);
    return code;
}

int CInfoSubscribeReqThread::Reconnect(int code) {
    GetNoticeThread().Push(TK_ERR_INFO_RECONNECT);
    const int result = CInfoQueryReqThread::Reconnect(code);
    if (result == TK_SUCCESS && !IsStop()) {
        mediator_->StartResubscribe();
        LogInfo("%s start thread reset all subscribe.\n", name_.c_str());
    }
    return result;
}

void CInfoSubscribeReqThread::HandOn(std::unique_ptr<InfoReply> reply) {
    mediator_->SubscribeWorker().Push(std::move(reply));
}

// ---- Workers --------------------------------------------------------------------------------

CQueryDealThread::~CQueryDealThread() {
    StopMe();
    WaitThreadStop();
    ClearQueue();
}

void CQueryDealThread::ClearQueue() {
    std::deque<std::shared_ptr<InfoReply>> left;
    queue_.TakeAll(left);
}

unsigned CQueryDealThread::DoThreadProc() {
    if (mediator_ == nullptr) {
        LogError("Parent is null, CResDealThread end.\n");
        return 0;
    }
    while (!IsStop()) {
        std::shared_ptr<InfoReply> reply;
        if (queue_.Pop(reply) < 0) break;
        if (reply) Dispatch(*reply);
    }
    ClearQueue();
    FailPending();
    return 0;
}

void CQueryDealThread::Dispatch(InfoReply& reply) { mediator_->DispatchReply(reply); }
void CQueryDealThread::FailPending() { mediator_->FailAllPending(); }

void CInfoSubDealThread::Dispatch(InfoReply& reply) { mediator_->DispatchPush(reply); }
void CInfoSubDealThread::FailPending() { mediator_->FailAllPendingSubscriptions(); }

CTimeOutDealThread::~CTimeOutDealThread() {
    StopMe();
    WaitThreadStop();
    DrainQueue();
}

void CTimeOutDealThread::Expire(CInfoBase* request) {
    CInfoMgr::Complete(*request, TK_ERR_SERVICE_TIMEOUT, std::string());
}

void CTimeOutDealThread::DrainQueue() {
    std::deque<CInfoBase*> left;
    queue_.TakeAll(left);
    for (CInfoBase* request : left) Expire(request);
}

unsigned CTimeOutDealThread::DoThreadProc() {
    while (!IsStop()) {
        CInfoBase* request = nullptr;
        if (queue_.Pop(request) < 0) break;
        if (request != nullptr) Expire(request);
    }
    DrainQueue();
    return 0;
}

}  // namespace tavrin
