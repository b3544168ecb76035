#pragma once
// ccstreqthread: the one connection of an intraday decoder to its server type, a link
// (session/link_thread.h) that does not reconnect. It sends a keep-alive at the first turn and then
// after every 14 s, sends the requests cst queued (one frame at a time), and cuts what the server
// pushes into packages (CstPackageReader) for the decode thread. Any failure ends the run and every
// subscription of its decoder; the next cst call starts a new run and connection.
//
// Every wait is the link's and stop ends it: the socket is non-blocking after the connect, so a
// silent peer, or one that takes no more bytes, never holds a stop. Each request has an answer
// wait (Timing::IntradayAnswerWaitMs, renewed by every package of its serial id): when it passes,
// only that subscription ends with 10002008; a package whose bytes stop coming for as long ends
// the connection with 10002008.
//
// Threads: the link's own thread is the only user of the socket, the reader and the buffers; it
// never calls a caller's callback (its messages go through the decode thread).
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "intraday/cst_frames.h"
#include "session/link_thread.h"

namespace tavrin {

class ccstbase;
struct CstRequestRecord;

class ccstreqthread : public CLinkThread, private CstPackageSink {
public:
    static constexpr int kSendTimeoutSec = 30;

    ccstreqthread(ccstbase& owner, int serverType);
    ~ccstreqthread() override;

    int ServerType() const { return options_.serverType; }

protected:
    bool ReadyToRun() override;
    int LogIn(int connectCode) override;
    int Serve(bool& worked) override;
    int OnBytes(const char* data, size_t size) override;
    bool InFrame() const override { return reader_.InFrame(); }
    void ResetReader() override;
    void OnConnectionLost(int code) override;
    // A run that a stop ended takes its subscriptions with it: their untold gaps are logged.
    void OnRunEnded(bool byItself) override;
    bool WantsToWrite() const override { return !outgoing_.empty(); }

private:
    // The reader's sink.
    int OnHead(const CstPackage& head, char*& body) override;
    void OnPackage(const CstPackage& package, bool drained) override;

    // Ends the subscriptions whose answer wait has passed: 0, or 10002008 (the run ends) when a
    // package stalled half-way for as long.
    int CheckAnswerWaits(uint32_t now);
    // Puts the due keep-alive and the next request frame into the outgoing bytes.
    void FillOutgoing(uint32_t now);
    // Sends what the socket takes of the outgoing bytes: 0, or the code that ends the run.
    int WriteAvailable(bool& worked);
    // A frame that cannot be sent ends its request with 10003003 and a stand-in end package.
    void RefuseRequest(const CstRequestRecord& request);
    // The packages of `serialId` dropped since its last queued one are told to it as a gap.
    void TellGap(int32_t serialId);
    void TellAllGaps();

    // A request's answer wait: requests of the serial id still without an end package, and the
    // tick of the last sign of their answer.
    struct AnswerWait {
        int outstanding = 0;
        uint32_t since = 0;
    };

    ccstbase& owner_;
    std::unique_ptr<char[]> command_;
    const std::string keepAlive_;
    uint32_t lastKeepAlive_ = 0;

    // The run's reading and writing state.
    CstPackageReader reader_;
    std::string outgoing_;
    size_t outgoingSent_ = 0;
    uint32_t lastByteTick_ = 0;
    std::map<int32_t, AnswerWait> answerWaits_;
    std::map<int32_t, uint64_t> dropped_;
};

}  // namespace tavrin
