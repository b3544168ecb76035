#pragma once
// The system server (type 2): each connection must open with the session message of a session
// the login server issued (unless the scenario says otherwise), then carries heartbeats, whose
// four-byte tail must be zero. A connection that breaks this order gets the "disconnected" notice
// and nothing more. It answers heartbeats, and on command or by the scenario's pushes sends the
// two session-ending notices; it can go silent, close connections or delay its first answer.
// Its connections live in the push hub, which numbers them for the request log.
#include <atomic>
#include <string>

#include "sim/frames.h"
#include "sim/push_hub.h"
#include "sim/request_log.h"
#include "sim/scenario.h"
#include "sim/server_table.h"
#include "sim/session_book.h"

namespace tavrin_sim {

enum class SystemNotice {
    LoggedInElsewhere,  // message type 2, sub-code 4, first body byte 2
    Disconnected,       // message type 5, sub-code 4
};

// A notice as a push, and its frame; the frame of a heartbeat answer.
PushFrame NoticePush(SystemNotice notice);
std::string BuildNoticeFrame(SystemNotice notice);
std::string BuildHeartbeatAnswer();
// The scenario's push of `notice` after the `beats`-th heartbeat of each connection.
PushRule NoticeAfterBeats(SystemNotice notice, int beats);

class SystemServer : public ConnectionServer {
public:
    SystemServer(const Scenario& scenario, FaultBook& faults, RequestLog& log, const SessionBook& sessions,
                 PushHub& hub);

    // Serves one connection until it ends; runs on the listener's connection thread.
    void Serve(SimSocket& socket) override;

    // Commands; any thread.
    void Push(SystemNotice notice);  // to every open connection
    void SetSilent(bool silent);
    void SetFirstAnswerDelay(int milliseconds);
    void SetCheckSession(bool check);
    void CloseAll();
    int OpenConnections() const;
    int HeartbeatsAnswered() const { return heartbeatsAnswered_.load(); }

private:
    // Why a frame breaks the connection's order or form; empty when it may be served.
    std::string Judge(const RequestFrame& frame, bool sessionSeen) const;
    bool KnownSession(const std::string& text) const;
    // False when the connection is to end.
    bool HandleHeartbeat(PushHub::Connection& connection, int beat);

    const Scenario& scenario_;
    FaultBook& faults_;
    RequestLog& log_;
    const SessionBook& sessions_;
    PushHub& hub_;
    std::atomic<bool> silent_;
    std::atomic<int> firstAnswerDelayMs_;
    std::atomic<bool> checkSession_;
    std::atomic<int> heartbeatsAnswered_{0};
};

}  // namespace tavrin_sim
