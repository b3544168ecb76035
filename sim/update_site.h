#pragma once
// The update site: serves "version.txt" and the enciphered server list "ServerList.json.e.txt"
// under "/Vestra/TavrinAPI/ServerList/" over plain HTTP, and can play the site whose every page
// is the GBK "page not found" page.
#include <mutex>
#include <string>

#include "sim/http_server.h"

namespace tavrin_sim {

class UpdateSite {
public:
    static constexpr const char* kFolderPath = "/Vestra/TavrinAPI/ServerList/";
    static constexpr const char* kVersionFile = "version.txt";
    static constexpr const char* kServerListFile = "ServerList.json.e.txt";
    // The error page: its text holds "页面未找到" in GBK, which the client looks for.
    static const std::string& PageNotFoundText();

    explicit UpdateSite(RequestLog* log);
    // Stops first: the handlers use the members below the server.
    ~UpdateSite() { Stop(); }
    UpdateSite(const UpdateSite&) = delete;
    UpdateSite& operator=(const UpdateSite&) = delete;

    bool Start(uint16_t port = 0);
    uint16_t Port() const { return http_.Port(); }
    void Stop() { http_.Stop(); }
    // The folder URL the documents give as "CheckUrl" ("http://127.0.0.1:port/Vestra/.../").
    std::string CheckUrl() const;
    // Host and port, the form of the client's setting TAVRIN_UPDATE_HOST.
    std::string Host() const;

    // The text of "version.txt", served as given (so a test can put a line end after the digits).
    void SetVersion(const std::string& text);
    // The server-list document (UTF-8 JSON); it is served enciphered as the client stores it.
    void SetServerList(const std::string& utf8Json);
    // Serves exactly this text as "ServerList.json.e.txt" (for a file that does not decipher).
    void SetServerListFileText(const std::string& text);
    // On: every path answers 404 with the GBK "page not found" page.
    void SetPageNotFound(bool on);

    HttpServer& Http() { return http_; }

private:
    HttpResponse Serve(const HttpRequest& request);

    HttpServer http_;
    mutable std::mutex mutex_;
    std::string version_ = "1";
    std::string serverListFileText_;
    bool pageNotFound_ = false;
};

}  // namespace tavrin_sim
