/*
 * Runs the threads that carry news traffic: the two kinds of server connection and the workers
 * that complete requests and deliver pushes. A request frame enters through QueueFrame, waits in a
 * queue guarded by sendMutex_ and is sent from Serve; bytes read become frames in OnBytes and pass
 * through OnFrame to HandOn. Query answers go on to a reply worker, while subscription frames go
 * straight to the manager. PrepareLogin has to succeed before a connection can log in. Tick
 * counters shared with the timer decide when to send a heartbeat, give up a silent connection or
 * end an idle one.
 */
#include "news/info_threads.h"

#include <new>

#include "core/log_writer.h"
#include "news/info_mgr.h"
#include "platform/clock.h"
#include "session/notice_thread.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr int kSocketTimeoutSec = 30;
constexpr int kTriesBeforeNotice = 5;

// Moves on to another server of the list, so that the next connection attempt does not meet the
// one that just failed.
void SwitchInfoNet() { GetServerListMgr().SwitchToNextNet(kInfoServerType); }

LinkOptions InfoLinkOptions(const char* name) {
    LinkOptions options;
    options.name = name;
    options.serverType = kInfoServerType;
    options.family = LinkFamily::News;
    options.socketTimeoutSec = kSocketTimeoutSec;
    options.triesBeforeNotice = kTriesBeforeNotice;
    options.reconnectNotice = TK_ERR_INFO_RECONNECT_FAIL;
    options.reconnectWait = Timing::InfoReconnectWaitMs;
    options.frameAnswerWait = Timing::InfoFrameAnswerWaitMs;
    return options;
}

// True on the push worker while it runs its loop. Code reached from a push callback can ask
// OnWorkerThread and so avoid waiting for the very thread it is on.
thread_local bool t_onSubscriptionWorker = false;

}  // namespace

// ---- Connection threads ---------------------------------------------------------------------

CInfoQueryReqThread::CInfoQueryReqThread(const char* name, const char* types)
    : CLinkThread(InfoLinkOptions(name)), types_(types) {}

CInfoQueryReqThread::~CInfoQueryReqThread() { Stop(); }

// Builds the heartbeat frame once, to be sent again and again, and the login request that LogIn
// uses for each connection of the link.
int CInfoQueryReqThread::PrepareLogin() {
    auto heart = std::make_unique<CInfoHeart>();
    if (int code = heart->BuildRequest(types_)) {
        LogError("%s heart setParam fail. %d\n", IsSubscription() ? "sub" : "query", code);
        return code;
    }
    InfoFrame frame;
    // Message id 0 marks the heartbeat, and OnFrame recognizes its answer by that id.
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
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        sendQueue_.push_back(Queued{std::move(frame), false});
    }
    // Woken after the lock is released, so the connection thread does not run straight into it.
    Wake();
}

// Runs on each timer tick and does no network work: it lowers counters and queues a heartbeat when
// one is due.
int CInfoQueryReqThread::OnTimer() {
    // fetch_sub returns the old value, so 1 is subtracted again to get the new one. Starting from
    // 3, the third tick reaches 0 and queues the heartbeat.
    if (heartTicks_.fetch_sub(1) - 1 <= 0) {
        LogDebug("add a heart req to deque.\n");
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            // An empty frame with the heart flag set; SendQueued puts the prepared heartbeat frame
            // in its place.
            sendQueue_.push_back(Queued{InfoFrame(), true});
        }
        heartTicks_ = kInfoHeartTicks;
        Wake();
    }
    // These two may sink below zero between resets, which is fine because Serve tests for less
    // than 1.
    idleTicks_.fetch_sub(1);
    heartAnswerTicks_.fetch_sub(1);
    return 0;
}

bool CInfoQueryReqThread::ReadyToRun() {
    // Checked before a run because OnRunEnded, OnReconnecting and HandOn use the mediator without
    // a check of their own.
    if (mediator_ != nullptr) return true;
    LogError("Parent is null, %s end.\n", Name().c_str());
    return false;
}

void CInfoQueryReqThread::OnRunStarted() {
    // Set before the timer knows this thread, so the first tick does not work on counts left over
    // from the run before.
    idleTicks_ = kInfoIdleTicks;
    heartTicks_ = kInfoHeartTicks;
    GetZrTimer().Register(this);
}

void CInfoQueryReqThread::OnRunEnded(bool byItself) {
    if (byItself) {
        // Frames still queued stay for the next run; the workers fail what waits.
        StopMe();
        mediator_->StopQueryWorkers();
    } else {
        // Stopped, or not rebuilt: what was queued is never sent, and nothing more is answered.
        ClearSendQueue();
        mediator_->FailAllPendingOn(IsSubscription());
    }
    GetZrTimer().Unregister(this);
}

// Returns success once the server accepted the login. On a failure other than a stop it first
// switches to another server; a verdict of the server then becomes a validation code that depends
// on the kind of connection.
int CInfoQueryReqThread::LogIn(int connectCode) {
    if (connectCode != TK_SUCCESS) {
        LogError("%s connect fail.\n", Name().c_str());
        SwitchInfoNet();
        return connectCode;
    }
    if (mediator_ == nullptr || !login_) {
        LogError("assert false, m_pMediator or m_pInfoLogn  is null, set the infos first!\n");
        SwitchInfoNet();
        return TK_ERR_INTERNAL;
    }
    LogInfo(" info %s login ...\n", Name().c_str());
    int code = Exchange(login_.get());
    if (code == TK_SUCCESS) {
        LogInfo("info %s login succese !!! \n", Name().c_str());
        std::lock_guard<std::mutex> lock(sendMutex_);
        sendQueue_.push_back(Queued{InfoFrame(), true});
        // Gives the new connection a full allowance. With the count left by the lost one, Serve
        // could declare this connection dead at once.
        heartAnswerTicks_ = kInfoHeartAnswerTicks;
        return TK_SUCCESS;
    }
    if (IsStop()) return code;  // a stop ended the wait: no verdict on the server
    LogError("info %s Login fail. nError:%d\n", Name().c_str(), code);
    SwitchInfoNet();
    // The network or memory failed, not the server: a failed attempt, which the link retries.
    if (FailedBeforeAVerdict(code)) return code;
    return IsSubscription() ? TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION : TK_ERR_INFO_QUERY_LOGIN_VALIDATION;
}

// Sends one request and reads on this thread until its answer is there or the wait ends. It is
// used for the login, before the normal sending begins.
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
    } else if ((reply.result = SendBytes(frame.bytes.get(), frame.length)) == TK_SUCCESS) {
        // While this is set, OnFrame takes the next complete frame as the login answer, whatever
        // its message id.
        awaitingLogin_ = true;
        loginAnswer_.reset();
        reply.result = ReadUntil([this] { return loginAnswer_ != nullptr; }, LoginAnswerWaitMs());
        // Also cleared after a timeout, so that a later frame is not mistaken for the login
        // answer.
        awaitingLogin_ = false;
        if (reply.result == TK_SUCCESS) {
            reply = std::move(*loginAnswer_);
            loginAnswer_.reset();
            if (reply.result == TK_ERR_SERVICE) {  // a refused length
                LogInfo("body len is 0, shMsgId is %d\n", reply.head.messageId);
                reply.result = TK_ERR_INTERNAL;
            }
        }
    }
    std::string text;
    uint16_t messageId = 0;
    // Failures to build, send or read take this way too: the request receives the result code and
    // decides what is returned.
    return request->ParseReply(UnpackInfoReply(reply, text, messageId), text);
}

// Sends at most one frame per call and reports through worked whether one went out. A positive
// result from SendQueued is an error code and ends the turn.
int CInfoQueryReqThread::Serve(bool& worked) {
    const int sent = SendQueued();
    if (sent > 0) return sent;
    worked = sent == 0;
    // Heartbeat answers refill this count, so zero means the server has been silent for too long.
    // The network error makes the link rebuild the connection.
    if (IsSubscription() && heartAnswerTicks_.load() <= 0) {
        LogError("%s server disconnect. reconnect...\n", Name().c_str());
        return TK_ERR_NET;
    }
    // A query connection ends when no request was sent for a while. Heartbeats do not refill the
    // idle count, so they do not keep it open.
    if (!IsSubscription() && idleTicks_.load() < 1) return kEndRun;
    return TK_SUCCESS;
}

int CInfoQueryReqThread::OnBytes(const char* data, size_t size) {
    // Notes the time when a new frame begins, for the speed logged in OnFrame; later pieces of the
    // same frame leave it alone.
    if (!reader_.InFrame()) frameBegan_ = GetTickCount32();
    return reader_.Feed(data, size, [this](std::unique_ptr<InfoReply> reply) { OnFrame(std::move(reply)); });
}

void CInfoQueryReqThread::OnFrame(std::unique_ptr<InfoReply> reply) {
    if (awaitingLogin_) {
        awaitingLogin_ = false;
        loginAnswer_ = std::move(reply);
        return;
    }
    if (reply->result == TK_ERR_SERVICE) {  // a refused length
        LogInfo("body len is %d, shMsgId is %d\n", reply->head.totalLength, reply->head.messageId);
    }
    if (reply->result == TK_SUCCESS && reply->head.messageId == 0) {
        LogDebug("reqthread:%s recv Heart Res.\n", Name().c_str());
        heartAnswerTicks_ = kInfoHeartAnswerTicks;
    }
    if (!IsSubscription() && reply->result == TK_SUCCESS) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32. The added 1 keeps a frame that arrived within one tick from dividing by zero.
        const uint32_t elapsed = GetTickCount32() - frameBegan_ + 1;
        LogDebug("reqthread:%s recv data size:%lld bytes time:%u ms average speed:%f KB/ms\n", Name().c_str(),
                 static_cast<long long>(reply->bodyLength), elapsed,
                 static_cast<double>(reply->bodyLength) / 1024.0 / elapsed);
    }
    // Several frames can come in one read, and the next of them begins here without another call
    // of OnBytes.
    frameBegan_ = GetTickCount32();
    HandOn(std::move(reply));
}

void CInfoQueryReqThread::OnReconnecting(int code) {
    // A query answer cut short by the loss fails its request with the code.
    std::unique_ptr<InfoReply> partial = reader_.TakePartial();
    if (partial && !IsSubscription()) {
        partial->result = code;
        // Goes first, because HandOn takes the request off the wire list, so the call below does
        // not fail it as well.
        HandOn(std::move(partial));
    }
    // No answer comes to what went out on the lost connection.
    mediator_->FailOnTheWire(IsSubscription(), code);
}

// Returns -1 when nothing was sent, 0 when a frame went out and a positive code when sending
// failed; Serve relies on these three ranges.
int CInfoQueryReqThread::SendQueued() {
    Queued item;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (sendQueue_.empty()) return -1;
        // Moved out under the lock and sent without it, so a slow socket does not block threads
        // that queue frames.
        item = std::move(sendQueue_.front());
        sendQueue_.pop_front();
    }
    const InfoFrame& frame = item.heart ? heartFrame_ : item.frame;
    if (frame.length <= 0) return -1;
    if (!item.heart) {
        idleTicks_ = kInfoIdleTicks;
        // Off the queue: sent whole or in part, it ends with its answer or with the connection.
        mediator_->NoteOnTheWire(IsSubscription(), frame.messageId, true);
    }
    const int code = SendBytes(frame.bytes.get(), frame.length);
    if (code == TK_SUCCESS) return TK_SUCCESS;
    // A failed query is answered here with the send code. A subscription request stays marked as
    // on the wire instead, for OnReconnecting to fail.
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

void CInfoQueryReqThread::HandOn(std::unique_ptr<InfoReply> reply) {
    // Read before the reply is moved away, as the catch block still needs it.
    const uint16_t messageId = reply->head.messageId;
    // Answered here, though completed on the reply worker: a loss from now on leaves it to its answer.
    if (messageId != 0) mediator_->NoteOnTheWire(false, messageId, false);
    try {
        mediator_->ReplyWorker().Push(std::move(reply));
    } catch (const std::bad_alloc&) {
        // The frame was read whole: the stream goes on, only this answer is lost.
        LogError("%s: msgid:%d answer dropped: out of memory.\n", Name().c_str(), messageId);
        mediator_->FailPendingQuery(messageId, TK_ERR_OUT_OF_MEMORY);
    }
}

// Stopped here and not just in the base destructor: by then this class's overrides are gone, and a
// running thread would call the base versions.
CInfoSubscribeReqThread::~CInfoSubscribeReqThread() { Stop(); }

int CInfoSubscribeReqThread::LogIn(int connectCode) {
    const int code = CInfoQueryReqThread::LogIn(connectCode);
    // It ends this run's subscriptions, not those of a later run that has logged in.
    if (code == TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION) PostLoginRefused(code);
    return code;
}

void CInfoSubscribeReqThread::OnReconnecting(int code) {
    // Requests on the lost connection are failed before the notice about the reconnect is posted.
    CInfoQueryReqThread::OnReconnecting(code);
    GetNoticeThread().Push(TK_ERR_INFO_RECONNECT);
}

void CInfoSubscribeReqThread::OnReconnected() {
    // The resubscription needs a thread of its own because it waits for answers, and this
    // connection thread is the one that reads them.
    mediator_->StartResubscribe();
    LogInfo("%s start thread reset all subscribe.\n", Name().c_str());
}

void CInfoSubscribeReqThread::HandOn(std::unique_ptr<InfoReply> reply) {
    const uint16_t messageId = reply->head.messageId;
    try {
        // Handled on the connection thread itself, without the reply worker that query answers
        // pass through.
        mediator_->OnSubscriptionFrame(std::move(reply));
    } catch (const std::bad_alloc&) {
        // The frame was read whole: the stream goes on, only this answer or push is lost.
        LogError("%s: msgid:%d frame dropped: out of memory.\n", Name().c_str(), messageId);
        mediator_->FailPendingSubscription(messageId, TK_ERR_OUT_OF_MEMORY);
    }
}

// ---- Workers --------------------------------------------------------------------------------

CQueryDealThread::~CQueryDealThread() {
    StopMe();
    WaitThreadStop();
    // Cleared again after the thread has ended, since a reply may have been queued after the loop
    // cleared up.
    ClearQueue();
}

void CQueryDealThread::ClearQueue() {
    std::shared_ptr<InfoReply> left;
    while (queue_.TryPop(left)) left.reset();
}

unsigned CQueryDealThread::DoThreadProc() {
    if (mediator_ == nullptr) {
        LogError("Parent is null, CResDealThread end.\n");
        return 0;
    }
    while (!IsStop()) {
        std::shared_ptr<InfoReply> reply;
        if (queue_.Pop(reply) < 0) break;
        try {
            if (reply) mediator_->DispatchReply(*reply);
        } catch (...) {
            // An exception costs just the request being answered; the worker goes on with the next
            // reply.
            if (reply) mediator_->FailPendingQuery(reply->head.messageId, FailedThreadStep("info reply"));
        }
    }
    ClearQueue();
    // Replies thrown away above leave their requests pending, so these are failed now and nobody
    // waits for an answer that cannot come.
    mediator_->FailAllPending();
    return 0;
}

CInfoSubDealThread::~CInfoSubDealThread() {
    StopMe();
    WaitThreadStop();
}

bool CInfoSubDealThread::OnWorkerThread() { return t_onSubscriptionWorker; }

// Queues a push within a limit on bytes, not on entries. What does not fit is counted per
// subscription, and the worker reports the number as a gap.
void CInfoSubDealThread::Push(InfoPush push) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Outside a run nobody would deliver the push, so it is discarded without being counted.
    if (!active_) return;
    const size_t cost = Cost(push);
    try {
        // A push that fills the allowance exactly still fits: with 100 allowed and 90 queued, a
        // cost of 10 is taken and a cost of 20 is dropped.
        if (queuedBytes_ + cost > kAllowanceBytes) {
            ++dropped_[push.serialId];
            return;
        }
        queue_.push_back(std::move(push));
    } catch (const std::bad_alloc&) {
        // No room to queue it, or to count it: the push is lost untold.
        LogError("cnq [serialid:%d] push dropped: out of memory.\n", push.serialId);
        return;
    }
    // Added after the push is in the queue, so a failed insertion leaves the byte count in step
    // with the contents.
    queuedBytes_ += cost;
    ready_.notify_one();
}

uint64_t CInfoSubDealThread::DroppedUntold(int serialId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = dropped_.find(serialId);
    return found == dropped_.end() ? 0 : found->second;
}

// Hands over the drop counts and forgets them, for one subscription or, with id 0, for all. The
// worker no longer reports what was taken.
std::map<int, uint64_t> CInfoSubDealThread::TakeDropped(int serialId) {
    std::map<int, uint64_t> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    if (serialId == 0) {
        taken.swap(dropped_);
        return taken;
    }
    auto found = dropped_.find(serialId);
    if (found == dropped_.end()) return taken;
    taken.insert(dropped_.extract(found));  // the node moves: a cancel allocates nothing here
    return taken;
}

int CInfoSubDealThread::StopMe() {
    const int previous = CBaseThread::StopMe();
    std::lock_guard<std::mutex> lock(mutex_);
    // The worker sleeps on ready_, so the base stop alone would not wake it. Changing the flag
    // under the mutex ensures that the worker cannot check it, miss the change and then sleep.
    active_ = false;
    ready_.notify_all();
    return previous;
}

void CInfoSubDealThread::BeforeRun() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without this, Push would discard everything and the loop would end on its first turn.
    active_ = true;
}

unsigned CInfoSubDealThread::DoThreadProc() {
    if (mediator_ == nullptr) {
        LogError("Parent is null, CResDealThread end.\n");
        return 0;
    }
    t_onSubscriptionWorker = true;
    while (!IsStop()) {
        InfoPush push;
        std::map<int, uint64_t> gaps;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return !active_ || !queue_.empty() || !dropped_.empty(); });
            if (!active_) break;
            // Gaps are told when no push is left in the queue. If two pushes of one subscription
            // were dropped, it gets a single gap of 2 after the queued pushes.
            if (queue_.empty()) {
                gaps.swap(dropped_);
            } else {
                push = std::move(queue_.front());
                queue_.pop_front();
                queuedBytes_ -= Cost(push);
            }
        }
        // Delivered without the mutex, so a slow callback does not hold up the connection thread
        // in Push.
        if (gaps.empty()) {
            mediator_->DeliverPush(push);
        } else {
            for (const auto& gap : gaps) mediator_->DeliverGap(gap.first, gap.second);
        }
    }
    {
        // The untold counts stay: the end of their subscriptions logs them.
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
        queuedBytes_ = 0;
    }
    t_onSubscriptionWorker = false;
    mediator_->FailAllPendingSubscriptions();
    return 0;
}

CTimeOutDealThread::~CTimeOutDealThread() {
    StopMe();
    WaitThreadStop();
    // Requests queued after the thread's own last drain are failed here instead of being left
    // without an answer.
    DrainQueue();
}

void CTimeOutDealThread::DrainQueue() {
    std::shared_ptr<CInfoBase> request;
    while (queue_.TryPop(request)) {
        if (request) request->Fail(TK_ERR_SERVICE_TIMEOUT);
        request.reset();
    }
}

unsigned CTimeOutDealThread::DoThreadProc() {
    while (!IsStop()) {
        std::shared_ptr<CInfoBase> request;
        if (queue_.Pop(request) < 0) break;
        if (request) request->Fail(TK_ERR_SERVICE_TIMEOUT);
    }
    // A stop does not lose requests: those still queued fail with the timeout code like the ones
    // before them.
    DrainQueue();
    return 0;
}

}  // namespace tavrin
