/*
 * Answers requests through a single handler, set as the HTTP server's not-found handler with no
 * routes registered here, so Serve alone chooses between the version text, the server list and the
 * 404 page. The setters change the stored texts and the flag under the mutex that Serve holds, so
 * they can be called while the server runs.
 */
#include "sim/update_site.h"

#include "sim/sim_cipher.h"

namespace tavrin_sim {

const std::string& UpdateSite::PageNotFoundText() {
    // "页面未找到" (page not found) in GBK, inside a GBK-declared page.
    static const std::string kPage =
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">"
        "<title>\xD2\xB3\xC3\xE6\xCE\xB4\xD5\xD2\xB5\xBD</title></head>"
        "<body><h1>404 \xD2\xB3\xC3\xE6\xCE\xB4\xD5\xD2\xB5\xBD</h1></body></html>";
    return kPage;
}

UpdateSite::UpdateSite(RequestLog* log) : http_("update", log) {
    // Runs on the HTTP server's connection threads.
    http_.SetNotFoundHandler([this](const HttpRequest& request) { return Serve(request); });
}

bool UpdateSite::Start(uint16_t port) { return http_.Start(port, HttpTransport::Plain); }

std::string UpdateSite::CheckUrl() const { return http_.Url(false) + kFolderPath; }

std::string UpdateSite::Host() const { return "127.0.0.1:" + std::to_string(http_.Port()); }

void UpdateSite::SetVersion(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = text;
}

// Takes no lock itself: the callee locks the mutex, which is not recursive.
void UpdateSite::SetServerList(const std::string& utf8Json) { SetServerListFileText(EncipherDocument(utf8Json)); }

void UpdateSite::SetServerListFileText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    serverListFileText_ = text;
}

void UpdateSite::SetPageNotFound(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    pageNotFound_ = on;
}

HttpResponse UpdateSite::Serve(const HttpRequest& request) {
    HttpResponse response;
    response.contentType = "text/plain";
    const std::string folder = kFolderPath;
    // Held until the response is filled, so one answer is based on one state.
    std::lock_guard<std::mutex> lock(mutex_);
    bool isGet = request.method == "GET";
    // Method and path must match exactly. An empty version text is still served, while an empty
    // server list counts as missing and gets the 404 page.
    if (!pageNotFound_ && isGet && request.path == folder + kVersionFile) {
        response.body = version_;
    } else if (!pageNotFound_ && isGet && request.path == folder + kServerListFile && !serverListFileText_.empty()) {
        response.body = serverListFileText_;
    } else {
        response.status = 404;
        response.contentType = "text/html;charset=gbk";
        response.body = PageNotFoundText();
    }
    return response;
}

}  // namespace tavrin_sim
