#pragma once
// POSIX sockets standing in for Winsock: -1 is "no socket", sends never raise SIGPIPE, waits use
// poll, and failures are reported as the Windows socket error numbers the library tests for,
// through a per-thread last error like WSAGetLastError.
#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>

namespace tavrin {

using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;

// Windows socket error numbers the library looks at.
constexpr int kSockErrInterrupted = 10004;
constexpr int kSockErrWouldBlock = 10035;
constexpr int kSockErrInProgress = 10036;
constexpr int kSockErrConnReset = 10054;
constexpr int kSockErrTimedOut = 10060;
constexpr int kSockErrConnRefused = 10061;

// The calling thread's last socket error (a Windows number; 0 when none was recorded).
int SocketLastError();
void SetSocketLastError(int error);

// The Windows number of a POSIX errno value. EAGAIN maps to "would block" here; the send and
// receive wrappers below turn it into "timed out" on blocking sockets, where it means the
// socket's own time-out ran out.
int WindowsSocketError(int posixError);

// A blocking TCP/IPv4 socket (close-on-exec), or kNoSocket with the last error set.
SocketHandle CreateTcpSocket();
// Closes an open socket; kNoSocket and negative values are ignored.
void CloseSocketHandle(SocketHandle socket);
// Shuts both directions of an open socket down, so that a receive or send another thread is
// blocked in returns at once; the socket stays open until it is closed.
void ShutdownSocket(SocketHandle socket);

// Parses a dotted-decimal IPv4 text into `address` (network order); false when it is not one.
bool ParseIPv4(const char* text, in_addr& address);

// One call, whatever other flags the socket has.
bool SetSocketBlocking(SocketHandle socket, bool blocking);
// SO_SNDTIMEO / SO_RCVTIMEO in milliseconds; 0 means no limit.
bool SetSocketTimeouts(SocketHandle socket, int sendMs, int receiveMs);
bool SetSocketSendTimeout(SocketHandle socket, int sendMs);

// connect(); 0, or -1 with the last error set (10035/10036 for a pending non-blocking connect).
int SocketConnect(SocketHandle socket, const sockaddr_in& address);

// send() with MSG_NOSIGNAL and recv(): the byte count, 0 for a closed peer (recv only), or -1
// with the last error set (10060 when a blocking socket's own time-out ran out).
ssize_t SocketSend(SocketHandle socket, const void* data, size_t size);
ssize_t SocketRecv(SocketHandle socket, void* buffer, size_t size, int flags = 0);
// send() that never waits: what the socket's buffer takes now, or -1 with the last error set.
ssize_t SocketSendNow(SocketHandle socket, const void* data, size_t size);

// Waits up to `timeoutMs` (negative: no limit) for `events` (POLLIN, POLLOUT) on one socket,
// repeating while interrupted. Returns poll's revents (0 on time-out), or -1 with the last error set.
int SocketPoll(SocketHandle socket, short events, int timeoutMs);

// A descriptor another thread can make readable, so that a thread sleeping on a socket wakes at
// once when it is asked to stop (an eventfd). Wake may be called from any thread, any number of
// times; Clear drains it.
class SocketWaker {
public:
    SocketWaker();
    ~SocketWaker();
    SocketWaker(const SocketWaker&) = delete;
    SocketWaker& operator=(const SocketWaker&) = delete;

    void Wake();
    void Clear();
    int Descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

// What SocketPollOrWake returns when the waker fired before the socket was ready.
constexpr int kSocketPollWoken = -2;
// Like SocketPoll, but also ends as soon as `waker` fires: the socket's revents when it is ready,
// 0 on time-out, kSocketPollWoken when woken, or -1 with the last error set.
int SocketPollOrWake(SocketHandle socket, short events, const SocketWaker& waker, int timeoutMs);

// One send of up to `size` bytes that, while the socket has no room, waits for room up to
// `timeoutMs` (negative: no limit) and ends as soon as `waker` fires: the byte count sent,
// kSocketPollWoken, or -1 with the last error set (10060 when time ran out). Whether the socket
// blocks makes no difference; it never raises SIGPIPE.
ssize_t SocketSendOrWake(SocketHandle socket, const void* data, size_t size, const SocketWaker& waker, int timeoutMs);

// The socket's pending error (SO_ERROR) as a Windows number in `error`; false when it cannot be read.
bool SocketPendingError(SocketHandle socket, int& error);

}  // namespace tavrin
