#pragma once
// The strict reading of a request text that the simulator's cross-section, sector and factor
// handlers share: lines joined by "\r\n", each beginning with "$", nothing after the last line,
// keys where the grammar puts them, and the session token one that the login server issued.
// A text that breaks a rule throws StrictRequestError with the reason, which the handler turns
// into its error answer.
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/business_server.h"
#include "sim/scenario.h"

namespace tavrin_sim {

struct StrictRequestError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The lines of the text without their "$"; throws on an empty line, a line without "$" or a
// trailing "\r\n". `count` lines exactly.
std::vector<std::string> StrictLines(const std::string& text, size_t count);
// The value of a "key=value" line whose key is exactly `key`; throws otherwise.
std::string StrictLineValue(const std::string& line, const std::string& key);
// "k=v,k=v" split at commas; empty fields are refused.
std::vector<std::string> StrictFields(const std::string& text);
// The value of a "key=value" field whose key is exactly `key`; throws otherwise.
std::string StrictFieldValue(const std::string& field, const std::string& key);
// "yyyy-mm-dd" as yyyymmdd; throws on anything else.
int StrictDate(const std::string& text, const char* what);
// Upper-case hexadecimal groups 8-4-4-4-12 joined by "-".
bool IsGuidText(const std::string& text);

// A handler that reads its text strictly: a grammar fault becomes a 'k' answer naming it.
template <class Handler>
BusinessHandler Strict(Handler handler) {
    return [handler](const BusinessRequest& request, const Market& market) {
        try {
            return handler(request, market);
        } catch (const StrictRequestError& e) {
            return Answer::Error('k', std::string("malformed request: ") + e.what());
        }
    };
}

// The tokens the login server hands out: those of the scenario's accounts.
using IssuedTokens = std::set<std::string>;
IssuedTokens TokensOf(const Scenario& scenario);

}  // namespace tavrin_sim
