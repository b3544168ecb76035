/*
 * Asks the indicator web service whether the given indicators may be used with the given security
 * types, and reduces its answer to one return code. CheckFinancialIndicators hands
 * PostToWebService the body from FinancialCheckBody and two callbacks: one decodes a reply, the
 * other tells from the resulting code whether the net that replied is kept. FinancialCheckVerdict
 * looks up the asked indicators in the reply and lets JudgeMember classify what it finds. Nothing
 * is shared between calls.
 */
#include "requests/financial_check.h"

#include <json/json.h>

#include <exception>
#include <memory>

#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "requests/web_service_post.h"
#include "session/server_files.h"

namespace tavrin {
namespace {

// Refused is a valid answer that says no and becomes TK_ERR_INVALID_INDICATOR; Malformed is an
// unreadable answer and becomes TK_ERR_PARSE_DATA.
enum class Verdict { Pass, Refused, Malformed };

Verdict JudgeMember(const Json::Value& member);
bool IsEmptyJson(const Json::Value& value);

}  // namespace

int CheckFinancialIndicators(const std::vector<std::string>& indicators, const std::vector<int>& securityTypes) {
    WebServicePost post;
    post.path = kFinancialCheckPath;
    post.body = FinancialCheckBody(indicators, securityTypes);
    post.decode = [&indicators](const std::string& reply) { return FinancialCheckVerdict(reply, indicators); };
    // A refusal still proves that the server works, so its net is kept; a reply that could not be
    // parsed does not count.
    post.keepsNet = [](int code) { return code != TK_ERR_PARSE_DATA; };
    return PostToWebService(post);
}

std::string FinancialCheckBody(const std::vector<std::string>& indicators, const std::vector<int>& securityTypes) {
    Json::Value typeCodes(Json::arrayValue);
    for (int type : securityTypes) typeCodes.append(type);
    Json::Value body(Json::arrayValue);
    for (const std::string& indicator : indicators) {
        std::string utf8;
        AnsiToUtf8(indicator.c_str(), utf8);
        Json::Value entry(Json::objectValue);
        entry["name"] = utf8;
        entry["typeCodes"] = typeCodes;
        body.append(entry);
    }
    return FormatCompactJson(body);
}

int FinancialCheckVerdict(const std::string& reply, const std::vector<std::string>& indicators) {
    Json::Value root;
    if (!ReadJsonText(reply, root)) {
        LogError("ret is not json, parse fail. ret:%s\n", reply.c_str());
        return TK_ERR_PARSE_DATA;
    }
    Verdict verdict = Verdict::Pass;
    // Tested before the object check, so that null and [] are refused like {} instead of being
    // malformed.
    if (IsEmptyJson(root)) {
        verdict = Verdict::Refused;  // no members at all
    } else if (!root.isObject()) {
        verdict = Verdict::Malformed;
    } else {
        for (const std::string& indicator : indicators) {
            const Json::Value* member = root.find(indicator.data(), indicator.data() + indicator.size());
            verdict = member == nullptr ? Verdict::Refused : JudgeMember(*member);
            // The first indicator that does not pass decides the code: a refused one ahead of a
            // malformed one gives the refusal.
            if (verdict != Verdict::Pass) break;
        }
    }
    if (verdict == Verdict::Malformed) {
        std::string ansi;
        Utf8ToAnsi(reply.c_str(), ansi);
        LogError("json parse fail. ret:%s\n", ansi.c_str());
        return TK_ERR_PARSE_DATA;
    }
    return verdict == Verdict::Pass ? TK_SUCCESS : TK_ERR_INVALID_INDICATOR;
}

namespace {

bool IsEmptyJson(const Json::Value& value) {
    return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

// One indicator's member: {"code": int, "message": text, "isFinancialIndicate": bool}, each
// optional. An empty member refuses; a member of another kind, or fields of the wrong kind, are
// malformed.
Verdict JudgeMember(const Json::Value& member) {
    if (IsEmptyJson(member)) return Verdict::Refused;
    if (!member.isObject()) return Verdict::Malformed;
    // On a const value, operator[] yields null for an absent key, so a missing field and an
    // explicit null are both accepted below.
    const Json::Value& code = member["code"];
    const Json::Value& message = member["message"];
    const Json::Value& financial = member["isFinancialIndicate"];
    if (!(code.isNull() || code.isNumeric())) return Verdict::Malformed;
    if (!(message.isNull() || message.isString())) return Verdict::Malformed;
    if (!(financial.isNull() || financial.isBool() || financial.isNumeric())) return Verdict::Malformed;
    // A missing or zero code passes. Integers beyond the int64 range are read as unsigned, because
    // asInt64 would throw on them; a fraction such as 0.5 is compared as a double and refuses.
    const bool refused = code.isIntegral() ? (code.isInt64() ? code.asInt64() != 0 : code.asUInt64() != 0)
                                           : !code.isNull() && code.asDouble() != 0.0;
    return refused ? Verdict::Refused : Verdict::Pass;
}

}  // namespace
}  // namespace tavrin
