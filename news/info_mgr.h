#pragma once
// The one manager of the news service (cfn, cfnquery, cnq, cnqcancel): it owns the two
// connections to the information server and the threads around them, keeps the requests that
// wait for an answer and ticks them once a second, hands every received frame to the request it
// answers or, for pushes, to its subscription, keeps the live subscriptions within the account's
// limits and their leases at the account service, and stops everything on demand.
//
// Threads: callers of the exports (SendQuery, SendSubscribe), the reply and subscription workers
// (DispatchReply, DispatchPush), the process timer (OnTimer), the resubscription runs, stop and
// the notice thread (StopAll). The family's lifecycle (session/subscription_lifecycle.h) orders the
// cnq calls under way, the inserts and removals of subscriptions, the "no subscription left"
// decision and the start and stop of the subscription connection, its worker and the lease thread.
// A request is taken out of its pending map under the map's lock and completed outside it, so it
// is completed once whoever comes first. Its caller waits at most the request's own deadline
// (CInfoBase::AnswerWaitMs) on its own thread, so that a completion lost on another thread ends the
// call with 10000015; a completion that finds no memory ends it with 10000003.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base_thread.h"
#include "core/process_timer.h"
#include "news/info_requests.h"
#include "news/info_threads.h"
#include "session/subscription_lifecycle.h"

namespace tavrin {

// The codes held by the news subscriptions of one lease ("cnq_stock" codes, "cnq_bk" blocks):
// each with the number of subscriptions that hold it.
class CInfoCodeCounter {
public:
    explicit CInfoCodeCounter(const char* name) : name_(name) {}
    void SetLimit(int limit);
    // All or nothing within the limit; `added` counts the codes that were not held yet.
    bool AddCodes(const std::vector<std::string>& codes, int& added, int& held);
    // Each code's count drops by one; `removed` counts the codes no longer held.
    void RemoveCodes(const std::vector<std::string>& codes, int& removed);
    // Forgets everything; the number of codes that were held.
    int Clear();
    int Held();
    int Limit();
    const std::string& GetName() const { return name_; }

private:
    const std::string name_;
    std::mutex mutex_;
    std::map<std::string, uint16_t> counts_;
    int limit_ = -1;
};

// Renews both news leases every CsqHeartSecond seconds while subscriptions live.
class ccnqheartbeatthread : public CBaseThread {
public:
    void SetMediator(CInfoMgr* manager) { mediator_ = manager; }

protected:
    unsigned DoThreadProc() override;

private:
    CInfoMgr* mediator_ = nullptr;
};

class CInfoMgr : public ITimer {
public:
    CInfoMgr();
    ~CInfoMgr() override;
    CInfoMgr(const CInfoMgr&) = delete;
    CInfoMgr& operator=(const CInfoMgr&) = delete;

    // ---- Queries ----
    // Frames and queues a query or menu request (with its wait event) on the query connection; 0
    // when queued (the caller then awaits the answer), else the failure and nothing pending.
    int SendQuery(const std::shared_ptr<CInfoBase>& request);
    // The answer of a sent query within the request's own deadline: its result, or 10000015.
    int AwaitQueryAnswer(CInfoBase& request);
    void DispatchReply(InfoReply& reply);
    // The pending query of `messageId`, if any, completes with `code` (its answer was lost).
    void FailPendingQuery(uint16_t messageId, int code);
    void FailAllPending();

    // ---- Either connection ----
    // The pending query (or subscribe or cancel) of `messageId` went out on its connection
    // (`onTheWire`), or its answer came in.
    void NoteOnTheWire(bool subscription, uint16_t messageId, bool onTheWire);
    // The connection was lost with `code`: every request that went out on it and has no answer
    // completes with the code at once; the ones still queued go out on the rebuilt connection.
    void FailOnTheWire(bool subscription, int code);
    // The connection's run ended other than by itself: nothing that waits on it is sent again.
    void FailAllPendingOn(bool subscription);
    int OnTimer() override;

    // ---- Subscriptions ----
    // mode 0 adds (a CInfoAddSub), mode 1 cancels (a CInfoCancelSub); waits for the answer within
    // the request's own deadline. A cancel is done at once, with no frame, when no subscription
    // connection is logged in, and done too when the connection it went out on is lost before its
    // answer: the server forgets a subscription with its connection.
    int SendSubscribe(const std::shared_ptr<CInfoAddSub>& request, int mode);
    // A frame of the subscription connection (its own thread): the answer of a pending subscribe
    // or cancel is completed at once; a push goes to the subscription worker's queue.
    void OnSubscriptionFrame(std::unique_ptr<InfoReply> reply);
    // On the subscription worker: one push to its subscription's callback, and the gap message
    // {0, 10000003, 10002, serial id} after `dropped` pushes were lost.
    void DeliverPush(InfoPush& push);
    void DeliverGap(int serialId, uint64_t dropped);
    // The pending subscribe or cancel of `messageId`, if any, completes with `code`.
    void FailPendingSubscription(uint16_t messageId, int code);
    void FailAllPendingSubscriptions();
    int NewSubscriptionId();
    // Once these return, no callback of the removed subscriptions starts; called outside every
    // callback, none runs either (a callback never waits for another). Pushes they lost and were
    // not told of yet are logged with their count. A family left with no subscription and no cnq
    // under way stops the subscription connection, its worker and the lease thread (inside a
    // callback only tells them to: the next cnq or stop joins them). RemoveSubscription answers
    // whether it did.
    bool RemoveSubscription(int serialId);
    // flag 0 also empties both leases at the account service.
    void RemoveAllSubscriptions(int flag);
    // bit 0: a block subscription lives; bit 1: a code subscription lives.
    int LeasesHeld();
    size_t SubscriptionCount();
    // A refused login of the subscription connection ended its run `linkRun` (10001024; every run
    // for 10001025): the subscriptions recorded on that run or an earlier one are removed. When
    // none is left and no cnq is under way, the connection, its worker and the lease thread are
    // stopped and joined, unless a later cnq has started them again meanwhile. The number of
    // subscriptions ended.
    size_t EndSubscriptionRun(uint64_t linkRun);
    // Sends every live subscription again, on a run of its own that never outlives StopAll.
    void StartResubscribe();

    // Completes a request taken out of its pending map: decodes and signals; a decode that fails
    // (no memory) completes it with its code.
    static void Complete(CInfoBase& request, int result, const std::string& text);

    // Stops and joins every news thread, fails what waits, removes every subscription.
    void StopAll(int flag);

    // The start hook: the two connections' logins for the session just opened.
    int PrepareLogins();

    CQueryDealThread& ReplyWorker() { return replyWorker_; }
    CInfoSubDealThread& SubscribeWorker() { return subscribeWorker_; }
    // After an idle stop of the query connection: its two workers end by themselves.
    void StopQueryWorkers();

    CInfoQueryReqThread& QueryThread() { return queryThread_; }
    CInfoSubscribeReqThread& SubscribeThread() { return subscribeThread_; }
    CInfoCodeCounter& StockCounter() { return stockCounter_; }
    CInfoCodeCounter& BlockCounter() { return blockCounter_; }

private:
    friend class CTimeOutDealThread;
    using PendingRequests = std::map<uint16_t, std::shared_ptr<CInfoBase>>;
    using Records = std::map<int, std::unique_ptr<CInfoAddSub>>;
    class HeldCodes;

    // The two modes of SendSubscribe, with the request's frame.
    int Subscribe(const std::shared_ptr<CInfoAddSub>& request, InfoFrame& frame);
    int Cancel(const std::shared_ptr<CInfoAddSub>& request, InfoFrame& frame);
    // The subscription's codes counted within the account's limits and leased at the account
    // service: 0, or the refusal (nothing held then).
    int HoldCodes(int serialId, const CInfoAddSub& record);
    // Gives the codes of a subscription that ended back to the counter and the lease.
    void ReleaseCodes(int serialId, const CInfoAddSub& record);
    // Under the lifecycle lock: every record into `removed`, with the pushes they lost untold.
    void TakeAllRecords(Records& removed, std::map<int, uint64_t>& untold);
    // After TakeAllRecords: their ends logged and waited for, the counters cleared, and with flag 0
    // both leases emptied at the account service.
    void EndAllRecords(const std::map<int, uint64_t>& untold, int flag);
    // Stops and joins the subscription connection, its worker, the lease thread and the
    // resubscription runs; inside a callback only stops them (the next cnq or stop joins).
    void StopSubscriptionThreads();
    // Waits for the completion of a request of `pending` within the request's own deadline: its
    // result, or 10000015, its entry then dropped (a completer that took it meanwhile finishes
    // without the caller).
    static int AwaitAnswer(CInfoBase& request, std::mutex& mutex, PendingRequests& pending);
    int AwaitSubscriptionAnswer(CInfoAddSub& request) { return AwaitAnswer(request, pendingSubMutex_, pendingSub_); }
    // Records the request as pending and queues its frame, when `onLink` holds under the pending
    // lock: the link's run or connection the frame is meant for goes on, so that the end of either
    // completes the entry if no answer does. False otherwise, with nothing queued and the frame
    // left as it was. The entry goes again when the frame cannot be queued.
    bool QueueSubscription(const std::shared_ptr<CInfoBase>& request, InfoFrame& frame,
                           const std::function<bool()>& onLink);
    void InfoResubscribe();
    static std::shared_ptr<CInfoBase> TakePending(std::mutex& mutex, PendingRequests& pending, uint16_t messageId);
    static void FailPendingOf(std::mutex& mutex, PendingRequests& pending);
    static void FailOnTheWireOf(std::mutex& mutex, PendingRequests& pending, int code);
    void EmptyLease(bool blocks, int held);
    // The ends of subscriptions whose dropped pushes were never told: one log line each.
    static void LogDropsUntold(const std::map<int, uint64_t>& untold);
    // Marks the delivery to one subscription that is about to run; false when it is gone.
    bool BeginDelivery(int serialId, CInfoSubscribe& message, bool& first);
    void EndDelivery();
    // Waits until no callback of `serialId` (0: of any subscription) runs, unless called from the
    // subscription worker itself or from inside any callback.
    void AwaitDeliveryEnd(int serialId);

    CInfoQueryReqThread queryThread_{"CInfoQueryReqThread"};
    CQueryDealThread replyWorker_;
    CTimeOutDealThread timeoutWorker_;
    CInfoSubscribeReqThread subscribeThread_;
    CInfoSubDealThread subscribeWorker_;
    ccnqheartbeatthread leaseThread_;

    std::mutex pendingMutex_;
    PendingRequests pending_;
    std::mutex pendingSubMutex_;
    PendingRequests pendingSub_;
    std::mutex recordsMutex_;
    Records records_;
    int delivering_ = 0;  // serial id whose callback the worker runs (0: none)
    std::condition_variable deliveryEnded_;
    CInfoCodeCounter stockCounter_{"cnq_stock"};
    CInfoCodeCounter blockCounter_{"cnq_bk"};
    std::atomic<int> serialCounter_{0};
    std::atomic<int> emptyFailed_[2] = {{0}, {0}};  // [0] block lease, [1] code lease

    std::mutex resubscribeMutex_;
    std::condition_variable resubscribeEnded_;
    int resubscribeRuns_ = 0;

    SubscriptionLifecycle lifecycle_{[this] { return SubscriptionCount() == 0; }, subscribeThread_,
                                     {&subscribeWorker_, &leaseThread_}};
};

// One renewal of the block or code lease; `failures` counts failed renewals in a row (shared by
// both), and the second in a row posts 10001025.
int SendCnqBkLeaseHeartbeat(int& failures, int leaseTime, const std::string& location, const std::string& token);
int SendCnqCodeLeaseHeartbeat(int& failures, int leaseTime, const std::string& location, const std::string& token);

// The one manager; built on first use (the bootstrap builds it at load).
CInfoMgr& GetInfoMgr();
// Fills the news hooks of the session code (prepareNews, stopNews, infoPushStopped).
void InstallNewsHooks();

}  // namespace tavrin
