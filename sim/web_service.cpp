/*
 * Answers two JSON endpoints from settings that tests can change while the server runs. Each
 * handler first lets ModeAnswer replace the whole answer, then validates the body, replying with
 * an error object when it is wrong, and only then builds the result. Down is the exception:
 * SetMode has the HTTP server refuse connections instead. Mode, refusals and token check share one
 * mutex, which the handlers take again after ModeAnswer has released it.
 */
#include "sim/web_service.h"

#include <algorithm>
#include <vector>

#include "sim/json_text.h"

namespace tavrin_sim {
namespace {

Json::Value ErrorReply(const std::string& message) {
    Json::Value reply(Json::objectValue);
    reply["error"] = message;
    return reply;
}

// An empty array passes, so ServeVerify accepts empty codes or indicates.
bool IsTextArray(const Json::Value& value) {
    if (!value.isArray()) return false;
    for (const Json::Value& element : value) {
        if (!element.isString()) return false;
    }
    return true;
}

// The market suffix of a code ("600000.SH" gives "SH"): the category of its group.
std::string CategoryOf(const std::string& code) {
    // The last dot counts, so "A.B.HK" gives "HK"; a code without a dot falls into "OTHER".
    size_t dot = code.rfind('.');
    return dot == std::string::npos ? std::string("OTHER") : code.substr(dot + 1);
}

}  // namespace

WebService::WebService(RequestLog* log) : http_("web", log) {
    // Handlers run on the HTTP server's connection threads.
    http_.Route("POST", kCheckPath, [this](const HttpRequest& request) { return ServeCheck(request); });
    http_.Route("POST", kVerifyPath, [this](const HttpRequest& request) { return ServeVerify(request); });
}

bool WebService::Start(uint16_t port) { return http_.Start(port, HttpTransport::Plain); }

void WebService::SetMode(WebServiceMode mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = mode;
    }
    // Outside the lock, because running handlers need the mutex: a call that waited for them while
    // holding it would hang. Every mode but Down resumes, whatever the mode before.
    if (mode == WebServiceMode::Down) {
        http_.Refuse();
    } else {
        http_.Resume();
    }
}

void WebService::SetTokenCheck(std::function<bool(const std::string&)> check) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokenCheck_ = std::move(check);
}

void WebService::RefuseIndicator(const std::string& indicator, int code, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second refusal of the same indicator replaces the first. The lookup is by exact text, so
    // case matters.
    refused_[indicator] = Refusal{code, message};
}

void WebService::ClearRefusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.clear();
}

// Locks the mutex itself, so callers must not hold it. When it returns false the response is
// untouched.
bool WebService::ModeAnswer(HttpResponse& response) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == WebServiceMode::Empty) {
        response.body.clear();
        return true;
    }
    if (mode_ == WebServiceMode::NonJson) {
        response.contentType = "text/html";
        response.body = kNonJsonBody;
        return true;
    }
    return false;
}

// Body: [{"name":indicator,"typeCodes":[int...]}...]; answer: {indicator:{"code","message","isFinancialIndicate"}}.
HttpResponse WebService::ServeCheck(const HttpRequest& request) {
    HttpResponse modeResponse;
    if (ModeAnswer(modeResponse)) return modeResponse;
    Json::Value body;
    if (!ParseJsonText(request.body, body) || !body.isArray() || body.empty()) {
        return JsonResponse(ErrorReply("body is not a non-empty JSON array"), 400);
    }
    Json::Value reply(Json::objectValue);
    // Held over the whole loop, so all verdicts of one reply reflect the same refusals.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Json::Value& element : body) {
        // isObject comes first because looking up a member by name is only valid on an object or
        // null; a missing member then reads as null and fails its type test.
        if (!element.isObject() || !element["name"].isString() || !element["typeCodes"].isArray()) {
            return JsonResponse(ErrorReply("each element needs a text name and an array typeCodes"), 400);
        }
        for (const Json::Value& type : element["typeCodes"]) {
            if (!type.isInt()) return JsonResponse(ErrorReply("typeCodes holds a value that is not an integer"), 400);
        }
        std::string name = element["name"].asString();
        auto refusal = refused_.find(name);
        Json::Value verdict(Json::objectValue);
        verdict["code"] = refusal == refused_.end() ? 0 : refusal->second.code;
        verdict["message"] = refusal == refused_.end() ? std::string() : refusal->second.message;
        verdict["isFinancialIndicate"] = true;
        // A name sent twice appears once in the reply, with the same verdict.
        reply[name] = verdict;
    }
    return JsonResponse(reply);
}

// Body: {"functype","token","codes":[...],"indicates":[...]}; answer: one group per market suffix
// of the codes, in the order of first occurrence, each with every indicator not refused.
HttpResponse WebService::ServeVerify(const HttpRequest& request) {
    HttpResponse modeResponse;
    if (ModeAnswer(modeResponse)) return modeResponse;
    Json::Value body;
    if (!ParseJsonText(request.body, body) || !body.isObject()) {
        return JsonResponse(ErrorReply("body is not a JSON object"), 400);
    }
    // This must precede the lookups below: `body` is not const, so operator[] adds a missing
    // member as null and would change the count. Four members, with all four names required below,
    // leave no room for an extra one.
    if (body.size() != 4 || !IsWriterForm(request.body, body)) {
        return JsonResponse(ErrorReply("body is not the compact form of functype, token, codes and indicates"), 400);
    }
    const Json::Value& funtype = body["functype"];
    if (!funtype.isString() || (funtype != "CSS" && funtype != "CSD" && funtype != "CSES")) {
        return JsonResponse(ErrorReply("functype must be CSS, CSD or CSES"), 400);
    }
    if (!body["token"].isString() || body["token"].asString().empty() || !IsTextArray(body["codes"]) ||
        !IsTextArray(body["indicates"])) {
        return JsonResponse(ErrorReply("token, codes or indicates missing or of the wrong kind"), 400);
    }
    Json::Value indicates(Json::arrayValue);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The check runs with the mutex held, so it must not call this object's setters, which
        // would deadlock.
        if (tokenCheck_ && !tokenCheck_(body["token"].asString())) {
            return JsonResponse(ErrorReply("token was not issued by this service"), 401);
        }
        for (const Json::Value& indicator : body["indicates"]) {
            if (refused_.count(indicator.asString()) == 0) indicates.append(indicator);
        }
    }
    std::vector<std::string> order;
    // The map sorts its keys, so `order` keeps the sequence of first occurrence. Codes 000001.SZ,
    // 600000.SH, 000002.SZ give SZ with two codes, then SH with one; repeated codes are kept.
    std::map<std::string, Json::Value> groups;
    for (const Json::Value& code : body["codes"]) {
        std::string category = CategoryOf(code.asString());
        if (groups.count(category) == 0) {
            order.push_back(category);
            groups[category] = Json::Value(Json::arrayValue);
        }
        groups[category].append(code);
    }
    Json::Value reply(Json::arrayValue);
    // With no indicator left the answer is an empty array, not groups with empty lists. Empty
    // codes give the same, since `order` is then empty.
    if (indicates.empty()) return JsonResponse(reply);
    for (const std::string& category : order) {
        Json::Value group(Json::objectValue);
        group["category"] = category;
        group["codes"] = groups[category];
        group["indicates"] = indicates;
        reply.append(group);
    }
    return JsonResponse(reply);
}

}  // namespace tavrin_sim
