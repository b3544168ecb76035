#pragma once
// The login server (type 19): checks the login message field by field and answers with the
// "loginresult" JSON document, a refusal code in it for wrong credentials, or a service error
// ('k') for a message it cannot read.
#include <string>

#include "sim/frames.h"
#include "sim/request_log.h"
#include "sim/scenario.h"
#include "sim/server_table.h"
#include "sim/session_book.h"

namespace tavrin_sim {

// Name under which login requests are logged and faults are looked up.
extern const char* const kLoginRequestName;

// Login refusal codes ("Code" of the answer).
constexpr int kRefuseTokenLogin = 10;      // tokens unknown or stale
constexpr int kRefuseUnconfirmedPhone = 20;  // no "SXDL" message from this phone
constexpr int kRefuseOldVersion = 50;      // client version below the service's minimum
constexpr int kRefusePassword = 90;        // unknown account or wrong password

class LoginServer : public ConnectionServer {
public:
    LoginServer(const Scenario& scenario, FaultBook& faults, RequestLog& log, SessionBook& sessions);

    // Serves one connection (one login); runs on the listener's connection thread.
    void Serve(SimSocket& socket) override;
    // The answer to one login frame.
    Answer Handle(const RequestFrame& frame);

private:
    Answer Refuse(int code, const std::string& message) const;
    Answer Accept(const Account& account, const std::string& clientVersion);

    const Scenario& scenario_;
    FaultBook& faults_;
    RequestLog& log_;
    SessionBook& sessions_;
};

// Compares dotted version texts by their numeric parts: -1, 0 or 1.
int CompareVersions(const std::string& a, const std::string& b);

}  // namespace tavrin_sim
