#pragma once
// The long-lived connection of a real-time family to its quote servers: connect, log in, send
// subscription, cancel and heartbeat frames, read pushed frames in large batches and hand each
// data body to the subscription named by its serial id; rebuild the connection when it fails.
//
// Reconnect order: 10002012 is posted, every registered subscription is marked unsent, the next
// connect is logged in, and the subscriptions are sent again in serial-id order before any new
// one. Three network failures in a row move the server type to its next net, as does a failed
// login. A login the server refused also posts the family's login notice (10001021 for csq) and
// ends the thread; one that failed for the network is retried as a failed connect is.
//
// Threads: a link (session/link_thread.h): the loop runs on its own thread, is the only user of
// its socket and sleeps on it until bytes come, a frame is queued (the registry wakes it) or the
// next heartbeat is due. StartAndWait may be called from any number of callers at once; each gets
// the outcome of the first connection attempt it waited for.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base_thread.h"
#include "quotes/quote_frames.h"
#include "quotes/quote_registry.h"
#include "session/link_thread.h"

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
    LinkFamily linkFamily = LinkFamily::Quotes;  // its row of the failures that move to the next net
    QuoteLoginSpacing* loginSpacing = nullptr;  // the family's, shared by its connections
};

// The one place where a quote connection moves its server type to the next net.
void MoveQuoteServerToNextNet(int serverType);
// The quote-service login frame of this session, or empty (logged) when the user id is too long.
std::string QuoteLoginFrame();

// The answer to a login as a quote connection's frame reader meets it: the first frame read
// after the login frame was sent.
class QuoteLoginAnswer {
public:
    // The login frame is about to go out: the next frame is its answer.
    void Expect();
    void StopExpecting() { expecting_ = false; }
    bool Arrived() const { return arrived_; }
    // The frame sink's calls while an answer is expected: true when the frame is the answer.
    bool Claim(const QuoteRspHead& head, char*& body);
    bool Take(const QuoteFrame& frame);
    // 0 when the service let the session in; else the code (logged).
    int Verdict() const;

private:
    bool expecting_ = false;
    bool arrived_ = false;
    QuoteRspHead head_;
    int16_t result_ = 0;
};

// What the subscription and snapshot connections of a quote family share: their link (the
// family's server type and failure row, the give-up notice after every sixth failed reconnect,
// QuoteReconnectWaitMs between attempts), the login and the heartbeat frame.
class QuoteLink : public CLinkThread {
protected:
    QuoteLink(const QuoteConnectionSettings& settings, const std::string& name, const LinkTexts& texts);

    // The login on the connection just opened, at least CsqLoginFrequence ms after the family's
    // previous one: 0; the send or receive code; 10002002 when a stop ended the spacing; or the
    // refusal's code (logged). The frame sink hands the answer to login_.
    int LoginExchange();

    bool InFrame() const override { return reader_.InFrame(); }
    void OnRunStarted() override { runStarted_ = true; }

    const QuoteConnectionSettings settings_;
    QuoteLoginAnswer login_;
    QuoteFrameReader reader_;
    const std::string heartbeatFrame_;
    bool runStarted_ = false;  // the run's first login succeeded
};

class QuoteConnection : public QuoteLink, private QuoteFrameSink {
public:
    QuoteConnection(QuoteConnectionSettings settings, QuoteRegistry& registry);
    ~QuoteConnection() override;

protected:
    int LogIn(int connectCode) override;
    int Serve(bool& worked) override;
    int OnBytes(const char* data, size_t size) override;
    void ResetReader() override;
    bool ReadyToRun() override;
    void OnReconnecting(int code) override;
    void OnRunEnded(bool byItself) override;
    void OnStopping() override;
    int IdleWaitMs() override;

private:
    // One round of sends: heartbeat, subscription frames, cancels. A send failure's code, or 0.
    int SendDue(bool& sent);
    int SendAll(const std::string& bytes);
    // A body cut short by a reconnect goes back through the decode queue, so the ring gets its
    // blocks back in order.
    void DropClaim();
    // Queues the blocks read since the last call, in order, and drops their references.
    void HandOverBlocks();

    char* ClaimBody(const QuoteRspHead& head) override;
    bool OnFrame(const QuoteFrame& frame) override;

    QuoteRegistry& registry_;
    uint32_t lastBeatSent_ = 0;
    uint32_t lastBeatReceived_ = 0;
    int frameFailure_ = 0;  // set by the sink to end the read with a reconnect
    QuoteSubscription* claimed_ = nullptr;  // the subscription whose body is being read (referenced)
    QuoteRspHead claimedHead_;
    char* claimedBody_ = nullptr;
    std::vector<std::pair<QuoteSubscription*, QuoteBlock>> readBlocks_;  // whole blocks of this batch (referenced)
    std::vector<QuoteBlock> runBlocks_;  // HandOverBlocks' scratch
};

}  // namespace tavrin
