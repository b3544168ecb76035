#pragma once
// The five threads that move the news service's frames. Two links (session/link_thread.h) each hold
// one connection to the information server, log in on it, send a heart every 30 ticks and the
// frames queued for them, and cut what arrives into replies: the query connection
// (CInfoQueryReqThread) ends by itself after 600 ticks without a request; the subscription
// connection (CInfoSubscribeReqThread) lives until stopped and rebuilds itself, and every
// subscription, after a loss (65 ticks without a heart answer, or any socket failure). A loss
// completes at once, with its code, every request that went out on the lost connection and has no
// answer (CInfoMgr::FailOnTheWire); a run that ends other than by itself fails all that wait. The reply
// worker (CQueryDealThread) hands query answers to the manager; the subscription connection
// completes the answers of subscribes and cancels itself, so that no push can hold them up, and
// queues pushes, within an allowance, for the subscription worker (CInfoSubDealThread), which
// runs every cnq callback. CTimeOutDealThread completes requests whose countdown ran out.
//
// Ticks come from the process timer (one a second). Frames are queued under the send lock by
// any thread and wake their link.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base_thread.h"
#include "core/block_queue.h"
#include "core/process_timer.h"
#include "news/info_frames.h"
#include "news/info_requests.h"
#include "session/link_thread.h"

namespace tavrin {

class CInfoMgr;

// Ticks of the connection threads.
constexpr int kInfoHeartTicks = 30;
constexpr int kInfoHeartAnswerTicks = 65;
constexpr int kInfoIdleTicks = 600;

class CInfoQueryReqThread : public CLinkThread, public ITimer {
public:
    explicit CInfoQueryReqThread(const char* name, const char* types = "query");
    ~CInfoQueryReqThread() override;

    // Starts the thread unless it runs and waits for its login: 0, or 10002002.
    int StartAndWaitLogin() { return StartAndWait(); }
    // After each library login, while the thread is stopped: the heart frame and login request of
    // the next run. 0 or the failure.
    int PrepareLogin();
    void SetMediator(CInfoMgr* manager) { mediator_ = manager; }
    // Queues a frame (the thread frees it once sent).
    void QueueFrame(InfoFrame frame);

    // The timer's tick (process timer thread): heart, idle and heart-answer countdowns.
    int OnTimer() override;

protected:
    bool ReadyToRun() override;
    int LogIn(int connectCode) override;
    int Serve(bool& worked) override;
    int OnBytes(const char* data, size_t size) override;
    bool InFrame() const override { return reader_.InFrame(); }
    void ResetReader() override { reader_.Reset(); }
    void OnRunStarted() override;
    void OnReconnecting(int code) override;
    void OnRunEnded(bool byItself) override;

    // One synchronous exchange (the login): 0, or the failure.
    int Exchange(CInfoBase* request);
    // Hands one received frame on (reply worker, or the manager's subscription path).
    virtual void HandOn(std::unique_ptr<InfoReply> reply);
    bool IsSubscription() const { return types_ == "sub"; }

    // Sends one queued frame; -1 when none, 0 sent, else the code to rebuild with.
    int SendQueued();
    void ClearSendQueue();
    void OnFrame(std::unique_ptr<InfoReply> reply);

    const std::string types_;
    std::atomic<int> heartTicks_{kInfoHeartTicks};
    std::atomic<int> heartAnswerTicks_{kInfoHeartAnswerTicks};
    std::atomic<int> idleTicks_{kInfoIdleTicks};
    CInfoMgr* mediator_ = nullptr;
    InfoFrameReader reader_;
    uint32_t frameBegan_ = 0;
    bool awaitingLogin_ = false;
    std::unique_ptr<InfoReply> loginAnswer_;

    std::mutex sendMutex_;  // guards everything below
    struct Queued {
        InfoFrame frame;
        bool heart = false;
    };
    std::deque<Queued> sendQueue_;
    InfoFrame heartFrame_;
    std::unique_ptr<CInfoLogin> login_;
};

class CInfoSubscribeReqThread : public CInfoQueryReqThread {
public:
    CInfoSubscribeReqThread() : CInfoQueryReqThread("CInfoSubscribeReqThread", "sub") {}
    ~CInfoSubscribeReqThread() override;

protected:
    int LogIn(int connectCode) override;
    void OnReconnecting(int code) override;
    void OnReconnected() override;
    void HandOn(std::unique_ptr<InfoReply> reply) override;
};

// A worker fed through a blocking queue; StopMe also ends a waiting pop. Callers start it on
// demand (StartOrRestart) while others may stop it (StopAndWait).
template <typename T>
class CQueueWorker : public CBaseThread {
public:
    int StopMe() override {
        const int previous = CBaseThread::StopMe();
        queue_.Deactivate();
        return previous;
    }

protected:
    void BeforeRun() override { queue_.Activate(); }
    CBlockQueue<T> queue_;
};

// The reply worker: each frame of the query connection to CInfoMgr::DispatchReply; when it ends,
// every pending query fails with 10001001.
class CQueryDealThread : public CQueueWorker<std::shared_ptr<InfoReply>> {
public:
    ~CQueryDealThread() override;
    void SetMediator(CInfoMgr* manager) { mediator_ = manager; }
    void Push(std::unique_ptr<InfoReply> reply) { queue_.Push(std::shared_ptr<InfoReply>(std::move(reply))); }
    void ClearQueue();

protected:
    unsigned DoThreadProc() override;

private:
    CInfoMgr* mediator_ = nullptr;
};

// One push as the subscription connection hands it on: its subscription and its text.
struct InfoPush {
    int serialId = 0;
    int result = 0;
    std::string text;
};

// The subscription worker: hands each push to CInfoMgr::DeliverPush, so every cnq callback runs
// here. Its queue holds at most kAllowanceBytes of push text; a push beyond that is dropped and
// counted for its subscription, and once the queue has drained every subscription that lost
// pushes is told (CInfoMgr::DeliverGap). A subscription that ends first takes its count out
// (TakeDropped), so that its end logs it; the worker's own end keeps the counts for that. When it
// ends, every pending subscribe or cancel fails.
class CInfoSubDealThread : public CBaseThread {
public:
    static constexpr size_t kAllowanceBytes = 24 * 1024 * 1024;

    ~CInfoSubDealThread() override;
    void SetMediator(CInfoMgr* manager) { mediator_ = manager; }
    // Queues one push, or counts it as dropped. Any thread.
    void Push(InfoPush push);
    int StopMe() override;
    // True on the worker's own thread, the thread of every cnq callback.
    static bool OnWorkerThread();
    // The pushes of `serialId` dropped and not told yet. Any thread.
    uint64_t DroppedUntold(int serialId);
    // Takes out the untold counts of one subscription (0: of every one), for the end of the
    // subscriptions to log them. Any thread.
    std::map<int, uint64_t> TakeDropped(int serialId);

protected:
    void BeforeRun() override;
    unsigned DoThreadProc() override;

private:
    static size_t Cost(const InfoPush& push) { return push.text.size() + sizeof(InfoPush); }

    CInfoMgr* mediator_ = nullptr;
    std::mutex mutex_;  // guards everything below
    std::condition_variable ready_;
    std::deque<InfoPush> queue_;
    size_t queuedBytes_ = 0;
    std::map<int, uint64_t> dropped_;  // by serial id, untold: since the queue last drained
    bool active_ = false;
};

// Completes every request handed to it with 10000015.
class CTimeOutDealThread : public CQueueWorker<std::shared_ptr<CInfoBase>> {
public:
    ~CTimeOutDealThread() override;
    void Push(const std::shared_ptr<CInfoBase>& request) { queue_.Push(request); }
    void DrainQueue();

protected:
    unsigned DoThreadProc() override;
};

}  // namespace tavrin
