#pragma once
// The account service that authorises and counts every metered use. One port serves HTTPS (with
// the test CA's certificate) and plain HTTP, because the client's enciphered fall-back posts to the
// same address with "https:" turned into "http:" and "/threshold/crypt" appended. It keeps what it
// was asked for, so tests can check the counts, and can refuse per path.
#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/http_server.h"
#include "sim/sim_cipher.h"
#include "sim/test_ca.h"

namespace tavrin_sim {

// What the service was asked for since the start or the last ResetCounts.
struct AccountCounts {
    std::map<std::string, size_t> calls;        // answered requests per path, refused ones included
    std::map<std::string, size_t> auths;        // granted "/api/auth" per subject
    std::map<std::string, int64_t> counted;     // sum of "num" of granted "/api/count" per subject
    std::map<std::string, int64_t> leaseCodes;  // codes held per "moduleID/locationID" (quote auth, count, reset)
    std::map<std::string, size_t> heartbeats;   // "/quote/heartbeat" per "moduleID/locationID"
    size_t enciphered = 0;                      // requests that came through "/threshold/crypt"
    std::string uploadedTypes;                  // the last "typeCodes" of "/quote/upload"
};

// The special-permission data of csq: 10 requests, the share and index types 1 to 8 and
// `codeLimit` codes (the service's own answer says "300").
Json::Value CsqSpecialPermission(const std::string& codeLimit);

class AccountService {
public:
    static constexpr const char* kCryptPath = "/threshold/crypt";
    // Answers of "/api/file/content" that carry no file: the client's copy is current, or the
    // service has no configuration file to give.
    static constexpr int kFileCurrentCode = 4007;
    static constexpr int kNoFileCode = 4005;

    explicit AccountService(RequestLog* log);
    // Stops first: the handlers use the members below the server.
    ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    // Listens with the certificate of `ca`. The RSA key pair is made with the object.
    bool Start(const TestCa& ca, uint16_t port = 0);
    uint16_t Port() const { return http_.Port(); }
    void Stop() { http_.Stop(); }
    std::string HttpsUrl() const { return http_.Url(true); }
    std::string HttpUrl() const { return http_.Url(false); }
    // The public key in the form of the client's setting TAVRIN_ACCOUNT_RSA_PUBLIC_KEY.
    std::string RsaPublicKeyBase64() const;

    // The configuration document (UTF-8 JSON) that "/api/file/content" hands out, enciphered as
    // the client stores "config.e". Empty: no file. Its sign is the MD5 of the enciphered text.
    void SetConfigDocument(const std::string& utf8Json);
    std::string ConfigFileText() const;
    std::string ConfigFileSign() const;
    // The "data" object of the special-permission answer.
    void SetSpecialPermission(const Json::Value& data);
    // Only this token is accepted when not empty (others get code 401); any non-empty token otherwise.
    void SetAcceptedToken(const std::string& token);

    // Refuses requests to `path`, or only those of `subject` when given (the "subjectName" on the
    // "/api/" paths, the "moduleID" on the "/quote/" paths): the list paths ("/api/auth",
    // "/api/count", "/quote/auth", "/quote/count") answer an element with "flag" false and this
    // "returnCode" and "returnMsg"; the other paths answer this "code" and "msg".
    void Refuse(const std::string& path, int code, const std::string& message, const std::string& subject = "");
    // Answers `path` with this top-level "code" (not 200) whatever the body.
    void SetReplyCode(const std::string& path, int code, const std::string& message);
    void ClearRefusals();

    AccountCounts Counts() const;
    void ResetCounts();

    // Transport faults (refuse, delay, status, cut body, dropped connection, TLS rejected).
    HttpServer& Http() { return http_; }

private:
    struct Refusal {
        int code;
        std::string message;
    };

    HttpResponse ServePlain(const HttpRequest& request);
    HttpResponse ServeEnciphered(const HttpRequest& request);
    // The reply object for one request body to one path; counts what it grants.
    Json::Value Answer(const std::string& path, const std::string& bodyText);
    Json::Value AnswerList(const std::string& path, const Json::Value& body);
    Json::Value AnswerLease(const std::string& path, const Json::Value& body);
    Json::Value AnswerQuoteCall(const std::string& path, const Json::Value& body);
    Json::Value AnswerFileContent(const Json::Value& body);
    const Refusal* FindRefusal(const std::string& path, const std::string& subject) const;

    HttpServer http_;
    std::unique_ptr<RsaKeyPair> rsaKey_;
    mutable std::mutex mutex_;
    std::string configFileText_;
    Json::Value specialPermission_;
    std::string acceptedToken_;
    std::map<std::pair<std::string, std::string>, Refusal> refusals_;  // (path, subject)
    std::map<std::string, Refusal> replyCodes_;                         // path
    AccountCounts counts_;
};

}  // namespace tavrin_sim
