#pragma once
// The open connections of the push servers: the system connection now, the quote, intraday and
// information servers as they come. A server's Serve joins the hub for the connection's lifetime;
// the hub numbers connections (from 1, in the order they join; the request log carries the
// number), sends commanded pushes to every connection of a server type, and sends the scenario's
// scripted pushes (PushRule) right after the requests that trigger them. One write lock per
// connection keeps an answer and a push from interleaving on the wire.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/frames.h"
#include "sim/scenario.h"
#include "sim/tcp_listener.h"

namespace tavrin_sim {

// A reply head with the push's message type and sub-code, then its body.
std::string BuildPushFrame(const PushFrame& frame);

class PushHub {
public:
    class Connection {
    public:
        Connection(int serverType, int number, SimSocket& socket)
            : serverType_(serverType), number_(number), socket_(socket) {}
        int serverType() const { return serverType_; }
        int number() const { return number_; }
        SimSocket& socket() { return socket_; }
        // Both write under the connection's lock; false when the connection must end.
        bool Send(const std::string& bytes);
        bool Deliver(const Answer& answer, const std::optional<Fault>& fault);

    private:
        friend class PushHub;
        const int serverType_;
        const int number_;
        SimSocket& socket_;
        std::mutex writeMutex_;
        std::map<std::string, int> served_;  // requests served per name; the serving thread's alone
    };

    // Joined for as long as it lives.
    class Membership {
    public:
        Membership(PushHub& hub, int serverType, SimSocket& socket);
        ~Membership();
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;
        Connection& connection() { return *connection_; }

    private:
        PushHub& hub_;
        std::shared_ptr<Connection> connection_;
    };

    explicit PushHub(std::vector<PushRule> rules);

    // Counts one served request of the connection and sends the scripted pushes it triggers; runs
    // on the connection's thread. False when a write failed.
    bool Served(Connection& connection, const std::string& requestName);
    // Any thread. Pushes `bytes` to every open connection of the server type; the number reached.
    int Push(int serverType, const std::string& bytes);
    // Ends every open connection of the server type; their threads see the end and leave.
    void CloseAll(int serverType);
    int OpenConnections(int serverType) const;

private:
    std::shared_ptr<Connection> Join(int serverType, SimSocket& socket);
    void Leave(const std::shared_ptr<Connection>& connection);

    const std::vector<PushRule> rules_;
    mutable std::mutex mutex_;
    int lastNumber_ = 0;
    std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace tavrin_sim
