/*
 * Keeps the list of open push connections and lets several threads write to them. Connections
 * enter and leave through a Membership, which must not outlive its socket. The hub's mutex guards
 * the list, and each connection's own mutex keeps its writes whole; where both are needed, the
 * hub's is taken first.
 */
#include "sim/push_hub.h"

#include <sys/socket.h>

#include <algorithm>

namespace tavrin_sim {

std::string BuildPushFrame(const PushFrame& frame) {
    ReplyHead head;
    // The total counts the head as well as the body.
    head.total = static_cast<int32_t>(kReplyHeadSize + frame.body.size());
    head.messageType = frame.messageType;
    head.subCode = frame.subCode;
    return BuildReplyHead(head) + frame.body;
}

bool PushHub::Connection::Send(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    return socket_.WriteAll(bytes);
}

bool PushHub::Connection::Deliver(const Answer& answer, const std::optional<Fault>& fault) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    return DeliverAnswer(socket_, answer, fault);
}

PushHub::Membership::Membership(PushHub& hub, int serverType, SimSocket& socket)
    : hub_(hub), connection_(hub.Join(serverType, socket)) {}

PushHub::Membership::~Membership() { hub_.Leave(connection_); }

PushHub::PushHub(std::vector<PushRule> rules) : rules_(std::move(rules)) {}

std::shared_ptr<PushHub::Connection> PushHub::Join(int serverType, SimSocket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers count up from 1 and are not used again after a connection leaves.
    auto connection = std::make_shared<Connection>(serverType, ++lastNumber_, socket);
    connections_.push_back(connection);
    return connection;
}

// Waits for a Push or CloseAll in progress; once it returns, neither can reach the connection's
// socket.
void PushHub::Leave(const std::shared_ptr<Connection>& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), connection), connections_.end());
}

bool PushHub::Served(Connection& connection, const std::string& requestName) {
    // Counted per connection and per name, so a rule with afterCount 3 fires at the third such
    // request of a connection and not again.
    const int count = ++connection.served_[requestName];
    for (const PushRule& rule : rules_) {
        if (rule.serverType == connection.serverType() && rule.afterRequest == requestName &&
            rule.afterCount == count && !connection.Send(BuildPushFrame(rule.frame)))
            return false;
    }
    return true;
}

int PushHub::Push(int serverType, const std::string& bytes) {
    // Under the hub's lock, so no connection's socket goes away while it is written to.
    std::lock_guard<std::mutex> lock(mutex_);
    int reached = 0;
    for (const auto& connection : connections_) {
        // A failed write is left out of the count; the connection stays listed until its own
        // thread leaves.
        if (connection->serverType() == serverType && connection->Send(bytes)) ++reached;
    }
    return reached;
}

void PushHub::CloseAll(int serverType) {
    // Shut down only: the connection's own thread sees the end and closes the socket, so no
    // thread can read from a descriptor number that a new connection has taken meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& connection : connections_) {
        const int fd = connection->socket().fd();
        if (connection->serverType() == serverType && fd >= 0) shutdown(fd, SHUT_RDWR);
    }
}

int PushHub::OpenConnections(int serverType) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                          [serverType](const auto& c) { return c->serverType() == serverType; }));
}

}  // namespace tavrin_sim
