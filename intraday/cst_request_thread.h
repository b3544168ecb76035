#pragma once
// ccstreqthread: the one connection of an intraday decoder to its server type. It connects, sends
// a keep-alive at the first writable turn and then after every 14 s, sends the requests cst
// queued (one frame at a time), and reads every package the server pushes, handing it to the
// decode thread. Any failure ends the thread and every subscription of its decoder; the next cst
// call starts a new thread and connection.
//
// Every wait is bounded and stop ends it: the socket is non-blocking after the connect, and the
// loop waits for readiness in slices on the socket and a waker that StopMe (and a queued request)
// fires, so a silent peer or a frame cut short never holds a stop. Each request has an answer
// wait (Timing::IntradayAnswerWaitMs, renewed by every package of its serial id): when it passes,
// only that subscription ends with 10002008; a package whose bytes stop coming for as long ends
// the connection with 10002008.
//
// Threads: the loop runs on its own thread and is the only user of its socket and its buffers; it
// never calls a caller's callback (its messages go through the decode thread).
// ThreadStart may be called by any number of callers at once: each waits for the outcome of the
// connect attempt that is under way (or has just finished) and gets 0 only once that attempt has
// connected; a run that has ended clears the connected flag and wakes every waiter. A caller that
// comes once a run has begun to end waits for that run to end (it calls no callback, so this
// wait is short) and starts a new one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base_thread.h"
#include "core/sock_conn.h"
#include "intraday/cst_frames.h"
#include "platform/socket.h"

namespace tavrin {

class ccstbase;
struct CstRequestRecord;

class ccstreqthread : public CBaseThread {
public:
    static constexpr int kSendTimeoutSec = 30;
    static constexpr int kRecvTimeoutSec = 60;
    static constexpr int kFailoverAfter = 3;

    explicit ccstreqthread(ccstbase& owner);
    ~ccstreqthread() override;

    void SetServerType(int serverType) { serverType_ = serverType; }
    int ServerType() const { return serverType_; }

    // Starts the thread unless it runs and waits for its connect: 0 when connected, else 10002002.
    int ThreadStart() override;
    // Stops the thread and joins it, one caller at a time with the starts.
    void Stop();
    // Clears the run flag and wakes the loop at once.
    int StopMe() override;
    // Wakes the loop (a request was queued).
    void Wake() { waker_.Wake(); }
    bool Connected() const { return connected_.load(); }
    int Failures() const { return failures_.load(); }

    // A code of 10002000 to 10002009 counts towards moving the server type to its next net.
    void CountNetFailure(int code);

protected:
    unsigned DoThreadProc() override;

private:
    // One connection's life: connect, then read and write until it fails or the thread stops.
    void Run();
    void SignalAttempt(bool connected);
    // True while a run is connecting or connected; false once it has ended or begun to end.
    bool RunTakesCallers();
    bool OnRunThread();
    // A failure ends the run: it stops taking callers, then every subscription gets `code`.
    void EndRun(int code);
    // One wait for readiness and what it found: false when the loop must end.
    bool Turn();
    // Ends the subscriptions whose answer wait has passed; false (the run ended) when a package
    // stalled half-way for as long.
    bool CheckAnswerWaits(uint32_t now);
    // Puts the due keep-alive and the next request frame into the outgoing bytes.
    void FillOutgoing(uint32_t now);
    // Reads what the socket has: false when the loop must end.
    bool ReadAvailable();
    // A complete head: false when the loop must end.
    bool BeginPackage();
    void FinishPackage();
    // A body being read goes back (behind the queued packages); the reading state starts afresh.
    void ReleaseHalfRead();
    // A failed read of a head or a body (0 bytes: the peer closed): the run ends.
    bool ReadFailed(ssize_t got);
    // Sends what it can of the outgoing bytes: false when the loop must end.
    bool WriteAvailable();
    // A frame that cannot be sent ends its request with 10003003 and a stand-in end package.
    void RefuseRequest(const CstRequestRecord& request);
    // The packages of `serialId` dropped since its last queued one are told to it as a gap.
    void TellGap(int32_t serialId);
    void TellAllGaps();
    void NoteFailure();
    bool FrameInProgress() const { return headGot_ > 0; }

    // A request's answer wait: requests of the serial id still without an end package, and the
    // tick of the last sign of their answer.
    struct AnswerWait {
        int outstanding = 0;
        uint32_t since = 0;
    };

    ccstbase& owner_;
    int serverType_ = 8;
    CSockConn socket_;
    std::unique_ptr<char[]> command_;
    const std::string keepAlive_;
    uint32_t lastKeepAlive_ = 0;
    std::atomic<int> failures_{0};
    SocketWaker waker_;

    // The run's reading and writing state (the loop's own).
    std::string outgoing_;
    size_t outgoingSent_ = 0;
    char head_[kCstReplyHeadBytes] = {};
    int headGot_ = 0;            // 0 between packages; kCstReplyHeadBytes while a body is read
    CstPackage reading_;
    int32_t bodyGot_ = 0;
    bool draining_ = false;      // the body is read and dropped (over the queue's allowance)
    std::unique_ptr<char[]> drain_;
    uint32_t lastByteTick_ = 0;
    std::map<int32_t, AnswerWait> answerWaits_;
    std::map<int32_t, uint64_t> dropped_;

    std::mutex lifecycleMutex_;
    std::mutex attemptMutex_;
    std::condition_variable attemptDone_;
    bool attemptFinished_ = false;
    std::atomic<bool> connected_{false};
    std::thread::id runThread_;
};

}  // namespace tavrin
