/*
 * Wraps TCP sockets so that callers see Winsock error numbers instead of errno. Failed connects,
 * transfers, option calls and polls have their errno translated through a table and stored per
 * thread for SocketLastError. Success leaves the earlier value in place, so the number means
 * something only right after a failure. The poll-based waits start again when a signal interrupts
 * them. A SocketWaker is polled next to the socket, which lets another thread end a wait in
 * SocketPollOrWake, or in SocketSendOrWake, which builds on it.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tavrin {
namespace {

// One value per thread, so a failure elsewhere cannot overwrite the error a caller is about to
// read.
thread_local int t_lastSocketError = 0;

struct ErrnoRow {
    int posix;
    int windows;
};

// POSIX errno values and the Winsock numbers that stand for the same failure.
constexpr ErrnoRow kErrnoTable[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},       {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},          {EWOULDBLOCK, 10035},  {EINPROGRESS, 10036},
    {EALREADY, 10037},     {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043},
    {EOPNOTSUPP, 10045},   {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},     {ENETUNREACH, 10051},     {ENETRESET, 10052},    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {EPIPE, 10054},           {ENOBUFS, 10055},      {EISCONN, 10056},
    {ENOTCONN, 10057},     {ESHUTDOWN, 10058},       {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
};

bool IsNonBlocking(SocketHandle socket) {
    int flags = fcntl(socket, F_GETFL, 0);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Records the error of a failed send or recv. On a blocking socket EAGAIN only comes from
// SO_SNDTIMEO/SO_RCVTIMEO running out, which Winsock reports as a time-out.
void RecordTransferError(SocketHandle socket, int posixError) {
    // errno comes in as a parameter because the fcntl in IsNonBlocking may change it. For a plain
    // recv, EAGAIN gives 10060 on a blocking socket and 10035 through the table on a non-blocking
    // one.
    if ((posixError == EAGAIN || posixError == EWOULDBLOCK) && !IsNonBlocking(socket)) {
        SetSocketLastError(kSockErrTimedOut);
    } else {
        SetSocketLastError(WindowsSocketError(posixError));
    }
}

timeval MillisecondsToTimeval(int ms) {
    // A negative time becomes 0, which the socket options take as no limit.
    if (ms < 0) ms = 0;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // 1500 ms become 1 s and 500000 us; the remainder keeps tv_usec below one million.
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace

int SocketLastError() { return t_lastSocketError; }

void SetSocketLastError(int error) { t_lastSocketError = error; }

int WindowsSocketError(int posixError) {
    if (posixError == 0) return 0;
    // ECONNRESET and EPIPE both give 10054, so a Windows number cannot always be turned back into
    // one errno.
    for (const ErrnoRow& row : kErrnoTable) {
        if (row.posix == posixError) return row.windows;
    }
    return posixError;  // no Winsock counterpart: keep the POSIX number, still non-zero
}

SocketHandle CreateTcpSocket() {
    // Setting close-on-exec in the creating call leaves no gap in which another thread's fork and
    // exec could inherit the descriptor.
    SocketHandle socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) {
        SetSocketLastError(WindowsSocketError(errno));
        return kNoSocket;
    }
    return socket;
}

void CloseSocketHandle(SocketHandle socket) {
    // The system may reuse the number at once, so no other thread may still be using this handle;
    // ShutdownSocket can end their blocked calls beforehand.
    if (socket >= 0) ::close(socket);
}

void ShutdownSocket(SocketHandle socket) {
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

bool ParseIPv4(const char* text, in_addr& address) {
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

bool SetSocketBlocking(SocketHandle socket, bool blocking) {
    int nonBlocking = blocking ? 0 : 1;
    // FIONBIO changes the blocking mode alone, without the read and write-back of all flags that
    // fcntl needs.
    if (ioctl(socket, FIONBIO, &nonBlocking) != 0) {
        SetSocketLastError(WindowsSocketError(errno));
        return false;
    }
    return true;
}

bool SetSocketTimeouts(SocketHandle socket, int sendMs, int receiveMs) {
    // If the receive limit fails after this, the new send limit stays in force.
    if (!SetSocketSendTimeout(socket, sendMs)) return false;
    timeval receive = MillisecondsToTimeval(receiveMs);
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) != 0) {
        SetSocketLastError(WindowsSocketError(errno));
        return false;
    }
    return true;
}

bool SetSocketSendTimeout(SocketHandle socket, int sendMs) {
    timeval send = MillisecondsToTimeval(sendMs);
    if (setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) != 0) {
        SetSocketLastError(WindowsSocketError(errno));
        return false;
    }
    return true;
}

int SocketConnect(SocketHandle socket, const sockaddr_in& address) {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    // A non-blocking connect normally arrives here with EINPROGRESS, recorded as 10036. Its
    // outcome can be awaited with SocketPoll for POLLOUT and then read with SocketPendingError.
    SetSocketLastError(WindowsSocketError(errno));
    return -1;
}

ssize_t SocketSend(SocketHandle socket, const void* data, size_t size) {
    // With MSG_NOSIGNAL a broken connection gives EPIPE, recorded as 10054, instead of a signal.
    // The count returned may be less than `size`.
    ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent < 0) RecordTransferError(socket, errno);
    return sent;
}

ssize_t SocketSendNow(SocketHandle socket, const void* data, size_t size) {
    ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) RecordTransferError(socket, errno);
    return sent;
}

ssize_t SocketRecv(SocketHandle socket, void* buffer, size_t size, int flags) {
    ssize_t received = ::recv(socket, buffer, size, flags);
    if (received < 0) RecordTransferError(socket, errno);
    return received;
}

SocketWaker::SocketWaker() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SocketWaker::~SocketWaker() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void SocketWaker::Wake() {
    const uint64_t one = 1;
    // A full counter already wakes every poll; nothing to add then.
    [[maybe_unused]] ssize_t written = ::write(descriptor_, &one, sizeof one);
}

void SocketWaker::Clear() {
    uint64_t count = 0;
    // One read takes the whole count and resets it to 0: after three Wake calls it yields 3. With
    // nothing pending it fails at once, because the descriptor is non-blocking.
    [[maybe_unused]] ssize_t read = ::read(descriptor_, &count, sizeof count);
}

int SocketPollOrWake(SocketHandle socket, short events, const SocketWaker& waker, int timeoutMs) {
    pollfd entries[2] = {{socket, events, 0}, {waker.Descriptor(), POLLIN, 0}};
    while (true) {
        int ready = ::poll(entries, 2, timeoutMs < 0 ? -1 : timeoutMs);
        // A ready socket wins over a wake that arrives with it. The waker is not drained here, so
        // later waits keep ending with kSocketPollWoken until Clear is called.
        if (ready > 0) return entries[0].revents != 0 ? entries[0].revents : kSocketPollWoken;
        if (ready == 0) return 0;
        if (errno != EINTR) {
            SetSocketLastError(WindowsSocketError(errno));
            return -1;
        }
    }
}

ssize_t SocketSendOrWake(SocketHandle socket, const void* data, size_t size, const SocketWaker& waker, int timeoutMs) {
    while (true) {
        // MSG_DONTWAIT makes even a blocking socket return at once, so that all waiting happens in
        // the poll below, where the waker can end it.
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetSocketLastError(WindowsSocketError(errno));
            return -1;
        }
        const int ready = SocketPollOrWake(socket, POLLOUT, waker, timeoutMs);
        if (ready == 0) {
            SetSocketLastError(kSockErrTimedOut);
            return -1;
        }
        // Passes on kSocketPollWoken, or -1 with the error SocketPollOrWake has already recorded.
        if (ready < 0) return ready;
        // Room, or an error that the next send reports.
    }
}

int SocketPoll(SocketHandle socket, short events, int timeoutMs) {
    pollfd entry{socket, events, 0};
    while (true) {
        int ready = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
        // POLLERR, POLLHUP and POLLNVAL can appear here without being asked for, so a positive
        // result does not by itself mean that `events` occurred.
        if (ready > 0) return entry.revents;
        if (ready == 0) return 0;
        if (errno != EINTR) {
            SetSocketLastError(WindowsSocketError(errno));
            return -1;
        }
    }
}

bool SocketPendingError(SocketHandle socket, int& error) {
    int pending = 0;
    socklen_t length = sizeof pending;
    // Reading SO_ERROR also clears it, so the value must be kept by the caller. A result of 0
    // means no error was pending.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        SetSocketLastError(WindowsSocketError(errno));
        return false;
    }
    error = WindowsSocketError(pending);
    return true;
}

}  // namespace tavrin
