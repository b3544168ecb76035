#include "sim/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin_sim {
namespace {

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

SimSocket::~SimSocket() { Release(); }

// Only shuts the connection down: another thread may still be blocked reading this descriptor,
// and closing it here would let a new connection reuse the number under that reader.
void SimSocket::Close() {
    std::lock_guard<std::mutex> lock(closeMutex_);
    closed_ = true;
    int fd = fd_.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void SimSocket::Release() {
    std::lock_guard<std::mutex> lock(closeMutex_);
    closed_ = true;
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);  // the peer sees an orderly end even with unread bytes left
        close(fd);
    }
}

bool SimSocket::ReadSome(std::string& out, size_t maxBytes, int timeoutMs) {
    int fd = fd_.load();
    if (fd < 0 || closed_ || !WaitSocketReadable(fd, timeoutMs)) return false;
    size_t old = out.size();
    out.resize(old + maxBytes);
    ssize_t n;
    do {
        n = recv(fd, &out[old], maxBytes, 0);
    } while (n < 0 && errno == EINTR);
    out.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    return n > 0;
}

bool SimSocket::ReadExact(size_t count, std::string& out, int timeoutMs) {
    size_t target = out.size() + count;
    while (out.size() < target) {
        if (!ReadSome(out, target - out.size(), timeoutMs)) return false;
    }
    return true;
}

bool SimSocket::ReadAtLeast(size_t count, std::string& out, size_t readAhead, int timeoutMs) {
    while (out.size() < count) {
        if (!ReadSome(out, count - out.size() + readAhead, timeoutMs)) return false;
    }
    return true;
}

bool SimSocket::ReadUntil(const std::string& delimiter, std::string& out, size_t maxBytes, int timeoutMs) {
    size_t start = out.size();
    while (out.find(delimiter, start) == std::string::npos) {
        if (out.size() - start >= maxBytes) return false;
        // One byte at a time, so nothing after the delimiter is consumed.
        if (!ReadSome(out, 1, timeoutMs)) return false;
    }
    return true;
}

bool SimSocket::WriteAll(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        int fd = fd_.load();
        if (fd < 0 || closed_) return false;
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::unique_ptr<SimSocket> ConnectLoopback(uint16_t port, int timeoutMs) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<SimSocket>(fd);
}

TcpListener::TcpListener(Handler handler) : handler_(std::move(handler)) {}

TcpListener::~TcpListener() { Stop(); }

bool TcpListener::Start(uint16_t port) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = LoopbackAddress(port);
    socklen_t len = sizeof addr;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 128) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    port_ = ntohs(addr.sin_port);
    running_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// Runs on the listener's accept thread. RequestStop wakes the poll by shutting the listening
// socket down; its limit only bounds the wait, long enough that a lost wake shows in a stop's time.
void TcpListener::AcceptLoop() {
    constexpr int kAcceptPollMs = 30000;
    while (running_) {
        if (!WaitSocketReadable(listenFd_, kAcceptPollMs)) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto socket = std::make_shared<SimSocket>(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) break;
        ReapFinished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        connections_.push_back(Connection{socket, done, std::thread([this, socket, done] {
                                              handler_(*socket);
                                              socket->Release();
                                              done->store(true);
                                          })});
    }
}

// Joins the threads of connections that have ended, so that a long run keeps no dead threads.
// Called with mutex_ held.
void TcpListener::ReapFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

int TcpListener::Serving() {
    std::lock_guard<std::mutex> lock(mutex_);
    int serving = 0;
    for (const Connection& c : connections_) serving += c.done->load() ? 0 : 1;
    return serving;
}

void TcpListener::DropConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection& c : connections_) c.socket->Close();
}

// Wakes every thread of the listener without waiting for any: a shut-down listening socket ends
// the accept thread's poll at once, and a shut-down connection ends its handler's read.
void TcpListener::RequestStop() {
    if (!running_.exchange(false)) return;
    if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection& c : connections_) c.socket->Close();
}

void TcpListener::Stop() {
    RequestStop();
    if (acceptThread_.joinable()) acceptThread_.join();
    // Closed only once the accept thread has left, so that no new socket can take its number.
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    std::vector<Connection> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    for (Connection& c : connections) c.socket->Close();
    for (Connection& c : connections) c.thread.join();
}

bool WaitSocketReadable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    while (true) {
        int ready = poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

}  // namespace tavrin_sim
