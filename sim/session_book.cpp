/*
 * Remembers what logins handed out so that other servers can check it later. One mutex guards all
 * three sets and is held for the whole of each call, so connection threads may issue and check at
 * the same time. Entries are never removed, and issuing one twice changes nothing.
 */
#include "sim/session_book.h"

namespace tavrin_sim {

void SessionBook::Issue(const std::string& uniqueId, const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.emplace(uniqueId, sessionId);
}

bool SessionBook::Known(const std::string& uniqueId, const std::string& sessionId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.count({uniqueId, sessionId}) > 0;
}

bool SessionBook::KnownUniqueId(const std::string& uniqueId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& session : sessions_) {
        if (session.first == uniqueId) return true;
    }
    return false;
}

void SessionBook::IssueToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.insert(token);
}

bool SessionBook::KnownToken(const std::string& token) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty token is refused even if one was issued.
    return !token.empty() && tokens_.count(token) > 0;
}

void SessionBook::IssueQuoteLogin(const std::string& uniqueIdN, const std::string& ctoken,
                                  const std::string& utoken) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The newlines keep the parts apart: "ab" with "c" would otherwise equal "a" with "bc".
    quoteLogins_.insert(uniqueIdN + "\n" + ctoken + "\n" + utoken);
}

bool SessionBook::KnownQuoteLogin(const std::string& uniqueIdN, const std::string& ctoken,
                                  const std::string& utoken) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !uniqueIdN.empty() && quoteLogins_.count(uniqueIdN + "\n" + ctoken + "\n" + utoken) > 0;
}

}  // namespace tavrin_sim
