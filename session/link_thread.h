#pragma once
// One long-lived connection to a server type (a link): what every such connection does alike,
// so that a family keeps only its protocol. The link starts and stops through one start gate,
// connects through ConnectServerType, rebuilds a lost connection with a pause between attempts
// and the family's notice after every so many failed ones, counts failures through
// CServerListMgr::CountLinkFailure, and reads by waiting for readiness (SocketPollOrWake) and
// handing whatever arrived to the family's pure frame reader. A stop wakes that wait at once, so
// no read outlives it; a frame begun and not finished within the answer time-out rebuilds the
// connection with 10002008.
//
// A family supplies: its login (LogIn, using SendBytes and ReadUntil), what each pass of the loop
// sends or checks (Serve), its reader (OnBytes, InFrame, ResetReader) and the hooks around a run
// and a rebuild.
//
// Threads: StartAndWait, Stop, StopMe and Wake on any thread; everything else on the link's own
// thread (or, before the run, on its owner's).
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base_thread.h"
#include "core/block_event.h"
#include "core/sock_conn.h"
#include "core/start_gate.h"
#include "core/timing.h"
#include "platform/socket.h"
#include "session/server_list_mgr.h"

namespace tavrin {

// The log lines of a link; each takes the link's name once.
struct LinkTexts {
    const char* connecting = "%s connect...\n";
    const char* connectFailed = "%s connect fail...\n";
    const char* runEndsUnconnected = "connect fail, %s end.\n";
    const char* reconnecting = "%s reconnect...\n";
    const char* reconnected = "%s reconnect success.\n";
    const char* reconnectFailed = "%s reconnect fail.\n";
    const char* pollFailed = "%s select fail return %d.\n";
    const char* socketError = "%s Client socket has an error [%d].\n";
    const char* ended = "%s end.\n";
    // Lines a family may add; a null text (also for the ones above) logs no line.
    const char* recvFailed = nullptr;        // name, the receive's result, the code rebuilt with
    const char* reconnectWaiting = nullptr;  // after a failed reconnect attempt, before the pause
};

struct LinkOptions {
    std::string name;
    int serverType = 0;
    LinkFamily family = LinkFamily::News;
    int socketTimeoutSec = 30;     // send time-out, and the answer time-out of a begun frame
    // The answer time-out of a begun frame from the timing table instead (unset: socketTimeoutSec).
    std::optional<Timing> frameAnswerWait;
    int triesBeforeNotice = 5;     // failed reconnects between two notices
    int reconnectNotice = 0;       // posted after that many failed reconnects (0: none)
    Timing reconnectWait = Timing::InfoReconnectWaitMs;
    int idlePassMs = 10;           // longest wait for readiness in one pass
    LinkTexts texts;
    // false: a lost connection ends the run instead of being rebuilt (the next StartAndWait starts
    // a new run), and failures in a row count on across runs.
    bool reconnect = true;
    // false: the family times a begun frame itself (in Serve) instead of the link's answer time-out.
    bool timesFrames = true;
    // The owner opens (and logs in on) the first connection before it starts the run, which
    // begins on it; only reconnects are the link's own. The owner may also read on it first
    // (OwnerOpened, ReadBeforeRun), while the thread is already made and held (ThreadStartHeld).
    bool ownerConnects = false;
};

class CLinkThread : public CBaseThread {
public:
    ~CLinkThread() override;

    // Starts the link unless it runs (a run that is ending is joined and started again) and
    // waits for the outcome of its first login: 0, or 10002002; 10002003 when none came within
    // FirstLoginWaitMs. On the link's own thread it returns the run's state at once. `mayStart`:
    // see ConnectionStartGate::StartAndWait.
    int StartAndWait(const std::function<bool()>& mayStart = nullptr);
    // Stops and joins; no start slips in between. Never on the link's own thread.
    void Stop();
    // Also wakes the read wait.
    int StopMe() override;
    // Joins a run that was told to stop and is ending, so that the caller returns after it and its
    // next call starts a new run; a running link is left alone. Never on the link's own thread.
    void JoinEndingRun() {
        if (!OnOwnThread()) gate_.JoinEndingRun();
    }
    // Makes the loop run a pass now (a frame was queued for it).
    void Wake() { waker_.Wake(); }
    bool Connected() const { return gate_.Connected(); }
    // The number of the link's latest run (1 for the first; 0 before any), raised as a run
    // begins on the link's thread. A notice of a failed login carries the run it ended, so that
    // it acts on that run's work only. Any thread.
    uint64_t RunNumber() const { return runNumber_.load(); }
    // The run that has logged in and goes on, connected or reconnecting: the run a subscription
    // is registered on. 0 when there is none: before the run's first login, once it ends or is
    // told to stop, and from a refused login on. Any thread.
    uint64_t LiveRun() const { return OwnRunFlagSet() ? liveRun_.load() : 0; }
    // The connection that is logged in now, numbered anew at every login of the link (a run's
    // first and each after a rebuild); 0 while none is, also while reconnecting. The server
    // forgets what was subscribed on a connection with that connection. Any thread.
    uint64_t LoggedInConnection() const { return OwnRunFlagSet() ? loggedIn_.load() : 0; }
    bool OnOwnThread() const { return runThread_.load() == std::this_thread::get_id(); }
    // The longest a caller waits for a run's first login, measured on the caller's thread: a
    // connect to every net of the server type, the login's send and its answer, and a second more.
    uint32_t FirstLoginWaitMs() const;
    const std::string& Name() const { return options_.name; }

protected:
    explicit CLinkThread(LinkOptions options);

    // What the loop's pass returns to end the run without a failure.
    static constexpr int kEndRun = -1;

    // ---- The family's protocol ----
    // False ends the run before connecting.
    virtual bool ReadyToRun() { return true; }
    // Logs in on the connection just opened (`connectCode` 0), or handles a failed connect. 0 or
    // the failure. A login that failed for the network or for memory (FailedBeforeAVerdict) is a
    // failed attempt like a failed connect: a reconnect tries again after its pause, a first login
    // ends the run as a failed connect does. Any other failure (the server refused) ends the run.
    virtual int LogIn(int connectCode) = 0;
    // One pass of the loop: sends what is due and checks the family's countdowns. 0 goes on,
    // kEndRun ends the run, any other code rebuilds the connection. `worked` tells whether
    // anything was done.
    virtual int Serve(bool& worked) = 0;
    // Bytes received, fed to the family's reader. 0, or the code to rebuild with.
    virtual int OnBytes(const char* data, size_t size) = 0;
    // Whether the reader holds part of a frame.
    virtual bool InFrame() const = 0;
    // Forgets a partial frame (the connection it came from is gone).
    virtual void ResetReader() = 0;
    // The first login succeeded (before its waiters wake).
    virtual void OnRunStarted() {}
    // Before a rebuild, with the code that caused it; after it logged in again.
    virtual void OnReconnecting(int /*code*/) {}
    virtual void OnReconnected() {}
    // The run ends; `byItself` after kEndRun.
    virtual void OnRunEnded(bool /*byItself*/) {}
    // The run ends by a stop with the connection still open: the family's last frames, sent with
    // SendWithoutWaiting (a stop waits for no peer).
    virtual void OnStopping() {}
    // A link that does not reconnect lost its connection with `code`: the run has stopped taking
    // callers (a StartAndWait now starts a new run) and ends after this.
    virtual void OnConnectionLost(int /*code*/) {}
    // Whether the family has bytes to send: the read wait then also ends when the socket can take
    // them.
    virtual bool WantsToWrite() const { return false; }
    // After a failed reconnect attempt with its code: true ends the run instead of pausing.
    virtual bool GivesUpReconnecting(int /*connectCode*/) { return false; }
    // How long a pass with nothing done may wait for bytes or a wake: a family with timed duties
    // answers with the time until the next one is due.
    virtual int IdleWaitMs() { return options_.idlePassMs; }

    // ---- Before the run, on the connection its owner opened (owner connects) ----
    // The link's thread is stopped or held; the owner's thread stands in for it.
    // A new connection of the owner: the reader and a failure kept from reads on an earlier one
    // are forgotten.
    void OwnerOpened();
    // Waits up to `timeoutMs` for bytes and feeds them to the family's reader: 0 (also when none
    // came), or the failure met, which the run then begins with (it rebuilds the connection).
    int ReadBeforeRun(int timeoutMs);
    // Starts the thread while the owner still reads: making it overlaps the owner's wait for an
    // answer. The held run first does `meanwhile` (work that needs nothing of the link), then
    // waits for HandOver before it touches the link; the owner stands in for it until then. A
    // run not handed over within `holdBoundMs` ends without touching the connection. 0, or
    // ThreadStart's code (the owner's connection is then closed).
    int ThreadStartHeld(uint32_t holdBoundMs, std::function<void()> meanwhile);
    // Gives the connection, and what the owner read on it, to the held run. The owner calls it
    // after every successful ThreadStartHeld, whatever its reads came to.
    void HandOver() { handOver_.Signal(); }

    // ---- What the link offers its family (own thread) ----
    // Whether a login failed before the server gave its verdict: for the network (a connect, send
    // or receive failure, a time-out, a connection closed meanwhile) or for want of memory. Such a
    // login is tried again; only the server's refusal ends the family.
    static bool FailedBeforeAVerdict(int code);
    // How long a login waits for its answer: the send time-out, in the seconds of the socket
    // time-outs (Timing::SocketTimeoutSecondMs).
    int LoginAnswerWaitMs() const;
    // Sends all bytes, waiting for room at most the send time-out: 0, the send code of the
    // connection, or 10002001 when the link is asked to stop (which ends the wait at once).
    int SendBytes(const char* data, int64_t length);
    // Sends what the socket takes at once, never waiting: whether all of it went.
    bool SendWithoutWaiting(const char* data, int64_t length);
    // Reads and feeds until `done` holds: 0; the receive code when the connection fails; 10002011
    // when `timeoutMs` passed; 10002001 when the link is asked to stop.
    int ReadUntil(const std::function<bool()>& done, int timeoutMs);
    // The server refused a login: the run takes no caller from here on (a subscribe under way
    // starts the link again) before the family's `notice`, carrying the run's number, tells of it.
    void PostLoginRefused(int notice);
    // A failure that does not end the run (one request's answer did not come), counted like one
    // that does; and a sign that the server works, which clears the count.
    void CountFailure(int code);
    void ClearFailures() { failuresInARow_ = 0; }

    const LinkOptions options_;
    CSockConn socket_;

private:
    unsigned DoThreadProc() override;
    // One run: the first connect and login, the serving loop, the end.
    void Run();
    int Connect();
    // Ends with true after kEndRun.
    bool ServeLoop();
    // Waits up to `timeoutMs` for bytes and feeds them: 0 (also when none came), or a failure.
    int ReadAvailable(int timeoutMs);
    // 0 when the connection is back and logged in; else the run ends (a stop, a give-up, a login
    // refused). Each attempt is a connect and a login; one that fails for the network is paused
    // after and tried again.
    int Reconnect(int code);
    // One attempt: a connect and, once `connected`, a login. Its code; a failed allocation on the
    // way is 10000003.
    int ReconnectAttempt(bool& connected);
    // A link that does not reconnect: the run ends with `code`.
    int EndLostRun(int code);
    // The run takes no caller any more: LiveRun and LoggedInConnection are 0, and a start joins
    // this run and begins the next one.
    void CloseRun();
    uint32_t FrameAnswerWaitMs() const;
    // A held run: `meanwhile`, then the owner's hand-over. False when it did not come in time.
    bool WaitForOwner();

    ConnectionStartGate gate_{*this, [this] { return CBaseThread::ThreadStart(); }};
    SocketWaker waker_;
    std::atomic<std::thread::id> runThread_{};
    std::atomic<uint64_t> runNumber_{0};
    std::atomic<uint64_t> liveRun_{0};
    std::atomic<uint64_t> loggedIn_{0};
    uint64_t logins_ = 0;  // the link's own thread numbers its logged-in connections
    int failuresInARow_ = 0;
    uint32_t lastBytesTick_ = 0;
    int failureBeforeRun_ = 0;  // met by the owner's reads; the run begins by rebuilding with it
    // A held start, set by the owner before the thread exists and taken by the run.
    bool held_ = false;
    uint32_t holdBoundMs_ = 0;
    std::function<void()> whileHeld_;
    CBlockEvent handOver_;
    // Received bytes land here, not on the thread's stack: each run starts on a fresh thread whose
    // stack pages the system must map again, so a large frame there costs page faults on the way
    // to every connection's first answer. Taken at the link's first read and kept by the object.
    std::vector<char> readChunk_;
};

}  // namespace tavrin
