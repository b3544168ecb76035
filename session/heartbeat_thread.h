#pragma once
// The keep-alive of the system connection (server type 2): while a session is open one link sends
// the session message once per connection and a heartbeat every HeartbeatPeriodMs, reads the
// server's answers, reconnects after failures (10 s apart, giving up once no answer came for two
// minutes), and recognises the two notices with which the server ends a session. Its first
// heartbeat answer tells the login that the session is established.
//
// A login restarts it in this order: StopMe and WaitThreadStop; ConnectSystemServer;
// BuildSessionMessage; SendOpeningFrames; ThreadStartHeld; ReadFirstAnswer; HandOver; and
// WaitFirstAnswer when the login's own read did not take the first answer. The run begins on that
// connection, with what the login read; reconnects, their pause and failure counting are the
// link's.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/block_event.h"
#include "interface/frame_heads.h"
#include "platform/critical_section.h"
#include "session/link_thread.h"

namespace tavrin {

class CNoticeThread;
class CServerListMgr;

// Cuts the system server's byte stream into answers, handing on each answer's head and the first
// byte of its body once the whole body has arrived (the rest of a body means nothing here). A
// head announcing a body outside 1 to kMaxBodyBytes is refused with 10000007. No I/O, no lock:
// one owner.
class KeepAliveAnswerReader {
public:
    static constexpr int64_t kMaxBodyBytes = 1048576;
    // Returns false to leave the rest of the stream unread (the run ends).
    using AnswerSink = std::function<bool(const replyhead& head, uint8_t firstBodyByte)>;

    // 0, or 10000007 at a refused head.
    int Feed(const char* data, size_t size, const AnswerSink& sink);
    void Reset();
    bool InFrame() const { return headFill_ != 0 || bodyLeft_ != 0; }
    bool InBody() const { return bodyLeft_ != 0; }
    // Bytes of a head begun and not finished.
    int HeadBytes() const { return headFill_; }

private:
    char headBytes_[kReplyHeadBytes] = {};
    int headFill_ = 0;
    replyhead head_;
    int64_t bodyLeft_ = 0;
    bool bodyBegun_ = false;
    uint8_t firstBodyByte_ = 0;
};

class CHeartBeatThread : public CLinkThread {
public:
    static constexpr int kHeartbeatFrameBytes = 18;
    static constexpr int kConnectionTimeoutSec = 15;

    // `servers` gives the system server's addresses to the login's connect; `notices` receives the
    // code that ends a run.
    CHeartBeatThread(CServerListMgr& servers, CNoticeThread& notices);
    // Stops and joins a running thread first, so that none outlives what it reads and writes.
    ~CHeartBeatThread() override;

    // Connects the thread's connection to server type 2 with failover, and readies the run's
    // state for it; the first-answer event is re-armed, so that an answer of an earlier run that
    // came after its login stopped waiting cannot pass for this run's. Only while the thread is
    // stopped (the login stops and joins it first). 0 or the connector's code.
    int ConnectSystemServer();

    // Builds the session message "UniqueId,1,1,2,SessionID,application id" for the connection;
    // an empty UniqueId means no session message. Any length is sent whole. Any thread.
    void BuildSessionMessage(const std::string& uniqueId, const std::string& sessionId);

    // Sends the pending session message and the first heartbeat on the new connection, as the
    // run's first passes would, so that their round trip overlaps the start of the thread; the
    // run then begins by waiting for the answer. Only while the thread is stopped. A frame that
    // cannot be sent is left to the run, which meets the failure on the same connection.
    void SendOpeningFrames();

    // What the login's own read of the new connection came to.
    enum class FirstAnswerRead {
        Came,       // the first heartbeat answer: the session is established
        NotYet,     // nothing decided within the time
        LeftToRun,  // the connection failed, or a notice ended the session: the run takes it over
    };
    // Waits on the calling thread up to `milliseconds` for answers on the new connection and reads
    // what came, looking for the first heartbeat answer: the round trip of the opening frames then
    // waits for no thread. Only while the thread is stopped or held, after SendOpeningFrames.
    FirstAnswerRead ReadFirstAnswer(uint32_t milliseconds);

    // The login's part of a held start (the link's ThreadStartHeld and HandOver).
    using CLinkThread::HandOver;
    using CLinkThread::ThreadStartHeld;

    // Waits up to `milliseconds` for the run's first heartbeat answer. The login's thread.
    bool WaitFirstAnswer(uint32_t milliseconds);
    // Whether a first answer arrived that no WaitFirstAnswer has taken. Any thread.
    bool FirstAnswerUntaken() { return firstAnswer_.IsSignalPending(); }

    // The framed session message and whether it is still to be sent on this connection.
    std::string SessionFrame();
    bool SessionPending();

private:
    // ---- The keep-alive's protocol, on its own thread ----
    int LogIn(int connectCode) override;
    int Serve(bool& worked) override;
    int OnBytes(const char* data, size_t size) override;
    bool InFrame() const override { return reader_.InFrame(); }
    void ResetReader() override { reader_.Reset(); }
    void OnRunStarted() override;
    void OnReconnecting(int code) override;
    void OnReconnected() override;
    void OnRunEnded(bool byItself) override;
    bool GivesUpReconnecting(int connectCode) override;
    int IdleWaitMs() override;

    // What one answer means for the run; false once it ends the run.
    bool OnAnswer(const replyhead& head, uint8_t firstBodyByte);
    // Sends the session frame when it is pending: 0, or the send's failure.
    int SendSessionIfPending(bool& sent);

    CServerListMgr& servers_;
    CNoticeThread& notices_;

    CriticalSection sessionLock_;  // guards the session frame and its pending flag
    std::string sessionFrame_;
    bool sessionPending_ = false;

    CBlockEvent firstAnswer_;
    char heartbeatFrame_[kHeartbeatFrameBytes] = {};
    KeepAliveAnswerReader reader_;

    // Owned by the run (and by the login only while the thread is stopped or held).
    bool firstAnswerPending_ = false;
    bool beatSent_ = false;         // a heartbeat went out on the present connection
    bool openingBeatSent_ = false;  // SendOpeningFrames sent the next run's first heartbeat
    uint32_t lastBeat_ = 0;         // tick of the last heartbeat sent
    uint32_t lastAnswer_ = 0;       // tick of the last heartbeat answer
    bool answerOverdue_ = false;    // the reconnect under way began because answers stopped
    int reconnectCause_ = 0;        // the failure that began the reconnect under way
    int endCode_ = 0;               // what ends the run: a notice, or a failure given up on
};

// The process's keep-alive thread object, built on first use over the process's server list and
// notice thread.
CHeartBeatThread& GetHeartBeatThread();

}  // namespace tavrin
