#pragma once
// The keep-alive of the system connection (server type 2): while a session is open one thread
// sends the session message once per connection and a heartbeat every HeartbeatPeriodMs, reads
// the server's answers, reconnects after network failures, and recognises the two notices with
// which the server ends a session. Its first heartbeat answer tells the login that the session
// is established.
//
// A login restarts it in this order: StopMe and WaitThreadStop; ConnectSystemServer;
// BuildSessionMessage; SendOpeningFrames; ThreadStart; WaitFirstAnswer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base_thread.h"
#include "core/block_event.h"
#include "core/block_queue.h"
#include "core/sock_conn.h"
#include "platform/critical_section.h"

namespace tavrin {

class CServerListMgr;

class CHeartBeatThread : public CBaseThread {
public:
    static constexpr int kHeartbeatFrameBytes = 18;
    static constexpr int kReceiveBufferBytes = 1048576;
    static constexpr int kConnectionTimeoutSec = 15;

    // `servers` gives the system server's addresses; `notices` receives the code that ends a run.
    CHeartBeatThread(CServerListMgr& servers, CBlockQueue<int>& notices);
    // Closes the connection; neither stops nor joins a running thread.
    ~CHeartBeatThread() override;

    // Re-arms the first-answer event before the run begins, so that an answer of an earlier run
    // that came after its login stopped waiting cannot pass for this run's. Any thread.
    int ThreadStart() override;

    // Connects the thread's connection to server type 2 with failover. Only while the thread is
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

    // Waits up to `milliseconds` for the run's first heartbeat answer. The login's thread.
    bool WaitFirstAnswer(uint32_t milliseconds);

    // The framed session message and whether it is still to be sent on this connection.
    std::string SessionFrame();
    bool SessionPending();

    // Network failures in a row on the system connection.
    int FailureCount() const { return failureCount_.load(); }

protected:
    // Runs on the keep-alive thread.
    unsigned DoThreadProc() override;

private:
    // What one received answer means for the run.
    enum class AnswerEffect { None, LoggedInElsewhere, Disconnected };

    // Brings the connection back after failure `code`. 0 when a new connection is up; non-zero
    // when it gave up or a stop was requested. Keep-alive thread only.
    int HeartbeatReconnect(int code);

    int ReadAnswer(AnswerEffect& effect);
    // Sends the session message when pending, else a due heartbeat, else idles. 0, a failure code
    // for a reconnect, or the code that ends the run at once (`endRun`).
    int ServeWritable(bool readable, bool& endRun);
    int SendSessionIfPending(bool& sent);
    void IdleWait();
    void EndRun(int code);

    CServerListMgr& servers_;
    CBlockQueue<int>& notices_;

    CriticalSection sessionLock_;  // guards the session frame and its pending flag
    std::string sessionFrame_;
    bool sessionPending_ = false;

    CBlockEvent firstAnswer_;
    CSockConn conn_;  // used by the run alone while it runs
    char heartbeatFrame_[kHeartbeatFrameBytes] = {};
    std::unique_ptr<char[]> receiveBuffer_;

    // Owned by the run (and by the login only while the thread is stopped).
    bool firstAnswerPending_ = false;
    bool beatSent_ = false;     // a heartbeat went out on the present connection
    bool openingBeatSent_ = false;  // SendOpeningFrames sent the next run's first heartbeat
    uint32_t lastBeat_ = 0;     // tick of the last heartbeat sent
    uint32_t lastAnswer_ = 0;   // tick of the last heartbeat answer
    std::atomic<int> failureCount_{0};
};

// The process's keep-alive thread object, built on first use over the process's server list and
// notice thread.
CHeartBeatThread& GetHeartBeatThread();

}  // namespace tavrin
