/*
 * Serves framed text requests on a connection until it closes or a frame or write fails. For each
 * frame, Serve has Judge fill in the request and check it, logs it, and then sends either the
 * refusal or the answer from Handle, which finds the handler in the registry and runs it through
 * RunHandler. The registry is shared between threads and guarded by its mutex, and handlers run
 * outside that lock.
 */
#include "sim/business_server.h"

#include <exception>
#include <vector>

namespace tavrin_sim {

const char* const kUserBlockKind = "userblock";

namespace {

// The user-block field separator as it reaches the service: U+25CE in UTF-8, or its GBK bytes
// when the client sent the text unconverted.
const char* const kUserBlockSeparators[] = {"\xE2\x97\x8E", "\xA1\xF2"};

// Cuts at whichever separator comes next, so both encodings may occur in one text. Empty fields
// are kept: a, two separators and b give three fields. The result has at least one field, even for
// an empty text, which lets Judge call front() unchecked.
std::vector<std::string> SplitUserBlockFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
        size_t best = std::string::npos, width = 0;
        for (const char* sep : kUserBlockSeparators) {
            size_t at = text.find(sep, pos);
            // npos is the largest size_t, so a separator that was not found never wins this
            // comparison.
            if (at < best) {
                best = at;
                width = std::char_traits<char>::length(sep);
            }
        }
        fields.push_back(text.substr(pos, best == std::string::npos ? std::string::npos : best - pos));
        if (best == std::string::npos) return fields;
        pos = best + width;
    }
}

}  // namespace

void HandlerRegistry::Add(RequestGrammar grammar, BusinessHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is taken before the grammar is moved into the entry; afterwards its kind and name
    // could no longer be relied on. Registering the same pair again replaces the earlier entry.
    auto key = std::make_pair(grammar.kind(), grammar.name());
    handlers_[key] = Entry{std::move(handler), std::move(grammar)};
}

void HandlerRegistry::Add(const std::string& kind, const std::string& name, BusinessHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[{kind, name}] = Entry{std::move(handler), std::nullopt};
}

// An exact name wins over the kind's catch-all entry with the empty name. The entry is copied out
// under the lock, so a caller can run the handler while other threads register.
std::optional<HandlerRegistry::Entry> HandlerRegistry::Find(const std::string& kind, const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find({kind, name});
    if (it == handlers_.end()) it = handlers_.find({kind, ""});
    if (it == handlers_.end()) return std::nullopt;
    return it->second;
}

BusinessServer::BusinessServer(BusinessServerSettings settings, const HandlerRegistry& registry, const Market& market,
                               FaultBook& faults, RequestLog& log, const SessionBook& sessions)
    : settings_(settings), registry_(registry), market_(market), faults_(faults), log_(log), sessions_(sessions) {}

void BusinessServer::Serve(SimSocket& socket) {
    while (true) {
        RequestFrame frame;
        FrameRead read = ReadRequestFrame(socket, frame, settings_.maxRequestText, settings_.readTimeoutMs);
        if (read == FrameRead::Closed) return;
        if (read != FrameRead::Ok) {
            const char* reason = read == FrameRead::TooLarge ? "request too large" : "bad request head";
            log_.Add({"business", "bad frame", "", frame.bytes, reason});
            // After a bad frame the start of the next one is unknown, so the connection ends. A
            // refused but well-framed request only continues the loop.
            socket.WriteAll(BuildErrorReply('k', reason));
            return;
        }
        BusinessRequest request;
        std::string reason;
        std::optional<Answer> refusal = Judge(frame, request, reason);
        // Logged before anything is sent, so a client that has its answer can already find the
        // request in the log.
        log_.Add({"business", request.text.name, frame.text, frame.bytes, reason});
        if (refusal) {
            if (!socket.WriteAll(BuildErrorReply(refusal->errorKind, refusal->text))) return;
            continue;
        }
        Answer answer = Handle(request);
        if (!answer.isError) answer.gzip = settings_.gzipAnswers;
        if (!DeliverAnswer(socket, answer, faults_.Take(settings_.serverType, request.text.name, frame.text))) return;
    }
}

Answer BusinessServer::Handle(const BusinessRequest& request) const {
    std::optional<HandlerRegistry::Entry> entry = registry_.Find(request.text.kind, request.text.name);
    // Serve never gets here with an unknown name because Judge refuses it; the check serves direct
    // callers.
    if (!entry) return Answer::Error('k', "unknown request " + request.text.kind + " " + request.text.name);
    return RunHandler(entry->handler, request, market_);
}

Answer RunHandler(const BusinessHandler& handler, const BusinessRequest& request, const Market& market) {
    try {
        return handler(request, market);
    } catch (const RequestFault& e) {
        return Answer::Error('k', std::string("malformed request: ") + e.what());
    } catch (const std::exception& e) {
        return Answer::Error('k', std::string("service error: ") + e.what());
    }
}

// The request is filled in as far as possible even when it is refused, because Serve logs its
// name. Checks run from general to specific: head, shared grammar, known handler, that handler's
// grammar, then the token.
std::optional<Answer> BusinessServer::Judge(const RequestFrame& frame, BusinessRequest& request,
                                            std::string& reason) const {
    request.serverType = settings_.serverType;
    request.frame = frame;
    if (frame.head.requestType == kUserBlockRequestType) {
        std::vector<std::string> fields = SplitUserBlockFields(frame.text);
        request.text.kind = kUserBlockKind;
        request.text.name = fields.front();
        // The parameters are named by position, "1" for the first field after the command. At
        // least six fields means a command and five parameters.
        for (size_t i = 1; i < fields.size(); ++i) request.text.params.emplace_back(std::to_string(i), fields[i]);
        if (frame.head.requestClass != 0 || fields.size() < 6) reason = "unreadable user-block message";
        return reason.empty() ? std::nullopt : std::optional<Answer>(Answer::Error('k', reason));
    }
    if (frame.head.requestType != kDataRequestType || frame.head.requestClass != 5) {
        reason = "not a data request head";
        return Answer::Error('k', reason);
    }
    ParseRequestText(frame.text, request.text);  // names the request in the log, a refused one too
    reason = CheckSharedGrammar(frame.text);
    if (!reason.empty()) return Answer::Error('k', reason);
    std::optional<HandlerRegistry::Entry> entry = registry_.Find(request.text.kind, request.text.name);
    if (!entry) {
        reason = "unknown request " + request.text.kind + " " + request.text.name;
        return Answer::Error('k', reason);
    }
    if (entry->grammar) {
        reason = entry->grammar->Check(frame.text).fault;
        if (!reason.empty()) return Answer::Error('k', reason);
    }
    // Other kinds carry no token and are accepted at this point.
    if (request.text.kind != "api") return std::nullopt;
    std::string token;
    if (!FindApiToken(frame.text, token)) {
        reason = "the last line does not carry one token field";
        return Answer::Error('k', reason);
    }
    // A token the login server never issued is no grammar fault: the service answers it as a
    // matter of access rights.
    if (token.empty()) {
        reason = "token is empty";
        return Answer::Error('g', NumberedErrorText(reason, kTokenMissingNumber));
    }
    if (!sessions_.KnownToken(token)) {
        reason = "token was not issued by this service";
        return Answer::Error('g', NumberedErrorText(reason, kTokenUnknownNumber));
    }
    return std::nullopt;
}

}  // namespace tavrin_sim
