#pragma once
// The snapshot connection of a real-time family (csq's ccsqsnapshotthread, and chq's): one
// long-lived connection to the quote servers that carries the family's snapshot requests and their
// answers, read through the quote frame reader and handed to the family's decoder. It closes
// itself after SnapshotIdleMs (5 min) without a request, and then stops the family's usage thread
// too; the next snapshot starts both again.
//
// Failures: a connection lost while an answer is being read fails that request with the socket's
// code; other requests in flight wait for their time-out. Reconnects run every
// QuoteReconnectWaitMs, every sixth failure in a row posts the give-up notice, the third network
// failure in a row moves the server type to its next net, and a refused login (10001021) ends the
// thread. When the thread ends for any reason but idleness, every waiting
// request fails (10001001 after a stop).
//
// Threads (leader/follower): a caller of Request writes its own frame under the send lock while
// the link is up (else the frame is queued and the thread sends it once the link is back), then,
// when no one reads the socket, reads it itself until its own answer is complete, decoding and
// completing any other answer on the way; a caller who finds the socket being read waits for its
// completion. The thread sends heartbeats and queued frames, reads while requests wait and no
// caller reads, watches an idle link every 10 ms, and alone closes, reconnects and ends the link:
// it marks the link down under the send lock, shuts the socket down (which ends a caller's read
// at once) and takes the read role before it touches the socket. Lock order: read role, then send
// lock, then the registry. The reader state (frame reader, buffers, claim, decoder) belongs to the
// holder of the read role. ThreadStart and Request may be called by any number of callers at once.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/base_thread.h"
#include "core/sock_conn.h"
#include "quotes/quote_connection.h"
#include "quotes/quote_frames.h"
#include "quotes/snapshot_decoder.h"
#include "quotes/snapshot_registry.h"

namespace tavrin {

class QuoteSnapshotConnection : public CBaseThread, private QuoteFrameSink {
public:
    static constexpr int64_t kReceiveBufferBytes = 15LL * 1024 * 1024;

    // `usage` is stopped when the connection ends idle.
    QuoteSnapshotConnection(QuoteConnectionSettings settings, SnapshotRegistry& registry, SnapshotDecoder& decoder,
                            CBaseThread& usage);
    ~QuoteSnapshotConnection() override;

    // Starts the thread unless it runs; while no connection was made yet, waits for the first
    // attempt. 0 when connected (or connected before), else 10002002.
    int ThreadStart() override;
    // Stops the thread and joins it.
    void Stop();
    int64_t ReceiveBufferBytes() const { return bufferBytes_.load(); }

    // The caller's whole round (on its own thread): sends the request (or queues it while the link
    // is down), waits up to SnapshotAnswerWaitMs for its answer, reading the socket itself when
    // no one else does, and hands its result to *out (the caller frees it with releasedata).
    // 10002008 after the wait, logged under `call`; else the request's code.
    int Request(SnapshotRequest& request, const char* call, _tagTKDATA** out);

protected:
    unsigned DoThreadProc() override;

private:
    int Connect(bool first);
    int Reconnect(int failure);
    // One round of sends (thread): a caller's failure to act on, else a due heartbeat (which
    // ends the round) or the queued frames; a failure's code or 0. `sent` tells whether anything
    // went out.
    int SendDue(bool& sent);
    // Under the send lock: the heartbeat; one frame whole, noting the time of a request. The
    // send's code.
    int SendHeartbeatLocked(bool& sent);
    int SendFrameLocked(const std::string& frame, bool request);
    // With the read role: one wait of up to `pollMs` on the socket and what it delivered; a
    // failure's code or 0.
    int ReadOnce(int pollMs);
    // A caller with the read role: reads until `request` is complete, the link is down or `wait`
    // ms passed since `began`.
    void ReadFor(SnapshotRequest& request, uint32_t began, uint32_t wait);
    // A caller's failure: marks the link down and hands the failure to the thread, which wakes.
    // False when the link was down already.
    bool MarkLinkDown(int failure);
    // Thread: the link down and the socket shut down, so that a reading caller lets go at once.
    void TakeLinkDown();
    // Thread, after a login: the heartbeat, then the link is up. The heartbeat's code.
    int SetLinkUp();
    // Thread: whether the link has been idle for SnapshotIdleMs; if so it is marked down.
    bool IdleEnd();
    void SignalFirst(bool connected);
    void FailClaim(int code);

    char* ClaimBody(const QuoteRspHead& head) override;
    bool OnFrame(const QuoteFrame& frame) override;

    const QuoteConnectionSettings settings_;
    SnapshotRegistry& registry_;
    SnapshotDecoder& decoder_;
    CBaseThread& usage_;
    CSockConn socket_;

    std::mutex readMutex_;  // the read role
    QuoteFrameReader reader_;
    std::unique_ptr<char[]> batch_;
    std::unique_ptr<char[]> buffer_;
    std::atomic<int64_t> bufferBytes_{0};
    int networkErrors_ = 0;
    int frameFailure_ = 0;
    SnapshotRequest* claimed_ = nullptr;  // the request whose answer is being read (referenced)

    std::mutex sendMutex_;  // sends on the socket, the link state and the times below
    std::atomic<bool> linkUp_{false};  // written under sendMutex_
    int linkFailure_ = 0;               // a caller's failure for the thread to act on
    const std::string heartbeatFrame_;
    uint32_t lastBeatSent_ = 0;
    uint32_t lastRequest_ = 0;

    std::mutex lifecycleMutex_;
    std::mutex startMutex_;
    std::condition_variable started_;
    bool firstDone_ = false;
    std::atomic<bool> connected_{false};
    std::atomic<bool> ending_{false};  // the body is failing its callers on its way out
};

}  // namespace tavrin
