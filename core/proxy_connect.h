#pragma once
// The process-wide socket proxy and the three hand-shakes that tunnel a connected socket to its
// peer through it: HTTP CONNECT, SOCKS4 and SOCKS5 (with or without user name and password).
#include <cstdint>
#include <string>

#include "platform/critical_section.h"
#include "platform/socket.h"

namespace tavrin {

enum ProxyType : int {
    kProxyNone = 0,
    kProxyHttp = 1,
    kProxyHttps = 2,  // also HTTP CONNECT
    kProxySocks4 = 3,
    kProxySocks5 = 4,
};

struct ProxySetting {
    bool needAuth = false;
    uint16_t port = 0;
    int type = kProxyNone;
    std::string address;  // dotted IPv4 text of the proxy
    std::string user;
    std::string password;
};

// SOCKS5 carries each credential behind one length byte; the CONNECT request is held to the same
// bound so that a runaway setting cannot build an unbounded request.
constexpr size_t kMaxProxyCredentialBytes = 255;

// The process-wide record and its lock. Read and write it only with the lock held.
ProxySetting& GlobalProxySetting();
CriticalSection& GlobalProxyLock();

// Resets `record` to the empty record (no proxy).
void InitProxySetting(ProxySetting& record);

// Copies `record` into the process-wide record unless it is that record. Caller holds the lock.
void SetProxyGlobals(const ProxySetting& record);

// A copy of the process-wide record, taken under its lock.
ProxySetting SnapshotProxySetting();

// Tunnel `socket` (already connected to the proxy) to host:port. Each returns 0, or 5 (the
// hand-shake failed) after logging. The reply is read exactly, so no byte of the tunnel is lost
// even when the proxy sends it in pieces.
int HttpProxyConnect(SocketHandle socket, const ProxySetting& proxy, const char* host, int port);
int Socks4Connect(SocketHandle socket, const ProxySetting& proxy, const char* host, int port);
int Socks5Connect(SocketHandle socket, const ProxySetting& proxy, const char* host, int port);

}  // namespace tavrin
