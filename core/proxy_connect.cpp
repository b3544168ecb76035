/*
 * Negotiates a tunnel over a socket that already reaches a proxy, and holds the process-wide proxy
 * record with its lock. Each handshake builds its request in memory, sends it through SendAll,
 * reads the answer through RecvExact or RecvHttpReplyHead, and reports a failed exchange as a log
 * line naming the proxy plus code 5. The handshakes use only the record passed to them, not the
 * global one or its lock, so a caller can take a snapshot and run the slow network exchange
 * without holding the lock. They leave the socket open on failure, with part of the reply possibly
 * consumed.
 */
#include "core/proxy_connect.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/log_writer.h"
#include "core/text_helpers.h"

namespace tavrin {
namespace {

constexpr int kHandshakeOk = 0;
constexpr int kHandshakeFailed = 5;
// Longest CONNECT reply head accepted (status line and headers).
constexpr size_t kMaxHttpReplyHead = 4096;
constexpr const char kHttpReplyEnd[] = "\r\n\r\n";
constexpr uint8_t kSocks4Version = 4;
constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kSocks5NoAuth = 0;
constexpr uint8_t kSocks5UserPassword = 2;
constexpr uint8_t kSocks5AuthVersion = 1;
constexpr uint8_t kSocksConnect = 1;
constexpr uint8_t kSocks5AddressIPv4 = 1;
constexpr uint8_t kSocks5AddressDomain = 3;
constexpr uint8_t kSocks5AddressIPv6 = 4;

// Loops because one send may accept only part of the data: if 60 of 100 bytes go out, the next
// pass starts 60 bytes on with 40 left.
bool SendAll(SocketHandle socket, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t sent = SocketSend(socket, bytes, size);
        // An interrupted call moved no data, so the same range is tried again. This test must
        // precede the next one, which would take the negative result for a failure.
        if (sent < 0 && SocketLastError() == kSockErrInterrupted) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads exactly `size` bytes: a reply that arrives in pieces is gathered, and nothing past it is taken.
bool RecvExact(SocketHandle socket, void* buffer, size_t size) {
    char* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t got = SocketRecv(socket, bytes, size);
        if (got < 0 && SocketLastError() == kSockErrInterrupted) continue;
        // Zero means the peer closed the connection. Bytes gathered before that are already gone
        // from the socket, so the caller cannot simply repeat the read.
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Reads the reply head up to and including its blank line, and not one byte further: the bytes
// after it already belong to the tunnel. Peeks first, then takes only what belongs to the head.
bool RecvHttpReplyHead(SocketHandle socket, std::string& head) {
    char peeked[1024];
    while (head.size() < kMaxHttpReplyHead) {
        // Caps the peek so that the head never grows past its limit: with 4000 bytes held, at most
        // 96 more are looked at.
        size_t room = std::min(sizeof peeked, kMaxHttpReplyHead - head.size());
        ssize_t got = SocketRecv(socket, peeked, room, MSG_PEEK);
        if (got < 0 && SocketLastError() == kSockErrInterrupted) continue;
        if (got <= 0) return false;
        // The blank line may straddle what was taken before and what is peeked now.
        size_t searchFrom = head.size() >= 3 ? head.size() - 3 : 0;
        std::string candidate = head;
        candidate.append(peeked, static_cast<size_t>(got));
        size_t end = candidate.find(kHttpReplyEnd, searchFrom);
        // Example: `head` holds 10 bytes ending in "\r\n\r" and the peek shows "\nXYZ". The blank
        // line is found at 7, so take = 7 + 4 - 10 = 1, and "XYZ" stays in the socket.
        size_t take = end == std::string::npos ? static_cast<size_t>(got)
                                               : end + std::strlen(kHttpReplyEnd) - head.size();
        size_t oldSize = head.size();
        head.resize(oldSize + take);
        if (!RecvExact(socket, &head[oldSize], take)) return false;
        if (end != std::string::npos) return true;
    }
    return false;
}

enum class HandshakeKind { Http, Socks4, Socks5 };

void LogProxyFailure(HandshakeKind kind, const ProxySetting& proxy) {
    switch (kind) {
        case HandshakeKind::Http:
            LogError("connect http/https proxy [%s:%d] fail.\n", proxy.address.c_str(), proxy.port);
            break;
        case HandshakeKind::Socks4:
            LogError("connect sock4 proxy [%s:%d] fail.\n", proxy.address.c_str(), proxy.port);
            break;
        case HandshakeKind::Socks5:
            LogError("connect sock5 proxy [%s:%d] fail.\n", proxy.address.c_str(), proxy.port);
            break;
    }
}

// Logs the reason itself; the caller then adds the line that names the proxy.
bool CredentialsTooLong(const ProxySetting& proxy) {
    if (proxy.user.size() <= kMaxProxyCredentialBytes && proxy.password.size() <= kMaxProxyCredentialBytes) {
        return false;
    }
    LogError("proxy user or password longer than %d bytes.\n", static_cast<int>(kMaxProxyCredentialBytes));
    return true;
}

// The peer's IPv4 address (network order) and port (network order) as SOCKS puts them on the wire.
bool PeerEndpoint(const char* host, int port, uint8_t out[6]) {
    in_addr address{};
    if (!ParseIPv4(host, address) || port < 0 || port > 65535) return false;
    // The range check above keeps this cast from wrapping (65536 would become port 0). Port 8080,
    // 0x1F90, is stored as the bytes 1F 90.
    uint16_t networkPort = htons(static_cast<uint16_t>(port));
    std::memcpy(out, &address, 4);
    std::memcpy(out + 4, &networkPort, 2);
    return true;
}

// Reads the rest of a SOCKS5 connect reply after its 4-byte head: the bound address and port.
bool SkipSocks5BoundAddress(SocketHandle socket, uint8_t addressType) {
    // Large enough for the longest case, a 255-byte name plus the 2-byte port.
    uint8_t scratch[256 + 2];
    size_t rest;
    switch (addressType) {
        case kSocks5AddressIPv4:
            rest = 4 + 2;
            break;
        case kSocks5AddressIPv6:
            rest = 16 + 2;
            break;
        case kSocks5AddressDomain: {
            uint8_t length = 0;
            if (!RecvExact(socket, &length, 1)) return false;
            rest = static_cast<size_t>(length) + 2;
            break;
        }
        default:
            // The length of an unknown address type is unknown too, so the end of the reply cannot
            // be found and the handshake has to fail.
            return false;
    }
    return RecvExact(socket, scratch, rest);
}

}  // namespace

ProxySetting& GlobalProxySetting() {
    static ProxySetting setting;
    return setting;
}

CriticalSection& GlobalProxyLock() {
    static CriticalSection lock;
    return lock;
}

void InitProxySetting(ProxySetting& record) { record = ProxySetting{}; }

void SetProxyGlobals(const ProxySetting& record) {
    ProxySetting& global = GlobalProxySetting();
    if (&record != &global) global = record;
}

ProxySetting SnapshotProxySetting() {
    CriticalSectionGuard guard(GlobalProxyLock());
    // The returned copy is made before `guard` is destroyed, so the strings are copied while the
    // lock is still held.
    return GlobalProxySetting();
}

int HttpProxyConnect(SocketHandle socket, const ProxySetting& proxy, const char* host, int port) {
    // With an empty user name the request goes out without credentials, even when `needAuth` is
    // set.
    const bool withCredentials = proxy.needAuth && !proxy.user.empty();
    if (withCredentials && CredentialsTooLong(proxy)) {
        LogProxyFailure(HandshakeKind::Http, proxy);
        return kHandshakeFailed;
    }
    const std::string target = std::string(host) + ":" + std::to_string(port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (withCredentials) {
        const std::string pair = proxy.user + ":" + proxy.password;
        const std::string credentials = Base64EncodeToString(pair.data(), static_cast<int>(pair.size()));
        request += "Authorization: Basic " + credentials + "\r\nProxy-Authorization: Basic " + credentials + "\r\n";
    }
    request += "\r\n";

    std::string head;
    if (SendAll(socket, request.data(), request.size()) && RecvHttpReplyHead(socket, head) &&
        head.find("200 Connection established") != std::string::npos) {
        return kHandshakeOk;
    }
    LogProxyFailure(HandshakeKind::Http, proxy);
    return kHandshakeFailed;
}

int Socks4Connect(SocketHandle socket, const ProxySetting& proxy, const char* host, int port) {
    uint8_t endpoint[6];
    if (PeerEndpoint(host, port, endpoint)) {
        // Version, command, port, address, then an empty user id.
        uint8_t request[9] = {kSocks4Version, kSocksConnect};
        std::memcpy(request + 2, endpoint + 4, 2);
        std::memcpy(request + 4, endpoint, 4);
        request[8] = 0;
        uint8_t reply[8];
        // Only the first two reply bytes are judged, but all eight are read; the other six would
        // otherwise appear as the first bytes of the tunnel.
        if (SendAll(socket, request, sizeof request) && RecvExact(socket, reply, sizeof reply) && reply[0] == 0 &&
            reply[1] == kSocks4Granted) {
            return kHandshakeOk;
        }
    }
    LogProxyFailure(HandshakeKind::Socks4, proxy);
    return kHandshakeFailed;
}

int Socks5Connect(SocketHandle socket, const ProxySetting& proxy, const char* host, int port) {
    auto fail = [&] {
        LogProxyFailure(HandshakeKind::Socks5, proxy);
        return kHandshakeFailed;
    };
    uint8_t endpoint[6];
    if (!PeerEndpoint(host, port, endpoint)) return fail();
    const bool withCredentials = proxy.needAuth && !proxy.user.empty();
    if (withCredentials && CredentialsTooLong(proxy)) return fail();

    const uint8_t offered = withCredentials ? kSocks5UserPassword : kSocks5NoAuth;
    const uint8_t greeting[3] = {kSocks5Version, 1, offered};
    uint8_t choice[2];
    if (!SendAll(socket, greeting, sizeof greeting) || !RecvExact(socket, choice, sizeof choice)) return fail();
    // The proxy must pick the one method offered; credentials go only where they were meant to.
    if (choice[0] != kSocks5Version || choice[1] != offered) return fail();

    if (offered == kSocks5UserPassword) {
        // Each credential follows its own length byte: "bob" with "pw" gives 01 03 b o b 02 p w.
        // CredentialsTooLong has already limited both to 255, so the one-byte casts lose nothing.
        std::string auth;
        auth.push_back(static_cast<char>(kSocks5AuthVersion));
        auth.push_back(static_cast<char>(proxy.user.size()));
        auth += proxy.user;
        auth.push_back(static_cast<char>(proxy.password.size()));
        auth += proxy.password;
        uint8_t status[2];
        if (!SendAll(socket, auth.data(), auth.size()) || !RecvExact(socket, status, sizeof status) ||
            status[0] != kSocks5AuthVersion || status[1] != 0) {
            return fail();
        }
    }

    uint8_t request[10] = {kSocks5Version, kSocksConnect, 0, kSocks5AddressIPv4};
    std::memcpy(request + 4, endpoint, 6);
    uint8_t replyHead[4];
    // The order of the tests matters: the bound address is read only after the head reports
    // success, and its type byte tells how much follows. Success therefore means the whole reply
    // has been consumed and the next byte belongs to the tunnel.
    if (!SendAll(socket, request, sizeof request) || !RecvExact(socket, replyHead, sizeof replyHead) ||
        replyHead[0] != kSocks5Version || replyHead[1] != 0 || !SkipSocks5BoundAddress(socket, replyHead[3])) {
        return fail();
    }
    return kHandshakeOk;
}

}  // namespace tavrin
