#pragma once
// The five threads that move the news service's frames. Two connection threads each hold one
// connection to the information server, log in on it, send a heart every 30 ticks and the frames
// queued for them, and read answers: the query connection (CInfoQueryReqThread) ends by itself
// after 600 ticks without a request; the subscription connection (CInfoSubscribeReqThread) lives
// until stopped and rebuilds itself, and every subscription, after a loss (65 ticks without a
// heart answer, or any socket failure). Two workers hand the received frames to the manager
// (CQueryDealThread: query answers; CInfoSubDealThread: acknowledgements and pushes, and every
// cnq callback runs on it); CTimeOutDealThread completes requests whose countdown ran out.
//
// Ticks come from the process timer (one a second). Frames are queued under the send lock by
// any thread and leave within about 10 ms.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/base_thread.h"
#include "core/block_queue.h"
#include "core/process_timer.h"
#include "core/sock_conn.h"
#include "core/start_gate.h"
#include "news/info_frames.h"
#include "news/info_requests.h"

namespace tavrin {

class CInfoMgr;

// Ticks of the connection threads.
constexpr int kInfoHeartTicks = 30;
constexpr int kInfoHeartAnswerTicks = 65;
constexpr int kInfoIdleTicks = 600;

class CInfoQueryReqThread : public CBaseThread, public ITimer {
public:
    explicit CInfoQueryReqThread(const char* name, const char* types = "query");
    ~CInfoQueryReqThread() override;

    // Starts the thread unless it runs and waits for its login: 0, or 10002002.
    int StartAndWaitLogin() { return gate_.StartAndWait(); }
    // Stops and joins; no start slips in between.
    void Stop() { gate_.Stop(); }
    // After each library login, while the thread is stopped: the heart frame and login request of
    // the next run. 0 or the failure.
    int PrepareLogin();
    void SetMediator(CInfoMgr* manager) { mediator_ = manager; }
    // Queues a frame (the thread frees it once sent).
    void QueueFrame(InfoFrame frame);
    bool Connected() const { return gate_.Connected(); }
    const std::string& Name() const { return name_; }

    // The timer's tick (process timer thread): heart, idle and heart-answer countdowns.
    int OnTimer() override;

protected:
    unsigned DoThreadProc() override;
    int Connect();
    virtual int Login(int connectCode);
    int Exchange(CInfoBase* request);
    virtual int Reconnect(int code);
    // Hands one received frame on (reply worker or subscription worker).
    virtual void HandOn(std::unique_ptr<InfoReply> reply);
    bool IsSubscription() const { return types_ == "sub"; }

    // Ends the loop with 0 on success, else the code that ended it.
    int ServeLoop();
    // Reads one frame; 0 or the code to rebuild with.
    int ReadFrame();
    // Sends one queued frame; -1 when none, 0 sent, else the code to rebuild with.
    int SendQueued();
    void ClearSendQueue();

    const std::string name_;
    const std::string types_;
    std::atomic<int> heartTicks_{kInfoHeartTicks};
    std::atomic<int> heartAnswerTicks_{kInfoHeartAnswerTicks};
    std::atomic<int> idleTicks_{kInfoIdleTicks};
    int networkErrors_ = 0;
    CInfoMgr* mediator_ = nullptr;
    CSockConn socket_;
    ConnectionStartGate gate_{*this, [this] { return CBaseThread::ThreadStart(); }};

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
    int Login(int connectCode) override;
    int Reconnect(int code) override;
    void HandOn(std::unique_ptr<InfoReply> reply) override;
};

// A thread that callers start on demand while others may stop it: a start and a stop-and-join
// run one at a time, so a stop joins exactly the run it stopped and a start never slips in
// between (its join would then wait for a run nobody stops).
class CRestartableThread : public CBaseThread {
public:
    // Starts the thread unless it runs; one told to stop but still finishing is joined first.
    int Start() {
        std::lock_guard<std::mutex> lock(lifecycle_);
        if (IsStarted() && !OwnRunFlagSet()) WaitThreadStop();
        BeforeStart();
        return ThreadStart();
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(lifecycle_);
        StopMe();
        WaitThreadStop();
    }

protected:
    virtual void BeforeStart() {}

private:
    std::mutex lifecycle_;
};

// A worker fed through a blocking queue; StopMe also ends a waiting pop.
template <typename T>
class CQueueWorker : public CRestartableThread {
public:
    int StopMe() override {
        const int previous = CBaseThread::StopMe();
        queue_.Deactivate();
        return previous;
    }

protected:
    void BeforeStart() override { queue_.Activate(); }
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
    virtual void Dispatch(InfoReply& reply);
    virtual void FailPending();

    CInfoMgr* mediator_ = nullptr;
};

// The subscription worker: acknowledgements and pushes to CInfoMgr::DispatchPush.
class CInfoSubDealThread : public CQueryDealThread {
protected:
    void Dispatch(InfoReply& reply) override;
    void FailPending() override;
};

// Completes every request handed to it with 10000015.
class CTimeOutDealThread : public CQueueWorker<CInfoBase*> {
public:
    ~CTimeOutDealThread() override;
    void Push(CInfoBase* request) { queue_.Push(request); }
    void DrainQueue();

protected:
    unsigned DoThreadProc() override;

private:
    static void Expire(CInfoBase* request);
};

}  // namespace tavrin
