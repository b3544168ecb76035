/*
 * Serves HTTP/1.x requests, plain or over TLS, from registered handlers, and can spoil its answers
 * on demand. For each connection ServeConnection opens a Channel, then loops: read a request, look
 * up the fault for its path, run the handler, log, send. Routes, faults and the switches that
 * tests flip are shared between threads and guarded by the mutex, which is released before
 * handlers run or bytes are sent. The TLS context and the transport are not guarded, so the
 * certificate must be set before Start, which refuses a TLS transport without one. Stop and Refuse
 * first wake delayed answers, then stop the listener.
 */
#include "sim/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "sim/text_helpers.h"

namespace tavrin_sim {
namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr size_t kReadPiece = 16 * 1024;
constexpr int kIdleTimeoutMs = 15000;     // a kept-alive connection waits this long for its next request
constexpr int kRequestTimeoutMs = 10000;  // the rest of a request that has begun
// The first byte of a TLS connection is the record type, 0x16 for a handshake. No HTTP method
// starts with it, so one byte is enough to tell the two apart.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// A write to a socket whose peer has gone raises SIGPIPE on the writing thread. TLS writes go
// through OpenSSL's own write(), where MSG_NOSIGNAL cannot be passed, so each connection thread
// blocks the signal; a blocked thread-directed signal is discarded when the thread ends.
void BlockSigpipeOnThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The digit check comes first because strtoull would also take signs, blanks and a "0x" prefix. At
// most 15 digits are allowed, which fits 64 bits in either base, so the conversion cannot
// overflow. "1a" in base 16 gives 26; on false `value` is left alone.
bool ParseSize(const std::string& text, int base, size_t& value) {
    if (text.empty()) return false;
    for (char c : text) {
        if (base == 10 ? !std::isdigit(static_cast<unsigned char>(c)) : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    if (text.size() > 15) return false;
    value = static_cast<size_t>(std::strtoull(text.c_str(), nullptr, base));
    return true;
}

}  // namespace

// One connection's byte stream, plain or TLS, with the bytes read ahead of the current request.
class HttpServer::Channel {
public:
    // Takes over `ssl` and frees it in the destructor; null means a plain connection. The socket
    // is only borrowed and must outlive the channel.
    Channel(SimSocket& socket, SSL* ssl) : socket_(socket), ssl_(ssl) {}
    ~Channel() {
        if (ssl_ != nullptr) {
            // Once the listener has closed the socket its number may belong to another one.
            if (socket_.fd() >= 0) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool tls() const { return ssl_ != nullptr; }

    bool Write(const std::string& bytes) {
        if (ssl_ == nullptr) return socket_.WriteAll(bytes);
        if (socket_.fd() < 0) return false;
        size_t sent = 0;
        while (sent < bytes.size()) {
            // SSL_write takes its length as an int, so large answers go out in pieces of at most 1
            // MiB.
            int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20)));
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until `delimiter` is among the pending bytes; false on close, time-out or `maxBytes`.
    bool FillUntil(const std::string& delimiter, size_t maxBytes, int firstTimeoutMs) {
        int timeout = firstTimeoutMs;
        while (pending_.find(delimiter) == std::string::npos) {
            // Tested before each read, so the buffer can pass the limit by one read before the
            // request is refused.
            if (pending_.size() > maxBytes) return false;
            if (!ReadMore(timeout)) return false;
            // Only the first wait may be the long idle one; once bytes have arrived, each further
            // read gets the request time-out.
            timeout = kRequestTimeoutMs;
        }
        return true;
    }

    // Takes the next `count` bytes (reading as needed) into `out`.
    bool Take(size_t count, std::string& out) {
        while (pending_.size() < count) {
            if (!ReadMore(kRequestTimeoutMs)) return false;
        }
        out.append(pending_, 0, count);
        consumed_.append(pending_, 0, count);
        pending_.erase(0, count);
        return true;
    }

    // Takes one line ending in CRLF; the line is given without it.
    bool TakeLine(std::string& line, size_t maxBytes) {
        if (!FillUntil("\r\n", maxBytes, kRequestTimeoutMs)) return false;
        size_t end = pending_.find("\r\n");
        // Take appends, so the old content must go first. For "GET / HTTP/1.1" plus CRLF, `end` is
        // 14: 16 bytes are taken and the line is cut back to 14.
        line.clear();
        if (!Take(end + 2, line)) return false;
        line.resize(end);
        return true;
    }

    bool HasPending() const { return !pending_.empty(); }
    // The bytes taken since the last call: the raw request.
    std::string TakeConsumed() { return std::move(consumed_); }

private:
    bool ReadMore(int timeoutMs) {
        if (ssl_ == nullptr) return socket_.ReadSome(pending_, kReadPiece, timeoutMs);
        if (socket_.fd() < 0) return false;
        // Bytes OpenSSL has already decrypted no longer make the socket readable. Without the
        // SSL_pending test, a request that is already here could wait until the time-out.
        if (SSL_pending(ssl_) == 0 && !WaitSocketReadable(socket_.fd(), timeoutMs)) return false;
        char piece[kReadPiece];
        // The socket may be readable with only part of a record; the receive time-out set in
        // OpenChannel limits how long this call then blocks.
        int n = SSL_read(ssl_, piece, sizeof piece);
        if (n <= 0) return false;
        pending_.append(piece, static_cast<size_t>(n));
        return true;
    }

    SimSocket& socket_;
    SSL* ssl_;
    std::string pending_;
    std::string consumed_;
};

// The first header of that name wins. A missing header and an empty one both give an empty string;
// use HasHeader where the difference matters.
std::string HttpRequest::Header(const std::string& name) const {
    for (const auto& header : headers) {
        if (EqualsNoCase(header.first, name)) return header.second;
    }
    return std::string();
}

bool HttpRequest::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const std::pair<std::string, std::string>& h) { return EqualsNoCase(h.first, name); });
}

HttpServer::HttpServer(std::string serverKind, RequestLog* log)
    : serverKind_(std::move(serverKind)), log_(log),
      listener_(std::make_unique<TcpListener>([this](SimSocket& socket) { ServeConnection(socket); })) {}

HttpServer::~HttpServer() {
    // Connection threads create their TLS sessions from the context, so the listener is stopped
    // before the context is freed.
    Stop();
    SSL_CTX_free(tlsContext_);
}

// An empty method makes the route answer any method that has no route of its own for the path.
// Registering the same pair again replaces the handler.
void HttpServer::Route(const std::string& method, const std::string& path, HttpHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[{method, path}] = std::move(handler);
}

void HttpServer::SetNotFoundHandler(HttpHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    notFound_ = std::move(handler);
}

// The new context is loaded and checked in full before it replaces the old one, so a bad file
// leaves the former certificate in use.
bool HttpServer::SetTlsCertificate(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) return false;
    if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        // The error queue belongs to the thread; old entries left in it could be mistaken for the
        // cause of a later failure.
        ERR_clear_error();
        SSL_CTX_free(context);
        return false;
    }
    SSL_CTX_free(tlsContext_);
    tlsContext_ = context;
    return true;
}

bool HttpServer::Start(uint16_t port, HttpTransport transport) {
    if (transport != HttpTransport::Plain && tlsContext_ == nullptr) return false;
    {
        // The flags and the transport are set before the listener starts, because a connection may
        // arrive at once and a stale flag would cut its delays short.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        refusing_ = false;
    }
    transport_ = transport;
    if (!listener_->Start(port)) return false;
    // Read back from the listener, since Url and Resume need the port actually in use.
    port_ = listener_->Port();
    return true;
}

std::string HttpServer::Url(bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::Stop() {
    {
        // The flag changes under the mutex, so a thread in WaitUnlessStopped cannot miss it
        // between testing the condition and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    listener_->Stop();
}

// Like Stop, but remembered as a refusal: `port_` is kept, so Resume can listen again where
// clients expect the server.
void HttpServer::Refuse() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refusing_ = true;
    }
    stopSignal_.notify_all();
    listener_->Stop();
}

bool HttpServer::Resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!refusing_) return true;
        refusing_ = false;
        if (port_ == 0) return false;  // never started: nothing to resume
    }
    return listener_->Start(port_);
}

bool HttpServer::Refusing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusing_;
}

// An empty path sets the fault for every path without one of its own, see FaultFor.
void HttpServer::SetFault(const std::string& path, const HttpFault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[path] = fault;
}

void HttpServer::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

// Read anew for each answer, so a change also reaches connections that are already open.
void HttpServer::SetKeepAlive(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepAlive_ = on;
}

// The flag is set before connections are dropped, so a client that reconnects over TLS at once is
// already turned away in OpenChannel.
void HttpServer::SetRejectTls(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rejectTls_ = on;
    }
    // A network that blocks TLS also cuts the TLS connections a client keeps open.
    if (on) listener_->DropConnections();
}

// Runs on the connection's own thread (TcpListener).
void HttpServer::ServeConnection(SimSocket& socket) {
    BlockSigpipeOnThisThread();
    // Requests over one kept-alive connection share this number in the log, which shows whether a
    // client reused it.
    const int connection = ++connectionCount_;
    std::unique_ptr<Channel> channel = OpenChannel(socket);
    if (!channel) return;
    while (true) {
        HttpRequest request;
        ReadStatus status = ReadRequest(*channel, request);
        if (status == ReadStatus::Closed) return;
        // After a malformed or oversized request the start of the next one is unknown, so the
        // connection ends with 400 or 413. Such requests reach neither the faults, the handlers
        // nor the log.
        if (status != ReadStatus::Ok) {
            HttpResponse refusal;
            refusal.status = status == ReadStatus::TooLarge ? 413 : 400;
            refusal.contentType = "text/plain";
            refusal.body = HttpReason(refusal.status);
            SendResponse(*channel, refusal, HttpFault(), false);
            return;
        }
        HttpFault fault = FaultFor(request.path);
        // The delay comes before the handler runs; if the server stops meanwhile, the request is
        // neither answered nor logged.
        if (fault.delayMs > 0 && !WaitUnlessStopped(fault.delayMs)) return;
        // A dropped request is logged without a response, and its handler does not run.
        if (fault.dropConnection) {
            Record(request, nullptr, connection);
            return;
        }
        HttpResponse response = Dispatch(request);
        // Logged before sending, so a client that has its answer can rely on the request being in
        // the log.
        Record(request, &response, connection);
        bool keepAlive;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            keepAlive = keepAlive_;
        }
        // This string hides the connection number of the same name from here on; code that needs
        // the number must stand above it.
        std::string connection = request.Header("Connection");
        if (EqualsNoCase(connection, "close")) keepAlive = false;
        if (!SendResponse(*channel, response, fault, keepAlive) || !keepAlive) return;
    }
}

std::unique_ptr<HttpServer::Channel> HttpServer::OpenChannel(SimSocket& socket) {
    if (transport_ == HttpTransport::Plain) return std::make_unique<Channel>(socket, nullptr);
    unsigned char first = 0;
    // Peeking leaves the byte in the socket, where the TLS handshake or the first plain read still
    // needs it.
    if (!WaitSocketReadable(socket.fd(), kIdleTimeoutMs) || recv(socket.fd(), &first, 1, MSG_PEEK) != 1) {
        return nullptr;
    }
    bool wantsTls = first == kTlsHandshakeRecord;
    if (!wantsTls) {
        if (transport_ == HttpTransport::Tls) return nullptr;
        return std::make_unique<Channel>(socket, nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ends the connection before any handshake byte is answered; plain connections on the same
        // port are decided above and not affected.
        if (rejectTls_) return nullptr;
    }
    // A client that stalls in the handshake or inside a record must not hold the thread for ever.
    timeval timeout{kRequestTimeoutMs / 1000, 0};
    setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(tlsContext_);
    if (ssl == nullptr) return nullptr;
    // The session has no Channel yet, so a failed handshake must free it here.
    if (SSL_set_fd(ssl, socket.fd()) != 1 || SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return std::make_unique<Channel>(socket, ssl);
}

// Parses one request and leaves bytes beyond it pending for the next call. Fields are appended to,
// so each call needs a fresh `request`.
HttpServer::ReadStatus HttpServer::ReadRequest(Channel& channel, HttpRequest& request) {
    request.tls = channel.tls();
    if (!channel.FillUntil("\r\n\r\n", kMaxHeadBytes, kIdleTimeoutMs)) {
        // With no bytes pending the client just closed or stayed idle, which ends the connection
        // quietly; a partly sent head earns a 400.
        return channel.HasPending() ? ReadStatus::Malformed : ReadStatus::Closed;
    }
    std::string line;
    if (!channel.TakeLine(line, kMaxHeadBytes)) return ReadStatus::Malformed;
    size_t firstSpace = line.find(' ');
    size_t secondSpace = line.find(' ', firstSpace + 1);
    // Without a first space, the second search starts at npos + 1, which is 0, and finds nothing
    // either. The npos tests must precede compare, which needs a valid position.
    if (firstSpace == std::string::npos || secondSpace == std::string::npos ||
        line.compare(secondSpace + 1, 7, "HTTP/1.") != 0) {
        return ReadStatus::Malformed;
    }
    request.method = line.substr(0, firstSpace);
    // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10, giving target "/a?x=1", path "/a" and
    // query "x=1". Percent escapes are left as sent, so routes and faults match the undecoded
    // path.
    request.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    while (true) {
        if (!channel.TakeLine(line, kMaxHeadBytes)) return ReadStatus::Malformed;
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return ReadStatus::Malformed;
        request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    // A client that sends this header may hold its body back until it sees the interim answer, so
    // it must go out before the body is read.
    if (EqualsNoCase(request.Header("Expect"), "100-continue") && !channel.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
        return ReadStatus::Closed;
    }
    // Chunked encoding takes precedence over a Content-Length header; with neither, the body is
    // empty.
    if (EqualsNoCase(request.Header("Transfer-Encoding"), "chunked")) {
        while (true) {
            if (!channel.TakeLine(line, kMaxHeadBytes)) return ReadStatus::Malformed;
            size_t size = 0;
            // Whatever follows a semicolon is a chunk extension and is ignored: "1a;x=y" means 26
            // bytes.
            if (!ParseSize(Trim(line.substr(0, line.find(';'))), 16, size)) return ReadStatus::Malformed;
            if (size == 0) break;
            // Checked before the chunk is read, so an announced size alone cannot make the buffer
            // grow. The sum cannot wrap, as ParseSize allows only 15 digits.
            if (request.body.size() + size > kMaxBodyBytes) return ReadStatus::TooLarge;
            // Chunk data must be followed directly by CRLF, so a non-empty rest of line means the
            // size was wrong.
            if (!channel.Take(size, request.body) || !channel.TakeLine(line, kMaxHeadBytes) || !line.empty()) {
                return ReadStatus::Malformed;
            }
        }
        do {  // trailer lines up to the empty one
            if (!channel.TakeLine(line, kMaxHeadBytes)) return ReadStatus::Malformed;
        } while (!line.empty());
    } else if (request.HasHeader("Content-Length")) {
        size_t length = 0;
        if (!ParseSize(request.Header("Content-Length"), 10, length)) return ReadStatus::Malformed;
        if (length > kMaxBodyBytes) return ReadStatus::TooLarge;
        if (!channel.Take(length, request.body)) return ReadStatus::Malformed;
    }
    // Holds the bytes as received, chunk sizes and trailers included, whereas `body` has them
    // removed.
    request.raw = channel.TakeConsumed();
    return ReadStatus::Ok;
}

// A route for the exact method goes before one for any method. The handler is copied and called
// without the lock, so it can be slow or call locking methods such as SetFault without a deadlock.
HttpResponse HttpServer::Dispatch(const HttpRequest& request) {
    HttpHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto route = routes_.find({request.method, request.path});
        if (route == routes_.end()) route = routes_.find({std::string(), request.path});
        if (route != routes_.end()) {
            handler = route->second;
        } else {
            handler = notFound_;
        }
    }
    if (handler) return handler(request);
    HttpResponse notFound;
    notFound.status = 404;
    notFound.contentType = "text/plain";
    notFound.body = HttpReason(404);
    return notFound;
}

// A path's own fault replaces the general one entirely; the two are not merged.
HttpFault HttpServer::FaultFor(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto own = faults_.find(path);
    if (own != faults_.end()) return own->second;
    auto every = faults_.find(std::string());
    return every != faults_.end() ? every->second : HttpFault();
}

// False when the connection must end after this answer.
bool HttpServer::SendResponse(Channel& channel, const HttpResponse& response, const HttpFault& fault,
                              bool keepAlive) {
    int status = fault.status != 0 ? fault.status : response.status;
    // Negative means no cut, while 0 sends the head and no body at all.
    bool cut = fault.cutBodyAfter >= 0;
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + HttpReason(status) + "\r\n";
    if (!response.contentType.empty()) bytes += "Content-Type: " + response.contentType + "\r\n";
    // The full length is announced even when the body is cut, so the client can tell it is short:
    // a body of 100 cut after 10 still says 100.
    bytes += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    for (const auto& header : response.headers) bytes += header.first + ": " + header.second + "\r\n";
    bytes += keepAlive && !cut ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (cut) {
        bytes.append(response.body, 0, std::min(response.body.size(), static_cast<size_t>(fault.cutBodyAfter)));
        channel.Write(bytes);
        return false;
    }
    bytes += response.body;
    return channel.Write(bytes);
}

void HttpServer::Record(const HttpRequest& request, const HttpResponse* response, int connection) {
    if (log_ == nullptr) return;
    ReceivedRequest received;
    received.server = serverKind_;
    // Once a handler sets a log name, the text is taken from it as well, even if empty; otherwise
    // path and body are logged.
    bool named = response != nullptr && !response->logName.empty();
    received.name = named ? response->logName : request.path;
    received.text = named ? response->logText : request.body;
    received.bytes = request.raw;
    if (response != nullptr) received.refusal = response->logRefusal;
    received.connection = connection;
    log_->Add(std::move(received));
}

// True when the whole time has passed. wait_for returns the state of the condition, hence the
// negation, and it tests again after spurious wake-ups.
bool HttpServer::WaitUnlessStopped(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !stopSignal_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [this] { return stopping_ || refusing_; });
}

const char* HttpReason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

HttpResponse JsonResponse(const Json::Value& value, int status) {
    HttpResponse response;
    response.status = status;
    response.body = WriteJsonCompact(value);
    return response;
}

}  // namespace tavrin_sim
