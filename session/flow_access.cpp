/*
 * Asks the account service whether the user may make a call and reports what was used. FlowRequest
 * drives each exchange: the request object checks the login, builds a JSON body, posts it through
 * FlowPost and parses the reply, and derived classes replace single steps of this. FlowPost tries
 * the service's addresses in order and can change from HTTPS to an enciphered body over plain
 * HTTP. That choice and the count of HTTPS failures are shared by all request objects in the
 * process, while each exchange makes its own AES key.
 */
#include "session/flow_access.h"

#include <json/json.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/allocation_failure.h"
#include "core/cipher_text.h"
#include "core/http_client.h"
#include "core/log_writer.h"
#include "core/rsa_helper.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/error_table.h"
#include "platform/clock.h"
#include "session/login_info_mgr.h"
#include "session/server_connect.h"
#include "session/server_files.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

// Enciphered posts all go to this one path; the call meant is named by "service" inside the
// ciphertext.
constexpr const char* kCryptPath = "/threshold/crypt";
// Failures add up over separate calls, and an HTTPS post that gets through sets the count back to
// 0.
constexpr int kHttpsFailuresBeforeSwitch = 3;
constexpr int kReplyOk = 200;
// The configuration request treats this code and the next as success without content, so its
// caller sees an empty text and keeps the file it has.
constexpr int kConfigNoFileCode = 4005;
constexpr int kConfigCurrentCode = 4007;

// libcurl codes after which HTTPS counts as unusable on this network: host not resolved, no
// connection, TLS connect error, receive error.
bool IsHttpsFallbackCode(int code) { return code == 6 || code == 7 || code == 35 || code == 56; }

// Goes from 0 to 1 once and stays there until the process ends: later requests then start
// enciphered and do not try HTTPS first.
std::atomic<int> g_useHttpEncrypt{0};
std::atomic<int> g_httpsFailCount{0};
// Limits the hint about the unset key to one log line per process, as the failure may come back
// with each call.
std::atomic<bool> g_noKeyLogged{false};

// The enciphered form needs the account service's public key; without it (the shipped default)
// HTTPS is the only form, and a failed HTTPS post is a failed transfer like any other.
bool EncipheredFormConfigured() { return !GetSetting(Setting::AccountRsaPublicKey).empty(); }
// Null means that no source was set, and the default timeout applies.
std::atomic<HttpTimeoutSource> g_httpTimeoutSource{nullptr};

bool Missing(const char* text) { return text == nullptr || *text == '\0'; }

// The first step of every reply check: an empty (when `checkEmpty`) or non-JSON reply fails alike.
// `linePrefix` starts the text of the log lines.
int ReadReplyJson(const std::string& reply, Json::Value& root, const char* linePrefix = "", bool checkEmpty = true) {
    // Without `checkEmpty` an empty reply is left to the JSON reader and is not reported as a
    // failed transfer; the lease heartbeat and reset use it so.
    if (checkEmpty && reply.empty()) {
        LogError("%shttp post ret string is empty.\n", linePrefix);
        return TK_ERR_HTTP;
    }
    if (!ReadJsonText(reply, root)) {
        LogError("%sret is not json, parse fail. ret:%s\n", linePrefix, reply.c_str());
        return TK_ERR_PARSE_DATA;
    }
    return TK_SUCCESS;
}

// The search goes on behind the inserted text, so a replacement that contains `from` cannot loop:
// "a" to "aa" turns "aba" into "aabaa" and ends. An empty `from` would match at each position,
// hence the early return.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The inside of a JSON string holding `text`, so that inserting it between quotes keeps the
// reply valid JSON whatever the deciphered text holds.
std::string JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // The bytes are taken as unsigned, so that UTF-8 bytes from 0x80 up do not fall under the
    // control character test below.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Done also covers a reply that had nothing to decipher, which is left as it was.
enum class RewriteResult { Done, NotJson, DataNotText };

// Deciphers the "data" text and puts the result into the reply text in place of the cipher. Plain
// JSON replaces the cipher with its quotes: "data":"X" with the plain text [1] becomes "data":[1].
// Other text keeps the quotes and is escaped. The parsers therefore see the same shape of reply as
// after an HTTPS post.
RewriteResult RewriteReply(std::string& reply, const std::string& key) {
    Json::Value root;
    if (!ReadJsonText(reply, root)) return RewriteResult::NotJson;
    if (!root.isObject() || !root.isMember("data") || root["data"].isNull()) return RewriteResult::Done;
    const Json::Value& data = root["data"];
    if (!data.isString()) return RewriteResult::DataNotText;
    const std::string cipher = data.asString();
    // With an empty cipher the search text would be a bare pair of quotes and hit each empty
    // string in the reply.
    if (cipher.empty()) return RewriteResult::Done;
    const std::string plain = AesCryptText(cipher, key.data(), static_cast<int>(key.size()), nullptr, kAesDecrypt,
                                           kCipherEcb);
    Json::Value parsed;
    if (ReadJsonText(plain, parsed, true)) {
        ReplaceAll(reply, "\"" + cipher + "\"", plain);
    } else {
        ReplaceAll(reply, cipher, JsonEscape(plain));
    }
    return RewriteResult::Done;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t length = std::strlen(prefix);
    return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

// The members every metered body starts with.
Json::Value TokenObject(const char* token) {
    Json::Value body(Json::objectValue);
    body["tokenID"] = token;
    return body;
}

// A count of 0 leaves "num" out, which makes the body an authorisation request; 3 is sent as the
// text "3".
void AddCount(Json::Value& body, int count) {
    if (count != 0) body["num"] = IntToString(count);
}

// Conversions that keep the text, with "?" for what the other code page lacks.
std::string ToAnsi(const std::string& utf8) {
    std::string out;
    // The result can be ignored because the converted texts serve only the log; ToUtf8 below is
    // stricter, as its text is sent.
    Utf8ToAnsi(utf8.c_str(), out);
    return out;
}

// A text to be sent: one that memory could not convert throws, rather than go out empty and be
// refused by the service as though the request were wrong.
std::string ToUtf8(const std::string& ansi) {
    std::string out;
    if (!AnsiToUtf8(ansi.c_str(), out)) throw std::bad_alloc();
    return out;
}

int DefaultHttpTimeout() { return cflowaccess::kDefaultTimeoutSeconds; }

}  // namespace

// ---- Calls ---------------------------------------------------------------------------------------

int FlowRequest(cflowaccess& object, const char* token, int count, int additional, const char* extra) {
    // Stays empty in the failure line below when the login check or the body already failed, which
    // tells such a failure from one of the exchange.
    std::string path;
    std::string body;
    int code = object.CheckOnline();
    if (code == TK_SUCCESS) code = object.BuildBody(body, token, count, additional, extra);
    if (code == TK_SUCCESS) {
        // Fetched anew for each request, so a changed timeout setting takes effect from the next
        // one on.
        object.SetTimeoutSeconds(FlowHttpTimeoutSeconds());
        // Fixes the form in which this request starts; FlowPost may still go from plain to
        // enciphered, but not back.
        const bool enciphered = g_useHttpEncrypt.load() == 1;
        path = object.GetPath(count);
        std::string reply;
        code = object.FlowPost(path, object.GetFlowName(count), body, reply, enciphered);
        if (code == TK_SUCCESS) code = object.ParseReply(reply);
    }
    if (code != TK_SUCCESS) {
        LogError("[%s %s] fail: [%d] %s\n", object.Name().c_str(), path.c_str(), code,
                 ErrorText(code, kLanguageEnglish));
    }
    return code;
}

// With a count of 0 this is one authorisation request. With a count of 3 it sends two: the
// authorisation with 0, then the count with 3. A refused authorisation is returned as it is and
// nothing gets counted.
int FlowAuthAndCount(cflowaccess& object, const char* token, int count, int additional, const char* extra) {
    const uint32_t t0 = GetTickCount32();
    const int auth = FlowRequest(object, token, 0, additional, extra);
    const uint32_t t1 = GetTickCount32();
    if (count == 0) {
        LogDebug("auth use %d ms. [errid:%d]\n", static_cast<int>(TickDiff(t1, t0)), auth);
        return auth;
    }
    const int counted = auth == TK_SUCCESS ? FlowRequest(object, token, count, additional, extra) : auth;
    const uint32_t t2 = GetTickCount32();
    LogDebug("auth use %d ms [errid:%d], count use %d ms [errid:%d], total:%d ms\n",
             static_cast<int>(TickDiff(t1, t0)), auth, static_cast<int>(TickDiff(t2, t1)), counted,
             static_cast<int>(TickDiff(t2, t0)));
    return counted;
}

// The switch works on the stock index that the server list gives for the type, not on the type
// itself. An index outside 1 to 11 gives an empty text, which BuildMarketBody then sends as
// "additional".
std::string GetMarketTypeName(int securityType) {
    switch (GetServerListMgr().FindStockIndexByType(securityType)) {
    case 1: return "SHSZSTOCK";
    case 2: return "HK";
    case 3: return "USS";
    case 4: return "BOND";
    case 5: return "FUND";
    case 6: return "INTERESTRATE";
    case 7: return "FINANCIALFUTURES";
    case 8:
    case 9: return "INDEX";
    case 10: return "OPTION";
    case 11: return "FOREX";
    default: return std::string();
    }
}

int UseHttpEncrypt() { return g_useHttpEncrypt.load(); }
int HttpsFailCount() { return g_httpsFailCount.load(); }

void SetHttpTimeoutSource(HttpTimeoutSource source) { g_httpTimeoutSource.store(source); }

int FlowHttpTimeoutSeconds() {
    // Read once into a local, so the null test and the call use the same pointer even if another
    // thread sets a new source in between.
    const HttpTimeoutSource source = g_httpTimeoutSource.load();
    return source != nullptr ? source() : DefaultHttpTimeout();
}

// ---- cflowaccess ---------------------------------------------------------------------------------

cflowaccess::cflowaccess() = default;
cflowaccess::~cflowaccess() = default;

std::string cflowaccess::GetPath(int) const { return std::string(); }
std::string cflowaccess::GetFlowName(int) const { return std::string(); }

// A missing or failed login ends the request here, before a body is built or an address contacted.
int cflowaccess::CheckOnline() { return GetLoginInfoMgr().GetLoginError(); }

int cflowaccess::BuildBody(std::string& body, const char* token, int count, int additional, const char*) {
    return BuildPlainBody(body, token, functionCode_, count, additional);
}

// Returns after the first address that completes a transfer, whatever its reply holds; only failed
// transfers lead to the next address. `enciphered` may turn true on the way and then holds for the
// remaining addresses. On success `reply` holds readable text, already deciphered where needed.
int cflowaccess::FlowPost(const std::string& path, const std::string& flowName, const std::string& body,
                          std::string& reply, bool enciphered) {
    std::vector<serverurl> urls;
    CServerListMgr& mgr = GetServerListMgr();
    const int code = GetServerUrls(mgr, serverType_, urls);
    if (code != TK_SUCCESS) return code;

    EncipheredExchange exchange;
    // The enciphered form converts the ANSI body by itself inside BuildEncipheredExchange, so the
    // plain copy is made only for HTTPS.
    const std::string plainBody = enciphered ? std::string() : ToUtf8(body);
    // The exchange is built once and used for the remaining addresses of this call, so its key
    // always fits the reply that RewriteReply gets.
    auto buildExchange = [&]() {
        if (BuildEncipheredExchange(body, flowName, InitRsaPublicKey(GetSetting(Setting::AccountRsaPublicKey)),
                                    exchange)) {
            return true;
        }
        LogError("http encrypt key is not usable, check %s.\n",
                 SettingVariable(Setting::AccountRsaPublicKey));
        return false;
    };
    // Without a usable key no address could be served in this form, so the call fails before the
    // first post.
    if (enciphered && !buildExchange()) return TK_ERR_HTTP;

    for (size_t i = 0; i < urls.size(); ++i) {
        std::string url = urls[i].URL;
        if (url.empty()) {
            LogError("%d url is empty\n", serverType_);
            return TK_ERR_SERVER_LIST;
        }
        if (url.back() == '/') url.pop_back();
        // Only a plain post needs this test. Once switched, later "https:" addresses are rewritten
        // to "http:" as well.
        if (!enciphered && StartsWithNoCase(url, "http:")) {
            // A plain-HTTP address: this call goes enciphered from here on.
            if (!buildExchange()) return TK_ERR_HTTP;
            enciphered = true;
        }
        if (enciphered) {
            ReplaceAll(url, "https:", "http:");
            url += kCryptPath;
        } else {
            url += path;
        }

        // Each post starts from an empty reply, so that bytes of a failed transfer never prefix
        // the next address's answer.
        reply.clear();
        const std::string& posted = enciphered ? exchange.postedBody : plainBody;
        const int result = HttpPost(GetHttpClient(), url.c_str(), posted.data(), static_cast<int>(posted.size()),
                                    reply, TimeoutSeconds(), enciphered ? exchange.headers.c_str() : nullptr);
        if (result == 0) {
            // An enciphered post says nothing about HTTPS, so only a plain one that got through
            // clears the failure count.
            if (!enciphered) g_httpsFailCount.store(0);
            // The transfer worked, so this address gives the final outcome; an empty or unreadable
            // reply becomes an error and is not sent to the next address.
            int outcome = TK_SUCCESS;
            if (reply.empty()) {
                LogError("http post ret string is empty.\n");
                outcome = TK_ERR_HTTP;
            } else if (enciphered) {
                switch (RewriteReply(reply, exchange.key)) {
                case RewriteResult::Done: break;
                case RewriteResult::NotJson:
                    LogError("ret is not json, parse fail. ret:%s\n", reply.c_str());
                    outcome = TK_ERR_PARSE_DATA;
                    break;
                case RewriteResult::DataNotText:
                    LogError("encrypted data is not string. ret:%s\n", reply.c_str());
                    outcome = TK_ERR_PARSE_DATA;
                    break;
                }
            }
            // Done even when the reply was unusable: what counts is that this address could be
            // reached after earlier ones had failed.
            if (i > 0) mgr.SwitchToNet(serverType_, urls[i].Net);
            return outcome;
        }
        if (result == kHttpOutOfMemory) {
            // Another address would meet the same shortage: the call fails as out of memory.
            LogError("http post fail, nret:%d, out of memory\n", result);
            reply.clear();
            return TK_ERR_OUT_OF_MEMORY;
        }
        // Without a key there is no other form to fall back to. The call then logs the ordinary
        // failure line and moves on to the next address, and the HTTPS failure count stays
        // unchanged.
        if (!enciphered && IsHttpsFallbackCode(result) && !EncipheredFormConfigured()) {
            if (!g_noKeyLogged.exchange(true)) {
                LogError("https post fail, nret:%d, http encrypt is not configured (%s), trying the next "
                         "address.\n",
                         result, SettingVariable(Setting::AccountRsaPublicKey));
            }
        } else if (!enciphered && IsHttpsFallbackCode(result)) {
            if (g_useHttpEncrypt.load() != 1) {
                // fetch_add gives the value before the addition. The third failure in a row sees
                // 2, makes 3 and switches; the first two only retry this one call enciphered.
                if (g_httpsFailCount.fetch_add(1) + 1 >= kHttpsFailuresBeforeSwitch) {
                    g_useHttpEncrypt.exchange(1);
                    LogError(
                        "https post fail, nret:%d, users https environment is bad, next https request "
                        "will use http encrypt directly.\n",
                        result);
                }
            }
            LogError("https post fail, nret:%d, use http encrypt try again\n", result);
            // Starts again at the first address with the enciphered form. Both fallback branches
            // require the plain form, so this goes only one level deep and a call adds at most one
            // HTTPS failure.
            return FlowPost(path, flowName, body, reply, true);
        }
        LogError("http post fail, nret:%d\n", result);
    }
    // Drops what a failed last transfer may have left, so the caller gets no partial text along
    // with the error.
    reply.clear();
    return TK_ERR_HTTP;
}

int cflowaccess::ParseReply(const std::string& reply) { return ParseListReply(reply); }

// One refused element is enough to refuse the whole request, but the loop goes on so that each
// refusal reaches the log. Flags true, false, true give one log line and the insufficient access
// code.
int cflowaccess::ParseListReply(const std::string& reply) const {
    Json::Value root;
    if (const int read = ReadReplyJson(reply, root)) return read;
    try {
        // A missing "code" reads as null and converts to 0, so it is handled like a refusal and
        // not as a parse error.
        const int code = root["code"].asInt();
        if (code != kReplyOk) {
            LogError("code:%d, ret:%s\n", code, ToAnsi(reply).c_str());
            return TK_ERR_HTTP;
        }
        const Json::Value& data = root["data"];
        if (!data.isArray() || data.empty()) {
            LogError("data is not Array or is empty.\n");
            return TK_ERR_PARSE_DATA;
        }
        int result = TK_SUCCESS;
        for (const Json::Value& element : data) {
            // An element without "flag" counts as refused, since null converts to false.
            if (element["flag"].asBool()) continue;
            const int returnCode = element["returnCode"].asInt();
            const std::string message = ToAnsi(element["returnMsg"].asString());
            LogError("returnCode:%d, returnMsg:%s\n", returnCode, message.c_str());
            result = TK_ERR_INSUFFICIENT_ACCESS;
        }
        return result;
    } catch (const Json::Exception& failure) {  // a member of the wrong kind
        RethrowAllocationFailure(failure);
        LogError("json parse fail. ret:%s\n", ToAnsi(reply).c_str());
        return TK_ERR_PARSE_DATA;
    }
}

// The code reply of the lease heartbeat and reset, and, with its own texts, the types reply.
int cflowaccess::ParseCodeReply(const std::string& reply, const char* linePrefix, bool checkEmpty) const {
    // Looks at "code" alone and ignores "data", so it suits replies whose only news is success or
    // failure.
    Json::Value root;
    if (const int read = ReadReplyJson(reply, root, linePrefix, checkEmpty)) return read;
    try {
        const int code = root["code"].asInt();
        if (code == kReplyOk) return TK_SUCCESS;
        LogError("%scode:%d, ret:%s\n", linePrefix, code, ToAnsi(reply).c_str());
        return TK_ERR_HTTP;
    } catch (const Json::Exception& failure) {  // a member of the wrong kind
        RethrowAllocationFailure(failure);
        LogError("%sjson parse fail. ret:%s\n", linePrefix, ToAnsi(reply).c_str());
        return TK_ERR_PARSE_DATA;
    }
}

// ---- capiflow ------------------------------------------------------------------------------------

capiflow::capiflow() { SetName("apiflow"); }
// The path and the flow name have to change together: HTTPS posts are told apart by the path,
// enciphered ones by the name.
std::string capiflow::GetPath(int count) const { return count == 0 ? "/api/auth" : "/api/count"; }
std::string capiflow::GetFlowName(int count) const { return count == 0 ? "API_AUTH" : "API_COUNT"; }

// ---- Lease classes -------------------------------------------------------------------------------

namespace {

// Selects the members of the body: a lease has "existTime" and a non-zero "num", a heartbeat only
// "existTime", and a reset neither of them.
enum class LeaseBody { Lease, Heartbeat, Reset };

// The general request arguments have other meanings here: `additional` arrives as the lease
// seconds and `extra` as the location id. A lease with count 2 and 60 seconds gets
// "existTime":"60" and "num":"2", both as texts.
int BuildLeaseBody(LeaseBody kind, std::string& body, const char* token, const std::string& moduleId, int count,
                   int leaseSeconds, const char* locationId) {
    if (Missing(token) || Missing(locationId)) return TK_ERR_PARAMETER;
    Json::Value json = TokenObject(token);
    json["moduleID"] = moduleId;
    json["locationID"] = locationId;
    if (kind != LeaseBody::Reset) json["existTime"] = IntToString(leaseSeconds);
    if (kind == LeaseBody::Lease) AddCount(json, count);
    body = FormatCompactJson(json);
    return TK_SUCCESS;
}

}  // namespace

cquoteflow::cquoteflow() { SetName("quoteflow"); }
std::string cquoteflow::GetPath(int count) const { return count == 0 ? "/quote/auth" : "/quote/count"; }
std::string cquoteflow::GetFlowName(int count) const { return count == 0 ? "QUOTE_AUTH" : "QUOTE_COUNT"; }
int cquoteflow::BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) {
    return BuildLeaseBody(LeaseBody::Lease, body, token, ModuleId(), count, additional, extra);
}

cquoteheart::cquoteheart() { SetName("quoteheart"); }
std::string cquoteheart::GetPath(int) const { return "/quote/heartbeat"; }
std::string cquoteheart::GetFlowName(int) const { return "QUOTE_HEARTBEAT"; }
// The count is passed along but not sent, as only the Lease kind writes it.
int cquoteheart::BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) {
    return BuildLeaseBody(LeaseBody::Heartbeat, body, token, ModuleId(), count, additional, extra);
}
int cquoteheart::ParseReply(const std::string& reply) { return ParseCodeReply(reply, "", false); }

cquotezero::cquotezero() { SetName("quotezero"); }
std::string cquotezero::GetPath(int) const { return "/quote/reset"; }
std::string cquotezero::GetFlowName(int) const { return "QUOTE_RESET"; }
int cquotezero::BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) {
    return BuildLeaseBody(LeaseBody::Reset, body, token, ModuleId(), count, additional, extra);
}
int cquotezero::ParseReply(const std::string& reply) { return ParseCodeReply(reply, "", false); }

// ---- ccsqtypecode --------------------------------------------------------------------------------

ccsqtypecode::ccsqtypecode() { SetName("csqtypecode"); }
std::string ccsqtypecode::GetPath(int) const { return "/api/special/permission/search"; }
std::string ccsqtypecode::GetFlowName(int) const { return "SPECIAL_PERMISSION"; }

int ccsqtypecode::BuildBody(std::string& body, const char* token, int, int, const char*) {
    if (Missing(token)) return TK_ERR_PARAMETER;
    body = FormatCompactJson(TokenObject(token));
    return TK_SUCCESS;
}

int ccsqtypecode::ParseReply(const std::string& reply) {
    const int code = GetLoginInfoMgr().ParseSpecialPermission(reply);
    // ReadPermissionOnce already holds this lock when its request gets here on the same thread, so
    // the lock must allow its owner to enter again.
    CriticalSectionGuard guard(lock_);
    // A failed reply clears the flag, even if an earlier one had set it, so the permission is read
    // again on the next need.
    permissionRead_ = code == TK_SUCCESS;
    return code;
}

int ccsqtypecode::ReadPermissionOnce(const char* token) {
    // Held across the post: a second caller waits and then finds the flag set.
    CriticalSectionGuard guard(lock_);
    // Only a success is remembered. After a failure each further call posts again until one gets
    // through.
    if (permissionRead_) return TK_SUCCESS;
    return FlowRequest(*this, token, 0, 0, nullptr);
}

// Makes the next ReadPermissionOnce ask the service again; permissions already stored are not
// touched here.
void ccsqtypecode::ResetPermissionRead() {
    CriticalSectionGuard guard(lock_);
    permissionRead_ = false;
}

bool ccsqtypecode::PermissionRead() {
    CriticalSectionGuard guard(lock_);
    return permissionRead_;
}

// ---- ccheckconfignew -----------------------------------------------------------------------------

ccheckconfignew::ccheckconfignew() { SetName("checkconfignew"); }
std::string ccheckconfignew::GetPath(int) const { return "/api/file/content"; }
std::string ccheckconfignew::GetFlowName(int) const { return "FILE_CONTENT"; }

// The sign of the file in use arrives through the general `extra` argument, as FetchContent passes
// it. It must not be empty, or the request fails before it is sent.
int ccheckconfignew::BuildBody(std::string& body, const char* token, int, int, const char* sign) {
    if (Missing(token) || Missing(sign)) return TK_ERR_PARAMETER;
    Json::Value json = TokenObject(token);
    json["sign"] = sign;
    json["fileName"] = EncodedConfigFileName();
    body = FormatCompactJson(json);
    return TK_SUCCESS;
}

// Stores the content only for the success code. The two codes for no file and no change also
// return success but leave content_ as FetchContent cleared it, and so empty.
int ccheckconfignew::ParseReply(const std::string& reply) {
    Json::Value root;
    if (const int read = ReadReplyJson(reply, root)) return read;
    try {
        const int code = root["code"].asInt();
        if (code != kReplyOk) {
            const std::string ansi = ToAnsi(reply);
            if (code == kConfigNoFileCode) {
                LogInfo("config file code:%d, ret:%s\n", code, ansi.c_str());
                return TK_SUCCESS;
            }
            if (code == kConfigCurrentCode) {
                LogDebug("code:%d, ret:%s\n", code, ansi.c_str());
                return TK_SUCCESS;
            }
            LogError("code:%d, ret:%s\n", code, ansi.c_str());
            return TK_ERR_HTTP;
        }
        const Json::Value& data = root["data"];
        if (data.isNull()) {
            LogError("data is empty.\n");
            return TK_ERR_PARSE_DATA;
        }
        if (!data.isString()) {
            LogError("data is not string.\n");
            return TK_ERR_PARSE_DATA;
        }
        // Taken only for the store, after all checks, so that a bad reply never changes the
        // content.
        std::lock_guard<std::mutex> guard(contentLock_);
        content_ = data.asString();
        return TK_SUCCESS;
    } catch (const Json::Exception& failure) {  // a member of the wrong kind
        RethrowAllocationFailure(failure);
        LogError("json parse fail. ret:%s\n", ToAnsi(reply).c_str());
        return TK_ERR_PARSE_DATA;
    }
}

// fetchLock_ is held for the whole fetch, so a second caller cannot clear or replace the content
// before the first has copied it. contentLock_ is released before the request because ParseReply
// takes it on this same thread; holding it across would block forever.
int ccheckconfignew::FetchContent(const char* token, const char* sign, std::string& content) {
    std::lock_guard<std::mutex> fetch(fetchLock_);
    {
        std::lock_guard<std::mutex> guard(contentLock_);
        content_.clear();
    }
    const int code = FlowRequest(*this, token, 0, 0, sign);
    content = code == TK_SUCCESS ? Content() : std::string();
    return code;
}

std::string ccheckconfignew::Content() {
    std::lock_guard<std::mutex> guard(contentLock_);
    return content_;
}

// ---- Request bodies ------------------------------------------------------------------------------

int BuildPlainBody(std::string& body, const char* token, const std::string& functionCode, int count,
                   int additional) {
    // The token is required in each body, so a missing one fails as a parameter error without a
    // post.
    if (Missing(token)) return TK_ERR_PARAMETER;
    Json::Value json = TokenObject(token);
    json["subjectName"] = functionCode;
    // Zero or less means no additional value, and the member is left out altogether.
    if (additional > 0) json["additional"] = IntToString(additional);
    AddCount(json, count);
    body = FormatCompactJson(json);
    return TK_SUCCESS;
}

int BuildMarketBody(std::string& body, const char* token, const std::string& functionCode, int count,
                    int securityType, const char* extra) {
    if (Missing(token)) return TK_ERR_PARAMETER;
    Json::Value json = TokenObject(token);
    json["subjectName"] = functionCode;
    // A given `extra` takes the place of the market name, and both the security type and the count
    // are then ignored.
    if (!Missing(extra)) {
        json["additional"] = extra;  // the history right check: market and years, never counted
    } else {
        json["additional"] = GetMarketTypeName(securityType);
        AddCount(json, count);
    }
    body = FormatCompactJson(json);
    return TK_SUCCESS;
}

int BuildFundBody(std::string& body, const char* token, const std::string& functionCode, int count) {
    if (Missing(token)) return TK_ERR_PARAMETER;
    Json::Value json = TokenObject(token);
    json["subjectName"] = functionCode;
    json["additional"] = "FUNDPR";
    AddCount(json, count);
    body = FormatCompactJson(json);
    return TK_SUCCESS;
}

int BuildTypesBody(std::string& body, const char* token, const char* typeCodes) {
    if (Missing(token)) {
        LogError("token is null or empty.\n");
        return TK_ERR_PARAMETER;
    }
    if (Missing(typeCodes)) {
        LogError("types is null or empty.\n");
        return TK_ERR_PARAMETER;
    }
    Json::Value json = TokenObject(token);
    json["typeCodes"] = typeCodes;
    body = FormatCompactJson(json);
    return TK_SUCCESS;
}

// ---- The enciphered exchange ---------------------------------------------------------------------

std::string InitRsaPublicKey(const std::string& base64Der) {
    // Wraps the bare base64 text into PEM form with lines of 64 characters: a text of 100 gives
    // one line of 64 and one of 36. An empty setting stays empty and does not become a PEM frame
    // without a key.
    if (base64Der.empty()) return std::string();
    constexpr size_t kLineChars = 64;
    std::string pem = "-----BEGIN PUBLIC KEY-----";
    for (size_t at = 0; at < base64Der.size(); at += kLineChars) {
        pem += '\n';
        pem.append(base64Der, at, kLineChars);
    }
    pem += "\n-----END PUBLIC KEY-----\n";
    return pem;
}

// Fills the three parts that FlowPost needs: the AES key kept for the reply, the body to post and
// the header that carries the key. False means that the key or the cipher could not be used; a
// lack of memory is thrown instead, so that it is not mistaken for a wrong key setting.
bool BuildEncipheredExchange(const std::string& body, const std::string& flowName, const std::string& publicKeyPem,
                             EncipheredExchange& exchange) {
    // A new key for each exchange. It has to outlive the post, as the reply is deciphered with it.
    exchange.key = RandomAlnumString();
    // The generator fails only when it cannot set itself up for the thread: memory ran out.
    if (exchange.key.empty()) throw std::bad_alloc();
    // The service cannot read the body without the AES key, so the key travels in the header,
    // encrypted with the service's public key.
    const std::string salt = RsaEncryptBase64(exchange.key, publicKeyPem);
    if (salt.empty()) {
        // OpenSSL's failure says nothing of its cause: a key of usable form met a lack of memory.
        if (IsUsableRsaPublicKey(publicKeyPem, exchange.key.size())) throw std::bad_alloc();
        return false;
    }

    // Two layers: the inner object holds the real body and the flow name and is enciphered as a
    // whole; the outer one carries only the resulting text as "requestBody".
    Json::Value inner(Json::objectValue);
    inner["body"] = ToUtf8(body);
    inner["protocol"] = "http";
    inner["service"] = flowName;
    const std::string cipher = AesCryptText(FormatCompactJson(inner), exchange.key.data(),
                                            static_cast<int>(exchange.key.size()), nullptr, kAesEncrypt, kCipherEcb);
    if (cipher.empty()) return false;
    Json::Value outer(Json::objectValue);
    outer["requestBody"] = cipher;
    exchange.postedBody = FormatCompactJson(outer);
    exchange.headers = "thresholdKey:threshold@salt:" + salt;
    return true;
}

// Both failures of the rewrite become the same parse error, and unlike in FlowPost nothing is
// logged.
int RewriteEncipheredReply(std::string& reply, const std::string& key) {
    return RewriteReply(reply, key) == RewriteResult::Done ? TK_SUCCESS : TK_ERR_PARSE_DATA;
}

}  // namespace tavrin
