/*
 * Answers one login per connection, taking the message apart from the outside in: frame head,
 * fixed prefix, three fields ended by '$', then the JSON body and its exact members. A message
 * that breaks this form gets a 'k' error, while a well-formed one from too old a client or with
 * wrong credentials gets a JSON result with a refusal code. An accepted login is entered in the
 * shared session book, which IssuedSessions consults, before its answer is sent. Scenario faults
 * act on the delivery, after the message has been judged.
 */
#include "sim/login_server.h"

#include <json/json.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <sstream>
#include <vector>

#include "sim/json_text.h"
#include "sim/sim_cipher.h"
#include "sim/text_helpers.h"

namespace tavrin_sim {

const char* const kLoginRequestName = "UserAPILogin";

namespace {

const char* const kLoginPrefix = "1012$$UserAPILogin$";
const char* const kProductType = "vestrasjjk";

// Members every login body has, with their JSON kinds; then those of each mode.
struct Member {
    const char* name;
    // True for a JSON string, false for an integer.
    bool isText;
};
constexpr Member kCommonMembers[] = {{"DeviceID", true}, {"DeviceModel", true}, {"DeviceType", true},
                                     {"Language", false}, {"LoginFrom", false}, {"ProductType", true},
                                     {"isForceLogin", true}};
constexpr Member kTokenMembers[] = {{"CToken", true}, {"UToken", true}, {"Uid", true}};
constexpr Member kPhoneMembers[] = {{"UMobphone", true}};
constexpr Member kAccountMembers[] = {{"Account", true}, {"Password", true}};

// Accepts digits and dots with a digit at both ends and no empty part: "7" and "5.10" pass, ".5",
// "5." and "5..1" do not.
bool IsVersionText(const std::string& text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    for (unsigned char c : text) {
        if (!std::isdigit(c) && c != '.') return false;
    }
    return text.find("..") == std::string::npos;
}

bool IsLowerHex32(const std::string& text) {
    if (text.size() != 32) return false;
    for (unsigned char c : text) {
        if (!std::isdigit(c) && (c < 'a' || c > 'f')) return false;
    }
    return true;
}

// Checks that `body` holds exactly the common members and the mode's, each of its kind.
template <size_t N>
std::string CheckMembers(const Json::Value& body, const Member (&modeMembers)[N]) {
    // The body must already be known to be a JSON object, since members are looked up by name
    // below.
    std::vector<Member> expected(std::begin(kCommonMembers), std::end(kCommonMembers));
    expected.insert(expected.end(), std::begin(modeMembers), std::end(modeMembers));
    // An equal count together with the presence of every expected name rules out extra members.
    // Token logins need 7 + 3 = 10 members, phone logins 8 and account logins 9.
    if (body.size() != expected.size()) return "login body has " + std::to_string(body.size()) + " members";
    for (const Member& m : expected) {
        // A missing name yields jsoncpp's null value, which is neither string nor integer, so the
        // kind test also catches absence.
        const Json::Value& v = body[m.name];
        if (m.isText ? !v.isString() : !v.isInt()) return std::string("login body member ") + m.name + " is missing or of the wrong kind";
    }
    if (body["LoginFrom"].asInt() != 3) return "LoginFrom must be 3";
    if (body["ProductType"].asString() != kProductType) return "unknown ProductType";
    const std::string force = body["isForceLogin"].asString();
    if (force != "0" && force != "1") return "isForceLogin must be \"0\" or \"1\"";
    return "";
}

std::string NowText(const Scenario& scenario) {
    // A date set in the scenario is passed on as it stands, which keeps answers repeatable;
    // otherwise the local time is used.
    if (!scenario.nowDate.empty()) return scenario.nowDate;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The account's CFFEX subjects as the group of parent code "500"; no group without subjects.
Json::Value SubscriptionList(const Account& account) {
    Json::Value list(Json::arrayValue);
    // The result is then an empty array, so the answer still carries the member.
    if (account.cffexSubjects.empty()) return list;
    Json::Value group(Json::objectValue);
    group["ParentCode"] = "500";
    group["LimitNum"] = "0";
    group["List"] = Json::Value(Json::arrayValue);
    for (const CffexSubject& subject : account.cffexSubjects) {
        Json::Value entry(Json::objectValue);
        entry["SubjectId"] = subject.subjectId;
        entry["SubjectName"] = "CFFEX " + subject.subjectId;
        entry["Additional"] = subject.typeCodes;
        entry["Limit"] = "0";
        entry["ParentCode"] = "500";
        group["List"].append(entry);
    }
    list.append(group);
    return list;
}

}  // namespace

LoginServer::LoginServer(const Scenario& scenario, FaultBook& faults, RequestLog& log, SessionBook& sessions)
    : scenario_(scenario), faults_(faults), log_(log), sessions_(sessions) {}

void LoginServer::Serve(SimSocket& socket) {
    RequestFrame frame;
    FrameRead read = ReadRequestFrame(socket, frame, 1024 * 1024, 60000);
    // A connection closed without a frame leaves no log entry and uses up no fault.
    if (read == FrameRead::Closed) return;
    Answer answer = read == FrameRead::Ok ? Handle(frame) : Answer::Error('k', "bad login frame head");
    log_.Add({"login", kLoginRequestName, frame.text, frame.bytes, answer.isError ? answer.text : std::string()});
    // The fault is taken only after Handle has run, so an accepted login has issued its session
    // even if the fault spoils the answer.
    DeliverAnswer(socket, answer, faults_.Take(19, kLoginRequestName));
}

Answer LoginServer::Handle(const RequestFrame& frame) {
    if (frame.head.requestType != kLoginRequestType || frame.head.requestClass != 0)
        return Answer::Error('k', "not a login frame");
    const std::string& text = frame.text;
    // A text shorter than the prefix simply compares unequal here.
    if (text.compare(0, std::char_traits<char>::length(kLoginPrefix), kLoginPrefix) != 0)
        return Answer::Error('k', "login message must start with 1012$$UserAPILogin$");

    // version $ application id $ mode $ body
    std::vector<std::string> fields;
    size_t pos = std::char_traits<char>::length(kLoginPrefix);
    // Each field must be closed by its own '$'. After "1012$$UserAPILogin$", the text
    // "5.1$ID$4${...}" gives version "5.1", application id "ID" and mode "4"; the rest is the
    // body, which may itself contain '$'.
    for (int i = 0; i < 3; ++i) {
        size_t end = text.find('$', pos);
        if (end == std::string::npos) return Answer::Error('k', "login message has too few fields");
        fields.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    const std::string& version = fields[0];
    const std::string& applicationId = fields[1];
    const std::string& mode = fields[2];
    const std::string bodyText = text.substr(pos);
    if (!IsVersionText(version)) return Answer::Error('k', "client version is not a dotted number");
    // The shape is tested as well as equality, so a scenario whose own id is not 18 digits lets no
    // login through.
    if (applicationId.size() != 18 || !IsDigits(applicationId) || applicationId != scenario_.applicationId)
        return Answer::Error('k', "unknown application id");
    if (mode != "3" && mode != "4" && mode != "5") return Answer::Error('k', "unknown login mode " + mode);

    Json::Value body;
    if (!ParseJsonText(bodyText, body) || !body.isObject()) return Answer::Error('k', "login body is not a JSON object");
    // The client's writer: compact, members sorted, a closing line feed; non-ASCII raw or escaped.
    if (!IsWriterForm(bodyText, body)) return Answer::Error('k', "login body is not in its compact form");

    // The mode is already known to be 3, 4 or 5, so the last branch stands for 5.
    std::string problem = mode == "3" ? CheckMembers(body, kTokenMembers)
                          : mode == "4" ? CheckMembers(body, kPhoneMembers)
                                        : CheckMembers(body, kAccountMembers);
    if (!problem.empty()) return Answer::Error('k', problem);

    // This comes after the form checks, so a malformed message from an old client gets 'k', and
    // before the account search, so an old client is refused whatever its credentials.
    if (CompareVersions(version, scenario_.minClientVersion) < 0)
        return Refuse(kRefuseOldVersion, "client version " + version + " is no longer supported");

    // In this loop `continue` means that the account is not the one named, and `break` that it is
    // but its credentials fail. Both an exhausted search and a break end in the mode's refusal
    // below, so an unknown account and a wrong password get the same answer.
    for (const Account& account : scenario_.accounts) {
        if (mode == "5") {
            // An account with an empty name cannot be reached in this mode; the phone branch does
            // the same for an empty number.
            if (account.account.empty() || account.account != body["Account"].asString()) continue;
            const std::string password = body["Password"].asString();
            // The message carries the MD5 of the password while the scenario holds the password
            // itself, so the hash is made here. A digest with upper-case letters is refused.
            if (!IsLowerHex32(password) || password != Md5Hex(account.password)) break;
        } else if (mode == "4") {
            if (account.phone.empty() || account.phone != body["UMobphone"].asString()) continue;
            if (!account.phoneConfirmed) break;
        } else {
            if (account.uniqueIdN != body["Uid"].asString()) continue;
            if (account.ctoken != body["CToken"].asString() || account.utoken != body["UToken"].asString()) break;
        }
        // Reached only with valid credentials, so the account's own refusal code never hides a
        // wrong password or token.
        if (account.refusal != 0) return Refuse(account.refusal, "login refused");
        return Accept(account, version);
    }
    if (mode == "5") return Refuse(kRefusePassword, "user name or password is incorrect");
    if (mode == "4") return Refuse(kRefuseUnconfirmedPhone, "send SXDL from this phone first");
    return Refuse(kRefuseTokenLogin, "token is not valid");
}

// The code is written as text and there is no "Data" member: 90 becomes "Code":"90".
Answer LoginServer::Refuse(int code, const std::string& message) const {
    Json::Value result(Json::objectValue);
    result["Code"] = std::to_string(code);
    result["Msg"] = message;
    return Answer::Data(WriteJsonCompact(result, false), scenario_.gzipLogin);
}

Answer LoginServer::Accept(const Account& account, const std::string& clientVersion) {
    Json::Value base(Json::objectValue);
    base["UniqueId"] = account.uniqueId;
    base["UniqueId_N"] = account.uniqueIdN;
    base["CreateDate"] = "2020-01-01 00:00:00";
    base["NickName"] = account.nickName;
    base["UserName"] = account.userName;
    base["RealName"] = account.realName;
    base["Ctoken"] = account.ctoken;
    base["Utoken"] = account.utoken;
    base["Token"] = account.token;
    base["NowDate"] = NowText(scenario_);
    base["Version"] = clientVersion;
    base["LatelyVersion"] = scenario_.latestVersion;
    base["SessionID"] = account.sessionId;
    base["SSO"] = "";
    base["IsOverSeasIP"] = account.overseas;

    Json::Value manager(Json::objectValue);
    manager["ManagerName"] = "Sim Manager";
    manager["ManagerMoblie"] = "13800000000";
    manager["ManagerEmail"] = "manager@sim.invalid";

    Json::Value permissions(Json::arrayValue);
    for (const PermissionGrant& grant : account.permissions) {
        Json::Value p(Json::objectValue);
        p["PermissionType"] = grant.type;
        p["PermissionName"] = grant.name;
        p["StartTime"] = grant.start;
        p["EndTime"] = grant.end;
        permissions.append(p);
    }

    Json::Value data(Json::objectValue);
    data["BaseInfo"] = base;
    data["CustomerManagerInfo"] = manager;
    data["CustomerPermissionList"] = permissions;
    data["SubscriptionList"] = SubscriptionList(account);

    Json::Value result(Json::objectValue);
    result["Code"] = "0";
    result["Msg"] = "success";
    result["Data"] = data;
    // These entries are made before the answer is returned, and so before Serve sends it; a client
    // may then use its new ids on another connection at once. IssuedSessions::Find needs the
    // first, with this same pair of ids.
    sessions_.Issue(account.uniqueId, account.sessionId);
    sessions_.IssueToken(account.token);
    sessions_.IssueQuoteLogin(account.uniqueIdN, account.ctoken, account.utoken);
    return Answer::Data(WriteJsonCompact(result, false), scenario_.gzipLogin);
}

// Parts are compared as numbers, not as text: "5.10" against "5.9" gives 1 because 10 > 9.
int CompareVersions(const std::string& a, const std::string& b) {
    std::istringstream left(a), right(b);
    std::string x, y;
    while (true) {
        bool hasX = static_cast<bool>(std::getline(left, x, '.'));
        bool hasY = static_cast<bool>(std::getline(right, y, '.'));
        if (!hasX && !hasY) return 0;
        // A side that has run out counts as 0, so "5.1" equals "5.1.0", and an empty minimum
        // version refuses no client.
        long vx = hasX ? std::strtol(x.c_str(), nullptr, 10) : 0;
        long vy = hasY ? std::strtol(y.c_str(), nullptr, 10) : 0;
        if (vx != vy) return vx < vy ? -1 : 1;
    }
}

}  // namespace tavrin_sim
