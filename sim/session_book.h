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
    void IssueToken(const std::string& token);
    bool KnownToken(const std::string& token) const;

private:
    mutable std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> sessions_;
    std::set<std::string> tokens_;
};

}  // namespace tavrin_sim
