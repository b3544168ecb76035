#pragma once
// The library's one HTTP/HTTPS client over libcurl: a JSON POST and a GET whose answers are
// collected in memory, and a download that replaces its destination only after a complete
// transfer. Each call uses an easy handle of its own, so threads transfer side by side. POST and
// GET take their handle from the client's pool of idle handles and give it back afterwards: a
// handle keeps its connections open, so the next post to the same address (the account service's
// authorisations and counts) reuses the kept-alive TLS connection instead of a new handshake.
// TLS peer and host verification are always on, against TAVRIN_CA_FILE or the system store;
// only http and https are spoken, redirects included.
#include <mutex>
#include <string>
#include <vector>

#include "platform/critical_section.h"

namespace tavrin {

// The proxy of HTTP traffic; an empty address means direct.
struct HttpProxySetting {
    long curlType = 0;  // libcurl's proxy type (0 HTTP, 2 HTTPS, 4 SOCKS4, 5 SOCKS5)
    std::string address;
    std::string port;
    std::string user;
    std::string password;
};

class HttpClient {
public:
    HttpClient();   // HttpGlobalInit
    ~HttpClient();  // DestroyHttpClient's work: libcurl's global clean-up
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Replaces the proxy record as a whole (setproxy), under the proxy lock.
    void SetProxy(const HttpProxySetting& proxy);
    HttpProxySetting Proxy() const;

    // An idle easy handle (CURL*) with its options reset and its connections kept, or a new one;
    // null when none can be had. The caller alone uses it until it gives it back.
    void* TakeEasyHandle();
    // Keeps the handle for a later transfer (at most kIdleEasyHandles are kept; others are freed).
    void GiveEasyHandle(void* easyHandle);

    static constexpr const char* kJsonContentType = "Content-Type: application/json;charset=UTF-8";
    static constexpr const char* kUserAgent =
        "Mozilla/5.0 (Windows; U; zh-CN) AppleWebKit/533.19.4 (KHTML, like Gecko) AdobeAIR/3.1";

private:
    friend void ApplyHttpProxy(HttpClient& client, void* easyHandle);

    static constexpr size_t kIdleEasyHandles = 4;

    mutable CriticalSection proxyLock_;
    HttpProxySetting proxy_;
    std::mutex poolLock_;
    std::vector<void*> idleHandles_;  // guarded by poolLock_; most recently used last
};

// The process's client, built on first use (from any thread, once) and torn down at exit.
HttpClient& GetHttpClient();

// Every transfer carries a bound on the body it accepts, suited to what it fetches; a body above
// it fails the transfer (libcurl's 63 when its length is announced, else 23) and is not kept.
// JSON answers of the account service and the web services (configuration text included).
constexpr size_t kHttpServiceAnswerBytes = 16u << 20;
// The update site's version text: a version number.
constexpr size_t kHttpVersionTextBytes = 64u << 10;
// The update site's files (the server list).
constexpr size_t kHttpUpdateFileBytes = 16u << 20;

// libcurl's CURLE_OUT_OF_MEMORY, for callers that do not include libcurl.
constexpr int kHttpOutOfMemory = 27;

// POSTs `body` (`length` bytes) as JSON and appends the answer (error pages included) to
// `answer`. `extraHeaders`: header lines joined by "@", or null. Returns libcurl's result code,
// -1 without a body; kHttpOutOfMemory also when no easy handle can be had or the answer
// cannot be kept.
int HttpPost(HttpClient& client, const char* url, const char* body, int length, std::string& answer,
             int timeoutSec, const char* extraHeaders, size_t maxBytes = kHttpServiceAnswerBytes);

// GETs `url` and appends the answer (error pages included). Same codes; -1 without a URL.
int HttpGet(HttpClient& client, const char* url, std::string& answer, size_t maxBytes = kHttpVersionTextBytes);

// Downloads `url` (blanks sent as "%20", redirects followed, HTTP errors fail) into a temporary
// file beside `path` that replaces `path` only on success. 0 when the file is in place;
// libcurl's result code when the transfer failed; -1 when URL or path is missing, the temporary
// file cannot be made or the rename fails; 27 (out of memory) when no easy handle can be had.
int HttpDownload(HttpClient& client, const char* url, const char* path, size_t maxBytes = kHttpUpdateFileBytes);

// Sets the client's proxy on an easy handle (CURL*), under the proxy lock; nothing when the
// proxy address is empty.
void ApplyHttpProxy(HttpClient& client, void* easyHandle);

// Where a transfer's body goes, and how much of it may come.
struct HttpBodySink {
    std::string* text = nullptr;  // CurlWriteToString
    void* file = nullptr;         // CurlWriteToFile: a std::FILE*
    size_t maxBytes = 0;
    size_t received = 0;
    bool outOfMemory = false;  // the body could not be kept: the transfer ends as CURLE_OUT_OF_MEMORY
};

// libcurl write callbacks over an HttpBodySink; they run on the thread that performs the
// transfer. Bytes past the sink's bound end the transfer.
size_t CurlWriteToString(char* data, size_t size, size_t count, void* sink);
size_t CurlWriteToFile(char* data, size_t size, size_t count, void* sink);

}  // namespace tavrin
