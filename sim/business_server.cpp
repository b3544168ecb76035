#include "sim/business_server.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <sstream>

#include "sim/calendar_handlers.h"
#include "sim/csd_handlers.h"
#include "sim/table_encoder.h"

namespace tavrin_sim {

const char* const kUserBlockKind = "userblock";

namespace {

// The user-block field separator as it reaches the service: U+25CE in UTF-8, or its GBK bytes
// when the client sent the text unconverted.
const char* const kUserBlockSeparators[] = {"\xE2\x97\x8E", "\xA1\xF2"};

std::vector<std::string> SplitUserBlockFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
        size_t best = std::string::npos, width = 0;
        for (const char* sep : kUserBlockSeparators) {
            size_t at = text.find(sep, pos);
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

std::vector<std::string> SplitCodes(const std::string& text) {
    std::vector<std::string> codes;
    std::stringstream stream(text);
    std::string code;
    while (std::getline(stream, code, ',')) {
        if (!code.empty()) codes.push_back(code);
    }
    return codes;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

void HandlerRegistry::Add(const std::string& kind, const std::string& name, BusinessHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[{kind, name}] = std::move(handler);
}

BusinessHandler HandlerRegistry::Find(const std::string& kind, const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find({kind, name});
    if (it == handlers_.end()) it = handlers_.find({kind, ""});
    return it == handlers_.end() ? BusinessHandler() : it->second;
}

void RegisterDefaultHandlers(HandlerRegistry& registry) {
    registry.Add("rpt", "Code_Type", AnswerCodeType);
    RegisterCalendarHandlers(registry);
    RegisterCsdHandlers(registry);
}

Answer AnswerCodeType(const BusinessRequest& request, const Market& market) {
    TableEncoder table("Code_Type");
    table.AddColumn("SECUCODE", WireType::Utf8)
        .AddColumn("SECURITYID", WireType::Utf8)
        .AddColumn("SECURITYTYPE", WireType::Utf8);
    for (const std::string& code : SplitCodes(request.text.Param("secucode"))) {
        const Security* security = market.Find(Upper(code));
        if (security == nullptr) continue;  // unknown codes are simply not answered
        table.AddRow({CellValue::Text(security->code), CellValue::Text(std::to_string(security->securityId)),
                      CellValue::Text(std::to_string(security->securityType))});
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

BusinessServer::BusinessServer(BusinessServerSettings settings, const HandlerRegistry& registry, const Market& market,
                               FaultBook& faults, RequestLog& log)
    : settings_(settings), registry_(registry), market_(market), faults_(faults), log_(log) {}

void BusinessServer::Serve(SimSocket& socket) {
    while (true) {
        RequestFrame frame;
        FrameRead read = ReadRequestFrame(socket, frame, settings_.maxRequestText, settings_.readTimeoutMs);
        if (read == FrameRead::Closed) return;
        if (read != FrameRead::Ok) {
            log_.Add({"business", "bad frame", "", frame.bytes});
            socket.WriteAll(BuildErrorReply('k', read == FrameRead::TooLarge ? "request too large" : "bad request head"));
            return;
        }
        BusinessRequest request;
        bool parsed = ParseRequest(frame, request);
        log_.Add({"business", request.text.name, frame.text, frame.bytes});
        if (!parsed) {
            if (!socket.WriteAll(BuildErrorReply('k', "unreadable request text"))) return;
            continue;
        }
        Answer answer = Handle(request);
        if (!answer.isError) answer.gzip = settings_.gzipAnswers;
        if (!DeliverAnswer(socket, answer, faults_.Take(settings_.serverType, request.text.name))) return;
    }
}

Answer BusinessServer::Handle(const BusinessRequest& request) const {
    BusinessHandler handler = registry_.Find(request.text.kind, request.text.name);
    if (!handler) return Answer::Error('k', "unknown request " + request.text.kind + " " + request.text.name);
    try {
        return handler(request, market_);
    } catch (const std::exception& e) {
        return Answer::Error('k', std::string("service error: ") + e.what());
    }
}

bool BusinessServer::ParseRequest(const RequestFrame& frame, BusinessRequest& request) const {
    request.serverType = settings_.serverType;
    request.frame = frame;
    if (frame.head.requestType == kUserBlockRequestType) {
        std::vector<std::string> fields = SplitUserBlockFields(frame.text);
        request.text.kind = kUserBlockKind;
        request.text.name = fields.front();
        for (size_t i = 1; i < fields.size(); ++i) request.text.params.emplace_back(std::to_string(i), fields[i]);
        return frame.head.requestClass == 0 && fields.size() >= 6;
    }
    return frame.head.requestType == kDataRequestType && frame.head.requestClass == 5 &&
           ParseRequestText(frame.text, request.text);
}

}  // namespace tavrin_sim
