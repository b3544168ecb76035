#pragma once
// Loopback proxies for connection tests: HTTP CONNECT (optionally demanding Basic credentials
// and answering 407 without them), SOCKS4, and SOCKS5 (with or without user name and password).
// Each tunnels to a loopback port after its hand-shake and can write its hand-shake replies in
// pieces with small pauses, to show that a client reads them completely and loses no tunnel byte.
#include <cstdint>
#include <string>

#include "sim/request_log.h"
#include "sim/tcp_listener.h"

namespace tavrin_sim {

struct ProxyOptions {
    std::string user;       // non-empty: the proxy demands these credentials
    std::string password;
    int replyPieces = 1;    // each hand-shake reply is written in this many pieces
    int pieceGapMs = 20;    // pause between pieces
    // Holds the final piece of the last reply back until the tunnelled peer's first bytes have
    // arrived (up to 500 ms), and writes them in the same segment.
    bool joinPeerBytesToReply = false;
};

class ProxyServer {
public:
    enum class Kind { HttpConnect, Socks4, Socks5 };

    ProxyServer(Kind kind, ProxyOptions options);
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    bool Start(uint16_t port = 0);
    uint16_t Port() const { return listener_.Port(); }
    void Stop() { listener_.Stop(); }

    // One entry per hand-shake: server "proxy", name "http", "socks4" or "socks5", `bytes` the
    // raw hand-shake as received, `text` "granted" or why it was refused.
    const RequestLog& Log() const { return log_; }

private:
    // Each runs on the listener's thread of its connection.
    void Serve(SimSocket& client);
    void ServeHttp(SimSocket& client);
    void ServeSocks4(SimSocket& client);
    void ServeSocks5(SimSocket& client);
    void GrantAndRelay(SimSocket& client, SimSocket& target, const std::string& reply);
    void WriteReply(SimSocket& client, const std::string& reply, const std::string& joined);

    Kind kind_;
    ProxyOptions options_;
    RequestLog log_;
    TcpListener listener_;
};

}  // namespace tavrin_sim
