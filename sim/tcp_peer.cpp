/*
 * Plays a scripted peer: the listener hands each accepted socket to Serve, which counts the
 * connection, writes the greeting and then closes, waits without reading, or echoes until the
 * client leaves. The count and the received bytes are shared by all connections under one mutex;
 * the script is not changed after construction. RefusedPort stands apart and only keeps a port
 * bound.
 */
#include "sim/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin_sim {
namespace {

// Bounds each wait, so that both loops look at socket.fd() again and end once it is negative, even
// when the client sends nothing.
constexpr int kIdlePollMs = 100;
constexpr size_t kReadChunk = 64 * 1024;

// Never reads, so the client's sends fill the socket buffers and then time out; returns when the
// client hangs up or the listener closes the socket.
void WaitForHangUp(SimSocket& socket) {
    while (true) {
        int fd = socket.fd();
        if (fd < 0) return;
        // POLLIN is not asked for: unread data would make every poll return at once and the loop
        // would spin.
        pollfd entry{fd, POLLRDHUP, 0};
        int ready = poll(&entry, 1, kIdlePollMs);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    }
}

}  // namespace

TcpPeer::TcpPeer(TcpPeerScript script)
    : script_(std::move(script)), listener_([this](SimSocket& socket) { Serve(socket); }) {}

TcpPeer::~TcpPeer() { listener_.Stop(); }

TcpPeerScript TcpPeer::Echo(std::string greeting) {
    TcpPeerScript script;
    script.greeting = std::move(greeting);
    script.echo = true;
    return script;
}

TcpPeerScript TcpPeer::SendThenClose(std::string bytes) {
    TcpPeerScript script;
    script.greeting = std::move(bytes);
    script.closeAfterGreeting = true;
    return script;
}

TcpPeerScript TcpPeer::Silent() { return TcpPeerScript{}; }

bool TcpPeer::Start(uint16_t port) { return listener_.Start(port); }

std::string TcpPeer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

int TcpPeer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void TcpPeer::Serve(SimSocket& socket) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
    }
    if (!script_.greeting.empty() && !socket.WriteAll(script_.greeting)) return;
    // Tested before echo, so a script with both flags set closes.
    if (script_.closeAfterGreeting) return;  // the listener closes the socket
    if (!script_.echo) {
        WaitForHangUp(socket);
        return;
    }
    std::string chunk(kReadChunk, '\0');
    while (true) {
        int fd = socket.fd();
        if (fd < 0) return;
        if (!WaitSocketReadable(fd, kIdlePollMs)) continue;
        ssize_t n = recv(fd, &chunk[0], chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        {
            // Recorded before the echo, so a client that has its bytes back finds them in
            // Received(). The lock ends before the write, which may block.
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(chunk.data(), static_cast<size_t>(n));
        }
        if (script_.echo && !socket.WriteAll(chunk.data(), static_cast<size_t>(n))) return;
    }
}

RefusedPort::RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // The port stays 0, so bind picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Bound and never listening: the kernel answers every connect with a reset.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace tavrin_sim
