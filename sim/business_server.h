#pragma once
// The business servers (types 3, 4, 5, 6, 12, 20, 22): each connection carries request frames; a
// request is judged by the grammar its handler declares (sim/request_grammar.h) and, for an "api"
// text, by its token (one rule for every server and handler), dispatched by its kind and name to
// that handler, and its answer (or the scripted fault) goes back behind a reply head. Handler
// families register in sim/default_handlers.cpp.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sim/frames.h"
#include "sim/market.h"
#include "sim/request_grammar.h"
#include "sim/request_log.h"
#include "sim/scenario.h"
#include "sim/server_table.h"
#include "sim/session_book.h"

namespace tavrin_sim {

// The request kind of user-block frames (request type 513), whose name is their command number.
extern const char* const kUserBlockKind;

struct BusinessRequest {
    int serverType = 0;
    RequestFrame frame;
    RequestText text;  // kind and name; for user-block frames the command and its fields
};

// Runs on the connection's thread; may throw RequestFault, answered as a malformed request ('k'),
// or another std::exception, answered as a service error ('k').
using BusinessHandler = std::function<Answer(const BusinessRequest& request, const Market& market)>;

// Runs a handler as the server does, its exceptions turned into the answers above.
Answer RunHandler(const BusinessHandler& handler, const BusinessRequest& request, const Market& market);

// Handlers by request kind and name, each with the grammar of its text. An empty name registers
// a handler for every name of a kind that has no handler of its own.
class HandlerRegistry {
public:
    struct Entry {
        BusinessHandler handler;
        std::optional<RequestGrammar> grammar;  // none: the shared grammar alone
    };

    void Add(RequestGrammar grammar, BusinessHandler handler);
    // A handler whose texts are held to the shared grammar alone (the tests' own request kinds).
    void Add(const std::string& kind, const std::string& name, BusinessHandler handler);
    // Null when neither the name nor the kind has a handler.
    std::optional<Entry> Find(const std::string& kind, const std::string& name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Entry> handlers_;
};

struct BusinessServerSettings {
    int serverType = 3;
    bool gzipAnswers = true;
    size_t maxRequestText = 16 * 1024 * 1024;
    int readTimeoutMs = 60000;
};

// The 'g' answers to a text without a token, or with one that no login issued: the numbers that
// the client reads as "insufficient user access".
constexpr int kTokenMissingNumber = 10000;
constexpr int kTokenUnknownNumber = 10001;

class BusinessServer : public ConnectionServer {
public:
    BusinessServer(BusinessServerSettings settings, const HandlerRegistry& registry, const Market& market,
                   FaultBook& faults, RequestLog& log, const SessionBook& sessions);

    // Serves one connection until the peer closes it; runs on the listener's connection thread.
    void Serve(SimSocket& socket) override;
    // Answers one well-formed request (without faults); public so that tests can call handlers directly.
    Answer Handle(const BusinessRequest& request) const;

private:
    // Reads and judges a frame: nothing when it may be served, else the refusal to send, with
    // the reason in `reason`.
    std::optional<Answer> Judge(const RequestFrame& frame, BusinessRequest& request, std::string& reason) const;

    BusinessServerSettings settings_;
    const HandlerRegistry& registry_;
    const Market& market_;
    FaultBook& faults_;
    RequestLog& log_;
    const SessionBook& sessions_;
};

}  // namespace tavrin_sim
