#pragma once
// The snapshot connection of a real-time family (csq's ccsqsnapshotthread, and chq's): one
// long-lived connection to the quote servers that sends the family's queued snapshot requests,
// reads their answers through the quote frame reader, hands each to the family's decoder and
// completes the waiting caller. It closes itself after SnapshotIdleMs (5 min) without a request,
// and then stops the family's usage thread too; the next snapshot starts both again.
//
// Failures: a connection lost while an answer is being read fails that request with the socket's
// code; other requests in flight wait for their time-out. Reconnects run every
// QuoteReconnectWaitMs, every sixth failure in a row posts the give-up notice, the third network
// failure in a row moves the server type to its next net, and a refused login (10001021) ends the
// thread. When the thread ends for any reason but idleness, every waiting
// request fails (10001001 after a stop).
//
// Threads: the loop is the only user of its socket and decoder. ThreadStart may be called by any
// number of callers at once.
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

protected:
    unsigned DoThreadProc() override;

private:
    int Connect(bool first);
    int Reconnect(int failure);
    // One round of sends; a send failure's code or 0. `sent` tells whether anything went out.
    int SendDue(bool& sent);
    void SignalFirst(bool connected);
    void FailClaim(int code);

    char* ClaimBody(const QuoteRspHead& head) override;
    bool OnFrame(const QuoteFrame& frame) override;

    const QuoteConnectionSettings settings_;
    SnapshotRegistry& registry_;
    SnapshotDecoder& decoder_;
    CBaseThread& usage_;
    CSockConn socket_;
    QuoteFrameReader reader_;
    std::unique_ptr<char[]> batch_;
    std::unique_ptr<char[]> buffer_;
    std::atomic<int64_t> bufferBytes_{0};
    const std::string heartbeatFrame_;
    uint32_t lastBeatSent_ = 0;
    uint32_t lastRequest_ = 0;
    int networkErrors_ = 0;
    int frameFailure_ = 0;
    SnapshotRequest* claimed_ = nullptr;  // the request whose answer is being read (referenced)

    std::mutex lifecycleMutex_;
    std::mutex startMutex_;
    std::condition_variable started_;
    bool firstDone_ = false;
    std::atomic<bool> connected_{false};
};

}  // namespace tavrin
