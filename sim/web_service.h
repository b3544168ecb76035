#pragma once
// The indicator web service (plain HTTP): "/CSD/CheckFinancialIndicate" says per indicator whether
// it may be asked for quarterly, "/Indicate/Verify" groups codes with the indicators that go with
// them (its body exactly the client's compact JSON of four members, the token an issued one). Modes let tests take it down or make it answer empty or not in JSON.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sim/http_server.h"

namespace tavrin_sim {

enum class WebServiceMode {
    Normal,
    Down,     // not listening: connections are refused
    Empty,    // 200 with an empty body
    NonJson,  // 200 with a body that is not JSON
};

class WebService {
public:
    static constexpr const char* kCheckPath = "/CSD/CheckFinancialIndicate";
    static constexpr const char* kVerifyPath = "/Indicate/Verify";
    static constexpr const char* kNonJsonBody = "<html><body>service busy</body></html>";

    explicit WebService(RequestLog* log);
    // Stops first: the handlers use the members below the server.
    ~WebService() { Stop(); }
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    bool Start(uint16_t port = 0);
    uint16_t Port() const { return http_.Port(); }
    void Stop() { http_.Stop(); }
    std::string Url() const { return http_.Url(false); }

    void SetMode(WebServiceMode mode);
    // The verification accepts only tokens this says yes to (any non-empty token when unset).
    void SetTokenCheck(std::function<bool(const std::string&)> check);
    // The check answers this "code" and "message" for the indicator (upper case, as the client
    // sends it), and the verification leaves it out of every group.
    void RefuseIndicator(const std::string& indicator, int code = 1, const std::string& message = "not supported");
    void ClearRefusals();

    HttpServer& Http() { return http_; }

private:
    struct Refusal {
        int code;
        std::string message;
    };

    HttpResponse ServeCheck(const HttpRequest& request);
    HttpResponse ServeVerify(const HttpRequest& request);
    // The Empty and NonJson modes answer every path alike; false in the other modes.
    bool ModeAnswer(HttpResponse& response) const;

    HttpServer http_;
    mutable std::mutex mutex_;
    WebServiceMode mode_ = WebServiceMode::Normal;
    std::map<std::string, Refusal> refused_;
    std::function<bool(const std::string&)> tokenCheck_;
};

}  // namespace tavrin_sim
