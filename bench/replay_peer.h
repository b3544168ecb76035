// A replay peer for honest floors: it answers each request frame with reply bytes recorded once
// (the upstream simulator's answer, compressed once), and per request does nothing but read the
// frame and write those bytes (a map lookup by the frame). Requests it has not seen yet are forwarded to the upstream once
// and their replies kept. Plain POSIX sockets: nothing of the client's or the simulator's
// protocol code is used, only the two heads' length fields.
// Canned peers answer HTTP (plain or TLS) and fixed-length requests the same way, with answers
// recorded once, over connections kept as long as the client keeps them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <json/json.h>

#include "interface/answer_inflater.h"

namespace tavrin_bench {

constexpr size_t kRequestHead = 14;
constexpr size_t kReplyHead = 13;

inline uint32_t LengthAt(const char* bytes) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[1 + i]);
    return value;
}

inline bool ReadAll(int fd, char* out, size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, out, size, 0);
        if (got <= 0) return false;
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

inline bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

inline int ConnectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A socket listening on an ephemeral loopback port (in `listener`); its port, or 0 when none
// could be had.
inline uint16_t ListenOnLoopback(int& listener, int backlog) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// A TLS write to a connection the client has closed raises SIGPIPE on the writing thread (OpenSSL
// writes with write(), where MSG_NOSIGNAL cannot be passed), which would end the benchmark: a peer's
// serving thread blocks it, as the simulator's do; a blocked thread-directed signal is discarded
// when the thread ends.
inline void BlockSigpipeOnThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A connection from `listener`, sending without delay as the simulator's do (a peer's small answer
// must not wait for the client's delayed acknowledgement of its previous one); -1 when none came.
inline int AcceptOn(int listener) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return fd;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Both ends of one loopback connection made in this process (aborts when none can be made).
inline void ConnectLoopbackPair(int& client, int& server) {
    int listener = -1;
    const uint16_t port = ListenOnLoopback(listener, 1);
    if (port == 0) std::abort();
    client = ConnectTo(port);
    server = AcceptOn(listener);
    ::close(listener);
    if (client < 0 || server < 0) std::abort();
}

// Reads one request frame (head and text); false on a closed or short connection.
inline bool ReadRequestFrame(int fd, std::string& frame) {
    frame.resize(kRequestHead);
    if (!ReadAll(fd, &frame[0], kRequestHead)) return false;
    const uint32_t total = LengthAt(frame.data());
    if (total < kRequestHead) return false;
    frame.resize(total);
    return ReadAll(fd, &frame[kRequestHead], total - kRequestHead);
}

// The server-list document `text` with every address of `serverType` moved to `port` on loopback.
inline std::string RedirectServers(const std::string& text, int serverType, uint16_t port) {
    Json::Value document;
    Json::Reader().parse(text, document);
    for (Json::Value& server : document["ServerList"]) {
        if (server["Type"].asInt() == serverType) server["Port"] = port;
    }
    return Json::FastWriter().write(document);
}

class ReplayPeer {
public:
    explicit ReplayPeer(uint16_t upstreamPort) : upstream_(upstreamPort) {
        port_ = ListenOnLoopback(listener_, 64);
        if (port_ != 0) thread_ = std::thread([this] { Serve(); });
    }
    ~ReplayPeer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    ReplayPeer(const ReplayPeer&) = delete;
    ReplayPeer& operator=(const ReplayPeer&) = delete;

    uint16_t Port() const { return port_; }

    // The recorded reply to a request frame; empty before it was seen.
    std::string ReplyTo(const std::string& frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = replies_.find(Key(frame));
        return found == replies_.end() ? std::string() : found->second;
    }

    // The last request frame served, as the client sent it.
    std::string LastFrame() { return RecentFrame(0); }

    // The frame served `back` requests before the last one (up to kRecentFrames - 1 back); empty
    // when there was none.
    std::string RecentFrame(size_t back) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (back >= kRecentFrames || back >= served_) return std::string();
        return recent_[(served_ - 1 - back) % kRecentFrames];
    }

    // The number of request frames served so far.
    size_t Served() {
        std::lock_guard<std::mutex> lock(mutex_);
        return served_;
    }

    static constexpr size_t kRecentFrames = 4;


private:
    // One connection at a time, as the benchmarks make them: one request each.
    void Serve() {
        std::string frame;
        while (!stop_) {
            const int fd = AcceptOn(listener_);
            if (fd < 0) continue;
            if (ReadRequestFrame(fd, frame)) {
                const std::string* reply = Recorded(frame);
                if (reply != nullptr) WriteAll(fd, reply->data(), reply->size());
            }
            ::close(fd);
        }
    }

    // Requests are told apart by their frames without the session id, which is fresh per call.
    static std::string Key(const std::string& frame) {
        static const std::string kSession = "SessionId=";
        const size_t at = frame.find(kSession);
        if (at == std::string::npos) return frame;
        const size_t end = std::min(frame.find_first_of(",\r", at), frame.size());
        return frame.substr(0, at) + frame.substr(end);
    }

    const std::string* Recorded(const std::string& frame) {
        const std::string key = Key(frame);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            recent_[served_++ % kRecentFrames] = frame;  // a warm string each: no allocation per request
            auto found = replies_.find(key);
            if (found != replies_.end()) return &found->second;
        }
        std::string reply;
        if (!Forward(frame, reply)) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        return &(replies_[key] = std::move(reply));
    }

    bool Forward(const std::string& frame, std::string& reply) const {
        const int fd = ConnectTo(upstream_);
        if (fd < 0) return false;
        bool done = WriteAll(fd, frame.data(), frame.size());
        reply.resize(kReplyHead);
        done = done && ReadAll(fd, &reply[0], kReplyHead);
        if (done) {
            const uint32_t total = LengthAt(reply.data());
            done = total >= kReplyHead;
            if (done) {
                reply.resize(total);
                done = ReadAll(fd, &reply[kReplyHead], total - kReplyHead);
            }
        }
        ::close(fd);
        return done;
    }

    uint16_t upstream_;
    uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> replies_;  // node addresses stay put as replies are added
    std::array<std::string, kRecentFrames> recent_;
    size_t served_ = 0;
};


struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// One side of a connection, plain or TLS.
class Channel {
public:
    Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Channel() {
        ssl_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool Write(const std::string& bytes) {
        if (!ssl_) return WriteAll(fd_, bytes.data(), bytes.size());
        return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // Appends what one read gives; false on a closed connection.
    bool ReadSome(std::string& into) {
        char piece[16384];
        const long got = ssl_ ? SSL_read(ssl_.get(), piece, sizeof piece) : ::recv(fd_, piece, sizeof piece, 0);
        if (got <= 0) return false;
        into.append(piece, static_cast<size_t>(got));
        return true;
    }
    // Bytes that TLS has deciphered already and a read gives without waiting.
    bool Pending() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }
    bool ReadExactly(std::string& into, size_t size) {
        into.clear();
        while (into.size() < size) {
            if (!ReadSome(into)) return false;
        }
        return into.size() == size;
    }

private:
    int fd_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

// A client connection to a loopback port, TLS when asked (the simulator's test CA is not checked:
// the bytes are the point here).
inline std::unique_ptr<Channel> OpenChannel(uint16_t port, bool tls) {
    const int fd = ConnectTo(port);
    if (fd < 0) return nullptr;
    if (!tls) return std::make_unique<Channel>(fd, nullptr);
    static SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = context == nullptr ? nullptr : SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
        if (ssl != nullptr) SSL_free(ssl);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<Channel>(fd, ssl);
}

// The server side of a TLS hand-shake on an accepted `fd` (nothing to do, and `ssl` null, without
// `tls`); false, with nothing left to free, when it fails.
inline bool AcceptTls(SSL_CTX* tls, int fd, SSL*& ssl) {
    ssl = nullptr;
    if (tls == nullptr) return true;
    ssl = SSL_new(tls);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) return true;
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    return false;
}

// A TLS server context with the certificate chain and key of these files; null when they do not load.
inline std::unique_ptr<SSL_CTX, SslFree> ServerTls(const std::string& certificateFile, const std::string& keyFile) {
    std::unique_ptr<SSL_CTX, SslFree> context(SSL_CTX_new(TLS_server_method()));
    if (!context || SSL_CTX_use_certificate_chain_file(context.get(), certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return nullptr;
    }
    return context;
}

inline size_t FindNoCase(const std::string& text, const char* lowerName, size_t end) {
    std::string lower = text.substr(0, end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(lowerName);
}

// Reads one HTTP message whole (a request or an answer): its head, then a body of its
// Content-Length.
inline bool ReadHttpMessage(Channel& channel, std::string& message) {
    message.clear();
    size_t headEnd = std::string::npos;
    while ((headEnd = message.find("\r\n\r\n")) == std::string::npos) {
        if (!channel.ReadSome(message)) return false;
    }
    const size_t lengthAt = FindNoCase(message, "content-length:", headEnd);
    if (lengthAt == std::string::npos) return false;
    const size_t total = headEnd + 4 + std::strtoul(message.c_str() + lengthAt + 15, nullptr, 10);
    while (message.size() < total) {
        if (!channel.ReadSome(message)) return false;
    }
    return message.size() == total;
}

// One HTTP exchange on a kept connection: `request` written, its answer read whole.
inline bool HttpExchange(Channel& channel, const std::string& request, std::string& answer) {
    return channel.Write(request) && ReadHttpMessage(channel, answer);
}

// A peer that answers with canned bytes, on as many requests per connection as the client sends:
//  - every request of one known length with the same answer, one connection at a time on the
//    peer's thread (a fresh connection costs the client no thread start on the peer's side);
//  - or HTTP requests, each with the answer recorded for its exact bytes (an unknown one closes the
//    connection), each connection on a thread of its own, since a client such as libcurl keeps
//    several connections open beside one another.
class CannedPeer {
public:
    CannedPeer(std::string request, std::string answer, SSL_CTX* tls)
        : requestBytes_(request.size()), answer_(std::move(answer)), tls_(tls) {
        Listen();
    }
    // `httpAnswers`: each answer by the request it answers (recorded elsewhere: its Host line is
    // not compared).
    CannedPeer(const std::map<std::string, std::string>& httpAnswers, SSL_CTX* tls) : tls_(tls) {
        for (const auto& exchange : httpAnswers) httpAnswers_.emplace(HttpKey(exchange.first), exchange.second);
        Listen();
    }
    ~CannedPeer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
        for (const std::unique_ptr<Connection>& connection : connections_) {
            {
                std::lock_guard<std::mutex> lock(connection->mutex);
                if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
            }
            connection->thread.join();
        }
    }
    CannedPeer(const CannedPeer&) = delete;
    CannedPeer& operator=(const CannedPeer&) = delete;

    uint16_t Port() const { return port_; }

private:
    // A connection served on a thread of its own; `fd` is -1 once that thread has closed it.
    struct Connection {
        std::mutex mutex;
        int fd = -1;
        std::atomic<bool> ended{false};
        std::thread thread;
    };

    void Listen() {
        port_ = ListenOnLoopback(listener_, 16);
        if (port_ != 0) thread_ = std::thread([this] { Serve(); });
    }

    void Serve() {
        while (!stop_) {
            const int fd = AcceptOn(listener_);
            if (fd < 0) continue;
            if (requestBytes_ > 0) {
                ServeConnection(fd);
                ::close(fd);
                continue;
            }
            JoinEnded();
            auto connection = std::make_unique<Connection>();
            connection->fd = fd;
            Connection* served = connection.get();
            connection->thread = std::thread([this, served] {
                ServeConnection(served->fd);
                std::lock_guard<std::mutex> lock(served->mutex);
                ::close(served->fd);
                served->fd = -1;
                served->ended = true;
            });
            connections_.push_back(std::move(connection));
        }
    }

    // The threads of connections the client has closed.
    void JoinEnded() {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (!(*it)->ended) {
                ++it;
                continue;
            }
            (*it)->thread.join();
            it = connections_.erase(it);
        }
    }

    // Serves the requests of one connection until the client closes it. It works on a duplicate of
    // `fd`, which the caller closes itself: a shutdown of `fd` still ends its reads.
    void ServeConnection(int fd) {
        BlockSigpipeOnThisThread();
        const int own = ::dup(fd);
        if (own < 0) return;
        SSL* ssl = nullptr;
        if (!AcceptTls(tls_, own, ssl)) {
            ::close(own);
            return;
        }
        Channel channel(own, ssl);
        std::string request;
        if (requestBytes_ > 0) {
            while (channel.ReadExactly(request, requestBytes_) && channel.Write(answer_)) {
            }
            return;
        }
        while (ReadHttpMessage(channel, request)) {
            const auto found = httpAnswers_.find(HttpKey(request));
            if (found == httpAnswers_.end() || !channel.Write(found->second)) return;
        }
    }

    // Requests are told apart by their bytes without the Host line: it names the port of the
    // service they were recorded from.
    static std::string HttpKey(const std::string& request) {
        static const std::string kHost = "\r\nHost:";
        const size_t at = request.find(kHost);
        if (at == std::string::npos) return request;
        const size_t end = request.find("\r\n", at + kHost.size());
        return end == std::string::npos ? request : request.substr(0, at) + request.substr(end);
    }

    const size_t requestBytes_ = 0;
    const std::string answer_;
    std::map<std::string, std::string> httpAnswers_;  // by HttpKey; set before the peer's thread starts
    SSL_CTX* tls_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::list<std::unique_ptr<Connection>> connections_;  // the serving thread's, then the destructor's
};



// The floor of one request: a fresh loopback connection, the frame sent, the reply read into a
// warm buffer that is never zeroed, a gzip body inflated with the library's inflater into a warm
// buffer. What a client cannot avoid doing with the same bytes.
class FloorClient {
public:
    void Exchange(uint16_t port, const std::string& frame) {
        const int fd = ConnectTo(port);
        char head[kReplyHead];
        if (fd < 0 || !WriteAll(fd, frame.data(), frame.size()) || !ReadAll(fd, head, kReplyHead)) std::abort();
        const uint32_t total = LengthAt(head);
        if (total < kReplyHead) std::abort();
        const size_t bodyBytes = total - kReplyHead;
        Reserve(body_, bodyCapacity_, bodyBytes);
        if (!ReadAll(fd, body_.get(), bodyBytes)) std::abort();
        ::close(fd);
        bodyLength_ = bodyBytes;
        if (static_cast<uint8_t>(head[7]) == 2) Inflate();
        benchmark::DoNotOptimize(body_.get());
    }

    size_t BodyBytes() const { return bodyLength_; }
    size_t InflatedBytes() const { return inflatedLength_; }
    const char* Inflated() const { return inflated_.get(); }

private:
    void Inflate() {
        const auto* end = reinterpret_cast<const unsigned char*>(body_.get() + bodyLength_);
        const size_t size = bodyLength_ < 18 ? 0
                                              : static_cast<size_t>(end[-4]) | static_cast<size_t>(end[-3]) << 8 |
                                                    static_cast<size_t>(end[-2]) << 16 |
                                                    static_cast<size_t>(end[-1]) << 24;
        Reserve(inflated_, inflatedCapacity_, size);
        int64_t produced = 0;
        if (tavrin::InflateGzipInto(body_.get(), static_cast<int64_t>(bodyLength_), inflated_.get(),
                                    static_cast<int64_t>(inflatedCapacity_), produced) != 0) {
            std::abort();
        }
        inflatedLength_ = static_cast<size_t>(produced);
        benchmark::DoNotOptimize(inflated_.get());
    }

    // Grows a buffer (not zeroed) when it is too small; a warm buffer is kept as it is.
    static void Reserve(std::unique_ptr<char[]>& buffer, size_t& capacity, size_t bytes) {
        if (capacity >= bytes + 1) return;
        buffer.reset(new char[bytes + 1]);
        capacity = bytes + 1;
    }

    std::unique_ptr<char[]> body_;
    size_t bodyCapacity_ = 0;
    size_t bodyLength_ = 0;
    std::unique_ptr<char[]> inflated_;
    size_t inflatedCapacity_ = 0;
    size_t inflatedLength_ = 0;
};

}  // namespace tavrin_bench
