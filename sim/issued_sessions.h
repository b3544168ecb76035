#pragma once
// The user identities that the portfolio, economic-database and user-block handlers accept: those
// of the sessions the login server issued. (The session token of "api" texts is checked once, by
// the business server; texts are read with sim/request_grammar.h.)
//
// A refused identity throws RequestFault with the reason; the business server answers it as a
// malformed request ('k') and its log keeps the request.
#include <string>

#include "sim/login_server.h"
#include "sim/scenario.h"

namespace tavrin_sim {

// A session counts once the login server issued it (its unique id and session id are in the
// book). Both referenced objects belong to the SimService and outlive every handler.
class IssuedSessions {
public:
    IssuedSessions(const Scenario& scenario, const SessionBook& sessions)
        : scenario_(&scenario), sessions_(&sessions) {}

    // The account of an issued session whose unique id / numeric unique id this is.
    const Account* ByUniqueId(const std::string& uniqueId) const;
    const Account* ByUniqueIdN(const std::string& uniqueIdN) const;

    // The same, throwing RequestFault naming `what` when there is none.
    const Account& RequireUniqueId(const std::string& uniqueId, const char* what) const;
    const Account& RequireUniqueIdN(const std::string& uniqueIdN) const;

private:
    template <typename Field>
    const Account* Find(Field field, const std::string& value) const;

    const Scenario* scenario_;
    const SessionBook* sessions_;
};

}  // namespace tavrin_sim
