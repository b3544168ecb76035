#pragma once
// What the login server issued and the other servers check: the sessions (UniqueId and SessionID)
// that the system server accepts, and the tokens that "api" requests must carry.
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace tavrin_sim {

class SessionBook {
public:
    void Issue(const std::string& uniqueId, const std::string& sessionId);
    bool Known(const std::string& uniqueId, const std::string& sessionId) const;
    // Whether a login issued a session to this UniqueId (the information server's "cid").
    bool KnownUniqueId(const std::string& uniqueId) const;
    void IssueToken(const std::string& token);
    bool KnownToken(const std::string& token) const;
    // The quote servers' login: UniqueId_N with the CToken and UToken of the same login.
    void IssueQuoteLogin(const std::string& uniqueIdN, const std::string& ctoken, const std::string& utoken);
    bool KnownQuoteLogin(const std::string& uniqueIdN, const std::string& ctoken, const std::string& utoken) const;

private:
    mutable std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> sessions_;
    std::set<std::string> tokens_;
    std::set<std::string> quoteLogins_;  // the three texts joined by newlines
};

}  // namespace tavrin_sim
