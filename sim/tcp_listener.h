#pragma once
// Loopback TCP plumbing of the simulated service: a connected socket with exact-count reads and
// writes, and a listener that runs a handler per connection on its own thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin_sim {

// One accepted (or connected) TCP socket. Sends never raise SIGPIPE.
class SimSocket {
public:
    explicit SimSocket(int fd) : fd_(fd) {}
    ~SimSocket();
    SimSocket(const SimSocket&) = delete;
    SimSocket& operator=(const SimSocket&) = delete;

    int fd() const { return fd_; }
    // Reads exactly `count` bytes into `out` (appending). False on close, error or time-out.
    bool ReadExact(size_t count, std::string& out, int timeoutMs = 30000);
    // Reads until `out` holds at least `count` bytes, each read taking up to `readAhead` more than
    // still missing, so that a frame's head and body that arrived together come in one read. For a
    // reader that keeps what follows for its next frame. False on close, error or time-out.
    bool ReadAtLeast(size_t count, std::string& out, size_t readAhead, int timeoutMs = 30000);
    // Reads whatever arrives within `timeoutMs` (up to `maxBytes`), appending. False on close or time-out.
    bool ReadSome(std::string& out, size_t maxBytes, int timeoutMs = 30000);
    // Reads until `delimiter` has arrived (e.g. "\r\n\r\n"); the delimiter stays in `out`.
    bool ReadUntil(const std::string& delimiter, std::string& out, size_t maxBytes, int timeoutMs = 30000);
    bool WriteAll(const void* data, size_t size);
    bool WriteAll(const std::string& bytes) { return WriteAll(bytes.data(), bytes.size()); }
    // Ends the connection at once (the peer sees end of stream); the descriptor itself is
    // released by the destructor.
    void Close();
    // Closes the descriptor. Only for the thread that reads the socket, once it has stopped reading.
    void Release();

private:
    std::mutex closeMutex_;
    std::atomic<int> fd_;
    std::atomic<bool> closed_{false};
};

// Connects to 127.0.0.1:port; null when refused.
std::unique_ptr<SimSocket> ConnectLoopback(uint16_t port, int timeoutMs = 5000);

// A listener on 127.0.0.1. Each accepted connection runs `handler` on a thread of its own; Stop
// closes the listener and every open connection, then joins all threads.
class TcpListener {
public:
    using Handler = std::function<void(SimSocket&)>;

    explicit TcpListener(Handler handler);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on `port` (0: an ephemeral port). False when the port cannot be bound.
    bool Start(uint16_t port = 0);
    uint16_t Port() const { return port_; }
    // Stops accepting and ends every open connection, then joins all threads.
    void Stop();
    // The first half of Stop: wakes the accept thread and ends every connection, joining none, so
    // that a service with many listeners can wake them all before it waits for any.
    void RequestStop();
    // Closes every open connection but keeps listening (a dropped-connections fault).
    void DropConnections();
    // The connections whose handler still runs, each on a thread of its own.
    int Serving();

private:
    void AcceptLoop();
    void ReapFinished();

    Handler handler_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    struct Connection {
        std::shared_ptr<SimSocket> socket;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    std::vector<Connection> connections_;
};

// Waits up to `timeoutMs` for `fd` to become readable; true when it is (data or end of stream).
bool WaitSocketReadable(int fd, int timeoutMs);

}  // namespace tavrin_sim
