#include "core/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "core/log_writer.h"
#include "core/settings.h"
#include "core/timing.h"

namespace tavrin {
namespace {

constexpr long kReceiveBufferBytes = 1024;
constexpr const char* kAllowedProtocols = "http,https";
constexpr char kExtraHeaderSeparator = '@';

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// A handle of the client's pool for one transfer; given back (connections kept) when it ends.
class PooledHandle {
public:
    explicit PooledHandle(HttpClient& client) : client_(client), handle_(static_cast<CURL*>(client.TakeEasyHandle())) {}
    ~PooledHandle() {
        if (handle_ != nullptr) client_.GiveEasyHandle(handle_);
    }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    CURL* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HttpClient& client_;
    CURL* const handle_;
};

struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// Options every transfer shares: small receive buffer, no signals (several threads), the connect
// time-out, http and https only (also after a redirect), and TLS verification that stays on.
void SetCommonOptions(CURL* handle, const char* url) {
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(handle, CURLOPT_URL, url);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(TimingMs(Timing::HttpConnectTimeoutMs)));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caFile = GetSetting(Setting::CaFile);
    if (!caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, caFile.c_str());
    }
}

// A header line may not carry a line break: it would smuggle further headers into the request.
bool IsSingleHeaderLine(const std::string& line) { return line.find_first_of("\r\n") == std::string::npos; }

// Appends one line; false, with the list kept as it was, when libcurl has no memory for it.
bool AppendHeader(HeaderList& list, const char* line) {
    curl_slist* longer = curl_slist_append(list.get(), line);
    if (longer == nullptr) return false;
    list.release();
    list.reset(longer);
    return true;
}

// The JSON content type, an empty Expect (send the body at once), then the "@"-joined extras.
// Null when a line cannot be allocated: a request without its headers is not sent.
HeaderList BuildPostHeaders(const char* extraHeaders) {
    HeaderList list;
    if (!AppendHeader(list, HttpClient::kJsonContentType) || !AppendHeader(list, "Expect:")) return HeaderList();
    if (extraHeaders != nullptr) {
        std::string extras(extraHeaders);
        size_t start = 0;
        while (start <= extras.size()) {
            size_t end = extras.find(kExtraHeaderSeparator, start);
            if (end == std::string::npos) end = extras.size();
            std::string line = extras.substr(start, end - start);
            if (!line.empty()) {
                if (IsSingleHeaderLine(line)) {
                    if (!AppendHeader(list, line.c_str())) return HeaderList();
                } else {
                    LogError("http header with a line break dropped.\n");
                }
            }
            start = end + 1;
        }
    }
    return list;
}

long TimeoutMsFromSeconds(int seconds) { return seconds > 0 ? static_cast<long>(seconds) * 1000L : 0L; }

std::string ReplaceBlanks(const char* url) {
    std::string result;
    for (const char* p = url; *p != '\0'; ++p) {
        if (*p == ' ') {
            result += "%20";
        } else {
            result += *p;
        }
    }
    return result;
}


// Sends the transfer's body to `sink` through `write`, within `maxBytes`. A length announced
// above the bound fails the transfer before any byte of the body arrives.
void SetBodySink(CURL* handle, curl_write_callback write, HttpBodySink& sink, size_t maxBytes) {
    sink.maxBytes = maxBytes;
    sink.received = 0;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
}

static_assert(kHttpOutOfMemory == CURLE_OUT_OF_MEMORY, "libcurl's out-of-memory code");

// The transfer's result; a body the sink had no memory for is told as such, not as a write error.
int PerformInto(CURL* handle, const HttpBodySink& sink) {
    const CURLcode code = curl_easy_perform(handle);
    return static_cast<int>(sink.outOfMemory ? CURLE_OUT_OF_MEMORY : code);
}

}  // namespace

HttpClient::HttpClient() {
    CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        LogError("curl_global_init fail; Return code:%d\n", static_cast<int>(code));
    }
}

HttpClient::~HttpClient() {
    // The kept handles close their connections before libcurl's global clean-up.
    for (void* handle : idleHandles_) curl_easy_cleanup(static_cast<CURL*>(handle));
    idleHandles_.clear();
    curl_global_cleanup();
}

void* HttpClient::TakeEasyHandle() {
    {
        std::lock_guard<std::mutex> guard(poolLock_);
        if (!idleHandles_.empty()) {
            void* handle = idleHandles_.back();
            idleHandles_.pop_back();
            return handle;
        }
    }
    return curl_easy_init();
}

void HttpClient::GiveEasyHandle(void* easyHandle) {
    CURL* handle = static_cast<CURL*>(easyHandle);
    // Options (and the pointers they hold) go; live connections and TLS sessions stay.
    curl_easy_reset(handle);
    {
        std::lock_guard<std::mutex> guard(poolLock_);
        if (idleHandles_.size() < kIdleEasyHandles) {
            idleHandles_.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(handle);
}

void HttpClient::SetProxy(const HttpProxySetting& proxy) {
    CriticalSectionGuard guard(proxyLock_);
    proxy_ = proxy;
}

HttpProxySetting HttpClient::Proxy() const {
    CriticalSectionGuard guard(proxyLock_);
    return proxy_;
}

HttpClient& GetHttpClient() {
    // Built once even when two threads ask first; destroyed at process exit.
    static HttpClient client;
    return client;
}

int HttpPost(HttpClient& client, const char* url, const char* body, int length, std::string& answer,
             int timeoutSec, const char* extraHeaders, size_t maxBytes) {
    if (body == nullptr || length < 0) return -1;
    PooledHandle handle(client);
    if (!handle) return CURLE_OUT_OF_MEMORY;
    CURL* h = handle.get();
    SetCommonOptions(h, url);
    curl_easy_setopt(h, CURLOPT_USERAGENT, HttpClient::kUserAgent);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
    HttpBodySink sink;
    sink.text = &answer;
    SetBodySink(h, CurlWriteToString, sink, maxBytes);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TimeoutMsFromSeconds(timeoutSec));
    HeaderList headers = BuildPostHeaders(extraHeaders);
    if (!headers) return CURLE_OUT_OF_MEMORY;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    ApplyHttpProxy(client, h);
    return PerformInto(h, sink);
}

int HttpGet(HttpClient& client, const char* url, std::string& answer, size_t maxBytes) {
    if (url == nullptr) return -1;
    PooledHandle handle(client);
    if (!handle) return CURLE_OUT_OF_MEMORY;
    CURL* h = handle.get();
    SetCommonOptions(h, url);
    curl_easy_setopt(h, CURLOPT_USERAGENT, HttpClient::kUserAgent);
    HttpBodySink sink;
    sink.text = &answer;
    SetBodySink(h, CurlWriteToString, sink, maxBytes);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(TimingMs(Timing::HttpGetTimeoutMs)));
    ApplyHttpProxy(client, h);
    return PerformInto(h, sink);
}

int HttpDownload(HttpClient& client, const char* url, const char* path, size_t maxBytes) {
    if (url == nullptr || path == nullptr || *url == '\0' || *path == '\0') return -1;
    const std::string escapedUrl = ReplaceBlanks(url);
    EasyHandle handle(curl_easy_init());
    if (!handle) return CURLE_OUT_OF_MEMORY;
    CURL* h = handle.get();
    SetCommonOptions(h, escapedUrl.c_str());
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);

    // The process id keeps two processes that download to one destination apart.
    const std::string tempPath = std::string(path) + "." + std::to_string(getpid()) + ".tmp";
    std::FILE* file = std::fopen(tempPath.c_str(), "wb");
    if (file == nullptr) {
        LogError("Failed to create %s\n", path);
        return -1;
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    HttpBodySink sink;
    sink.file = file;
    SetBodySink(h, CurlWriteToFile, sink, maxBytes);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(TimingMs(Timing::HttpDownloadTimeoutMs)));
    ApplyHttpProxy(client, h);
    int result = static_cast<int>(curl_easy_perform(h));
    handle.reset();
    // A file that cannot be flushed completely is a failed download, not a success.
    if (std::fclose(file) != 0 && result == CURLE_OK) result = CURLE_WRITE_ERROR;

    if (result == CURLE_OK) {
        if (std::rename(tempPath.c_str(), path) == 0) return 0;
        LogError("Download succ, rename failed! errCode=%u\n", static_cast<unsigned>(errno));
        std::remove(tempPath.c_str());
        return -1;
    }
    std::remove(tempPath.c_str());
    return result;
}

void ApplyHttpProxy(HttpClient& client, void* easyHandle) {
    CURL* h = static_cast<CURL*>(easyHandle);
    CriticalSectionGuard guard(client.proxyLock_);
    const HttpProxySetting& proxy = client.proxy_;
    if (proxy.address.empty()) return;
    const std::string proxyUrl = proxy.address + ":" + proxy.port;
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, proxy.curlType);
    curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
    if (!proxy.user.empty()) {
        // Separate fields, so that a ":" inside the user name cannot shift the password.
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
}

namespace {

// Takes `bytes` more of the body into the sink's count; false once the body passes its bound.
bool AdmitBytes(HttpBodySink& sink, size_t bytes) {
    if (bytes > sink.maxBytes - std::min(sink.maxBytes, sink.received)) {
        LogError("http answer is larger than %zu bytes, transfer stopped.\n", sink.maxBytes);
        return false;
    }
    sink.received += bytes;
    return true;
}

}  // namespace

// Runs on the transferring thread, inside curl_easy_perform: no exception may cross libcurl's
// frames (a handle left inside a transfer it never ended fails every later one).
size_t CurlWriteToString(char* data, size_t size, size_t count, void* sink) {
    HttpBodySink* body = static_cast<HttpBodySink*>(sink);
    // Anything short of size * count aborts the transfer.
    if (body == nullptr || body->text == nullptr || data == nullptr || !AdmitBytes(*body, size * count)) return 0;
    try {
        body->text->append(data, size * count);
    } catch (const std::bad_alloc&) {
        body->outOfMemory = true;
        return 0;
    }
    return size * count;
}

// Runs on the transferring thread, inside curl_easy_perform.
size_t CurlWriteToFile(char* data, size_t size, size_t count, void* sink) {
    HttpBodySink* body = static_cast<HttpBodySink*>(sink);
    std::FILE* file = body != nullptr ? static_cast<std::FILE*>(body->file) : nullptr;
    if (file == nullptr || std::ferror(file) || !AdmitBytes(*body, size * count)) return 0;
    return std::fwrite(data, size, count, file) * size;
}

}  // namespace tavrin
