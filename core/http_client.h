#pragma once
// The library's one HTTP/HTTPS client over libcurl: a JSON POST and a GET whose answers are
// collected in memory, and a download that replaces its destination only after a complete
// transfer. Each call uses an easy handle of its own, so threads transfer side by side.
// TLS peer and host verification are always on, against TAVRIN_CA_FILE or the system store;
// only http and https are spoken, redirects included.
#include <string>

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

    static constexpr const char* kJsonContentType = "Content-Type: application/json;charset=UTF-8";
    static constexpr const char* kUserAgent =
        "Mozilla/5.0 (Windows; U; zh-CN) AppleWebKit/533.19.4 (KHTML, like Gecko) AdobeAIR/3.1";

private:
    friend void ApplyHttpProxy(HttpClient& client, void* easyHandle);

    mutable CriticalSection proxyLock_;
    HttpProxySetting proxy_;
};

// The process's client, built on first use (from any thread, once) and torn down at exit.
HttpClient& GetHttpClient();

// POSTs `body` (`length` bytes) as JSON and appends the answer (error pages included) to
// `answer`. `extraHeaders`: header lines joined by "@", or null. Returns libcurl's result code,
// -1 without a body, 2 when no easy handle can be had.
int HttpPost(HttpClient& client, const char* url, const char* body, int length, std::string& answer,
             int timeoutSec, const char* extraHeaders);

// GETs `url` and appends the answer (error pages included). Same codes; -1 without a URL.
int HttpGet(HttpClient& client, const char* url, std::string& answer);

// Downloads `url` (blanks sent as "%20", redirects followed, HTTP errors fail) into a temporary
// file beside `path` that replaces `path` only on success. 0 when the file is in place;
// libcurl's result code when the transfer failed; -1 when URL or path is missing, the temporary
// file cannot be made or the rename fails; 2 when no easy handle can be had.
int HttpDownload(HttpClient& client, const char* url, const char* path);

// Sets the client's proxy on an easy handle (CURL*), under the proxy lock; nothing when the
// proxy address is empty.
void ApplyHttpProxy(HttpClient& client, void* easyHandle);

// libcurl write callbacks; they run on the thread that performs the transfer.
size_t CurlWriteToString(char* data, size_t size, size_t count, void* answer);
size_t CurlWriteToFile(char* data, size_t size, size_t count, void* stream);

}  // namespace tavrin
