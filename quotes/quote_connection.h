#pragma once
// The long-lived connection of a real-time family to its quote servers: connect, log in, send
// subscription, cancel and heartbeat frames, read pushed frames in large batches and hand each
// data body to the subscription named by its serial id; rebuild the connection when it fails.
//
// Reconnect order: 10002012 is posted, every registered subscription is marked unsent, the next
// connect is logged in, and the subscriptions are sent again in serial-id order before any new
// one. Three network failures in a row move the server type to its next net, as does a refused
// login, which also posts the family's login notice (10001021 for csq) and ends the thread.
//
// Threads: the loop runs on its own thread and is the only user of its socket. ThreadStart may
// be called from any number of callers at once; each gets the outcome of the first connection
// attempt it waited for.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base_thread.h"
#include "core/start_gate.h"
#include "core/sock_conn.h"
#include "quotes/quote_frames.h"
#include "quotes/quote_registry.h"

namespace tavrin {

// The spacing of quote-service logins, CsqLoginFrequence ms apart. Each family's manager owns one,
// which its subscription and snapshot connections share.
class QuoteLoginSpacing {
public:
    // The milliseconds to wait before the next login, which is booked at the end of that wait.
    uint32_t Book();

private:
    std::mutex mutex_;
    uint32_t last_ = 0;
    bool once_ = false;
};

// The settings that make a connection csq's or chq's.
struct QuoteConnectionSettings {
    int serverType = 7;
    const char* name = "CSQ";    // in the log lines
    const char* family = "csq";  // in the threads' names of the log lines ("ccsqreqthread")
    int reconnectNotice = 10002012;
    int giveUpNotice = 10002009;
    int loginNotice = 10001021;
    QuoteLoginSpacing* loginSpacing = nullptr;  // the family's, shared by its connections
};

// Starts `thread` unless it runs; a run that was told to stop (by a cancel made from a callback,
// which waits for no thread) is joined first and started anew.
void StartOrRestartThread(CBaseThread& thread);

// The one place where a quote connection moves its server type to the next net.
void MoveQuoteServerToNextNet(int serverType);
// The quote-service login on a connected socket: 0, or the send, receive or refusal code.
int QuoteLoginExchange(CSockConn& socket);

class QuoteConnection : public CBaseThread, private QuoteFrameSink {
public:
    static constexpr size_t kReadBatchBytes = 256 * 1024;

    QuoteConnection(QuoteConnectionSettings settings, QuoteRegistry& registry);
    ~QuoteConnection() override;

    // Starts the thread unless it runs and waits for its first connection. 0 when connected,
    // else 10002002.
    int ThreadStart() override;
    bool Connected() const { return gate_.Connected(); }
    // Stops the thread and joins it; no start can slip in between (a plain StopMe and
    // WaitThreadStop could join a thread that a caller has just started anew).
    void Stop();
    // Tells the thread to stop without waiting for it (from a callback); the next ThreadStart
    // joins the ending run and starts a new one, and stop joins it.
    void AskToStop();

protected:
    unsigned DoThreadProc() override;

private:
    int Connect(bool first);
    int Login();
    // 0: connected and logged in again; non-zero: the loop ends.
    int Reconnect(int failure);
    // One round of sends: heartbeat, subscription frames, cancels. A send failure's code, or 0.
    int SendDue();
    int SendAll(const std::string& bytes);
    // A body cut short by a reconnect goes back through the decode queue, so the ring gets its
    // blocks back in order.
    void DropClaim();
    // Queues the blocks read since the last call, in order, and drops their references.
    void HandOverBlocks();

    char* ClaimBody(const QuoteRspHead& head) override;
    bool OnFrame(const QuoteFrame& frame) override;

    const QuoteConnectionSettings settings_;
    QuoteRegistry& registry_;
    CSockConn socket_;
    QuoteFrameReader reader_;
    std::unique_ptr<char[]> batch_;
    const std::string heartbeatFrame_;
    uint32_t lastBeatSent_ = 0;
    uint32_t lastBeatReceived_ = 0;
    int networkErrors_ = 0;
    int frameFailure_ = 0;  // set by the sink to end the read with a reconnect
    QuoteSubscription* claimed_ = nullptr;  // the subscription whose body is being read (referenced)
    QuoteRspHead claimedHead_;
    char* claimedBody_ = nullptr;
    std::vector<std::pair<QuoteSubscription*, QuoteBlock>> readBlocks_;  // whole blocks of this batch (referenced)
    std::vector<QuoteBlock> runBlocks_;  // HandOverBlocks' scratch

    ConnectionStartGate gate_{*this, [this] { return CBaseThread::ThreadStart(); }};
};

}  // namespace tavrin
