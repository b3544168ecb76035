#pragma once
// What the portfolio and economic-database handlers need to judge a request text strictly: the
// identities of the sessions the login server issued, and a reader of the "$" line grammar that
// refuses anything out of form.
//
// A refused text throws std::invalid_argument with the reason; the business server answers it
// as a service error ('k') and its log keeps the request.
#include <string>
#include <utility>
#include <vector>

#include "sim/login_server.h"
#include "sim/scenario.h"

namespace tavrin_sim {

// A session counts once the login server issued it (its unique id and session id are in the
// book). Both referenced objects belong to the SimService and outlive every handler.
class IssuedSessions {
public:
    IssuedSessions(const Scenario& scenario, const SessionBook& sessions)
        : scenario_(&scenario), sessions_(&sessions) {}

    // The account of an issued session whose token / unique id / numeric unique id this is.
    const Account* ByToken(const std::string& token) const;
    const Account* ByUniqueId(const std::string& uniqueId) const;
    const Account* ByUniqueIdN(const std::string& uniqueIdN) const;

    // The same, throwing std::invalid_argument naming `what` when there is none.
    const Account& RequireToken(const std::string& token) const;
    const Account& RequireUniqueId(const std::string& uniqueId, const char* what) const;
    const Account& RequireUniqueIdN(const std::string& uniqueIdN) const;

private:
    template <typename Field>
    const Account* Find(Field field, const std::string& value) const;

    const Scenario* scenario_;
    const SessionBook* sessions_;
};

using OrderedPairs = std::vector<std::pair<std::string, std::string>>;

// The lines of a request text: every line must begin with "$", none may be empty, and the text
// must not end with CR LF. Throws std::invalid_argument.
std::vector<std::string> StrictLines(const std::string& text);

// "key=value" fields separated by `separator`, whose keys must be exactly `keys` in this order
// (case included). Throws std::invalid_argument naming the first key out of place.
OrderedPairs StrictPairs(const std::string& fields, char separator, const std::vector<std::string>& keys);

// The value of `key` in pairs that StrictPairs checked.
const std::string& ValueOf(const OrderedPairs& pairs, const std::string& key);

// Pieces of `text` split at `separator`, empty pieces dropped.
std::vector<std::string> SplitPieces(const std::string& text, char separator);

}  // namespace tavrin_sim
