#include "core/http_client.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "core/file_snapshots.h"
#include "core/lasting_instance.h"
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

// Set when libcurl had no memory to keep an option of the transfer the thread is preparing (its
// URL, its trust file...): run without it, the transfer would fail as something else, so it fails
// as out of memory. Cleared by SetCommonOptions, which every transfer sets first; read by
// PerformInto.
thread_local bool t_optionLost = false;

template <class Value>
void SetOption(CURL* handle, CURLoption option, Value value) {
    if (curl_easy_setopt(handle, option, value) == CURLE_OUT_OF_MEMORY) t_optionLost = true;
}

// Options every transfer shares: small receive buffer, no signals (several threads), the connect
// time-out, http and https only (also after a redirect), and TLS verification that stays on.
void SetCommonOptions(CURL* handle, const char* url) {
    t_optionLost = false;
    SetOption(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    SetOption(handle, CURLOPT_URL, url);
    SetOption(handle, CURLOPT_NOSIGNAL, 1L);
    SetOption(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(TimingMs(Timing::HttpConnectTimeoutMs)));
    SetOption(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    SetOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    SetOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    SetOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caFile = GetSetting(Setting::CaFile);
    if (!caFile.empty()) {
        SetOption(handle, CURLOPT_CAINFO, caFile.c_str());
        SetOption(handle, CURLOPT_PROXY_CAINFO, caFile.c_str());
    }
}

// The trust file as it was when a TLS transfer last loaded it. OpenSSL does not tell a lack of
// memory from a bad file: a later transfer that cannot load the same, unchanged file (libcurl's
// 77) ran out of memory. Never destroyed: transfers may run while the process exits.
class LoadedTrustFile {
public:
    static LoadedTrustFile& Instance() { return LastingInstance<LoadedTrustFile>(); }

    // After a TLS transfer of `handle` succeeded. A record that finds no memory is not made.
    void Loaded(CURL* handle) noexcept {
        try {
            struct stat status {};
            const std::string path = TrustFilePath(handle);
            if (path.empty() || ::stat(path.c_str(), &status) != 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            path_ = path;
            status_ = status;
        } catch (const std::bad_alloc&) {
        }
    }

    // Whether the trust file of `handle`, which a transfer could not load, is the one loaded
    // before, unchanged. A look that finds no memory is one itself.
    bool LoadedBefore(CURL* handle) const noexcept {
        try {
            struct stat status {};
            const std::string path = TrustFilePath(handle);
            if (path.empty() || ::stat(path.c_str(), &status) != 0) return false;
            std::lock_guard<std::mutex> lock(mutex_);
            return path == path_ && SameFileStatus(status, status_);
        } catch (const std::bad_alloc&) {
            return true;
        }
    }

private:
    // TAVRIN_CA_FILE, or libcurl's own when it is not set.
    static std::string TrustFilePath(CURL* handle) {
        std::string path = GetSetting(Setting::CaFile);
        if (!path.empty()) return path;
        const char* builtIn = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn != nullptr) path = builtIn;
        return path;
    }

    mutable std::mutex mutex_;
    std::string path_;
    struct stat status_ {};
};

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
    SetOption(handle, CURLOPT_WRITEFUNCTION, write);
    SetOption(handle, CURLOPT_WRITEDATA, &sink);
    SetOption(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
}

static_assert(kHttpOutOfMemory == CURLE_OUT_OF_MEMORY, "libcurl's out-of-memory code");

// A refused peer whose verification says it ran out of memory, or names no fault of a certificate
// (a real one always does).
bool VerificationRanOutOfMemory(CURL* handle) {
    long result = X509_V_OK;
    if (curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &result) != CURLE_OK) return false;
    return result == X509_V_ERR_OUT_OF_MEM || result == X509_V_ERR_UNSPECIFIED;
}

// The transfer's result; a body the sink had no memory for, an option libcurl could not keep, a
// trust file that loaded before and a verification that ran out of memory are told as out of
// memory, not as a write error, a malformed URL, a bad trust file or a refused peer.
int PerformInto(CURL* handle, const HttpBodySink& sink) {
    if (t_optionLost) return CURLE_OUT_OF_MEMORY;
    const CURLcode code = curl_easy_perform(handle);
    if (sink.outOfMemory) return CURLE_OUT_OF_MEMORY;
    const char* scheme = nullptr;
    const bool tls = curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
                     strcasecmp(scheme, "https") == 0;
    if (code == CURLE_OK && tls) LoadedTrustFile::Instance().Loaded(handle);
    if (code == CURLE_SSL_CACERT_BADFILE && LoadedTrustFile::Instance().LoadedBefore(handle)) return CURLE_OUT_OF_MEMORY;
    if (code == CURLE_PEER_FAILED_VERIFICATION && VerificationRanOutOfMemory(handle)) return CURLE_OUT_OF_MEMORY;
    return static_cast<int>(code);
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
    SetOption(h, CURLOPT_USERAGENT, HttpClient::kUserAgent);
    SetOption(h, CURLOPT_POST, 1L);
    SetOption(h, CURLOPT_POSTFIELDS, body);
    SetOption(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
    HttpBodySink sink;
    sink.text = &answer;
    SetBodySink(h, CurlWriteToString, sink, maxBytes);
    SetOption(h, CURLOPT_TIMEOUT_MS, TimeoutMsFromSeconds(timeoutSec));
    HeaderList headers = BuildPostHeaders(extraHeaders);
    if (!headers) return CURLE_OUT_OF_MEMORY;
    SetOption(h, CURLOPT_HTTPHEADER, headers.get());
    ApplyHttpProxy(client, h);
    return PerformInto(h, sink);
}

int HttpGet(HttpClient& client, const char* url, std::string& answer, size_t maxBytes) {
    if (url == nullptr) return -1;
    PooledHandle handle(client);
    if (!handle) return CURLE_OUT_OF_MEMORY;
    CURL* h = handle.get();
    SetCommonOptions(h, url);
    SetOption(h, CURLOPT_USERAGENT, HttpClient::kUserAgent);
    HttpBodySink sink;
    sink.text = &answer;
    SetBodySink(h, CurlWriteToString, sink, maxBytes);
    SetOption(h, CURLOPT_TIMEOUT_MS, static_cast<long>(TimingMs(Timing::HttpGetTimeoutMs)));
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
    SetOption(h, CURLOPT_FAILONERROR, 1L);

    // The process id keeps two processes that download to one destination apart.
    const std::string tempPath = std::string(path) + "." + std::to_string(getpid()) + ".tmp";
    std::FILE* file = std::fopen(tempPath.c_str(), "wb");
    if (file == nullptr) {
        LogError("Failed to create %s\n", path);
        return -1;
    }
    SetOption(h, CURLOPT_FOLLOWLOCATION, 1L);
    HttpBodySink sink;
    sink.file = file;
    SetBodySink(h, CurlWriteToFile, sink, maxBytes);
    SetOption(h, CURLOPT_TIMEOUT_MS, static_cast<long>(TimingMs(Timing::HttpDownloadTimeoutMs)));
    ApplyHttpProxy(client, h);
    int result = PerformInto(h, sink);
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
    SetOption(h, CURLOPT_PROXYTYPE, proxy.curlType);
    SetOption(h, CURLOPT_PROXY, proxyUrl.c_str());
    if (!proxy.user.empty()) {
        // Separate fields, so that a ":" inside the user name cannot shift the password.
        SetOption(h, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
        SetOption(h, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
        SetOption(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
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
