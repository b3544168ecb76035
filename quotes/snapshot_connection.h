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
// thread. When the thread ends for any reason but idleness, every waiting request fails (10001001
// after a stop).
//
// Threads: a link (session/link_thread.h). A caller of Request queues its frame and wakes the
// link, then waits for its answer; the link's thread alone sends (heartbeats and queued frames, in
// order) and reads, decoding and completing each answer as it arrives, and sleeps on its socket
// while nothing is due. StartAndWait and Request may be called by any number of callers at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base_thread.h"
#include "quotes/quote_connection.h"
#include "quotes/quote_frames.h"
#include "quotes/snapshot_decoder.h"
#include "quotes/snapshot_registry.h"
#include "session/link_thread.h"

namespace tavrin {

// A snapshot call that fails after Request handed it a record: the record is freed, so that the
// caller gets a code and no record. Returns `code`.
int DropSnapshotResult(int code, _tagTKDATA** out);

class QuoteSnapshotConnection : public QuoteLink, private QuoteFrameSink {
public:
    static constexpr int64_t kReceiveBufferBytes = 15LL * 1024 * 1024;

    // `usage` is stopped when the connection ends idle.
    QuoteSnapshotConnection(QuoteConnectionSettings settings, SnapshotRegistry& registry, SnapshotDecoder& decoder,
                            CBaseThread& usage);
    ~QuoteSnapshotConnection() override;

    int64_t ReceiveBufferBytes() const { return bufferBytes_.load(); }

    // Starts the link unless it runs and waits for its first login, for a call that began in
    // `session` (RunFlag::Session): 0, 10002002, or 10001001 once a stop has come since.
    int StartInSession(uint64_t session);
    // The caller's whole round (on its own thread): queues the request for the link, waits up to
    // SnapshotAnswerWaitMs for its answer and hands its result to *out (the caller frees it with
    // releasedata). A link that ended idle meanwhile is started again in `session`. 10002008
    // after the wait, logged under `call`; else the request's code.
    int Request(SnapshotRequest& request, const char* call, uint64_t session, _tagTKDATA** out);

protected:
    bool ReadyToRun() override;
    int LogIn(int connectCode) override;
    int Serve(bool& worked) override;
    int OnBytes(const char* data, size_t size) override;
    void ResetReader() override { reader_.Reset(); }
    void OnReconnecting(int code) override { FailClaim(code); }
    void OnRunEnded(bool byItself) override;
    int IdleWaitMs() override;

private:
    int SendFrame(const std::string& frame);
    // Whether the link has been idle for SnapshotIdleMs with no request waiting.
    bool IdleEnd() const;
    void FailClaim(int code);

    char* ClaimBody(const QuoteRspHead& head) override;
    bool OnFrame(const QuoteFrame& frame) override;

    SnapshotRegistry& registry_;
    SnapshotDecoder& decoder_;
    CBaseThread& usage_;

    std::unique_ptr<char[]> buffer_;
    std::atomic<int64_t> bufferBytes_{0};
    int frameFailure_ = 0;
    SnapshotRequest* claimed_ = nullptr;  // the request whose answer is being read (referenced)
    int loginFailure_ = 0;     // the code of a refused login after a reconnect, which ends the run
    uint32_t lastBeatSent_ = 0;
    uint32_t lastRequest_ = 0;

    // Set as the run ends, before its requests fail: a request queued from then on is not sent by it.
    std::atomic<bool> ending_{false};
    std::atomic<bool> endingIdle_{false};
    std::atomic<int> endCode_{0};
};

}  // namespace tavrin
