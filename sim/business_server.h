#pragma once
// The business servers (types 3, 4, 5, 12, 20, 22): each connection carries request frames; a
// request is dispatched by its kind and name to a registered handler, and its answer (or the
// scripted fault) goes back behind a reply head.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "sim/frames.h"
#include "sim/market.h"
#include "sim/request_log.h"
#include "sim/scenario.h"

namespace tavrin_sim {

// The request kind of user-block frames (request type 513), whose name is their command number.
extern const char* const kUserBlockKind;

struct BusinessRequest {
    int serverType = 0;
    RequestFrame frame;
    RequestText text;  // kind and name; for user-block frames the command and its fields
};

// Runs on the connection's thread; may throw std::exception, answered as a service error ('k').
using BusinessHandler = std::function<Answer(const BusinessRequest& request, const Market& market)>;

// Handlers by request kind and name. An empty name registers a handler for every name of a kind
// that has no handler of its own.
class HandlerRegistry {
public:
    void Add(const std::string& kind, const std::string& name, BusinessHandler handler);
    BusinessHandler Find(const std::string& kind, const std::string& name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, BusinessHandler> handlers_;
};

// Every handler the simulator serves. Request families add their registrations here.
void RegisterDefaultHandlers(HandlerRegistry& registry);

// "$-rpt" "Code_Type": one table of three text columns (code, security id, security type) with a
// row for each requested code the market knows, in request order.
Answer AnswerCodeType(const BusinessRequest& request, const Market& market);

struct BusinessServerSettings {
    int serverType = 3;
    bool gzipAnswers = true;
    size_t maxRequestText = 16 * 1024 * 1024;
    int readTimeoutMs = 60000;
};

class BusinessServer {
public:
    BusinessServer(BusinessServerSettings settings, const HandlerRegistry& registry, const Market& market,
                   FaultBook& faults, RequestLog& log);

    // Serves one connection until the peer closes it; runs on the listener's connection thread.
    void Serve(SimSocket& socket);
    // Answers one request (without faults); public so that tests can call handlers directly.
    Answer Handle(const BusinessRequest& request) const;

private:
    bool ParseRequest(const RequestFrame& frame, BusinessRequest& request) const;

    BusinessServerSettings settings_;
    const HandlerRegistry& registry_;
    const Market& market_;
    FaultBook& faults_;
    RequestLog& log_;
};

}  // namespace tavrin_sim
