#pragma once
// ccstreqthread: the one connection of an intraday decoder to its server type. It connects, sends
// a keep-alive at the first writable turn and then after every 14 s, sends the requests cst
// queued (one per writable turn), and reads every package the server pushes (one per readable
// turn), handing it to the decode thread. Any failure ends the thread and every subscription of
// its decoder; the next cst call starts a new thread and connection.
//
// Threads: the loop runs on its own thread and is the only user of its socket and command buffer.
// ThreadStart may be called by any number of callers at once: each waits for the outcome of the
// connect attempt that is under way (or has just finished) and gets 0 only once that attempt has
// connected; a run that has ended clears the connected flag and wakes every waiter. A caller that
// comes once a run has begun to end waits for that run to end and starts a new one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base_thread.h"
#include "core/sock_conn.h"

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
    // One readable turn: false when the loop must end.
    bool ReadPackage();
    // One writable turn: false when the loop must end; `sent` tells whether a request went out.
    bool WriteDue(bool& sent);
    // A frame that cannot be sent ends its request with 10003003 and a stand-in end package.
    void RefuseRequest(const CstRequestRecord& request);
    void NoteFailure();

    ccstbase& owner_;
    int serverType_ = 8;
    CSockConn socket_;
    std::unique_ptr<char[]> command_;
    const std::string keepAlive_;
    uint32_t lastKeepAlive_ = 0;
    std::atomic<int> failures_{0};

    std::mutex lifecycleMutex_;
    std::mutex attemptMutex_;
    std::condition_variable attemptDone_;
    bool attemptFinished_ = false;
    std::atomic<bool> connected_{false};
    std::thread::id runThread_;
};

}  // namespace tavrin
