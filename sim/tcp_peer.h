#pragma once
// A scriptable TCP peer on loopback for connection tests: it greets, then echoes (recording what
// it received), closes, or stays silent without reading a byte. RefusedPort holds a port on
// which every connect is refused.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sim/tcp_listener.h"

namespace tavrin_sim {

struct TcpPeerScript {
    std::string greeting;       // written as soon as a connection is accepted
    bool echo = false;          // then echo every byte received
    bool closeAfterGreeting = false;  // then end the connection (a peer that closes midway)
    // Neither echo nor close: the peer never reads nor answers until the client hangs up.
};

class TcpPeer {
public:
    explicit TcpPeer(TcpPeerScript script);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    static TcpPeerScript Echo(std::string greeting = "");
    static TcpPeerScript SendThenClose(std::string bytes);
    static TcpPeerScript Silent();

    bool Start(uint16_t port = 0);
    uint16_t Port() const { return listener_.Port(); }
    void Stop() { listener_.Stop(); }

    // Every byte an echoing peer received so far, over all connections; connections accepted.
    std::string Received() const;
    int Connections() const;

private:
    void Serve(SimSocket& socket);  // runs on the listener's thread of that connection

    TcpPeerScript script_;
    mutable std::mutex mutex_;
    std::string received_;
    int connections_ = 0;
    TcpListener listener_;
};

// A loopback port bound but never listened on: connects to it are refused while this lives.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace tavrin_sim
