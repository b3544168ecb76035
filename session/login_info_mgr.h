#pragma once
// The login-session store: the one process-wide record of who is logged in. The logins fill it
// from the login answer "loginresult"; every other part of the library reads it through copies
// made under its lock. It also writes the token file "userInfo" that the next token login reads.
// The permission and limit operations built on it are in session/user_rights.cpp.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/critical_section.h"
#include "session/server_types.h"

namespace tavrin {

class JsonFieldReader;
class JsonNode;

// Login states; any other value is the refusal state of the last login answer.
constexpr int kLoginStateLoggedIn = 0;
constexpr int kLoginStateNotLoggedIn = 9999;
constexpr int kLoginStateElsewhere = 130;       // the notice thread learnt of a login elsewhere
constexpr int kLoginStateUnknownRefusal = 10000;  // a refusal code the library does not know


// One entry of the permission list (types 8, 7, 6, 11 and 31).
struct permissioninfo {
    int PermissionType = 0;
    std::string PermissionName;
    std::string StartTime;
    std::string EndTime;
    bool outOfWindow = false;  // the server's date at login lies outside the window, or no EndTime
};

// One subject record of the login answer's permission list (any other permission type); the
// CFFEX tables are built from them.
struct subjectpermission {
    std::string PermissionType;  // the subject id as received
    int startDate = 0;           // yyyymmdd, 0 when not a date
    int endDate = 0;
    bool outOfWindow = false;
};

// Everything the store knows about the session; handed out as a copy by CLoginInfoMgr::Snapshot.
struct LoginSession {
    int loginState = kLoginStateNotLoggedIn;

    // BaseInfo texts, in the ANSI code page.
    std::string UniqueId;
    std::string UniqueId_N;
    std::string CreateDate;
    std::string NickName;
    std::string UserName;
    std::string RealName;
    std::string Ctoken;
    std::string Utoken;
    std::string Token;
    std::string NowDate;
    std::string Version;
    std::string LatelyVersion;
    std::string SessionID;
    std::string SSO;
    // CustomerManagerInfo texts.
    std::string ManagerName;
    std::string ManagerMoblie;
    std::string ManagerEmail;

    std::vector<permissioninfo> permissions;
    std::set<int> csqTypeCodes;
    std::string csqStockCountLimitText;
    std::string csqRequestLimitText;
    int csqStockCountLimit = 300;
    int csqRequestLimit = 10;

    std::string locationId;         // new GUID text of each successful login
    std::string tokenFileWritten;   // the token file that holds this session's tokens (empty: none)
    // Seconds since the epoch by the local clock when the answer was parsed: the server's time
    // when NowDate is not one. NowDate becomes a time only where it is needed (RecheckCffexAccess).
    int64_t wallTimeAtLogin = 0;
    uint64_t tickAtLogin = 0;       // monotonic milliseconds when the answer was parsed
    bool IsOverSeasIP = false;
    int newsStockCodeLimit = 300;
    int newsRequestLimit = 10;
    int newsBlockLimit = 10;

    std::map<int, std::vector<subjectpermission>> cffexSubjects;  // CFFEX type code -> its records
    std::map<int, std::string> cffexDateTexts;                    // type code -> "[start-end] " ...
};

// What the store needs from the rest of the library. Each member defaults to the library's own
// service; a test hands in its own clock, folder and recorder.
// Each runs on the thread that calls the store; only `dataFolder` runs with the store's lock held.
struct LoginStoreServices {
    std::function<uint64_t()> tickMs;         // monotonic milliseconds (never wraps)
    std::function<int64_t()> wallClock;       // seconds since the epoch
    std::function<std::string()> dataFolder;  // the data folder, ending in its separator
    // The request recorder: name, text, server type. Called before the store's lock is taken.
    std::function<void(const std::string&, const std::string&, int)> recorder;
    // Whether the recorder keeps what it is given at present (absent: always), so that a text
    // nobody keeps is not prepared for it.
    std::function<bool()> recording;
};

// The library's own services: GetTickCount64, time(), GetServerListPath and the installed
// request recorder.
LoginStoreServices DefaultLoginStoreServices();

// The request recorder of the library's own services ("Command.txt") and whether it records at
// present, installed by the bootstrap; until one is installed nothing is recorded. Any thread.
using LoginStoreRecorder = void (*)(const std::string& name, const std::string& text, int serverType);
using LoginStoreRecording = bool (*)();
void InstallLoginStoreRecorder(LoginStoreRecorder recorder, LoginStoreRecording recording);

// Any thread may call any operation. Lock order: the store's lock is taken before the log
// writer's, DateLock and the server-list manager's, never inside them.
class CLoginInfoMgr {
public:
    explicit CLoginInfoMgr(LoginStoreServices services = DefaultLoginStoreServices());
    CLoginInfoMgr(const CLoginInfoMgr&) = delete;
    CLoginInfoMgr& operator=(const CLoginInfoMgr&) = delete;

    // Back to "not logged in" with every text, list, map and limit at its default.
    void Reset();

    // When a successful answer's tokens go to the token file.
    enum class TokenFile { WriteNow, CallerWrites };
    // Fills the store from a login answer and writes the token file after a success (or leaves it
    // to WriteSessionTokenFile: the login writes it while it waits on the keep-alive). Returns 0 or the
    // result code of the failure. `accountLogin` is set only by the account login.
    int ParseLoginResult(const std::string& answer, bool accountLogin, TokenFile tokenFile = TokenFile::WriteNow);
    // Writes the token file when the store holds a logged-in session with all three tokens.
    void WriteSessionTokenFile();

    void SetLoginState(int state);
    // The login state as a result code. `takeLock` is false only inside the store.
    int GetLoginError(bool takeLock = true);

    std::string GetUniqueId();
    std::string GetUniqueIdN();
    std::string GetUserName();
    std::string GetCtoken();
    std::string GetUtoken();
    std::string GetToken();
    std::string GetSessionId();
    std::string GetLocationId();
    bool IsOverSeasIP();
    // The token file that the answer's tokens were written to (or found in) when it was parsed;
    // empty when none was.
    std::string TokenFileWritten();

    // Limits of the real-time quote and news subscriptions.
    int CsqRequestLimit();
    int CsqStockCountLimit();
    bool HasCsqTypeCode(int typeCode);
    int NewsRequestLimit();
    int NewsStockCodeLimit();
    int NewsBlockLimit();

    // A copy of the whole session, taken under the lock.
    LoginSession Snapshot();
    // The server's time when the login answer was parsed: its NowDate as local time, else the
    // local clock then. Seconds since the epoch.
    int64_t ServerTimeAtLogin();

    // ---- User rights (session/user_rights.cpp) ----

    // 0: no permission of the type; 1: one of them is within its window; 2: all are outside.
    int CheckPermission(int permissionType);
    // 0: the CFFEX type code has no subject; 1: a subject is within its window; 2: none is.
    int CheckCffexTypeAccess(int typeCode);
    // Moves the login's server time on by the elapsed monotonic time, re-flags every CFFEX record
    // at that date and appends the type codes left without a record in its window. Returns the
    // number of entries of `lapsed`.
    int RecheckCffexAccess(std::vector<int>& lapsed);
    // Takes the csq type codes and limits from the account service's special-permission reply.
    int ParseSpecialPermission(const std::string& reply);

    // The lock that guards every field.
    CriticalSection& Lock() { return lock_; }

private:
    int ParseLocked(const std::string& answer, bool accountLogin);
    int RefuseLocked(int code, bool accountLogin);
    void ReadBaseInfoLocked(JsonFieldReader& reader, const JsonNode& baseInfo);
    int64_t ServerTimeFromNowDate(const std::string& nowDate, int64_t wallTime) const;
    int ReferenceDate(const std::string& nowDate) const;
    void ReadPermissionsLocked(JsonFieldReader& reader, const JsonNode& list, int referenceDate,
                               std::vector<subjectpermission>& subjects);
    void ReadSubscriptionsLocked(JsonFieldReader& reader, const JsonNode& list,
                                 const std::vector<subjectpermission>& subjects);
    void BuildCffexTablesLocked(JsonFieldReader& reader, const JsonNode& subjectList,
                                const std::vector<subjectpermission>& subjects);
    void WriteTokenFileLocked();

    LoginStoreServices services_;
    CriticalSection lock_;
    LoginSession session_;
};

// The one store, built on first use.
CLoginInfoMgr& GetLoginInfoMgr();
// Registered for process exit by the first GetLoginInfoMgr: empties the store.
void DestroyLoginInfoMgr();

// Dotted version texts compared piece count first, then piece by piece: 1, 0 or -1.
int CompareVersionText(const std::string& a, const std::string& b);

// The login answer with every value of "Ctoken", "Utoken", "Token" and "SessionID" written as
// asterisks of the same length, wherever it occurs; also for a cut-off or malformed answer.
std::string MaskLoginTokens(const std::string& answer);

// ---- Token file "userInfo" ----

constexpr const char* kTokenFileName = "userInfo";

struct TokenFileContent {
    std::string user;   // UniqueId_N
    std::string cinfo;  // Ctoken
    std::string uinfo;  // Utoken
};

enum class TokenFileStatus {
    Ok,
    Missing,       // cannot be opened, or is empty
    NotDecodable,  // not Base64 or does not decipher
    NotJson,       // not JSON, or a member of the wrong kind
    Incomplete,    // no "userinfo", or an empty "cinfo", "uinfo" or "user"
};

// The file's whole text: the compact JSON {"userinfo":{...}}, in UTF-8, enciphered with DES-CBC
// under the token-file key and vector settings, as Base64. Empty when the settings are unusable.
std::string EncodeTokenFileText(const TokenFileContent& content);
TokenFileStatus DecodeTokenFileText(const std::string& text, TokenFileContent& content);

// Writes the file readable by its owner only, through a temporary file that replaces it whole.
// False when it cannot be written.
bool WriteTokenFile(const std::string& path, const TokenFileContent& content);
TokenFileStatus ReadTokenFile(const std::string& path, TokenFileContent& content);

// ---- Strict reading of JSON members, shared by the store's parsers ----

// Reads members by the kind the reader expects. A member of another kind marks the reader failed
// (and the read gives its default), so a parse checks once after a group of reads instead of
// letting the JSON library throw.
class JsonFieldReader {
public:
    // A JSON string; absent gives `fallback`, null gives the empty text.
    std::string Text(const JsonNode& object, const char* name, const char* fallback = "") const;
    // A JSON integer; absent or null gives `fallback`.
    int Int(const JsonNode& object, const char* name, int fallback) const;
    // Truth by the JSON rules: non-zero numbers, non-empty texts, arrays and objects are true.
    bool Truth(const JsonNode& object, const char* name) const;
    // An object member; null for absent or JSON null.
    const JsonNode* Object(const JsonNode& object, const char* name) const;
    // An array member; null for absent or JSON null.
    const JsonNode* Array(const JsonNode& object, const char* name) const;
    // Marks the reader failed unless `value` is an object.
    bool RequireObject(const JsonNode& value) const;

    bool failed() const { return failed_; }

private:
    const JsonNode* Member(const JsonNode& object, const char* name) const;
    mutable bool failed_ = false;
};

}  // namespace tavrin
