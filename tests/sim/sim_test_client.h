#pragma once
// A minimal client for the simulator's own tests: sends frames over loopback and reads replies
// byte by byte, so that a test sees exactly what the wire carried.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "sim/frames.h"
#include "sim/tcp_listener.h"
#include "tests/scratch_folder.h"

namespace sim_test {

struct Reply {
    bool complete = false;  // the head and the announced body arrived
    std::string head;       // the 13 head bytes
    std::string body;       // what arrived of the body
    tavrin_sim::ReplyHead parsed;
};

// Reads one reply; `complete` stays false when the connection ends early.
inline Reply ReadReply(tavrin_sim::SimSocket& socket, int timeoutMs = 5000) {
    Reply reply;
    if (!socket.ReadExact(tavrin_sim::kReplyHeadSize, reply.head, timeoutMs)) return reply;
    reply.parsed = tavrin_sim::ParseReplyHead(reply.head);
    if (reply.parsed.total < static_cast<int32_t>(tavrin_sim::kReplyHeadSize)) {
        reply.complete = true;
        return reply;
    }
    size_t bodySize = static_cast<size_t>(reply.parsed.total) - tavrin_sim::kReplyHeadSize;
    reply.complete = bodySize == 0 || socket.ReadExact(bodySize, reply.body, timeoutMs);
    return reply;
}

// One request on a fresh connection, as the client library does it.
inline Reply Exchange(uint16_t port, const std::string& frame, int timeoutMs = 5000) {
    auto socket = tavrin_sim::ConnectLoopback(port);
    if (!socket || !socket->WriteAll(frame)) return Reply{};
    return ReadReply(*socket, timeoutMs);
}

// True when the peer closes the connection within `timeoutMs` without sending anything more;
// false on data or when the connection is still open at the end.
inline bool PeerClosed(tavrin_sim::SimSocket& socket, int timeoutMs = 5000) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char byte;
    return recv(socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A data request frame around a request text.
inline std::string DataFrame(const std::string& text) {
    return tavrin_sim::BuildRequestFrame(tavrin_sim::kDataRequestType, 5, text);
}

inline std::string CodeTypeText(const std::string& codes) {
    return "$-rpt\r\n$name=Code_Type\r\n$secucode=" + codes + "\r\n$type=0";
}

// A fresh folder under the system's temporary folder, removed with the object.
using TempDir = tavrin_test::ScratchFolder;

}  // namespace sim_test
