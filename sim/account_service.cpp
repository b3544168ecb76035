/*
 * Plays the account service for tests: it checks the client's requests strictly, answers them as
 * configured and counts what it grants. A plain request goes from ServePlain straight to Answer,
 * while ServeEnciphered first opens the key and the envelope and afterwards enciphers the answer's
 * data. Answer checks form, members and token, then hands the request to the helper for its path.
 * The setters, the counters and Answer share their state under mutex_, because requests arrive on
 * server threads while a test changes settings or reads counts.
 */
#include "sim/account_service.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace tavrin_sim {
namespace {

// These paths also serve as keys for the member table, the call counts and the refusals, so a test
// must spell a path exactly as here to refuse it.
constexpr const char* kApiAuth = "/api/auth";
constexpr const char* kApiCount = "/api/count";
constexpr const char* kQuoteAuth = "/quote/auth";
constexpr const char* kQuoteCount = "/quote/count";
constexpr const char* kQuoteHeartbeat = "/quote/heartbeat";
constexpr const char* kQuoteReset = "/quote/reset";
constexpr const char* kQuoteUpload = "/quote/upload";
constexpr const char* kFileContent = "/api/file/content";
constexpr const char* kSpecialPermission = "/api/special/permission/search";
// The file name "config.e" as the client percent-encodes it.
constexpr const char* kConfigFileName = "config%2Ee";
constexpr const char* kThresholdKeyValue = "threshold";

// The operation an enciphered request names, and the path that serves it.
const std::map<std::string, std::string>& ServicePaths() {
    // Built once on first use and only read afterwards, so the connection threads can share it
    // without mutex_. The constructor makes a plain route for each entry, and a new path also
    // needs a row in PathMembers, or its requests end as "no such service".
    static const std::map<std::string, std::string> kPaths = {
        {"API_AUTH", kApiAuth},           {"API_COUNT", kApiCount},           {"QUOTE_AUTH", kQuoteAuth},
        {"QUOTE_COUNT", kQuoteCount},     {"QUOTE_HEARTBEAT", kQuoteHeartbeat}, {"QUOTE_RESET", kQuoteReset},
        {"QUOTE_UPLOAD", kQuoteUpload},   {"SPECIAL_PERMISSION", kSpecialPermission},
        {"FILE_CONTENT", kFileContent},
    };
    return kPaths;
}

Json::Value CodeReply(int code, const std::string& message) {
    Json::Value reply(Json::objectValue);
    reply["code"] = code;
    reply["msg"] = message;
    return reply;
}

Json::Value BadRequest(const std::string& message) { return CodeReply(400, message); }
// Goes by the code alone, so a refusal that a test configures with top-level code 400 is logged as
// a bad request too.
bool IsBadRequest(const Json::Value& reply) { return reply["code"] == 400; }

// The members each path's body holds: every required one, and nothing beyond the optional ones.
struct BodyMembers {
    const char* path;
    std::vector<const char*> required;
    std::vector<const char*> optional;
};

const std::vector<BodyMembers>& PathMembers() {
    static const std::vector<BodyMembers> kMembers = {
        {kApiAuth, {"tokenID", "subjectName"}, {"additional"}},
        {kApiCount, {"tokenID", "subjectName", "num"}, {"additional"}},
        {kQuoteAuth, {"tokenID", "moduleID", "existTime", "locationID"}, {}},
        {kQuoteCount, {"tokenID", "moduleID", "existTime", "locationID", "num"}, {}},
        {kQuoteHeartbeat, {"tokenID", "moduleID", "locationID", "existTime"}, {}},
        {kQuoteReset, {"tokenID", "moduleID", "locationID"}, {}},
        {kQuoteUpload, {"tokenID", "typeCodes"}, {}},
        {kSpecialPermission, {"tokenID"}, {}},
        {kFileContent, {"tokenID", "sign", "fileName"}, {}},
    };
    return kMembers;
}

// Why a body's members do not fit its path; empty when they do. Every member is a JSON text.
std::string CheckMembers(const std::string& path, const Json::Value& body) {
    for (const BodyMembers& row : PathMembers()) {
        if (path != row.path) continue;
        for (const std::string& name : body.getMemberNames()) {
            // The comparison is between a std::string and a C string, so it goes by content and
            // not by pointer.
            const bool known = std::find(row.required.begin(), row.required.end(), name) != row.required.end() ||
                               std::find(row.optional.begin(), row.optional.end(), name) != row.optional.end();
            if (!known) return name + " is not expected by " + path;
            if (!body[name].isString()) return name + " is not a text";
        }
        for (const char* name : row.required) {
            if (!body.isMember(name)) return std::string(name) + " is missing";
        }
        return std::string();
    }
    return "no such service";
}

// An object of exactly these members, each a text, in the client's compact form.
std::string CheckEnvelope(const std::string& text, const Json::Value& value, std::initializer_list<const char*> names,
                          const char* what) {
    // The equal size together with the loop below proves an exact match: if each of the distinct
    // names is there and the counts agree, there is no room for another member.
    if (!value.isObject() || value.size() != names.size()) return std::string(what) + " has other members";
    for (const char* name : names) {
        // On a const value, a missing member reads as null, which is not a string, so this test
        // covers absence as well as a wrong type.
        if (!value[name].isString()) return std::string(what) + " lacks the text " + name;
    }
    if (!IsWriterForm(text, value)) return std::string(what) + " is not compact with sorted keys and a final line feed";
    return std::string();
}

enum class Member { Absent, Text, WrongType };

// Every member the client writes is a JSON text, numbers included.
Member TextMember(const Json::Value& body, const char* name, std::string& value) {
    if (!body.isMember(name)) return Member::Absent;
    const Json::Value& member = body[name];
    if (!member.isString()) return Member::WrongType;
    value = member.asString();
    return Member::Text;
}

// Accepts an optional minus sign and decimal digits, nothing else: "-5" and "007" pass, while "",
// "-", "+5" and " 5" fail. value is untouched on failure.
bool IntegerText(const std::string& text, int64_t& value) {
    size_t digits = text.size() > 0 && text[0] == '-' ? 1 : 0;
    // At most 18 characters, sign included, keeps strtoll from overflowing, since every 18-digit
    // number fits in 64 bits.
    if (digits == text.size() || text.size() > 18) return false;
    for (size_t i = digits; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// Reads a required non-empty text member; on failure fills `error` with the reply.
bool RequireText(const Json::Value& body, const char* name, std::string& value, Json::Value& error) {
    if (TextMember(body, name, value) != Member::Text || value.empty()) {
        error = BadRequest(std::string(name) + " is missing or not a text");
        return false;
    }
    return true;
}

bool RequireAbsent(const Json::Value& body, const char* name, const std::string& path, Json::Value& error) {
    if (!body.isMember(name)) return true;
    error = BadRequest(std::string(name) + " is not expected by " + path);
    return false;
}

// "num" of a count: a non-zero integer text.
bool RequireCount(const Json::Value& body, int64_t& count, Json::Value& error) {
    std::string text;
    if (!RequireText(body, "num", text, error)) return false;
    // Negative numbers pass on purpose of the rule "non-zero", so a count can also give back what
    // an earlier one added.
    if (!IntegerText(text, count) || count == 0) {
        error = BadRequest("num is not a non-zero integer text");
        return false;
    }
    return true;
}

// A refusal sits in the list element while the outer code stays 200, so a client has to look at
// flag and returnCode. For a grant, code and message are ignored. Empty subject and additional are
// left out, which is how the quote calls get an element without them.
Json::Value ListReply(bool granted, int code, const std::string& message, const std::string& subject,
                      const std::string& additional) {
    Json::Value element(Json::objectValue);
    element["flag"] = granted;
    element["returnCode"] = granted ? 0 : code;
    element["returnMsg"] = granted ? "success" : message;
    if (!subject.empty()) element["subjectName"] = subject;
    if (!additional.empty()) element["additional"] = additional;
    Json::Value reply = CodeReply(200, "success");
    reply["data"] = Json::Value(Json::arrayValue);
    reply["data"].append(element);
    return reply;
}

}  // namespace

// Numbers are written as texts because the client's ParseSpecialPermission reads them as texts.
// From this data with a codeLimit of "300" it takes a request limit of 10, a stock count limit of
// 300 and the type codes 1 to 8.
Json::Value CsqSpecialPermission(const std::string& codeLimit) {
    Json::Value element(Json::objectValue);
    element["subjectId"] = "10301";
    element["subjectName"] = "ZR_CSQ";
    element["additional"] = "1,2,3,4,5,6,7,8";
    element["limit"] = codeLimit;
    element["parentCode"] = "103";
    Json::Value data(Json::objectValue);
    data["parentCode"] = "103";
    data["limitNum"] = "10";
    data["list"] = Json::Value(Json::arrayValue);
    data["list"].append(element);
    return data;
}

AccountService::AccountService(RequestLog* log)
    : http_("account", log), rsaKey_(RsaKeyPair::Generate()), specialPermission_(CsqSpecialPermission("300")) {
    // Handlers run on the HTTP server's connection threads.
    for (const auto& service : ServicePaths()) {
        // The handlers hold this, so the object must stay in place for as long as the server can
        // call them.
        http_.Route("POST", service.second, [this](const HttpRequest& request) { return ServePlain(request); });
    }
    http_.Route("POST", kCryptPath, [this](const HttpRequest& request) { return ServeEnciphered(request); });
}

AccountService::~AccountService() { Stop(); }

bool AccountService::Start(const TestCa& ca, uint16_t port) {
    // The steps stop at the first failure: without an RSA key nothing is started, and the
    // certificate is set before the server begins to listen.
    return rsaKey_ && http_.SetTlsCertificate(ca.ServerCertFile(), ca.ServerKeyFile()) &&
           http_.Start(port, HttpTransport::PlainOrTls);
}

std::string AccountService::RsaPublicKeyBase64() const { return rsaKey_ ? rsaKey_->PublicKeyBase64() : std::string(); }

void AccountService::SetConfigDocument(const std::string& utf8Json) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Enciphered once here and kept, so that the text handed out and the text its sign is computed
    // from are the same bytes.
    configFileText_ = utf8Json.empty() ? std::string() : EncipherDocument(utf8Json);
}

std::string AccountService::ConfigFileText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configFileText_;
}

// Takes no lock itself because ConfigFileText does. Calling it with mutex_ held would lock a
// non-recursive mutex twice, which is why AnswerFileContent hashes the stored text directly.
std::string AccountService::ConfigFileSign() const { return Md5Hex(ConfigFileText()); }

void AccountService::SetSpecialPermission(const Json::Value& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    specialPermission_ = data;
}

void AccountService::SetAcceptedToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptedToken_ = token;
}

void AccountService::Refuse(const std::string& path, int code, const std::string& message,
                            const std::string& subject) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty subject is the key for the whole path. A second call for the same path and subject
    // replaces the first.
    refusals_[{path, subject}] = Refusal{code, message};
}

void AccountService::SetReplyCode(const std::string& path, int code, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked in Answer before the refusals are looked up, so for the same path this code wins
    // over one set by Refuse.
    replyCodes_[path] = Refusal{code, message};
}

// Drops the forced reply codes as well as the refusals; the accepted token, the configuration
// document and the counts stay.
void AccountService::ClearRefusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_.clear();
    replyCodes_.clear();
}

AccountCounts AccountService::Counts() const {
    // The copy is made under the lock, so a test sees one consistent set of counts even while
    // requests are running.
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

void AccountService::ResetCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_ = AccountCounts();
}

HttpResponse AccountService::ServePlain(const HttpRequest& request) {
    Json::Value reply = Answer(request.path, request.body);
    HttpResponse response = JsonResponse(reply);
    // The client gets the reason in the reply; setting it here also puts it on the logged request.
    if (IsBadRequest(reply)) response.logRefusal = reply["msg"].asString();
    return response;
}

// The fall-back: the AES key comes RSA-enciphered in the "salt" header, the request enciphered in
// "requestBody", and the answer's "data" goes back enciphered under the same key.
HttpResponse AccountService::ServeEnciphered(const HttpRequest& request) {
    // These refusals happen before Answer, so they appear in neither the call counts nor the
    // enciphered count. They go out unenciphered, as there may be no usable key yet.
    auto refuse = [](const std::string& reason) {
        HttpResponse response = JsonResponse(BadRequest(reason));
        response.logRefusal = reason;
        return response;
    };
    if (request.Header("thresholdKey") != kThresholdKeyValue) return refuse("thresholdKey header missing");
    std::string rsaBlock;
    std::string key;
    // Each step needs the result of the one before: the header is decoded from Base64, then opened
    // with the private key. The result must be 16, 24 or 32 bytes long, the key sizes AES knows.
    if (!rsaKey_ || !Base64Decode(request.Header("salt"), rsaBlock) || !rsaKey_->Decrypt(rsaBlock, key) ||
        (key.size() != 16 && key.size() != 24 && key.size() != 32)) {
        return refuse("salt does not open to an AES key");
    }
    Json::Value outer;
    if (!ParseJsonText(request.body, outer)) return refuse("the posted body is not JSON");
    std::string fault = CheckEnvelope(request.body, outer, {"requestBody"}, "the posted body");
    if (!fault.empty()) return refuse(fault);
    std::string innerText;
    Json::Value inner;
    // The same key must decipher the request, and the result must parse as JSON. A wrong key
    // therefore usually ends here.
    if (!AesDecryptText(outer["requestBody"].asString(), key, AesMode::Ecb, innerText) ||
        !ParseJsonText(innerText, inner)) {
        return refuse("requestBody does not decipher to JSON");
    }
    fault = CheckEnvelope(innerText, inner, {"body", "protocol", "service"}, "the inner request");
    if (!fault.empty()) return refuse(fault);
    // The inner service name replaces the URL path, since every enciphered request is posted to
    // kCryptPath. "API_COUNT", for example, is answered as "/api/count".
    auto path = ServicePaths().find(inner["service"].asString());
    if (path == ServicePaths().end() || inner["protocol"] != "http") return refuse("unknown service, or protocol not http");
    std::string bodyText = inner["body"].asString();
    // Must run outside the lock below, because Answer takes mutex_ itself.
    Json::Value reply = Answer(path->second, bodyText);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted whatever Answer said, so a bad inner body or a refusal is included.
        ++counts_.enciphered;
    }
    // Only data is enciphered; code and msg stay readable. Replies without data, such as errors,
    // go back as they are.
    if (reply.isMember("data") && !reply["data"].isNull()) {
        const Json::Value& data = reply["data"];
        // A text is enciphered as it stands, without JSON quotes, so the configuration file
        // arrives as its bare text. An object or array is first written as compact JSON.
        reply["data"] = AesEncryptText(data.isString() ? data.asString() : WriteJsonCompact(data), key, AesMode::Ecb);
    }
    HttpResponse response = JsonResponse(reply);
    // The log gets the real path and the deciphered body, so an enciphered request can be examined
    // like a plain one.
    response.logName = path->second;
    response.logText = bodyText;
    if (IsBadRequest(reply)) response.logRefusal = reply["msg"].asString();
    return response;
}

// Holds mutex_ until it returns, so the helpers it calls must not lock it again. The order of the
// checks decides which answer a request with several faults gets: form, members, token, forced
// code, then the rules of the path.
Json::Value AccountService::Answer(const std::string& path, const std::string& bodyText) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before any check, so malformed and refused requests are in the number too.
    ++counts_.calls[path];
    Json::Value body;
    if (!ParseJsonText(bodyText, body) || !body.isObject()) return BadRequest("body is not a JSON object");
    // Valid JSON is not enough: the body must also match the client's writer byte for byte, so
    // extra spaces or unsorted keys are turned away.
    if (!IsWriterForm(bodyText, body)) return BadRequest("body is not compact with sorted keys and a final line feed");
    const std::string members = CheckMembers(path, body);
    if (!members.empty()) return BadRequest(members);
    Json::Value error;
    std::string token;
    if (!RequireText(body, "tokenID", token, error)) return error;
    if (!acceptedToken_.empty() && token != acceptedToken_) return CodeReply(401, "token invalid");
    auto replyCode = replyCodes_.find(path);
    // A forced code comes after the body and token checks: a malformed body still gets 400 and a
    // wrong token 401. Nothing is granted or counted beyond the call itself.
    if (replyCode != replyCodes_.end()) return CodeReply(replyCode->second.code, replyCode->second.message);

    if (path == kApiAuth || path == kApiCount) return AnswerList(path, body);
    if (path == kQuoteAuth || path == kQuoteCount || path == kQuoteHeartbeat || path == kQuoteReset) {
        return AnswerQuoteCall(path, body);
    }
    if (path == kFileContent) return AnswerFileContent(body);
    // The remaining paths have no subject, so only a refusal set for the whole path applies to
    // them.
    const Refusal* refusal = FindRefusal(path, std::string());
    if (refusal != nullptr) return CodeReply(refusal->code, refusal->message);
    if (path == kQuoteUpload) {
        std::string types;
        if (!RequireText(body, "typeCodes", types, error)) return error;
        // Overwrites the former value, and is reached only when the upload is not refused.
        counts_.uploadedTypes = types;
        return CodeReply(200, "success");
    }
    if (path == kSpecialPermission) {
        Json::Value reply = CodeReply(200, "success");
        reply["data"] = specialPermission_;
        return reply;
    }
    return CodeReply(404, "no such service");
}

// "/api/auth" and "/api/count" (mutex_ held).
Json::Value AccountService::AnswerList(const std::string& path, const Json::Value& body) {
    Json::Value error;
    std::string subject;
    std::string additional;
    if (!RequireText(body, "subjectName", subject, error)) return error;
    // An absent additional is fine and leaves the text empty; only a member of another type is an
    // error.
    if (TextMember(body, "additional", additional) == Member::WrongType) return BadRequest("additional is not a text");
    // The fund subjects always name the fund type text.
    if ((subject == "ZR_CHQ" || subject == "ZR_CHQSNAPSHOT") && additional != "FUNDPR") {
        return BadRequest("additional of " + subject + " is not FUNDPR");
    }
    int64_t count = 0;
    bool isCount = path == kApiCount;
    // Exactly one of the two checks runs: a count must bring num, an auth must not.
    if (isCount ? !RequireCount(body, count, error) : !RequireAbsent(body, "num", path, error)) return error;
    const Refusal* refusal = FindRefusal(path, subject);
    // Returns before the counters, so a refused use never shows up as granted.
    if (refusal != nullptr) return ListReply(false, refusal->code, refusal->message, subject, additional);
    if (isCount) {
        // A sum of the numbers, not of the calls: num "5" and then "3" give 8, and a following
        // "-2" gives 6. Auths are counted one per call.
        counts_.counted[subject] += count;
    } else {
        ++counts_.auths[subject];
    }
    return ListReply(true, 0, std::string(), subject, additional);
}

// The lease calls "/quote/auth", "/quote/count", "/quote/heartbeat" and "/quote/reset" (mutex_ held).
Json::Value AccountService::AnswerQuoteCall(const std::string& path, const Json::Value& body) {
    Json::Value error;
    std::string module;
    std::string location;
    if (!RequireText(body, "moduleID", module, error) || !RequireText(body, "locationID", location, error)) {
        return error;
    }
    bool isReset = path == kQuoteReset;
    std::string existTime;
    int64_t seconds = 0;
    if (isReset) {
        // A reset carries no existTime, while the other three calls need a positive one.
        if (!RequireAbsent(body, "existTime", path, error)) return error;
    } else if (!RequireText(body, "existTime", existTime, error) || !IntegerText(existTime, seconds) || seconds <= 0) {
        // One message stands for a missing, non-numeric, zero or negative existTime; the text
        // RequireText prepared is dropped. The value is only checked and does not affect the
        // lease.
        return BadRequest("existTime is not a positive integer text");
    }
    int64_t count = 0;
    bool isCount = path == kQuoteCount;
    if (isCount ? !RequireCount(body, count, error) : !RequireAbsent(body, "num", path, error)) return error;

    // Auth and count answer with a list element, heartbeat and reset with a bare code. Refusals
    // and grants both follow this split.
    bool isList = path == kQuoteAuth || isCount;
    const Refusal* refusal = FindRefusal(path, module);
    if (refusal != nullptr) {
        return isList ? ListReply(false, refusal->code, refusal->message, std::string(), std::string())
                      : CodeReply(refusal->code, refusal->message);
    }
    // The same module at two locations makes two leases: "7/A" and "7/B" are counted apart.
    std::string lease = module + "/" + location;
    if (isCount) counts_.leaseCodes[lease] += count;
    // A count adds to the lease and a reset sets it to zero: 5, then -2, then a reset gives 5, 3,
    // 0. A reset for an unknown lease creates it with 0.
    if (isReset) counts_.leaseCodes[lease] = 0;
    if (path == kQuoteHeartbeat) ++counts_.heartbeats[lease];
    return isList ? ListReply(true, 0, std::string(), std::string(), std::string()) : CodeReply(200, "success");
}

// "/api/file/content": the configuration file, unless the client's sign shows it has it (mutex_ held).
Json::Value AccountService::AnswerFileContent(const Json::Value& body) {
    Json::Value error;
    std::string sign;
    std::string fileName;
    if (!RequireText(body, "sign", sign, error) || !RequireText(body, "fileName", fileName, error)) return error;
    // Compared as sent, without percent-decoding, so a plain "config.e" is an unknown name.
    if (fileName != kConfigFileName) return CodeReply(4004, "unknown fileName " + fileName);
    const Refusal* refusal = FindRefusal(kFileContent, std::string());
    if (refusal != nullptr) return CodeReply(refusal->code, refusal->message);
    // Tested before the sign, so a client gets kNoFileCode whatever sign it sends while no
    // document is set.
    if (configFileText_.empty()) return CodeReply(kNoFileCode, "no configuration file");
    // The sign covers the enciphered text, not the JSON inside it. The comparison is exact, so the
    // client's hex digits must use the same letter case as Md5Hex.
    if (sign == Md5Hex(configFileText_)) return CodeReply(kFileCurrentCode, "configuration file is current");
    Json::Value reply = CodeReply(200, "success");
    reply["data"] = configFileText_;
    return reply;
}

// A refusal for the subject itself goes before the one for the whole path: with code 1 for the
// path and code 2 for subject "X", "X" gets 2 and the others get 1. The pointer leads into
// refusals_, so use it only while mutex_ is held; ClearRefusals would leave it dangling.
const AccountService::Refusal* AccountService::FindRefusal(const std::string& path, const std::string& subject) const {
    auto own = refusals_.find({path, subject});
    if (own != refusals_.end()) return &own->second;
    auto every = refusals_.find({path, std::string()});
    return every != refusals_.end() ? &every->second : nullptr;
}

}  // namespace tavrin_sim
