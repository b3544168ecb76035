#pragma once
// The system server (type 2): takes the session message of each connection, answers heartbeats,
// and on command (or by the scenario's script) pushes the two session-ending notices, goes
// silent, closes connections or delays its first answer.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/frames.h"
#include "sim/login_server.h"
#include "sim/request_log.h"
#include "sim/scenario.h"

namespace tavrin_sim {

enum class SystemNotice {
    LoggedInElsewhere,  // message type 2, sub-code 4, first body byte 2
    Disconnected,       // message type 5, sub-code 4
};

// The frame of a notice, and of a heartbeat answer.
std::string BuildNoticeFrame(SystemNotice notice);
std::string BuildHeartbeatAnswer();

class SystemServer {
public:
    SystemServer(const Scenario& scenario, FaultBook& faults, RequestLog& log, const SessionBook& sessions);

    // Serves one connection until it ends; runs on the listener's connection thread.
    void Serve(SimSocket& socket);

    // Commands; any thread.
    void Push(SystemNotice notice);  // to every open connection
    void SetSilent(bool silent);
    void SetFirstAnswerDelay(int milliseconds);
    void CloseAll();
    int OpenConnections() const;
    int HeartbeatsAnswered() const { return heartbeatsAnswered_.load(); }

private:
    struct Connection {
        SimSocket* socket;
        std::mutex writeMutex;
    };
    void HandleSession(Connection& connection, const RequestFrame& frame);
    bool HandleHeartbeat(Connection& connection, int beat);
    static bool Send(Connection& connection, const std::string& bytes);

    const Scenario& scenario_;
    FaultBook& faults_;
    RequestLog& log_;
    const SessionBook& sessions_;
    std::atomic<bool> silent_;
    std::atomic<int> firstAnswerDelayMs_;
    std::atomic<int> heartbeatsAnswered_{0};
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace tavrin_sim
