#pragma once
// A small HTTP/1.1 server on loopback for the simulated service: plain, TLS, or both on one port
// (told apart by the first byte a client sends), handlers routed by method and path, bodies by
// Content-Length or chunked, keep-alive, fault knobs for tests, and every request recorded.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>
#include <openssl/types.h>

#include "sim/json_text.h"
#include "sim/request_log.h"
#include "sim/tcp_listener.h"

namespace tavrin_sim {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent, query included
    std::string path;    // the target without "?" and the query
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;  // in order; values without surrounding blanks
    std::string body;                                          // chunked bodies already joined
    std::string raw;                                           // every byte of the request as received
    bool tls = false;

    // The first header of that name (any case); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json;charset=UTF-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // further header lines
    // How the request goes into the RequestLog; empty keeps the path and the body as received.
    std::string logName;
    std::string logText;
    std::string logRefusal;  // why the service refused the request as malformed
};

// Runs on the thread of the connection that carried the request (one thread per connection).
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A fault applied to the requests of one path, or of every path.
struct HttpFault {
    int delayMs = 0;             // wait this long before answering
    int status = 0;              // when not 0, replaces the handler's status (the body stays)
    long cutBodyAfter = -1;      // when 0 or more: send only this many body bytes, then close
    bool dropConnection = false; // close without answering (the handler is not run)
};

enum class HttpTransport { Plain, Tls, PlainOrTls };

class HttpServer {
public:
    // `serverKind` names the server in the RequestLog ("account", "update", "web"...); `log` may be null.
    HttpServer(std::string serverKind, RequestLog* log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // An empty method matches every method. A request without a route gets the not-found handler
    // (a plain 404 unless replaced).
    void Route(const std::string& method, const std::string& path, HttpHandler handler);
    void SetNotFoundHandler(HttpHandler handler);
    // Certificate chain and key in PEM, needed before starting with TLS. False when unusable.
    bool SetTlsCertificate(const std::string& certFile, const std::string& keyFile);

    bool Start(uint16_t port = 0, HttpTransport transport = HttpTransport::Plain);
    uint16_t Port() const { return port_; }
    // "http://127.0.0.1:port" or "https://127.0.0.1:port".
    std::string Url(bool tls) const;
    void Stop();

    // Fault knobs. Refuse stops listening (connections are refused) and closes open connections;
    // Resume listens again on the same port. Neither may be called from a handler.
    void Refuse();
    bool Resume();
    bool Refusing() const;
    // An empty path applies the fault to every path; a fault of the request's own path wins.
    void SetFault(const std::string& path, const HttpFault& fault);
    void ClearFaults();
    // Off: every answer says "Connection: close" and the connection ends after it.
    void SetKeepAlive(bool on);
    // On: TLS handshakes are cut at once (the client sees a TLS connect error); plain HTTP is still served.
    void SetRejectTls(bool on);

private:
    class Channel;
    enum class ReadStatus { Ok, Closed, Malformed, TooLarge };

    void ServeConnection(SimSocket& socket);
    std::unique_ptr<Channel> OpenChannel(SimSocket& socket);
    ReadStatus ReadRequest(Channel& channel, HttpRequest& request);
    HttpResponse Dispatch(const HttpRequest& request);
    HttpFault FaultFor(const std::string& path) const;
    bool SendResponse(Channel& channel, const HttpResponse& response, const HttpFault& fault, bool keepAlive);
    // `connection`: the number of the connection that carried the request (from 1, in accept order).
    void Record(const HttpRequest& request, const HttpResponse* response, int connection);
    // Sleeps, unless the server stops first; false then.
    bool WaitUnlessStopped(int milliseconds);

    const std::string serverKind_;
    RequestLog* const log_;
    std::unique_ptr<TcpListener> listener_;
    HttpTransport transport_ = HttpTransport::Plain;
    uint16_t port_ = 0;
    SSL_CTX* tlsContext_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    bool refusing_ = false;
    bool keepAlive_ = true;
    std::atomic<int> connectionCount_{0};
    bool rejectTls_ = false;
    std::map<std::pair<std::string, std::string>, HttpHandler> routes_;  // (method, path)
    HttpHandler notFound_;
    std::map<std::string, HttpFault> faults_;
};

// The reason phrase of a status ("OK", "Not Found"...).
const char* HttpReason(int status);

// A 200 answer carrying a JSON value, written compact (sim/json_text.h).
HttpResponse JsonResponse(const Json::Value& value, int status = 200);

}  // namespace tavrin_sim
