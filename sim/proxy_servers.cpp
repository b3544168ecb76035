/*
 * Plays the proxy side of three hand-shakes on one listener. Serve picks the protocol from the
 * kind given at construction; its handler reads the request under a time limit and connects to a
 * port on 127.0.0.1. A granted request goes through GrantAndRelay, which writes the reply and then
 * copies bytes both ways until a side ends. The outcome is logged before its reply is written, so
 * a client that has its answer already stands in the log.
 */
#include "sim/proxy_servers.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tavrin_sim {
namespace {

constexpr size_t kMaxRequestHead = 8192;
// Up to three request heads are read per connection, so a client can fail with its credentials
// twice and still get its tunnel on the third.
constexpr int kMaxHttpAttempts = 3;
constexpr int kHandshakeReadMs = 5000;
constexpr int kJoinWaitMs = 500;
constexpr int kRelayPollMs = 100;
constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kSocks4Rejected = 91;
constexpr uint8_t kSocks5NoAuth = 0;
constexpr uint8_t kSocks5UserPassword = 2;
constexpr uint8_t kSocks5NoAcceptableMethod = 0xFF;
constexpr uint8_t kSocks5Refused = 5;

std::string Base64(const std::string& bytes) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL: 5 bytes need 4 * 2 + 1 = 9. The resize below drops that NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(std::max(written, 0)));
    return out;
}

// The value of header `name` in an HTTP request head, or empty.
std::string HeaderValue(const std::string& head, const std::string& name) {
    // The leading line break ties the name to the start of a header line, so the same text inside
    // another value does not match. The case must match too, with one space after the colon.
    std::string key = "\r\n" + name + ": ";
    size_t start = head.find(key);
    if (start == std::string::npos) return "";
    start += key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// Forwards bytes both ways until either side ends.
void Relay(SimSocket& client, SimSocket& target) {
    char buffer[16 * 1024];
    while (true) {
        // Both descriptors are read again each round, and the poll waits at most 100 ms, so an
        // idle relay soon notices a socket whose fd() has turned negative.
        int clientFd = client.fd();
        int targetFd = target.fd();
        if (clientFd < 0 || targetFd < 0) return;
        pollfd fds[2] = {{clientFd, POLLIN, 0}, {targetFd, POLLIN, 0}};
        int ready = poll(fds, 2, kRelayPollMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            SimSocket& other = i == 0 ? target : client;
            if (!other.WriteAll(buffer, static_cast<size_t>(n))) return;
        }
    }
}

}  // namespace

ProxyServer::ProxyServer(Kind kind, ProxyOptions options)
    : kind_(kind), options_(std::move(options)), listener_([this](SimSocket& client) { Serve(client); }) {}

// Ends the listener first, while the options and the log that connections use are still alive.
ProxyServer::~ProxyServer() { listener_.Stop(); }

bool ProxyServer::Start(uint16_t port) { return listener_.Start(port); }

void ProxyServer::Serve(SimSocket& client) {
    switch (kind_) {
        case Kind::HttpConnect:
            ServeHttp(client);
            break;
        case Kind::Socks4:
            ServeSocks4(client);
            break;
        case Kind::Socks5:
            ServeSocks5(client);
            break;
    }
}

void ProxyServer::ServeHttp(SimSocket& client) {
    // The connection stays open after a 407, as a client that negotiates authentication retries
    // on it with its credentials.
    for (int attempt = 0; attempt < kMaxHttpAttempts; ++attempt) {
        std::string head;
        if (!client.ReadUntil("\r\n\r\n", head, kMaxRequestHead, kHandshakeReadMs)) return;
        auto refuse = [&](const std::string& reply, const char* why) {
            log_.Add({"proxy", "http", why, head});
            client.WriteAll(reply);
        };
        const std::string prefix = "CONNECT 127.0.0.1:";
        if (head.compare(0, prefix.size(), prefix) != 0) {
            return refuse("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "bad request");
        }
        int targetPort = std::atoi(head.c_str() + prefix.size());
        // An empty user switches the check off. Otherwise the header must equal the encoded
        // user:password pair exactly; a missing header reads as empty and gets the 407 as well.
        if (!options_.user.empty() &&
            HeaderValue(head, "Proxy-Authorization") != "Basic " + Base64(options_.user + ":" + options_.password)) {
            refuse(
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"sim\"\r\n"
                "Content-Length: 0\r\n\r\n",
                "credentials");
            continue;
        }
        auto target = ConnectLoopback(static_cast<uint16_t>(targetPort));
        if (!target) return refuse("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "target refused");
        log_.Add({"proxy", "http", "granted", head});
        GrantAndRelay(client, *target, "HTTP/1.1 200 Connection established\r\nProxy-Agent: tavrin-sim\r\n\r\n");
        return;
    }
}

void ProxyServer::ServeSocks4(SimSocket& client) {
    // Version, command, port, address, then a user id ending in NUL.
    std::string request;
    if (!client.ReadExact(8, request, kHandshakeReadMs) ||
        !client.ReadUntil(std::string(1, '\0'), request, 256, kHandshakeReadMs)) {
        return;
    }
    // The reply is 8 bytes: a zero, the result code, then the request's port and address echoed
    // from offsets 2 to 7.
    std::string reply(8, '\0');
    reply.replace(2, 6, request, 2, 6);
    const bool loopback = std::memcmp(request.data() + 4, "\x7f\x00\x00\x01", 4) == 0;
    std::unique_ptr<SimSocket> target;
    if (request[0] == 4 && request[1] == 1 && loopback) {
        // The port comes high byte first, and the uint8_t casts keep bytes above 0x7F from turning
        // negative: 0x23 0x29 gives 9001.
        uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(request[2]) << 8) | static_cast<uint8_t>(request[3]));
        target = ConnectLoopback(port);
    }
    if (!target) {
        reply[1] = static_cast<char>(kSocks4Rejected);
        log_.Add({"proxy", "socks4", "rejected", request});
        WriteReply(client, reply, "");
        return;
    }
    log_.Add({"proxy", "socks4", "granted", request});
    reply[1] = static_cast<char>(kSocks4Granted);
    GrantAndRelay(client, *target, reply);
}

void ProxyServer::ServeSocks5(SimSocket& client) {
    // Collects the bytes of all stages in order, for the log; each later stage therefore notes its
    // start offset in it.
    std::string handshake;
    auto refuse = [&](const std::string& reply, const char* why) {
        log_.Add({"proxy", "socks5", why, handshake});
        if (!reply.empty()) WriteReply(client, reply, "");
    };
    if (!client.ReadExact(2, handshake, kHandshakeReadMs) || handshake[0] != 5 ||
        !client.ReadExact(static_cast<uint8_t>(handshake[1]), handshake, kHandshakeReadMs)) {
        return refuse("", "bad greeting");
    }
    const std::string methods = handshake.substr(2);
    const uint8_t wanted = options_.user.empty() ? kSocks5NoAuth : kSocks5UserPassword;
    if (methods.find(static_cast<char>(wanted)) == std::string::npos) {
        // Braces make a string of the two bytes 5 and 0xFF; parentheses would mean five copies of
        // one character.
        return refuse(std::string{5, static_cast<char>(kSocks5NoAcceptableMethod)}, "no acceptable method");
    }
    WriteReply(client, std::string{5, static_cast<char>(wanted)}, "");

    if (wanted == kSocks5UserPassword) {
        // RFC 1929: version 1, user length and user, password length and password.
        size_t start = handshake.size();
        if (!client.ReadExact(2, handshake, kHandshakeReadMs)) return refuse("", "bad authentication");
        uint8_t userLength = static_cast<uint8_t>(handshake[start + 1]);
        // Reads one byte beyond the user, the password length, which back() then picks up. With
        // start 3 and a 3-byte user, the user lies at 5 to 7, that length at 8 and the password
        // from 9.
        if (!client.ReadExact(userLength + 1u, handshake, kHandshakeReadMs)) return refuse("", "bad authentication");
        uint8_t passwordLength = static_cast<uint8_t>(handshake.back());
        if (!client.ReadExact(passwordLength, handshake, kHandshakeReadMs)) return refuse("", "bad authentication");
        std::string user = handshake.substr(start + 2, userLength);
        std::string password = handshake.substr(start + 3 + userLength, passwordLength);
        if (handshake[start] != 1 || user != options_.user || password != options_.password) {
            return refuse(std::string{1, 1}, "credentials");
        }
        WriteReply(client, std::string{1, 0}, "");
    }

    size_t start = handshake.size();
    if (!client.ReadExact(10, handshake, kHandshakeReadMs)) return refuse("", "bad request");
    std::string request = handshake.substr(start);
    // Both answers reuse the request's layout, with byte 1 changed from the command to the result:
    // 5 here, 0 when granted.
    std::string failure = request;
    failure[1] = static_cast<char>(kSocks5Refused);
    if (request[0] != 5 || request[1] != 1 || request[3] != 1 || request.compare(4, 4, "\x7f\x00\x00\x01", 4) != 0) {
        return refuse(failure, "bad request");
    }
    uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(request[8]) << 8) | static_cast<uint8_t>(request[9]));
    auto target = ConnectLoopback(port);
    if (!target) return refuse(failure, "target refused");
    log_.Add({"proxy", "socks5", "granted", handshake});
    std::string reply = request;
    reply[1] = 0;
    GrantAndRelay(client, *target, reply);
}

void ProxyServer::GrantAndRelay(SimSocket& client, SimSocket& target, const std::string& reply) {
    std::string joined;
    // Bytes taken from the target here would be missing from the relay, so they must go out with
    // the reply. If none come in time, joined stays empty and the reply goes alone.
    if (options_.joinPeerBytesToReply) target.ReadSome(joined, 4096, kJoinWaitMs);
    WriteReply(client, reply, joined);
    Relay(client, target);
}

void ProxyServer::WriteReply(SimSocket& client, const std::string& reply, const std::string& joined) {
    const size_t pieces = static_cast<size_t>(std::max(1, options_.replyPieces));
    // Rounds up, so 8 bytes in 3 pieces go as 3, 3 and 2. A reply shorter than the piece count
    // goes one byte at a time. A count below 1 is taken as 1, which also keeps the division from
    // zero.
    const size_t pieceSize = std::max<size_t>(1, (reply.size() + pieces - 1) / pieces);
    for (size_t offset = 0; offset < reply.size(); offset += pieceSize) {
        std::string piece = reply.substr(offset, pieceSize);
        bool last = offset + pieceSize >= reply.size();
        if (last) piece += joined;
        if (!client.WriteAll(piece)) return;
        if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(options_.pieceGapMs));
    }
}

}  // namespace tavrin_sim
