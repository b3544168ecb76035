#pragma once
// One TCP connection of the library (a request, a long-lived quote, intraday or information
// connection, the system connection, a latency probe): opened directly or through the
// process-wide socket proxy, then driven by exact-count sends and receives whose failures leave
// marks that RecvErrorCode and SendErrorCode turn into the library's network result codes.
#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace tavrin {

// Result codes of ConnectSock and ConnectWithTimeout (the callers map them to library codes).
enum ConnectResult : int {
    kConnectOk = 0,
    kConnectBadArguments = 1,   // no address, or a negative port
    kConnectNoSocket = 2,       // the socket could not be created
    kConnectBadAddress = 3,     // not a dotted IPv4 address
    kConnectFailed = 4,         // refused, timed out, or an unknown proxy type
    kConnectHandshakeFailed = 5 // blocking mode could not be switched, or the proxy hand-shake failed
};

// Owned by one thread at a time. Non-copyable; the destructor closes a socket still open.
struct CSockConn {
    CSockConn() = default;
    ~CSockConn();
    CSockConn(const CSockConn&) = delete;
    CSockConn& operator=(const CSockConn&) = delete;
    CSockConn(CSockConn&& other) noexcept;
    CSockConn& operator=(CSockConn&& other) noexcept;

    bool IsOpen() const { return socket >= 0; }

    SocketHandle socket = kNoSocket;
    char address[16] = {};      // dotted IPv4 text of the peer, at most 15 characters
    int port = 0;
    int sendTimeoutSec = 0;     // set by the owner before ConnectSock; 0 means no limit
    int recvTimeoutSec = 0;
    bool connectTimedOut = false;
    bool sendClosed = false;
    bool recvClosed = false;
    bool sendTimedOut = false;
    bool recvTimedOut = false;
    // Set by an owner that waited too long for an answer it expected (MarkResponseTimedOut);
    // reported as 10002011 ahead of the generic failure codes.
    bool responseTimedOut = false;
};

// Opens `conn` to address:port, through the process-wide proxy when one is set. Closes a socket
// still open in `conn` first and leaves none behind on failure. Returns a ConnectResult.
int ConnectSock(CSockConn& conn, const char* address, int port, int connectTimeoutSec);

// The plain TCP connect of `socket` to address:port (the peer, or the proxy), bounded by
// `timeoutSec` when above 0; a bounded connect expects `socket` blocking with its send time-out
// set to that bound, which ends the kernel's connect. Returns kConnectOk, kConnectBadAddress or
// kConnectFailed; sets conn.connectTimedOut and last error 10060 when time ran out.
int ConnectWithTimeout(CSockConn& conn, SocketHandle socket, const char* address, int port, int timeoutSec);

// 0 for a pending error of 0; otherwise logs it, makes it the last socket error and returns -2.
int CheckSockError(int pendingError);

// Exact-count transfers; they return the count moved, `size` on success. The interrupted-call
// retries of RecvSock and SendSock are unbounded; the Try forms give up after the connection's
// own time-out (seconds, when above 0) since they began.
int RecvSock(CSockConn& conn, void* buffer, int size);
int SendSock(CSockConn& conn, const void* data, int size);
int TryRecvSock(CSockConn& conn, void* buffer, int size);
int TrySendSock(CSockConn& conn, const void* data, int size);

// What SelectSock found ready on the one socket.
struct SockWaitSet {
    bool readable = false;
    bool writable = false;
    bool error = false;
};

// Polls the socket for readable, writable and error state for 1 ms. Returns the number of
// ready sets (0 to 3), 0 on time-out, or below 0 on failure.
int SelectSock(SockWaitSet& sets, SocketHandle socket);

void CloseSock(CSockConn& conn);

// Marks that the owner gave up waiting for an answer; RecvErrorCode/SendErrorCode give 10002011.
void MarkResponseTimedOut(CSockConn& conn);

// Library result codes after a short receive or send, from the connection's marks.
int RecvErrorCode(const CSockConn& conn);
int SendErrorCode(const CSockConn& conn);

// Decimal text of an unsigned 16-bit value.
std::string PortToString(uint16_t value);

}  // namespace tavrin
