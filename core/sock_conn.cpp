#include "core/sock_conn.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "core/log_writer.h"
#include "core/proxy_connect.h"
#include "core/timing.h"
#include "platform/clock.h"

namespace tavrin {
namespace {

constexpr int kSelectSockWaitMs = 1;

int SecondsToMs(int seconds) {
    if (seconds <= 0) return 0;
    return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

// A send or receive time-out of the connection, given in seconds.
int TransferTimeoutMs(int seconds) {
    if (seconds <= 0) return 0;
    const int64_t ms = static_cast<int64_t>(seconds) * TimingMs(Timing::SocketTimeoutSecondMs);
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void WaitBeforeRetry() {
    std::this_thread::sleep_for(std::chrono::milliseconds(TimingMs(Timing::SocketRetryAfterInterruptMs)));
}

// One direction of a connection: its time-out, its outcome flags and the word its log lines use.
struct TransferSide {
    const char* verb;  // "recv" or "send"
    int timeoutSec;
    bool& timedOut;
    bool& closed;
    bool logTryClose;  // only the bounded send logs a close before giving up
};

// Starting a transfer clears the outcome of the last one in that direction.
TransferSide RecvSide(CSockConn& conn) {
    conn.recvTimedOut = false;
    conn.recvClosed = false;
    conn.responseTimedOut = false;
    return {"recv", conn.recvTimeoutSec, conn.recvTimedOut, conn.recvClosed, false};
}

TransferSide SendSide(CSockConn& conn) {
    conn.sendTimedOut = false;
    conn.sendClosed = false;
    conn.responseTimedOut = false;
    return {"send", conn.sendTimeoutSec, conn.sendTimedOut, conn.sendClosed, true};
}

void LogConnectionClosed() { LogError("Connection closed;error=%d \n", SocketLastError()); }

// Moves `size` (> 0) bytes through `transfer(done)`, retrying after interruptions without limit.
template <typename Transfer>
int TransferAll(const TransferSide& side, int size, Transfer transfer) {
    int done = 0;
    bool closed = false;
    while (done < size) {
        ssize_t n = transfer(done);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            closed = true;
            break;
        }
        if (SocketLastError() != kSockErrInterrupted) break;
        WaitBeforeRetry();
        LogError("%s error: %d, try again after 1 second.\n", side.verb, SocketLastError());
    }
    if (done == size) return size;
    if (closed) {
        side.closed = true;
        LogConnectionClosed();
    } else if (SocketLastError() == kSockErrTimedOut) {
        side.timedOut = true;
    }
    LogError("%s failed: %d\n", side.verb, SocketLastError());
    return done;
}

// Like TransferAll, but gives up once the side's time-out (if any) has passed.
template <typename Transfer>
int TryTransfer(const TransferSide& side, int size, Transfer transfer) {
    const uint32_t start = GetTickCount32();
    const bool hasDeadline = side.timeoutSec > 0;
    const uint32_t deadlineMs = static_cast<uint32_t>(TransferTimeoutMs(side.timeoutSec));
    auto deadlinePassed = [&] { return hasDeadline && TickDiff(GetTickCount32(), start) > deadlineMs; };
    auto giveUpOnTime = [&](int done) {
        side.timedOut = true;
        SetSocketLastError(kSockErrTimedOut);
        LogError("try %s timeout [%d s], %s[%d/%d]\n", side.verb, side.timeoutSec, side.verb, done, size);
    };

    int done = 0;
    while (true) {
        ssize_t n = transfer(done);
        if (n > 0) {
            done += static_cast<int>(n);
            if (done == size) return size;
            if (deadlinePassed()) {
                giveUpOnTime(done);
                break;
            }
            continue;
        }
        if (n == 0) {
            if (side.logTryClose) LogConnectionClosed();
            side.closed = true;
            break;
        }
        if (SocketLastError() != kSockErrInterrupted) {
            if (SocketLastError() == kSockErrTimedOut) side.timedOut = true;
            break;
        }
        if (deadlinePassed()) {
            giveUpOnTime(done);
            break;
        }
        WaitBeforeRetry();
        LogError("try %s error: %d, try again after 1 second.\n", side.verb, SocketLastError());
    }
    LogError("try %s failed: %d\n", side.verb, SocketLastError());
    return done;
}

// The proxy hand-shake for `proxy.type`, on a socket already connected to the proxy.
int TunnelThroughProxy(SocketHandle socket, const ProxySetting& proxy, const char* address, int port) {
    if (proxy.type < kProxyHttp || proxy.type > kProxySocks5) return kConnectFailed;
    // The hand-shakes put the peer's address into the request; only a dotted IPv4 text may go there.
    in_addr parsed{};
    if (!ParseIPv4(address, parsed)) {
        LogError("ip error with ip=[%s] error = [%d]\n", address, SocketLastError());
        return kConnectBadAddress;
    }
    switch (proxy.type) {
        case kProxyHttp:
        case kProxyHttps:
            return HttpProxyConnect(socket, proxy, address, port);
        case kProxySocks4:
            return Socks4Connect(socket, proxy, address, port);
        case kProxySocks5:
            return Socks5Connect(socket, proxy, address, port);
        default:
            return kConnectFailed;
    }
}

}  // namespace

CSockConn::~CSockConn() { CloseSock(*this); }

CSockConn::CSockConn(CSockConn&& other) noexcept { *this = std::move(other); }

CSockConn& CSockConn::operator=(CSockConn&& other) noexcept {
    if (this == &other) return *this;
    CloseSock(*this);
    socket = other.socket;
    other.socket = kNoSocket;
    std::memcpy(address, other.address, sizeof address);
    port = other.port;
    sendTimeoutSec = other.sendTimeoutSec;
    recvTimeoutSec = other.recvTimeoutSec;
    connectTimedOut = other.connectTimedOut;
    sendClosed = other.sendClosed;
    recvClosed = other.recvClosed;
    sendTimedOut = other.sendTimedOut;
    recvTimedOut = other.recvTimedOut;
    responseTimedOut = other.responseTimedOut;
    return *this;
}

int ConnectSock(CSockConn& conn, const char* address, int port, int connectTimeoutSec) {
    conn.connectTimedOut = false;
    conn.sendTimedOut = false;
    conn.recvTimedOut = false;
    conn.responseTimedOut = false;
    // A port above 65535 would silently wrap to another port.
    if (address == nullptr || port < 0 || port > 65535) {
        LogError("ip is null or port is less than zero. port = [%d]\n", port);
        return kConnectBadArguments;
    }
    std::strncpy(conn.address, address, sizeof conn.address - 1);
    conn.address[sizeof conn.address - 1] = '\0';
    conn.port = port;
    CloseSock(conn);

    SocketHandle socket = CreateTcpSocket();
    if (socket == kNoSocket) {
        LogError("socket function failed with error: ip=[%s] port=[%d] error = [%d]\n", address, port,
                 SocketLastError());
        return kConnectNoSocket;
    }
    // A bounded connect is a blocking one that the send time-out, set to the connect's bound until
    // it ends, cuts short: no wait of its own and no switch of the socket's mode after it.
    const int sendMs = TransferTimeoutMs(conn.sendTimeoutSec);
    const int connectMs = connectTimeoutSec > 0 ? SecondsToMs(connectTimeoutSec) : sendMs;
    SetSocketTimeouts(socket, connectMs, TransferTimeoutMs(conn.recvTimeoutSec));

    const ProxySetting proxy = SnapshotProxySetting();
    const bool direct = proxy.type == kProxyNone;
    int result = direct ? ConnectWithTimeout(conn, socket, address, port, connectTimeoutSec)
                        : ConnectWithTimeout(conn, socket, proxy.address.c_str(), proxy.port, connectTimeoutSec);
    if (result == kConnectOk && connectMs != sendMs && !SetSocketSendTimeout(socket, sendMs)) {
        LogError("setsockopt error = [%d]\n", SocketLastError());
        result = kConnectHandshakeFailed;
    }
    if (result == kConnectOk && !direct) result = TunnelThroughProxy(socket, proxy, address, port);
    if (result == kConnectOk) {
        conn.socket = socket;
        return kConnectOk;
    }
    CloseSocketHandle(socket);
    conn.socket = kNoSocket;
    return result;
}

int ConnectWithTimeout(CSockConn& conn, SocketHandle socket, const char* address, int port, int timeoutSec) {
    in_addr ip{};
    if (!ParseIPv4(address, ip)) {
        LogError("ip error with ip=[%s] error = [%d]\n", address != nullptr ? address : "",
                 SocketLastError());
        return kConnectBadAddress;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr = ip;

    const bool bounded = timeoutSec > 0;
    bool connected = SocketConnect(socket, peer) == 0;
    if (!connected) {
        int error = SocketLastError();
        if (bounded && (error == kSockErrWouldBlock || error == kSockErrInProgress)) {
            // The bound ran out in the connect itself.
            conn.connectTimedOut = true;
            SetSocketLastError(kSockErrTimedOut);
        } else if (error == kSockErrWouldBlock || error == kSockErrInProgress || error == kSockErrInterrupted) {
            // A connect interrupted by a signal goes on in the background, like a pending one; so
            // does an unbounded one that the send time-out cut short.
            int ready = SocketPoll(socket, POLLOUT, bounded ? SecondsToMs(timeoutSec) : -1);
            if (ready == 0) {
                conn.connectTimedOut = true;
                SetSocketLastError(kSockErrTimedOut);
            } else if (ready > 0) {
                // Writable without an error or a hang-up is connected; otherwise the pending
                // error tells why not.
                int pending = 0;
                connected = (ready & (POLLERR | POLLHUP)) == 0 && (ready & POLLOUT) != 0;
                if (!connected) connected = SocketPendingError(socket, pending) && CheckSockError(pending) == 0;
            }
        }
    }

    if (connected) return kConnectOk;
    LogError("can't connect to %s:%d. error = [%d]\n", address, port, SocketLastError());
    return kConnectFailed;
}

int CheckSockError(int pendingError) {
    if (pendingError == 0) return 0;
    LogError("socket error=%d\n", pendingError);
    SetSocketLastError(pendingError);
    return -2;
}

int RecvSock(CSockConn& conn, void* buffer, int size) {
    TransferSide side = RecvSide(conn);
    if (size <= 0) {
        LogError("RecvSock function Param error . in_size=[%d]\n", size);
        return 0;
    }
    char* bytes = static_cast<char*>(buffer);
    return TransferAll(side, size, [&](int done) {
        return SocketRecv(conn.socket, bytes + done, static_cast<size_t>(size - done));
    });
}

int SendSock(CSockConn& conn, const void* data, int size) {
    TransferSide side = SendSide(conn);
    if (size <= 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    return TransferAll(side, size, [&](int done) {
        return SocketSend(conn.socket, bytes + done, static_cast<size_t>(size - done));
    });
}

int TryRecvSock(CSockConn& conn, void* buffer, int size) {
    TransferSide side = RecvSide(conn);
    if (size <= 0) {
        LogError("TryRecvSock function Param error . in_size=[%d]\n", size);
        return 0;
    }
    char* bytes = static_cast<char*>(buffer);
    return TryTransfer(side, size, [&](int done) {
        return SocketRecv(conn.socket, bytes + done, static_cast<size_t>(size - done));
    });
}

int TrySendSock(CSockConn& conn, const void* data, int size) {
    TransferSide side = SendSide(conn);
    if (size <= 0) {
        LogError("TrySendSock function Param error . in_size=[%d]\n", size);
        return 0;
    }
    const char* bytes = static_cast<const char*>(data);
    return TryTransfer(side, size, [&](int done) {
        return SocketSend(conn.socket, bytes + done, static_cast<size_t>(size - done));
    });
}

int SelectSock(SockWaitSet& sets, SocketHandle socket) {
    sets = SockWaitSet{};
    if (socket < 0) {  // poll would skip it silently; select fails on it
        SetSocketLastError(WindowsSocketError(ENOTSOCK));
        return -1;
    }
    int revents = SocketPoll(socket, POLLIN | POLLOUT | POLLPRI, kSelectSockWaitMs);
    if (revents < 0) return revents;
    if (revents & POLLNVAL) {
        SetSocketLastError(WindowsSocketError(EBADF));
        return -1;
    }
    // As select reports them: a hang-up or a pending error makes the socket readable (the
    // next recv returns it), an error also writable, and urgent data lands in the error set.
    sets.readable = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    sets.writable = (revents & (POLLOUT | POLLERR)) != 0;
    sets.error = (revents & POLLPRI) != 0;
    return static_cast<int>(sets.readable) + static_cast<int>(sets.writable) + static_cast<int>(sets.error);
}

void CloseSock(CSockConn& conn) {
    if (conn.socket >= 0) CloseSocketHandle(conn.socket);
    conn.socket = kNoSocket;
}

void MarkResponseTimedOut(CSockConn& conn) { conn.responseTimedOut = true; }

int RecvErrorCode(const CSockConn& conn) {
    if (conn.recvClosed) return TK_ERR_NET_CLOSED_ON_RECV;
    if (conn.recvTimedOut) return TK_ERR_NET_RECV_TIMEOUT;
    if (conn.responseTimedOut) return TK_ERR_NET_RESPONSE_TIMEOUT;
    return TK_ERR_NET_RECV;
}

int SendErrorCode(const CSockConn& conn) {
    if (conn.sendClosed) return TK_ERR_NET_CLOSED_ON_RECV;
    if (conn.sendTimedOut) return TK_ERR_NET_SEND_TIMEOUT;
    if (conn.responseTimedOut) return TK_ERR_NET_RESPONSE_TIMEOUT;
    return TK_ERR_NET_SEND;
}

std::string PortToString(uint16_t value) { return std::to_string(value); }

}  // namespace tavrin
