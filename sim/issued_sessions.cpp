/*
 * Finds the scenario account that a given identity belongs to, accepting it only if the session
 * book knows that account's session; both lookups share one search, and the throwing forms build
 * on them.
 */
#include "sim/issued_sessions.h"

#include "sim/request_grammar.h"

namespace tavrin_sim {

template <typename Field>
const Account* IssuedSessions::Find(Field field, const std::string& value) const {
    // Without this test an empty value would match an account whose own field is empty.
    if (value.empty()) return nullptr;
    for (const Account& account : scenario_->accounts) {
        // A match without an issued session does not end the search.
        if (account.*field == value && sessions_->Known(account.uniqueId, account.sessionId)) return &account;
    }
    return nullptr;
}

const Account* IssuedSessions::ByUniqueId(const std::string& uniqueId) const {
    return Find(&Account::uniqueId, uniqueId);
}
const Account* IssuedSessions::ByUniqueIdN(const std::string& uniqueIdN) const {
    return Find(&Account::uniqueIdN, uniqueIdN);
}

const Account& IssuedSessions::RequireUniqueId(const std::string& uniqueId, const char* what) const {
    const Account* account = ByUniqueId(uniqueId);
    if (account == nullptr) throw RequestFault(std::string(what) + " of no issued session");
    return *account;
}

const Account& IssuedSessions::RequireUniqueIdN(const std::string& uniqueIdN) const {
    const Account* account = ByUniqueIdN(uniqueIdN);
    if (account == nullptr) throw RequestFault("userid of no issued session");
    return *account;
}

}  // namespace tavrin_sim
