/*
 * Turns a JSON text into a Scenario and hands out scripted faults while requests come in. FromJson
 * starts from Default, lets the readers overwrite what the JSON names, checks ranges and copies
 * the result to the caller only when the whole text was accepted; LoadFile feeds it from disk. The
 * object readers share one convention: false with a reason in `error` on bad input, while an
 * absent optional member leaves a default standing. FaultBook keeps its rules behind a mutex and
 * gives out the first one that fits a request, using up those with a count.
 */
#include "sim/scenario.h"

#include <json/json.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/table_encoder.h"

namespace tavrin_sim {
namespace {

// Read in both directions: ReadFault goes from text to kind and FaultKindName from kind to text. A
// FaultKind without a row here cannot be named in a scenario and prints as "unknown".
constexpr std::pair<FaultKind, const char*> kFaultNames[] = {
    {FaultKind::Answer, "answer"},           {FaultKind::ErrorReply, "error"},
    {FaultKind::HeaderOnly, "headerOnly"},   {FaultKind::ShortTotal, "shortTotal"},
    {FaultKind::Delay, "delay"},             {FaultKind::Truncate, "truncate"},
    {FaultKind::TruncatedError, "truncatedError"},
    {FaultKind::CorruptGzip, "corruptGzip"}, {FaultKind::BadCompress, "badCompress"},
    {FaultKind::CorruptBody, "corruptBody"}, {FaultKind::Drop, "drop"},
    {FaultKind::Silent, "silent"},
    {FaultKind::Burst, "burst"},             {FaultKind::Stall, "stall"},
    {FaultKind::Oversized, "oversized"},     {FaultKind::Deaf, "deaf"},
};

// Typed readers that refuse a member of the wrong kind instead of throwing.
struct Reader {
    // Refers to the caller's string, so the reason is already in place when the caller simply
    // returns false.
    std::string& error;

    // A missing or null member counts as success and leaves `out` alone, so the caller's default
    // stands. `object` has to be a JSON object, because jsoncpp does not allow a key lookup on a
    // text, number or array; callers test isObject first.
    bool Text(const Json::Value& object, const char* key, std::string& out) {
        const Json::Value& v = object[key];
        if (v.isNull()) return true;
        if (!v.isString()) return Fail(key, "a text");
        out = v.asString();
        return true;
    }
    bool Int(const Json::Value& object, const char* key, int& out) {
        const Json::Value& v = object[key];
        if (v.isNull()) return true;
        // isInt also refuses numbers outside the range of int, so asInt below cannot fail. A real
        // without a fraction, such as 3.0, passes as an integer.
        if (!v.isInt()) return Fail(key, "an integer");
        out = v.asInt();
        return true;
    }
    bool Bool(const Json::Value& object, const char* key, bool& out) {
        const Json::Value& v = object[key];
        if (v.isNull()) return true;
        if (!v.isBool()) return Fail(key, "true or false");
        out = v.asBool();
        return true;
    }
    // Checks the kind alone; the caller walks the elements later. Null may pass because iterating
    // a null value runs zero times.
    bool Array(const Json::Value& object, const char* key) {
        const Json::Value& v = object[key];
        if (v.isNull() || v.isArray()) return true;
        return Fail(key, "an array");
    }
    bool Fail(const char* key, const char* what) {
        error = std::string("\"") + key + "\" must be " + what;
        return false;
    }
};

// Names are compared exactly, case included. For an unknown name `type` is not written, so it must
// not be used after a false return.
bool ReadWireType(const std::string& name, WireType& type) {
    static const std::pair<const char*, WireType> kNames[] = {
        {"bool", WireType::Bool},     {"uint8", WireType::UInt8},   {"bytes", WireType::Bytes},
        {"int8", WireType::Int8},     {"text", WireType::Text},     {"datetext", WireType::DateText},
        {"decimal", WireType::Decimal}, {"double", WireType::Double}, {"float", WireType::Float},
        {"int32", WireType::Int32},   {"int64", WireType::Int64},   {"int16", WireType::Int16},
        {"utf8", WireType::Utf8},     {"uint32", WireType::UInt32}, {"uint64", WireType::UInt64},
        {"uint16", WireType::UInt16}, {"none", WireType::None},
    };
    for (const auto& row : kNames) {
        if (name == row.first) {
            type = row.second;
            return true;
        }
    }
    return false;
}

// {"name": "T", "columns": [{"name": "A", "type": "utf8"}], "rows": [["x"]]} → one answer table.
bool ReadTable(const Json::Value& spec, std::vector<TableEncoder>& tables, std::string& error) {
    if (!spec.isObject() || !spec["columns"].isArray() || !(spec["rows"].isArray() || spec["rows"].isNull())) {
        error = "\"table\" needs \"columns\" and \"rows\" arrays";
        return false;
    }
    // The table joins the list before its contents are read, so a failure below leaves it half
    // filled; ReadAnswerTables then drops the whole list. The reference stays valid because
    // nothing else is appended to `tables` during this call.
    TableEncoder& table = tables.emplace_back(spec["name"].isString() ? spec["name"].asString() : "table");
    try {
        for (const Json::Value& column : spec["columns"]) {
            WireType type;
            if (!column.isObject() || !column["name"].isString() || !column["type"].isString() ||
                !ReadWireType(column["type"].asString(), type)) {
                error = "a table column needs a \"name\" and a known \"type\"";
                return false;
            }
            table.AddColumn(column["name"].asString(), type);
        }
        for (const Json::Value& row : spec["rows"]) {
            if (!row.isArray()) {
                error = "a table row must be an array";
                return false;
            }
            std::vector<CellValue> cells;
            for (const Json::Value& cell : row) {
                // The order of the tests matters: isDouble is true for integers too, so it comes
                // last, and isUInt64 is reached only by values above the signed 64-bit range. A
                // number such as 2.0 has no fraction and therefore becomes an Int cell.
                if (cell.isNull()) cells.push_back(CellValue::Empty());
                else if (cell.isString()) cells.push_back(CellValue::Text(cell.asString()));
                else if (cell.isBool()) cells.push_back(CellValue::Int(cell.asBool() ? 1 : 0));
                else if (cell.isInt64()) cells.push_back(CellValue::Int(cell.asInt64()));
                else if (cell.isUInt64()) cells.push_back(CellValue::UInt(cell.asUInt64()));
                else if (cell.isDouble()) cells.push_back(CellValue::Real(cell.asDouble()));
                else {
                    error = "a table cell must be a number, a text, true, false or null";
                    return false;
                }
            }
            table.AddRow(cells);
        }
    } catch (const std::invalid_argument& e) {
        // An invalid_argument thrown while columns and rows are added becomes an ordinary read
        // error, so a bad table does not escape FromJson as an exception.
        error = e.what();
        return false;
    }
    return true;
}

// The answer body of "table" (one table) or "tables" (an array of them, in answer order: blocks
// with equal names, or of other cell types, reach the client as several tables of one answer).
bool ReadAnswerTables(const Json::Value& fault, std::string& body, std::string& error) {
    std::vector<TableEncoder> tables;
    // A fault may give both members: "table" then comes first in the answer, followed by the
    // elements of "tables".
    if (!fault["table"].isNull() && !ReadTable(fault["table"], tables, error)) return false;
    const Json::Value& several = fault["tables"];
    if (!several.isNull()) {
        if (!several.isArray() || several.empty()) {
            error = "\"tables\" must be a non-empty array of tables";
            return false;
        }
        for (const Json::Value& spec : several) {
            if (!ReadTable(spec, tables, error)) return false;
        }
    }
    // Without any table `body` keeps what the caller had in it; with one or more it is replaced.
    if (!tables.empty()) body = EncodeAnswerBody(tables);
    return true;
}

bool ReadFault(const Json::Value& v, FaultRule& rule, std::string& error) {
    Reader read{error};
    if (!v.isObject()) {
        error = "a fault must be an object";
        return false;
    }
    // Defaults for a fault that leaves these members out: an "error" fault with answer kind "k".
    std::string kind = "error", answerKind = "k";
    // Read as int because Reader has no reader for the narrower or unsigned types of the Fault
    // fields; they are converted further down, after the range check.
    int keepBytes = 0, compressType = 1;
    if (!read.Int(v, "serverType", rule.serverType) || !read.Text(v, "name", rule.name) ||
        !read.Int(v, "count", rule.count) || !read.Text(v, "kind", kind) || !read.Text(v, "answerKind", answerKind) ||
        !read.Text(v, "text", rule.fault.text) || !read.Int(v, "delayMs", rule.fault.delayMs) ||
        !read.Int(v, "keepBytes", keepBytes) || !read.Int(v, "compressType", compressType) ||
        !read.Bool(v, "gzip", rule.fault.gzip))
        return false;
    if (!read.Int(v, "burstPackages", rule.fault.burstPackages) || !read.Int(v, "burstRows", rule.fault.burstRows))
        return false;
    if (rule.fault.burstPackages < 0 || rule.fault.burstRows < 1) {
        error = "\"burstPackages\" must not be negative and \"burstRows\" must be 1 or more";
        return false;
    }
    bool known = false;
    for (const auto& row : kFaultNames) {
        if (kind == row.second) {
            rule.fault.kind = row.first;
            known = true;
        }
    }
    if (!known) {
        error = "unknown fault kind \"" + kind + "\"";
        return false;
    }
    // The length is tested first so that a text like "ef", whose first letter is allowed, is still
    // refused.
    if (answerKind.size() != 1 || std::string("efgk").find(answerKind[0]) == std::string::npos) {
        error = "\"answerKind\" must be one of e, f, g, k";
        return false;
    }
    if (keepBytes < 0 || compressType < 0 || compressType > 255) {
        error = "\"keepBytes\" and \"compressType\" must be small non-negative numbers";
        return false;
    }
    // The casts are reached only with values in range; unchecked, a compressType of 256 would wrap
    // to 0 in a uint8_t.
    rule.fault.errorKind = answerKind[0];
    rule.fault.keepBytes = static_cast<size_t>(keepBytes);
    rule.fault.compressType = static_cast<uint8_t>(compressType);
    // The tables are read last because their encoded body goes into fault.text and takes the place
    // of a "text" given beside them.
    if (!read.Text(v, "textHas", rule.textHas) || !ReadAnswerTables(v, rule.fault.text, error)) return false;
    return true;
}

bool ReadAccount(const Json::Value& v, Account& account, std::string& error) {
    Reader read{error};
    if (!v.isObject()) {
        error = "an account must be an object";
        return false;
    }
    if (!read.Text(v, "account", account.account) || !read.Text(v, "password", account.password) ||
        !read.Text(v, "phone", account.phone) || !read.Bool(v, "phoneConfirmed", account.phoneConfirmed) ||
        !read.Text(v, "uniqueId", account.uniqueId) || !read.Text(v, "uniqueIdN", account.uniqueIdN) ||
        !read.Text(v, "ctoken", account.ctoken) || !read.Text(v, "utoken", account.utoken) ||
        !read.Text(v, "token", account.token) || !read.Text(v, "sessionId", account.sessionId) ||
        !read.Text(v, "userName", account.userName) || !read.Text(v, "nickName", account.nickName) ||
        !read.Text(v, "realName", account.realName) || !read.Bool(v, "overseas", account.overseas) ||
        !read.Int(v, "refusal", account.refusal) || !read.Array(v, "permissions") || !read.Array(v, "cffexSubjects"))
        return false;
    for (const Json::Value& c : v["cffexSubjects"]) {
        CffexSubject subject;
        if (!c.isObject() || !read.Text(c, "subjectId", subject.subjectId) || !read.Text(c, "typeCodes", subject.typeCodes)) {
            // Reader may already have named the member at fault; the general message is used only
            // when `error` is still empty.
            if (error.empty()) error = "a CFFEX subject must be an object";
            return false;
        }
        account.cffexSubjects.push_back(subject);
    }
    // Without this member the account keeps the grants the caller put in, which in FromJson are
    // the full API set. An empty array or null clears them, giving an account with no permissions.
    if (v.isMember("permissions")) {
        account.permissions.clear();
        for (const Json::Value& p : v["permissions"]) {
            PermissionGrant grant;
            if (!p.isObject() || !read.Text(p, "type", grant.type) || !read.Text(p, "name", grant.name) ||
                !read.Text(p, "start", grant.start) || !read.Text(p, "end", grant.end)) {
                if (error.empty()) error = "a permission must be an object";
                return false;
            }
            account.permissions.push_back(grant);
        }
    }
    // Runs after all members are read, so that generated values fill only the fields the JSON left
    // empty.
    CompleteAccount(account);
    return true;
}

// "quotes": {"compress": 0..2, "followingAfterBegin": n >= 0, "streamPeriodMs": ms > 0}, each optional.
bool ReadQuoteScript(const Json::Value& root, QuoteScript& script, std::string& error) {
    if (!root.isMember("quotes")) return true;
    const Json::Value& v = root["quotes"];
    Reader read{error};
    // Starts from the present setting, so leaving "compress" out writes the same value back below.
    int compress = script.compress;
    int period = 0;
    if (!v.isObject()) {
        error = "\"quotes\" must be an object";
        return false;
    }
    if (!read.Int(v, "compress", compress) || !read.Int(v, "followingAfterBegin", script.followingAfterBegin) ||
        !read.Int(v, "streamPeriodMs", period)) {
        return false;
    }
    if (compress < 0 || compress > 2 || script.followingAfterBegin < 0 || period < 0) {
        error = "\"quotes\": compress is 0 to 2, followingAfterBegin and streamPeriodMs are not negative";
        return false;
    }
    script.compress = static_cast<uint8_t>(compress);
    // The period has no default to fall back on in this function, so it is stored only when the
    // JSON has the member; otherwise the script's own value stays.
    if (v.isMember("streamPeriodMs")) script.streamPeriodMs = period;
    return true;
}

// Turns pairs of digits into bytes: "0aff" gives the two bytes 0x0a and 0xff, and an empty text
// gives no bytes and succeeds. An odd length is refused. After a false return `bytes` may hold the
// part converted so far.
bool HexBytes(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        // strtol stops at the first character it cannot use, so for "1g" `end` stands one
        // character in and the pair is refused.
        if (end != pair.c_str() + 2) return false;
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

// {"serverType": 2, "afterRequest": "heartbeat", "afterCount": 3, "messageType": 5, "subCode": 4,
//  "bodyHex": "00"}
bool ReadPush(const Json::Value& v, PushRule& rule, std::string& error) {
    Reader read{error};
    if (!v.isObject()) {
        error = "a push must be an object";
        return false;
    }
    int messageType = 0, subCode = 0;
    std::string bodyHex;
    if (!read.Int(v, "serverType", rule.serverType) || !read.Text(v, "afterRequest", rule.afterRequest) ||
        !read.Int(v, "afterCount", rule.afterCount) || !read.Int(v, "messageType", messageType) ||
        !read.Int(v, "subCode", subCode) || !read.Text(v, "bodyHex", bodyHex))
        return false;
    // The body is decoded as the last part of this condition, so a bad digit shares the error
    // message of the range checks. An omitted "bodyHex" gives a frame with an empty body.
    if (rule.afterRequest.empty() || rule.afterCount < 1 || messageType < 0 || messageType > 255 || subCode < 0 ||
        subCode > 255 || !HexBytes(bodyHex, rule.frame.body)) {
        error = "a push needs \"afterRequest\", \"afterCount\" of 1 or more, byte-sized \"messageType\" and "
                "\"subCode\", and \"bodyHex\" in pairs of hexadecimal digits";
        return false;
    }
    rule.frame.messageType = static_cast<uint8_t>(messageType);
    rule.frame.subCode = static_cast<uint8_t>(subCode);
    return true;
}

// The grants of the default account, and the starting set of each account read from JSON before
// its own "permissions" are applied.
std::vector<PermissionGrant> AllApiPermissions() {
    std::vector<PermissionGrant> grants;
    for (const char* type : {"8", "7", "6", "11", "31"})
        grants.push_back({type, std::string("API ") + type, "2020-01-01", "2099-12-31"});
    return grants;
}

}  // namespace

// The position in the list matters: Take serves the earliest rule that fits, so a broad rule added
// before a narrow one hides it until the broad one is used up.
void FaultBook::Add(FaultRule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back(std::move(rule));
}

// Server type 0, an empty name and an empty textHas each match everything; a rule fits when all
// three tests pass. Finding the rule and counting it down happen under one lock, so two requests
// at once cannot both take the last use.
std::optional<Fault> FaultBook::Take(int serverType, const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if ((it->serverType != 0 && it->serverType != serverType) || (!it->name.empty() && it->name != name))
            continue;
        if (!it->textHas.empty() && text.find(it->textHas) == std::string::npos) continue;
        // Copied before the next line, which may erase the rule that `it` points to.
        Fault fault = it->fault;
        // With a count of 2 the first take leaves 1 and the second removes the rule. A rule whose
        // count is 0 or less is not counted down and stays until Clear.
        if (it->count > 0 && --it->count == 0) rules_.erase(it);
        return fault;
    }
    return std::nullopt;
}

void FaultBook::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

// Derives the empty fields from the account name, or from the phone number when there is no name:
// "simuser" gets "U-simuser", "token-simuser" and so on. Fields already set are kept, so a second
// call changes nothing.
void CompleteAccount(Account& account) {
    const std::string base = account.account.empty() ? account.phone : account.account;
    auto fill = [&](std::string& field, const std::string& value) {
        if (field.empty()) field = value;
    };
    fill(account.uniqueId, "U-" + base);
    fill(account.uniqueIdN, "N-" + base);
    fill(account.ctoken, "ctoken-" + base);
    fill(account.utoken, "utoken-" + base);
    fill(account.token, "token-" + base);
    fill(account.sessionId, "session-" + base);
    fill(account.userName, base);
    fill(account.nickName, base);
    fill(account.realName, base);
}

// Also the base that FromJson builds on, so a change here shows in each scenario that leaves the
// member out.
Scenario Scenario::Default() {
    Scenario scenario;
    Account account;
    account.account = "simuser";
    account.password = "simpass";
    account.phone = "13800000001";
    account.permissions = AllApiPermissions();
    CompleteAccount(account);
    scenario.accounts.push_back(account);
    return scenario;
}

bool Scenario::FromJson(const std::string& jsonText, Scenario& out, std::string& error) {
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string parseErrors;
    std::istringstream stream(jsonText);
    // Valid JSON that is not an object, such as "[1]", has to stop here too, because the member
    // lookups below work only on an object.
    if (!Json::parseFromStream(builder, stream, &root, &parseErrors) || !root.isObject()) {
        error = "scenario is not a JSON object: " + parseErrors;
        return false;
    }
    // Everything is read into this local copy; `out` is not touched before the end, so after a
    // failure the caller still has its old scenario.
    Scenario scenario = Default();
    Reader read{error};
    int seed = static_cast<int>(scenario.marketSeed);
    // The chain stops at the first member that fails, so `error` names that one even when several
    // are wrong.
    if (!read.Int(root, "netsPerType", scenario.netsPerType) || !read.Bool(root, "gzipAnswers", scenario.gzipAnswers) ||
        !read.Bool(root, "gzipLogin", scenario.gzipLogin) || !read.Text(root, "applicationId", scenario.applicationId) ||
        !read.Text(root, "screeningToken", scenario.screeningToken) ||
        !read.Text(root, "minClientVersion", scenario.minClientVersion) ||
        !read.Text(root, "latestVersion", scenario.latestVersion) || !read.Text(root, "nowDate", scenario.nowDate) ||
        !read.Int(root, "marketSeed", seed) || !read.Int(root, "serverListVersion", scenario.serverListVersion) ||
        !read.Int(root, "snapshotFrequenceMs", scenario.snapshotFrequenceMs) ||
        !read.Int(root, "csqLoginFrequenceMs", scenario.csqLoginFrequenceMs) ||
        !read.Int(root, "chqSubscribeMaxCount", scenario.chqSubscribeMaxCount) ||
        !read.Array(root, "refusedNets") || !read.Array(root, "accounts") || !read.Array(root, "faults") ||
        !read.Array(root, "pushes") || !ReadQuoteScript(root, scenario.quotes, error))
        return false;
    if (scenario.netsPerType < 1 || scenario.netsPerType > 8) {
        error = "\"netsPerType\" must be 1 to 8";
        return false;
    }
    // The seed passes through int because Reader reads it that way; a negative one wraps to a
    // large unsigned value, -1 becoming the highest uint64_t.
    scenario.marketSeed = static_cast<uint64_t>(seed);
    // `root` is not const, so looking up a missing key adds a null member, over which the loop
    // runs zero times. The same holds for the loops over "faults" and "pushes".
    for (const Json::Value& refused : root["refusedNets"]) {
        int type = 0, net = 0;
        if (!refused.isObject() || !read.Int(refused, "type", type) || !read.Int(refused, "net", net)) {
            if (error.empty()) error = "a refused net must be an object";
            return false;
        }
        scenario.refusedNets.emplace_back(type, net);
    }
    // Given accounts replace the default one instead of joining it; an empty array leaves a
    // scenario without accounts.
    if (root.isMember("accounts")) {
        scenario.accounts.clear();
        for (const Json::Value& v : root["accounts"]) {
            Account account;
            account.permissions = AllApiPermissions();
            if (!ReadAccount(v, account, error)) return false;
            scenario.accounts.push_back(account);
        }
    }
    // The order of the array is kept, which decides between rules that fit the same request once
    // they are added to a FaultBook in turn.
    for (const Json::Value& v : root["faults"]) {
        FaultRule rule;
        if (!ReadFault(v, rule, error)) return false;
        scenario.faults.push_back(rule);
    }
    const Json::Value& system = root["system"];
    if (!system.isNull()) {
        // Fail sets the message and returns false, so this both reports and leaves.
        if (!system.isObject()) return read.Fail("system", "an object");
        SystemScript& s = scenario.system;
        if (!read.Int(system, "firstAnswerDelayMs", s.firstAnswerDelayMs) || !read.Bool(system, "silent", s.silent) ||
            !read.Int(system, "closeAfterBeats", s.closeAfterBeats) || !read.Bool(system, "checkSession", s.checkSession))
            return false;
    }
    for (const Json::Value& v : root["pushes"]) {
        PushRule rule;
        if (!ReadPush(v, rule, error)) return false;
        scenario.pushes.push_back(rule);
    }
    if (!read.Text(root, "noticeOnReload", scenario.noticeOnReload)) return false;
    // An empty text, as when the member is missing and the default is empty, passes without
    // comparison; otherwise just these two spellings are accepted.
    if (!scenario.noticeOnReload.empty() && scenario.noticeOnReload != "disconnected" &&
        scenario.noticeOnReload != "loggedInElsewhere") {
        error = "\"noticeOnReload\" must be \"disconnected\" or \"loggedInElsewhere\"";
        return false;
    }
    out = scenario;
    return true;
}

bool Scenario::LoadFile(const std::string& path, Scenario& out, std::string& error) {
    // Binary mode hands the bytes to the parser without line-end translation. An empty file opens
    // well and is then refused by FromJson as not being a JSON object.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return FromJson(text.str(), out, error);
}

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* FaultKindName(FaultKind kind) {
    for (const auto& row : kFaultNames) {
        if (row.first == kind) return row.second;
    }
    return "unknown";
}

}  // namespace tavrin_sim
