#include "news/info_mgr.h"

#include <json/json.h>

#include <chrono>
#include <iterator>
#include <new>
#include <thread>

#include "core/callback_scope.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "core/timing.h"
#include "session/callback_delivery.h"
#include "session/server_files.h"
#include "session/service_hooks.h"

namespace tavrin {

CInfoMgr& GetInfoMgr() {
    static CInfoMgr manager;
    return manager;
}

void InstallNewsHooks() {
    ServiceHooks hooks = GetServiceHooks();
    hooks.prepareNews = [] { return GetInfoMgr().PrepareLogins(); };
    hooks.stopNews = [] { GetInfoMgr().StopAll(0); };
    hooks.infoPushStopped = [](uint64_t linkRun) { return GetInfoMgr().EndSubscriptionRun(linkRun); };
    InstallServiceHooks(hooks);
}

CInfoMgr::CInfoMgr() {
    queryThread_.SetMediator(this);
    subscribeThread_.SetMediator(this);
    replyWorker_.SetMediator(this);
    subscribeWorker_.SetMediator(this);
    leaseThread_.SetMediator(this);
    GetZrTimer().Register(this);
}

CInfoMgr::~CInfoMgr() {
    GetZrTimer().Unregister(this);
    StopAll(1);
}

int CInfoMgr::PrepareLogins() {
    const int code = queryThread_.PrepareLogin();
    if (code != TK_SUCCESS) return code;
    return subscribeThread_.PrepareLogin();
}

// ---- Queries --------------------------------------------------------------------------------

int CInfoMgr::SendQuery(const std::shared_ptr<CInfoBase>& request) {
    if (request == nullptr) {
        LogError("assert false, pInfoBase is null\n");
        return TK_ERR_INTERNAL;
    }
    InfoFrame frame;
    if (int code = BuildInfoFrame(NextInfoMessageId(), request.get(), frame)) {
        LogError("make request fail.\n");
        return code;
    }
    const int code = queryThread_.StartAndWaitLogin();
    if (code == TK_SUCCESS) GetZrTimer().Start();
    const int replies = replyWorker_.StartOrRestart();
    const int timeouts = timeoutWorker_.StartOrRestart();
    if (code != TK_SUCCESS) return code;
    if (replies != TK_SUCCESS || timeouts != TK_SUCCESS) return replies != TK_SUCCESS ? replies : timeouts;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // A stop may have ended the connection since it logged in. Its failing of the pending
        // entries comes after the thread has ended, so an entry made while the thread still runs
        // is failed by it, and one made later would never be answered: that call fails here.
        if (!queryThread_.IsStarted()) {
            LogError("%s: the news connection ended before the request was queued.\n", request->Name().c_str());
            return TK_ERR_NOT_LOGGED_IN;
        }
        pending_[frame.messageId] = request;
    }
    const uint16_t messageId = frame.messageId;
    try {
        queryThread_.QueueFrame(std::move(frame));  // the entry exists before the frame can leave
    } catch (const std::bad_alloc&) {
        TakePending(pendingMutex_, pending_, messageId);
        return TK_ERR_OUT_OF_MEMORY;
    }
    return TK_SUCCESS;
}

int CInfoMgr::AwaitQueryAnswer(CInfoBase& request) { return AwaitAnswer(request, pendingMutex_, pending_); }

int CInfoMgr::AwaitAnswer(CInfoBase& request, std::mutex& mutex, PendingRequests& pending) {
    if (request.Wait()) return request.Result();
    LogError("%s: no answer within %u ms.\n", request.Name().c_str(), request.AnswerWaitMs());
    TakePending(mutex, pending, request.MessageId());
    return TK_ERR_SERVICE_TIMEOUT;
}

std::shared_ptr<CInfoBase> CInfoMgr::TakePending(std::mutex& mutex, PendingRequests& pending, uint16_t messageId) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = pending.find(messageId);
    if (found == pending.end()) return nullptr;
    std::shared_ptr<CInfoBase> request = std::move(found->second);
    pending.erase(found);
    return request;
}

void CInfoMgr::DispatchReply(InfoReply& reply) {
    std::string text;
    uint16_t messageId = 0;
    const int result = UnpackInfoReply(reply, text, messageId);
    if (messageId == 0) return;  // a heart answer
    // Not found: answered after its time-out, dropped.
    if (std::shared_ptr<CInfoBase> request = TakePending(pendingMutex_, pending_, messageId)) {
        Complete(*request, result, text);
    }
}

void CInfoMgr::FailPendingQuery(uint16_t messageId, int code) {
    if (std::shared_ptr<CInfoBase> request = TakePending(pendingMutex_, pending_, messageId)) request->Fail(code);
}

void CInfoMgr::FailAllPending() { FailPendingOf(pendingMutex_, pending_); }

void CInfoMgr::FailPendingOf(std::mutex& mutex, PendingRequests& pending) {
    PendingRequests failed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        failed.swap(pending);
    }
    for (auto& entry : failed) entry.second->Fail(TK_ERR_NOT_LOGGED_IN);
}

void CInfoMgr::NoteOnTheWire(bool subscription, uint16_t messageId, bool onTheWire) {
    std::lock_guard<std::mutex> lock(subscription ? pendingSubMutex_ : pendingMutex_);
    PendingRequests& pending = subscription ? pendingSub_ : pending_;
    auto found = pending.find(messageId);
    if (found != pending.end()) found->second->SetOnTheWire(onTheWire);
}

void CInfoMgr::FailOnTheWire(bool subscription, int code) {
    if (subscription) {
        FailOnTheWireOf(pendingSubMutex_, pendingSub_, code);
    } else {
        FailOnTheWireOf(pendingMutex_, pending_, code);
    }
}

void CInfoMgr::FailOnTheWireOf(std::mutex& mutex, PendingRequests& pending, int code) {
    PendingRequests failed;  // the entries' nodes move over: nothing is allocated (memory may have run out)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto entry = pending.begin(); entry != pending.end();) {
            auto next = std::next(entry);
            if (entry->second->OnTheWire()) failed.insert(pending.extract(entry));
            entry = next;
        }
    }
    for (auto& entry : failed) {
        LogError("%s: msgid:%d its connection was lost, error:%d\n", entry.second->Name().c_str(), entry.first, code);
        entry.second->Fail(code);
    }
}

void CInfoMgr::FailAllPendingOn(bool subscription) {
    if (subscription) {
        FailAllPendingSubscriptions();
    } else {
        FailAllPending();
    }
}

void CInfoMgr::Complete(CInfoBase& request, int result, const std::string& text) {
    try {
        request.ParseReply(result, text);
    } catch (...) {
        // No longer pending, so no time-out would end it: it ends here with the code.
        request.Fail(FailedThreadStep("info reply"));
    }
}

int CInfoMgr::OnTimer() {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    for (auto entry = pending_.begin(); entry != pending_.end();) {
        if (entry->second->TickTimeout() == TK_ERR_SERVICE_TIMEOUT) {
            LogError("service time out.\n");
            timeoutWorker_.Push(entry->second);  // throws (no memory) before the entry goes
            entry = pending_.erase(entry);
        } else {
            ++entry;
        }
    }
    return 0;
}

void CInfoMgr::StopQueryWorkers() {
    replyWorker_.StopMe();
    timeoutWorker_.StopMe();
}

// ---- Pushes ---------------------------------------------------------------------------------

void CInfoMgr::OnSubscriptionFrame(std::unique_ptr<InfoReply> reply) {
    std::string text;
    uint16_t messageId = 0;
    const int result = UnpackInfoReply(*reply, text, messageId);
    if (messageId == 0) return;
    if (std::shared_ptr<CInfoBase> request = TakePending(pendingSubMutex_, pendingSub_, messageId)) {
        Complete(*request, result, text);
        return;
    }
    Json::Value root;
    if (!ReadJsonText(text, root) || !root.isObject()) {
        LogError("string is not json, parse fail, sData:%s\n", text.c_str());
        return;
    }
    const std::string name = root["request"].isString() ? root["request"].asString() : std::string();
    if (name != "quanInformationSubQuery") return;
    const std::string subId = root["subId"].isString() ? root["subId"].asString() : std::string();
    const int serialId = std::atoi(subId.c_str());
    // Queued (or counted as dropped) under the records lock: once a subscription is taken out, no
    // drop of it is counted behind the count its end took.
    std::lock_guard<std::mutex> lock(recordsMutex_);
    if (records_.count(serialId) == 0) return;  // no live subscription: dropped
    subscribeWorker_.Push(InfoPush{serialId, result, std::move(text)});
}

bool CInfoMgr::BeginDelivery(int serialId, CInfoSubscribe& message, bool& first) {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    auto found = records_.find(serialId);
    if (found == records_.end()) return false;  // cancelled meanwhile
    CInfoAddSub& subscription = *found->second;
    message.SetTarget(subscription.Callback(), subscription.User(), subscription.SerialId());
    first = subscription.TakeFirstPush();
    delivering_ = serialId;
    return true;
}

void CInfoMgr::EndDelivery() {
    {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        delivering_ = 0;
    }
    deliveryEnded_.notify_all();
}

void CInfoMgr::AwaitDeliveryEnd(int serialId) {
    // The running callback may itself wait for the caller's callback: no callback waits for another.
    if (CInfoSubDealThread::OnWorkerThread() || LibraryCallbackDepth() > 0) return;
    std::unique_lock<std::mutex> lock(recordsMutex_);
    deliveryEnded_.wait(lock, [&] { return delivering_ == 0 || (serialId != 0 && delivering_ != serialId); });
}

void CInfoMgr::DeliverPush(InfoPush& push) {
    CInfoSubscribe message;
    bool first = false;
    if (!BeginDelivery(push.serialId, message, first)) return;
    std::string ansi;
    if (Utf8ToAnsi(push.text.c_str(), ansi)) LogDebug("recv cnq:%s\n", ansi.c_str());
    if (first) std::this_thread::sleep_for(std::chrono::milliseconds(TimingMs(Timing::InfoFirstPushPauseMs)));
    try {
        message.ParseReply(push.result, push.text);
    } catch (...) {
        message.DeliverError(FailedThreadStep("cnq"));
    }
    EndDelivery();
}

void CInfoMgr::DeliverGap(int serialId, uint64_t dropped) {
    CInfoSubscribe message;
    bool first = false;
    if (!BeginDelivery(serialId, message, first)) {
        // Ended after the worker took the count out: its end found nothing to log.
        LogDropsUntoldAtEnd("cnq", serialId, dropped);
        return;
    }
    LogError("cnq [serialid:%d] callback too slow, %llu pushes dropped.\n", serialId,
             static_cast<unsigned long long>(dropped));
    message.DeliverError(TK_ERR_OUT_OF_MEMORY);
    EndDelivery();
}

void CInfoMgr::FailPendingSubscription(uint16_t messageId, int code) {
    if (std::shared_ptr<CInfoBase> request = TakePending(pendingSubMutex_, pendingSub_, messageId)) request->Fail(code);
}

void CInfoMgr::FailAllPendingSubscriptions() { FailPendingOf(pendingSubMutex_, pendingSub_); }

// ---- Stop -----------------------------------------------------------------------------------

void CInfoMgr::StopSubscriptionThreads() {
    subscribeThread_.StopMe();
    subscribeWorker_.StopMe();
    leaseThread_.StopMe();
    // Inside a callback (of another family) the worker may be inside a cnq callback that waits for
    // this one: the threads are only told to stop, and the next cnq or stop joins them.
    if (LibraryCallbackDepth() > 0) return;
    subscribeThread_.Stop();
    subscribeWorker_.StopAndWait();
    leaseThread_.StopAndWait();
    // A resubscription run ends once it sees its connection stopped.
    std::unique_lock<std::mutex> lock(resubscribeMutex_);
    resubscribeEnded_.wait(lock, [this] { return resubscribeRuns_ == 0; });
}

size_t CInfoMgr::EndSubscriptionRun(uint64_t linkRun) {
    std::vector<int> ended;
    {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        for (const auto& entry : records_) {
            if (entry.second->linkRun <= linkRun) ended.push_back(entry.first);
        }
    }
    // One by one, as cnqcancel ends them: a subscription recorded since keeps its lease.
    for (int serialId : ended) RemoveSubscription(serialId);
    // Also with nothing taken out: the run's threads end unless later work needs them.
    lifecycle_.Remove([] { return true; });
    return ended.size();
}

void CInfoMgr::StopAll(int flag) {
    queryThread_.StopMe();
    replyWorker_.StopMe();
    timeoutWorker_.StopMe();
    queryThread_.Stop();
    replyWorker_.StopAndWait();
    timeoutWorker_.StopAndWait();
    Records removed;
    std::map<int, uint64_t> untold;
    lifecycle_.Close([&] { TakeAllRecords(removed, untold); });
    StopSubscriptionThreads();
    FailAllPending();
    FailAllPendingSubscriptions();
    EndAllRecords(untold, flag);
}

}  // namespace tavrin
