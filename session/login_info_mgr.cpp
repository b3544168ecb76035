/*
 * Parses the login answer into one lock-guarded LoginSession and hands its contents out as copies.
 * ParseLoginResult records a masked copy of the answer, empties the store, then fills it under the
 * lock: the result code first, then BaseInfo, the permission list and last the subscriptions,
 * which are matched against the permissions. A refusal or a broken answer never ends in the
 * logged-in state. After a success the three tokens can be enciphered into the token file, and the
 * decoding functions turn such a file back into its texts. JsonFieldReader underlies both parsers:
 * its failure flag is sticky, so callers check it after a group of reads.
 */
#include "session/login_info_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <json/json.h>

#include "core/cipher_text.h"
#include "core/dates.h"
#include "core/des.h"
#include "core/device_identity.h"
#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "session/json_reader.h"
#include "session/json_writer.h"
#include "session/server_files.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

// Members of BaseInfo whose values never reach the request record.
constexpr const char* kSecretMembers[] = {"Ctoken", "Utoken", "Token", "SessionID"};

// Refusal states the library knows; any other refusal code becomes kLoginStateUnknownRefusal.
constexpr int kKnownRefusals[] = {1, 10, 20, 50, 90, 130, 160, 170, 200, 300, 400, 500, 1030};

constexpr int kRefusalUnconfirmedPhone = 20;
// Absent from kKnownRefusals: in a login that is not an account login, code 30 therefore ends as
// kLoginStateUnknownRefusal, while an account login turns it into 1030 first.
constexpr int kRefusalWrongLoginType = 30;
constexpr int kAccountRefusalWrongLoginType = 1030;
constexpr int kAccountRefusalPassword = 90;

// Plain function pointers held in atomics, so they can be installed or replaced while other
// threads are logging in. The default services load them at each call, so a recorder installed
// after the store was built still takes effect.
std::atomic<LoginStoreRecorder> g_recorder{nullptr};
std::atomic<LoginStoreRecording> g_recording{nullptr};

// Converted through c_str(), so a text with an embedded zero character ends there.
std::string AnsiOf(const std::string& utf8) {
    std::string ansi;
    Utf8ToAnsi(utf8.c_str(), ansi);
    return ansi;
}

std::string Utf8Of(const std::string& ansi) {
    std::string utf8;
    AnsiToUtf8(ansi.c_str(), utf8);
    return utf8;
}

}  // namespace

LoginStoreServices DefaultLoginStoreServices() {
    LoginStoreServices services;
    services.tickMs = [] { return GetTickCount64(); };
    services.wallClock = [] { return static_cast<int64_t>(std::time(nullptr)); };
    services.dataFolder = [] { return GetServerListMgr().GetServerListPath(); };
    services.recorder = [](const std::string& name, const std::string& text, int serverType) {
        // Loaded once into a local, so the pointer that is tested is the one that is called even
        // if another thread swaps it in between.
        if (LoginStoreRecorder recorder = g_recorder.load()) recorder(name, text, serverType);
    };
    services.recording = [] {
        const LoginStoreRecording recording = g_recording.load();
        // Without a recorder the answer is false; with a recorder but no predicate it is true.
        return g_recorder.load() != nullptr && (recording == nullptr || recording());
    };
    return services;
}

void InstallLoginStoreRecorder(LoginStoreRecorder recorder, LoginStoreRecording recording) {
    g_recording.store(recording);
    g_recorder.store(recorder);
}

// Services the caller left empty are filled in before Reset, because Reset already calls
// wallClock.
CLoginInfoMgr::CLoginInfoMgr(LoginStoreServices services) : services_(std::move(services)) {
    LoginStoreServices defaults = DefaultLoginStoreServices();
    if (!services_.tickMs) services_.tickMs = defaults.tickMs;
    if (!services_.wallClock) services_.wallClock = defaults.wallClock;
    if (!services_.dataFolder) services_.dataFolder = defaults.dataFolder;
    if (!services_.recorder) {
        services_.recorder = defaults.recorder;
        // The default predicate looks at the installed global recorder, so it is paired only with
        // the default recorder. A caller's own recorder without a predicate gets the always-true
        // one below; otherwise its records would depend on whether a global recorder happens to be
        // installed.
        if (!services_.recording) services_.recording = defaults.recording;
    }
    if (!services_.recording) services_.recording = [] { return true; };
    Reset();
}

CLoginInfoMgr& GetLoginInfoMgr() {
    // Never destructed: threads still running at exit may ask the store.
    return LastingInstance<CLoginInfoMgr>(DestroyLoginInfoMgr);
}

// Empties the object without freeing it, so the reference from GetLoginInfoMgr stays valid for
// threads that still hold it.
void DestroyLoginInfoMgr() { GetLoginInfoMgr().Reset(); }

void CLoginInfoMgr::Reset() {
    const int64_t now = services_.wallClock();
    CriticalSectionGuard guard(lock_);
    // Assigning a fresh LoginSession brings back the member defaults, such as the limits 300 and
    // 10, so nothing of an earlier login carries over and a new field needs no line here.
    session_ = LoginSession();
    // Set even without a login, so ServerTimeAtLogin has a local time to fall back on while
    // NowDate is empty.
    session_.wallTimeAtLogin = now;
    session_.tickAtLogin = 0;
}

// Returns TK_SUCCESS, the mapped refusal, or a code for an empty or unreadable answer. The store
// is reset before parsing, so a failed login also discards the session that was there before.
int CLoginInfoMgr::ParseLoginResult(const std::string& answer, bool accountLogin, TokenFile tokenFile) {
    // Recorded before the lock: the recorder reads the store through its own copies.
    if (services_.recording()) services_.recorder("loginresult", MaskLoginTokens(answer), kServerXDLFW);
    Reset();

    CriticalSectionGuard guard(lock_);
    const int result = ParseLocked(answer, accountLogin);
    // Done under the same lock as the parse, so the tokens written are those of this answer. It
    // needs no test of `result`: the writer checks the login state itself, and a failed write
    // leaves the result unchanged.
    if (tokenFile == TokenFile::WriteNow) WriteTokenFileLocked();
    return result;
}

void CLoginInfoMgr::WriteSessionTokenFile() {
    CriticalSectionGuard guard(lock_);
    WriteTokenFileLocked();
}

// Expects lock_ to be held and the store to be freshly reset. The early exits for an empty answer,
// or for missing Data or BaseInfo, rely on that: they change nothing and so leave
// kLoginStateNotLoggedIn in place.
int CLoginInfoMgr::ParseLocked(const std::string& answer, bool accountLogin) {
    if (answer.empty()) {
        LogError("login response is empty.\n");
        return TK_ERR_NO_DATA;
    }

    JsonTree tree;
    const bool parsed = tree.Read(answer);

    JsonFieldReader reader;
    std::string code;
    if (parsed && reader.RequireObject(tree.Root())) {
        // An answer without "Code" counts as a refusal: the fallback 9999 is not zero and not in
        // kKnownRefusals, so RefuseLocked stores kLoginStateUnknownRefusal.
        code = reader.Text(tree.Root(), "Code", "9999");
        // The text is dropped; the read only makes a "Msg" of the wrong kind fail the reader. The
        // other reads below whose result is not used serve the same purpose.
        reader.Text(tree.Root(), "Msg");
    }
    auto notJson = [&] {
        // A member of the wrong kind leaves nothing of the half-read answer behind.
        Reset();
        LogError("login response is not json,parse fail.\n");
        return TK_ERR_PARSE_DATA;
    };
    if (!parsed || reader.failed()) return notJson();

    const int refusal = std::atoi(AnsiOf(code).c_str());
    if (refusal != 0) return RefuseLocked(refusal, accountLogin);

    // The state turns to "logged in" only once the answer proves to carry a session.
    const JsonNode* data = reader.Object(tree.Root(), "Data");
    // Object returns null both for an absent member and for one of the wrong kind. Only failed()
    // tells them apart, so it is asked before the null test.
    if (reader.failed()) return notJson();
    if (data == nullptr) {
        LogError("Data is empty.\n");
        return TK_ERR_PARSE_DATA;
    }
    const JsonNode* baseInfo = reader.Object(*data, "BaseInfo");
    if (reader.failed()) return notJson();
    if (baseInfo == nullptr) {
        LogError("vBaseInfo is empty.\n");
        return TK_ERR_PARSE_DATA;
    }

    ReadBaseInfoLocked(reader, *baseInfo);
    if (reader.failed()) return notJson();
    // Later sections can still fail, and notJson then resets this state. Other threads using the
    // locked getters don't see the interim value, because the lock is held until the parse is
    // over.
    session_.loginState = kLoginStateLoggedIn;
    session_.wallTimeAtLogin = services_.wallClock();
    // Taken right after the wall time so that the two describe the same moment; time elapsed on
    // the monotonic clock can then be added to the login time without being disturbed by changes
    // to the local clock.
    session_.tickAtLogin = services_.tickMs();

    if (!session_.Version.empty() && !session_.LatelyVersion.empty() &&
        CompareVersionText(session_.Version, session_.LatelyVersion) == -1) {
        LogInfo("The latest version is TavrinAPI(V%s), download from %s.\n", session_.LatelyVersion.c_str(),
                GetSetting(Setting::DocumentationSite).c_str());
    }

    // Optional: an absent or null member leaves the three texts empty, and one of the wrong kind
    // is caught by the check after the block.
    if (const JsonNode* manager = reader.Object(*data, "CustomerManagerInfo")) {
        session_.ManagerName = AnsiOf(reader.Text(*manager, "ManagerName"));
        session_.ManagerMoblie = AnsiOf(reader.Text(*manager, "ManagerMoblie"));
        session_.ManagerEmail = AnsiOf(reader.Text(*manager, "ManagerEmail"));
    }
    if (reader.failed()) return notJson();

    // Needs NowDate, so it comes after ReadBaseInfoLocked. All permission windows of this answer
    // are judged against this one date.
    const int referenceDate = ReferenceDate(session_.NowDate);
    std::vector<subjectpermission> subjects;
    // A permission list of another kind is passed over, not a failure.
    const JsonNode* permissionList = data->Find("CustomerPermissionList");
    if (permissionList != nullptr && permissionList->isArray()) {
        ReadPermissionsLocked(reader, *permissionList, referenceDate, subjects);
        if (reader.failed()) return notJson();
    }

    // Read after the permission list, because the CFFEX tables are built by looking up the records
    // collected in `subjects`. In the other order they would come out empty.
    if (const JsonNode* subscriptions = reader.Array(*data, "SubscriptionList")) {
        ReadSubscriptionsLocked(reader, *subscriptions, subjects);
    }
    if (reader.failed()) return notJson();

    // Set last, so only an answer that was read through to the end gets a location id.
    session_.locationId = NewGuidString();
    return TK_SUCCESS;
}

// Stores the refusal as the login state and returns its result code. An account login's codes are
// translated first: 20 becomes 90 and yields TK_ERR_BAD_USER_OR_PASSWORD, so the SMS hint below
// appears only for the other logins; 30 becomes 1030 and yields TK_ERR_LOGIN_FAIL.
int CLoginInfoMgr::RefuseLocked(int code, bool accountLogin) {
    if (accountLogin && code == kRefusalWrongLoginType) code = kAccountRefusalWrongLoginType;
    if (accountLogin && code == kRefusalUnconfirmedPhone) code = kAccountRefusalPassword;

    // Assumed unknown until the loop finds the code in the list. Code 77, for example, is stored
    // as 10000, while 160 is stored as itself.
    session_.loginState = kLoginStateUnknownRefusal;
    for (int known : kKnownRefusals) {
        if (code == known) session_.loginState = code;
    }
    // Derived from the state just stored, so this result and a later GetLoginError agree until the
    // state changes. The caller already holds the lock.
    const int result = GetLoginError(false);

    if (code == kAccountRefusalWrongLoginType) {
        LogError("login fail: code:%d. your account not support this login type\n", code);
        return result;
    }
    LogError("login fail: code:%d.\n", code);
    if (code == kRefusalUnconfirmedPhone) {
        LogError(
            "please send \"SXDL\" by SMS from the mobile number bound to your "
            "account to %s, then log in again.\n",
            GetSetting(Setting::SmsShortNumber).c_str());
    }
    return result;
}

// Copies the texts through a table of member pointers, so a further text needs one row. Failures
// are not checked for each member: the reader remembers them, and ParseLocked checks once and
// discards the whole store.
void CLoginInfoMgr::ReadBaseInfoLocked(JsonFieldReader& reader, const JsonNode& baseInfo) {
    struct TextMember {
        const char* name;
        std::string LoginSession::*field;
    };
    static const TextMember kBaseTexts[] = {
        {"UniqueId", &LoginSession::UniqueId},     {"UniqueId_N", &LoginSession::UniqueId_N},
        {"CreateDate", &LoginSession::CreateDate}, {"NickName", &LoginSession::NickName},
        {"UserName", &LoginSession::UserName},     {"RealName", &LoginSession::RealName},
        {"Ctoken", &LoginSession::Ctoken},         {"Utoken", &LoginSession::Utoken},
        {"Token", &LoginSession::Token},           {"NowDate", &LoginSession::NowDate},
        {"Version", &LoginSession::Version},       {"LatelyVersion", &LoginSession::LatelyVersion},
        {"SessionID", &LoginSession::SessionID},   {"SSO", &LoginSession::SSO},
    };
    for (const TextMember& member : kBaseTexts) {
        session_.*member.field = AnsiOf(reader.Text(baseInfo, member.name));
    }
    session_.IsOverSeasIP = reader.Truth(baseInfo, "IsOverSeasIP");
}

int64_t CLoginInfoMgr::ServerTimeAtLogin() {
    std::string nowDate;
    int64_t wallTime = 0;
    {
        // Both values are copied under one lock so that they belong to the same login; the
        // conversion runs after the lock is released.
        CriticalSectionGuard guard(lock_);
        nowDate = session_.NowDate;
        wallTime = session_.wallTimeAtLogin;
    }
    return ServerTimeFromNowDate(nowDate, wallTime);
}

// Picks the numbers by fixed position: "2024-03-05 09:30:00" gives 2024, 3, 5, 9, 30 and 0. The
// separators are not looked at. Another length, or a result of -1 from MakeTime64, gives
// `wallTime` instead.
int64_t CLoginInfoMgr::ServerTimeFromNowDate(const std::string& nowDate, int64_t wallTime) const {
    constexpr size_t kNowDateLength = 19;  // "yyyy-mm-dd hh:mm:ss"
    if (nowDate.size() == kNowDateLength) {
        auto field = [&](size_t at, size_t count) { return std::atoi(nowDate.substr(at, count).c_str()); };
        const int64_t time = MakeTime64(field(0, 4), field(5, 2), field(8, 2), field(11, 2), field(14, 2),
                                        field(17, 2));
        if (time != -1) return time;
    }
    return wallTime;
}

int CLoginInfoMgr::ReferenceDate(const std::string& nowDate) const {
    // "2024-03-05 09:30:00" is cut to "2024-03-05". Without a space, find gives npos and the whole
    // text is taken. Only an empty date part leads to the local clock; other text goes to
    // ParseDateText as it is.
    const std::string datePart = nowDate.substr(0, nowDate.find(' '));
    if (!datePart.empty()) return ParseDateText(datePart);
    // No date in NowDate: the local clock stands in, as it does for the server time.
    int date = 0;
    int time = 0;
    SplitTime64(services_.wallClock(), date, time);
    return date;
}

// Splits the list in two: the listed types go straight into the session, the rest into `subjects`,
// which only live until the CFFEX tables are built. An entry without a PermissionType reads as "0"
// and so joins the subjects. An early return leaves earlier entries in place; the caller sees the
// failed reader and resets the store.
void CLoginInfoMgr::ReadPermissionsLocked(JsonFieldReader& reader, const JsonNode& list, int referenceDate,
                                          std::vector<subjectpermission>& subjects) {
    static const std::set<std::string> kListedTypes = {"8", "7", "6", "11", "31"};
    for (const JsonNode& element : list) {
        if (!reader.RequireObject(element)) return;
        const std::string type = AnsiOf(reader.Text(element, "PermissionType", "0"));
        const std::string name = AnsiOf(reader.Text(element, "PermissionName"));
        const std::string start = AnsiOf(reader.Text(element, "StartTime"));
        const std::string end = AnsiOf(reader.Text(element, "EndTime"));
        if (reader.failed()) return;

        const int startDate = ParseDateText(start);
        const int endDate = ParseDateText(end);
        if (kListedTypes.count(type) != 0) {
            permissioninfo permission;
            permission.PermissionType = std::atoi(type.c_str());
            permission.PermissionName = name;
            permission.StartTime = start;
            permission.EndTime = end;
            // Both ends of the window count as inside: for 20240101 to 20240131, the reference
            // date 20240131 is still within and 20240201 is not. An empty EndTime means outside,
            // not unlimited.
            permission.outOfWindow = end.empty() || referenceDate < startDate || referenceDate > endDate;
            session_.permissions.push_back(std::move(permission));
        } else {
            subjectpermission subject;
            subject.PermissionType = type;
            subject.startDate = startDate;
            subject.endDate = endDate;
            subject.outOfWindow = referenceDate < startDate || referenceDate > endDate;
            subjects.push_back(std::move(subject));
        }
    }
}

// Handles the entries by parent code: "114" sets the news limits and "500" builds the CFFEX
// tables. Every element is still checked for being an object with members of the expected kind,
// whatever its code.
void CLoginInfoMgr::ReadSubscriptionsLocked(JsonFieldReader& reader, const JsonNode& list,
                                            const std::vector<subjectpermission>& subjects) {
    for (const JsonNode& element : list) {
        if (!reader.RequireObject(element)) return;
        const std::string parentCode = AnsiOf(reader.Text(element, "ParentCode"));
        const std::string limitNum = AnsiOf(reader.Text(element, "LimitNum", "0"));
        const JsonNode* subjectList = reader.Array(element, "List");
        if (reader.failed()) return;
        static const JsonNode kNoEntries;  // a value with nothing within
        // A missing List is treated as an empty one. Under "500" the table builder therefore still
        // runs and clears the tables.
        const JsonNode& entries = subjectList != nullptr ? *subjectList : kNoEntries;

        if (parentCode == "114") {
            // An absent LimitNum reads as "0" and sets the limit to 0, while a JSON null reads as
            // the empty text and keeps the default of 10.
            if (!limitNum.empty()) session_.newsRequestLimit = std::atoi(limitNum.c_str());
            for (const JsonNode& entry : entries) {
                if (!reader.RequireObject(entry)) return;
                const std::string subjectId = AnsiOf(reader.Text(entry, "SubjectId"));
                const std::string limit = AnsiOf(reader.Text(entry, "Limit", "0"));
                reader.Text(entry, "SubjectName");
                reader.Text(entry, "Additional");
                reader.Text(entry, "ParentCode");
                if (reader.failed()) return;
                if (subjectId == "00000182") session_.newsStockCodeLimit = std::atoi(limit.c_str());
                if (subjectId == "00000183") session_.newsBlockLimit = std::atoi(limit.c_str());
            }
        } else if (parentCode == "500") {
            BuildCffexTablesLocked(reader, entries, subjects);
            if (reader.failed()) return;
        }
        // "103" and every other parent code: the csq limits come from the special-permission reply.
    }
}

// Turns the list around, from subject with type codes to type code with subjects, then attaches
// the permission records. A subject X whose Additional is "1,2" is entered under both 1 and 2, and
// each type then receives the records whose PermissionType equals X.
void CLoginInfoMgr::BuildCffexTablesLocked(JsonFieldReader& reader, const JsonNode& subjectList,
                                           const std::vector<subjectpermission>& subjects) {
    // The set drops a subject that is listed twice for one type, so its records are not attached
    // twice.
    std::map<int, std::set<std::string>> subjectIdsByType;
    for (const JsonNode& entry : subjectList) {
        if (!reader.RequireObject(entry)) return;
        const std::string subjectId = AnsiOf(reader.Text(entry, "SubjectId"));
        const std::string additional = AnsiOf(reader.Text(entry, "Additional"));
        reader.Text(entry, "SubjectName");
        reader.Text(entry, "Limit", "0");
        reader.Text(entry, "ParentCode");
        if (reader.failed()) return;
        std::vector<std::string> typeCodes;
        SplitString(additional, ",", typeCodes);
        for (const std::string& typeCode : typeCodes) subjectIdsByType[std::atoi(typeCode.c_str())].insert(subjectId);
    }

    // Cleared only after the whole list was read without failure. A second "500" element replaces
    // the tables of the first instead of adding to them.
    session_.cffexSubjects.clear();
    session_.cffexDateTexts.clear();
    for (const auto& [typeCode, subjectIds] : subjectIdsByType) {
        std::vector<subjectpermission> granted;
        std::string dateText;
        for (const std::string& subjectId : subjectIds) {
            for (const subjectpermission& subject : subjects) {
                if (subject.PermissionType != subjectId) continue;
                granted.push_back(subject);
                // A record from 20240101 to 20241231 adds "[20240101-20241231] ", with the
                // trailing blank as separator.
                dateText += "[" + std::to_string(subject.startDate) + "-" + std::to_string(subject.endDate) + "] ";
            }
        }
        // Stored even when no record matched: the type code then exists with an empty list and an
        // empty date text.
        session_.cffexSubjects[typeCode] = std::move(granted);
        session_.cffexDateTexts[typeCode] = dateText;
        LogDebug("CFFEX type %d access date:%s\n", typeCode, dateText.c_str());
    }
}

// Expects lock_ to be held. Without a logged-in state, all three tokens and a data folder it
// returns silently, which is why both callers can call it unconditionally.
void CLoginInfoMgr::WriteTokenFileLocked() {
    if (session_.loginState != kLoginStateLoggedIn || session_.UniqueId_N.empty() || session_.Ctoken.empty() ||
        session_.Utoken.empty()) {
        return;
    }
    const std::string folder = services_.dataFolder();
    if (folder.empty()) return;
    TokenFileContent content{session_.UniqueId_N, session_.Ctoken, session_.Utoken};
    // A file that cannot be written never fails the login.
    const std::string path = folder + kTokenFileName;
    // The path is remembered only after a successful write, so a non-empty tokenFileWritten means
    // the file was written for this session.
    if (WriteTokenFile(path, content)) session_.tokenFileWritten = path;
}

void CLoginInfoMgr::SetLoginState(int state) {
    CriticalSectionGuard guard(lock_);
    // Changes the state alone; tokens, permissions and limits stay until the next Reset.
    session_.loginState = state;
}

int CLoginInfoMgr::GetLoginError(bool takeLock) {
    // Created unlocked, so one body serves both the outside callers and RefuseLocked, which
    // already holds the lock.
    std::unique_lock<CriticalSection> guard(lock_, std::defer_lock);
    if (takeLock) guard.lock();
    switch (session_.loginState) {
        case 0: return TK_SUCCESS;
        case 1: return TK_ERR_GET_USER_INFO;
        case 10:
        case 1030: return TK_ERR_LOGIN_FAIL;
        case 20: return TK_ERR_INVALID_MOBILE_ORIGINAL;
        case 50: return TK_ERR_VERSION_EXPIRED;
        case 90: return TK_ERR_BAD_USER_OR_PASSWORD;
        case 130: return TK_ERR_LOGIN_COUNT_LIMIT;
        case 160: return TK_ERR_NO_API_ACCESS;
        case 170: return TK_ERR_API_ACCESS_EXPIRED;
        case 300:
        case 400:
        case 500: return TK_ERR_LOGIN_SERVICE;
        case kLoginStateNotLoggedIn: return TK_ERR_NOT_LOGGED_IN;
        // Takes in kLoginStateUnknownRefusal, and also 200, which is a known refusal without a
        // result code of its own.
        default: return TK_ERR_UNKNOWN;
    }
}

// This getter and those below return by value: a reference would be read after the lock is
// released, while another login may be replacing the text.
std::string CLoginInfoMgr::GetUniqueId() {
    CriticalSectionGuard guard(lock_);
    return session_.UniqueId;
}

std::string CLoginInfoMgr::GetUniqueIdN() {
    CriticalSectionGuard guard(lock_);
    return session_.UniqueId_N;
}

std::string CLoginInfoMgr::GetUserName() {
    CriticalSectionGuard guard(lock_);
    return session_.UserName;
}

std::string CLoginInfoMgr::TokenFileWritten() {
    CriticalSectionGuard guard(lock_);
    return session_.tokenFileWritten;
}

std::string CLoginInfoMgr::GetCtoken() {
    CriticalSectionGuard guard(lock_);
    return session_.Ctoken;
}

std::string CLoginInfoMgr::GetUtoken() {
    CriticalSectionGuard guard(lock_);
    return session_.Utoken;
}

std::string CLoginInfoMgr::GetToken() {
    CriticalSectionGuard guard(lock_);
    return session_.Token;
}

std::string CLoginInfoMgr::GetSessionId() {
    CriticalSectionGuard guard(lock_);
    return session_.SessionID;
}

std::string CLoginInfoMgr::GetLocationId() {
    CriticalSectionGuard guard(lock_);
    return session_.locationId;
}

bool CLoginInfoMgr::IsOverSeasIP() {
    CriticalSectionGuard guard(lock_);
    return session_.IsOverSeasIP;
}

// For callers that need several fields together. Separate getter calls could fall on either side
// of a new login and mix two sessions.
LoginSession CLoginInfoMgr::Snapshot() {
    CriticalSectionGuard guard(lock_);
    return session_;
}

// Pieces compare as numbers, so "2.9" is older than "2.10". Because the piece count goes first,
// "3.0" counts as older than "2.9.9".
int CompareVersionText(const std::string& a, const std::string& b) {
    std::vector<std::string> left;
    std::vector<std::string> right;
    SplitString(a, ".", left);
    SplitString(b, ".", right);
    if (left.size() != right.size()) return left.size() > right.size() ? 1 : -1;
    for (size_t i = 0; i < left.size(); ++i) {
        const int x = std::atoi(left[i].c_str());
        const int y = std::atoi(right[i].c_str());
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

// ---- Request record masking ---------------------------------------------------------------------

namespace {

// The raw text of the JSON string that follows `"name"` and its colon at `keyAt`, without quotes;
// it runs to the closing quote or, for a cut-off answer, to the end. Empty when no string follows.
std::string RawStringAfterKey(const std::string& text, size_t keyAt, size_t keyLength, size_t& valueAt) {
    size_t at = keyAt + keyLength;
    auto skipBlanks = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    };
    skipBlanks();
    // Without a colon the match is a value that happens to equal the name, not a key.
    if (at >= text.size() || text[at] != ':') return std::string();
    ++at;
    skipBlanks();
    if (at >= text.size() || text[at] != '"') return std::string();
    valueAt = ++at;
    while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    // Stepping over an escape moves two characters, so in an answer cut off right after a
    // backslash `at` ends one past the size. Taking the minimum keeps the length within the text.
    return text.substr(valueAt, std::min(at, text.size()) - valueAt);
}

}  // namespace

std::string MaskLoginTokens(const std::string& answer) {
    // Found in the raw text rather than through a parse, so that an answer that is cut off or
    // malformed is masked as well, and escaped values are masked as they stand.
    std::set<std::string> secrets;
    for (const char* member : kSecretMembers) {
        // The quotes belong to the search text, so a longer name that merely contains the member's
        // name does not match.
        const std::string key = std::string("\"") + member + "\"";
        for (size_t at = answer.find(key); at != std::string::npos; at = answer.find(key, at + 1)) {
            size_t valueAt = 0;
            std::string raw = RawStringAfterKey(answer, at, key.size(), valueAt);
            // Empty values are left out because there is nothing to mask; the set drops repeated
            // ones.
            if (!raw.empty()) secrets.insert(std::move(raw));
        }
    }
    // Longest first, so that a token inside another token cannot leave the rest of it readable.
    std::vector<std::string> ordered(secrets.begin(), secrets.end());
    // With the values "abcd" and "bc", masking "bc" first would leave "a**d", in which "abcd" is
    // no longer found.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string masked = answer;
    // Replaces the value throughout the answer, also where it appears under another name, and
    // keeps the text's length.
    for (const std::string& secret : ordered) StringReplaceAll(masked, secret, std::string(secret.size(), '*'));
    return masked;
}

// ---- Token file ---------------------------------------------------------------------------------

namespace {

constexpr int kDesBlock = 8;

// The token-file vector from its setting of 16 hex digits; false when the setting is not that.
bool TokenFileIv(uint8_t (&iv)[kDesBlock]) {
    const std::string hex = GetSetting(Setting::TokenDesIvHex);
    if (hex.size() != 2 * kDesBlock) return false;
    for (int i = 0; i < kDesBlock; ++i) {
        // The closing zero makes strtol stop after two digits: "1f" gives 31. For "1g" it stops
        // one character early, and the test of `end` rejects the setting.
        char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char* end = nullptr;
        const long value = std::strtol(pair, &end, 16);
        if (end != pair + 2) return false;
        iv[i] = static_cast<uint8_t>(value);
    }
    return true;
}

std::string TokenFileKey() {
    const std::string key = GetSetting(Setting::TokenDesKey);
    // DES uses eight key bytes, so a longer setting is cut to its first eight; a shorter one gives
    // the empty text, which both callers treat as unusable.
    return key.size() >= static_cast<size_t>(kDesBlock) ? key.substr(0, kDesBlock) : std::string();
}

}  // namespace

std::string EncodeTokenFileText(const TokenFileContent& content) {
    uint8_t iv[kDesBlock];
    const std::string key = TokenFileKey();
    if (!TokenFileIv(iv) || key.empty()) {
        LogError("token file key or vector setting is not usable.\n");
        return std::string();
    }
    // The texts are converted to UTF-8 before the writer escapes them, and read back the same way
    // (ParseTokenFileJson), so a text of either code page comes back as it was written.
    Json::Value userInfo(Json::objectValue);
    userInfo["cinfo"] = Utf8Of(content.cinfo);
    userInfo["uinfo"] = Utf8Of(content.uinfo);
    userInfo["user"] = Utf8Of(content.user);
    Json::Value root(Json::objectValue);
    root["userinfo"] = userInfo;
    const std::string plain = WriteCompactJson(root, NonAscii::Escaped);
    return DesEncryptBase64(plain.data(), static_cast<int>(plain.size()), key, iv);
}

// The status names the first stage that failed. `content` is cleared at the start and again on the
// later failures, so the caller gets either all three texts or none.
TokenFileStatus DecodeTokenFileText(const std::string& text, TokenFileContent& content) {
    content = TokenFileContent();
    if (text.empty()) return TokenFileStatus::Missing;
    uint8_t iv[kDesBlock];
    const std::string key = TokenFileKey();
    if (!TokenFileIv(iv) || key.empty()) return TokenFileStatus::NotDecodable;

    int cipherLength = 0;
    std::unique_ptr<uint8_t[]> cipher = Base64DecodeToBuffer(text, cipherLength);
    // DES-CBC output consists of whole blocks: 16 or 24 bytes can be deciphered, 20 cannot.
    if (!cipher || cipherLength <= 0 || cipherLength % kDesBlock != 0) return TokenFileStatus::NotDecodable;
    // One byte longer than the cipher text, so the closing zero fits even when the plain text
    // fills the full length; the check on plainLength keeps that index inside the buffer.
    std::vector<uint8_t> plain(static_cast<size_t>(cipherLength) + 1, 0);
    int plainLength = 0;
    if (!DesCrypt(kDesDecrypt, iv, cipher.get(), cipherLength, plain.data(), &plainLength,
                  reinterpret_cast<const uint8_t*>(key.data()), static_cast<int>(key.size())) ||
        plainLength <= 0 || plainLength > cipherLength) {
        return TokenFileStatus::NotDecodable;
    }
    plain[static_cast<size_t>(plainLength)] = 0;

    // Parsed as UTF-8 and each text converted after: a text written raw or as \u escapes reads
    // back the same under either code page.
    const char* start = SkipBomAndSpace(reinterpret_cast<const char*>(plain.data()));
    JsonTree tree;
    if (start == nullptr || *start == '\0' || !tree.Read(start)) {
        return TokenFileStatus::NotJson;
    }
    JsonFieldReader reader;
    const JsonNode& root = tree.Root();
    // A root that is not an object marks the reader failed and ends as NotJson. An absent
    // "userinfo" does not; it leaves the texts empty and ends as Incomplete.
    const JsonNode* userInfo = reader.RequireObject(root) ? reader.Object(root, "userinfo") : nullptr;
    if (userInfo != nullptr) {
        content.cinfo = AnsiOf(reader.Text(*userInfo, "cinfo"));
        content.uinfo = AnsiOf(reader.Text(*userInfo, "uinfo"));
        content.user = AnsiOf(reader.Text(*userInfo, "user"));
    }
    if (reader.failed()) {
        content = TokenFileContent();
        return TokenFileStatus::NotJson;
    }
    if (content.cinfo.empty() || content.uinfo.empty() || content.user.empty()) {
        content = TokenFileContent();
        return TokenFileStatus::Incomplete;
    }
    return TokenFileStatus::Ok;
}

bool WriteTokenFile(const std::string& path, const TokenFileContent& content) {
    const std::string text = EncodeTokenFileText(content);
    // An empty text means the settings were unusable; stopping here keeps an existing token file
    // from being replaced by an empty one.
    return !text.empty() && WriteOwnerOnlyFile(path, text);
}

TokenFileStatus ReadTokenFile(const std::string& path, TokenFileContent& content) {
    content = TokenFileContent();
    size_t size = 0;
    std::unique_ptr<char[]> bytes = ReadWholeFile(path.c_str(), size);
    if (!bytes) return TokenFileStatus::Missing;
    // The string is built up to the first zero byte, so the buffer must be terminated; Base64 text
    // itself contains no zero.
    return DecodeTokenFileText(std::string(bytes.get()), content);
}

// ---- JsonFieldReader ----------------------------------------------------------------------------

// The member, null when absent. A container that is not an object fails the reader.
const JsonNode* JsonFieldReader::Member(const JsonNode& object, const char* name) const {
    if (!object.isObject()) {
        failed_ = true;
        return nullptr;
    }
    return object.Find(name);
}

std::string JsonFieldReader::Text(const JsonNode& object, const char* name, const char* fallback) const {
    // Tested here as well because Member returns null for both an absent member and a wrong
    // container. Without this, a wrong container would yield the fallback instead of the empty
    // text.
    if (!object.isObject()) {
        failed_ = true;
        return std::string();
    }
    const JsonNode* member = Member(object, name);
    if (member == nullptr) return fallback;
    if (member->isNull()) return std::string();
    // Numbers are not converted: {"Code":"0"} is read, but {"Code":0} fails the reader, and
    // ParseLocked then reports the answer as not JSON.
    if (!member->isString()) {
        failed_ = true;
        return std::string();
    }
    return std::string(member->text());
}

int JsonFieldReader::Int(const JsonNode& object, const char* name, int fallback) const {
    const JsonNode* member = Member(object, name);
    if (member == nullptr || member->isNull()) return fallback;
    const Json::Value& number = member->scalar();
    // Fractions such as 1.5 and values beyond the range of int, such as 3000000000, fail the
    // reader instead of being rounded or cut.
    if (member->kind() != JsonNode::Kind::Scalar || !number.isIntegral() || !number.isInt()) {
        failed_ = true;
        return fallback;
    }
    return number.asInt();
}

bool JsonFieldReader::Truth(const JsonNode& object, const char* name) const {
    const JsonNode* member = Member(object, name);
    if (member == nullptr) return false;
    switch (member->kind()) {
        // Any non-empty text is true, including "0" and "false".
        case JsonNode::Kind::String: return !member->text().empty();
        case JsonNode::Kind::Array:
        case JsonNode::Kind::Object: return member->size() != 0;
        case JsonNode::Kind::Scalar: break;
    }
    const Json::Value& value = member->scalar();
    switch (value.type()) {
        case Json::booleanValue: return value.asBool();
        case Json::intValue: return value.asInt64() != 0;
        case Json::uintValue: return value.asUInt64() != 0;
        case Json::realValue: return value.asDouble() != 0.0;
        default: return false;
    }
}

const JsonNode* JsonFieldReader::Object(const JsonNode& object, const char* name) const {
    const JsonNode* member = Member(object, name);
    if (member == nullptr || member->isNull()) return nullptr;
    if (!member->isObject()) {
        failed_ = true;
        return nullptr;
    }
    return member;
}

const JsonNode* JsonFieldReader::Array(const JsonNode& object, const char* name) const {
    const JsonNode* member = Member(object, name);
    if (member == nullptr || member->isNull()) return nullptr;
    if (!member->isArray()) {
        failed_ = true;
        return nullptr;
    }
    return member;
}

bool JsonFieldReader::RequireObject(const JsonNode& value) const {
    if (!value.isObject()) failed_ = true;
    // Also false when an earlier read failed, so loops that return on false stop at the first
    // failure even if the current element is an object.
    return !failed_;
}

}  // namespace tavrin
