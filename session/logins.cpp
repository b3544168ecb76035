#include "session/logins.h"

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/md5.h"
#include "core/settings.h"
#include "core/sock_conn.h"
#include "core/text_helpers.h"
#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "interface/code_info_mgr.h"
#include "interface/error_table.h"
#include "interface/frame_exchange.h"
#include "interface/request_record.h"
#include "interface/option_text.h"
#include "platform/clock.h"
#include "session/flow_access.h"
#include "session/check_update_thread.h"
#include "session/heartbeat_thread.h"
#include "session/json_reader.h"
#include "session/json_writer.h"
#include "session/latency_test.h"
#include "session/login_info_mgr.h"
#include "session/notice_thread.h"
#include "session/server_connect.h"
#include "session/server_files.h"
#include "session/server_list_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

constexpr const char* kLoginName = "autologin";
constexpr const char* kMessagePrefix = "1012$$UserAPILogin$";
constexpr uint64_t kLoginRequestType = 769;  // 01 03: main type 3
constexpr uint8_t kLoginRequestClass = 0;
constexpr const char* kDefineCodeFileName = "defineCode";
constexpr const char* kLoginRecordFileName = "logininfo.log";
constexpr size_t kLoginRecordLineBytes = 256;
constexpr size_t kPhoneNumberLength = 11;

// The nine start options a login reads, in the order they are applied, with their defaults.
struct StartOptionKey {
    const char* key;
    const char* defaultValue;
};
constexpr StartOptionKey kStartOptionKeys[] = {
    {"TESTLATENCY=", "0"},   {"FORCELOGIN=", "0"},     {"LANGUAGEVERSION=", "100"},
    {"RECORDCOMMAND=", "0"}, {"RECORDLOGININFO=", "1"}, {"RECORDLIULIANG=", "0"},
    {"CODEEXPIRETIME=", "10800"}, {"HEARTFAILFLAG=", "0"}, {"HTTPTIMEOUT=", "15"},
};
enum StartOptionIndex { kTestLatency, kForceLogin, kLanguage, kRecordCommand, kRecordLoginInfo, kRecordLiuliang,
                        kCodeExpireTime, kHeartFailFlag, kHttpTimeout, kStartOptionCount };
static_assert(sizeof(kStartOptionKeys) / sizeof(kStartOptionKeys[0]) == kStartOptionCount, "one row per option");

constexpr const char* kLanguageNames[] = {
    "C++ Windows",  "C++ Linux",  "C++ Mac",   "Python Windows", "Python Linux", "Python Mac", "Matlab Windows",
    "Matlab Linux", "Matlab Mac", "R Windows", "R Linux",        "R Mac",        "C#",         "Java",
};

// Compact JSON as the service reads it: no blanks, members in key order, a line feed after the
// closing brace, every character outside ASCII written as a \u escape of its UTF-8 reading. The
// texts are converted from the ANSI code page to UTF-8 before they are written, so the line is
// all ASCII and no later code-page step can alter it.
std::string CompactJsonLine(const Json::Value& value) { return WriteCompactJson(value, NonAscii::Escaped); }

// A text of the ANSI code page as the JSON writer must see it: UTF-8.
Json::Value Utf8Value(const std::string& ansi) {
    std::string utf8;
    return AnsiToUtf8(ansi.c_str(), utf8) ? Json::Value(utf8) : Json::Value(ansi);
}

// A JSON string of the text as it stands, for the token text; the writer escapes what JSON needs.
std::string QuotedJsonText(const std::string& text) {
    std::string quoted = FormatCompactJson(Json::Value(text));
    quoted.pop_back();  // the line feed after the document
    return quoted;
}

std::string DataFolder() { return GetServerListMgr().GetServerListPath(); }

// ---- The session record ----

struct SessionRecordStore {
    std::mutex mutex;
    LoginSessionRecord record;
};

SessionRecordStore& SessionRecord() {
    static SessionRecordStore store;
    return store;
}

std::atomic<int> g_recordLiuliang{0};

// The stops waiting for a login, and the connection of the login's exchange while it is open.
struct LoginStopState {
    std::mutex mutex;
    int stopsWaiting = 0;
    SocketHandle socket = kNoSocket;
};

LoginStopState& LoginStop() {
    static LoginStopState state;
    return state;
}

// Lets a stop shut the login's connection down; a login whose connection opens while a stop
// waits gives up before it sends.
class LoginExchangeWatch : public IExchangeWatch {
public:
    explicit LoginExchangeWatch(cautologin& login) : login_(login) {}

    bool Opened(SocketHandle socket) override {
        std::lock_guard<std::mutex> lock(LoginStop().mutex);
        if (LoginStop().stopsWaiting > 0) return false;
        LoginStop().socket = socket;
        return true;
    }
    // The login record needs no answer: it is written while the login server checks the request.
    void Sent() override { login_.WritePendingLoginRecord(); }
    void Closing() override {
        std::lock_guard<std::mutex> lock(LoginStop().mutex);
        LoginStop().socket = kNoSocket;
    }

private:
    cautologin& login_;
};

// The longest single wait for the first keep-alive answer, so that a stop is seen in time.
constexpr uint32_t kFirstAnswerSliceMs = 50;
// How much longer than the login's read the held keep-alive thread waits for the hand-over.
constexpr uint32_t kHandOverMarginMs = 1000;

// The first keep-alive answer within `totalMs`; false when it did not come or a stop came first.
bool WaitFirstAnswerUnlessStopped(CHeartBeatThread& keepAlive, uint32_t totalMs) {
    for (uint32_t waited = 0;; waited += kFirstAnswerSliceMs) {
        if (keepAlive.WaitFirstAnswer(std::min(kFirstAnswerSliceMs, totalMs - std::min(totalMs, waited)))) return true;
        if (LoginStopRequested() || waited >= totalMs) return false;
    }
}

// The login's own read of the new system connection, in slices so that a stop is seen in time;
// `spentMs` is what it took of `totalMs`.
CHeartBeatThread::FirstAnswerRead ReadFirstAnswerUnlessStopped(CHeartBeatThread& keepAlive, uint32_t totalMs,
                                                               uint32_t& spentMs) {
    using Read = CHeartBeatThread::FirstAnswerRead;
    const uint32_t began = GetTickCount32();
    Read read = Read::NotYet;
    while (read == Read::NotYet && !LoginStopRequested()) {
        spentMs = TickDiff(GetTickCount32(), began);
        if (spentMs >= totalMs) break;
        read = keepAlive.ReadFirstAnswer(std::min(kFirstAnswerSliceMs, totalMs - spentMs));
    }
    spentMs = std::min(totalMs, TickDiff(GetTickCount32(), began));
    return read;
}

// The outcome of a login's keep-alive restart: the thread stopped and joined, a new system
// connection, the session message, and the first heartbeat answer within the login's wait. The
// login reads that answer itself, as a plain exchange would, while the thread, made meanwhile,
// starts the threads the start owes off the login's way and waits for the connection. What the
// login's read leaves open (a failed connection, an ended session, no answer yet) the thread
// takes over.
int RestartKeepAlive() {
    CLoginInfoMgr& store = GetLoginInfoMgr();
    CHeartBeatThread& keepAlive = GetHeartBeatThread();
    keepAlive.StopMe();
    keepAlive.WaitThreadStop();
    const uint32_t waitMs = TimingMs(Timing::LoginFirstAnswerWaitMs);
    uint32_t spentMs = 0;
    CHeartBeatThread::FirstAnswerRead read = CHeartBeatThread::FirstAnswerRead::NotYet;
    int code = keepAlive.ConnectSystemServer();
    if (code == TK_SUCCESS) {
        keepAlive.BuildSessionMessage(store.GetUniqueId(), store.GetSessionId());
        keepAlive.SendOpeningFrames();
        // Made while the opening frames' answer travels, the thread starts the threads the start
        // owes and then waits for the login's read to hand it the connection.
        code = keepAlive.ThreadStartHeld(waitMs + kHandOverMarginMs, [] { StartOwedSessionThreads(); });
        if (code != TK_SUCCESS) {
            LogError("the keep-alive thread did not start, errid:%d.\n", code);
            SessionThreadFailed(code);
        }
    }
    // The login answer proved a session: its tokens go to the token file whatever becomes of the
    // keep-alive, and while the opening frames' answer travels.
    store.WriteSessionTokenFile();
    if (code == TK_SUCCESS) {
        read = ReadFirstAnswerUnlessStopped(keepAlive, waitMs, spentMs);
        keepAlive.HandOver();
    }
    if (code != TK_SUCCESS) {
        store.SetLoginState(kLoginStateNotLoggedIn);
        return code;
    }
    if (read == CHeartBeatThread::FirstAnswerRead::Came && keepAlive.WaitFirstAnswer(0)) return TK_SUCCESS;
    if (read == CHeartBeatThread::FirstAnswerRead::LeftToRun && !LoginStopRequested() &&
        WaitFirstAnswerUnlessStopped(keepAlive, waitMs - spentMs)) {
        return TK_SUCCESS;
    }
    if (LoginStopRequested()) {
        // The thread goes on running; the stop that waits ends it.
        store.SetLoginState(kLoginStateNotLoggedIn);
        return TK_ERR_OPERATION;
    }

    // The thread goes on running; the next login or stop ends it.
    GetServerListMgr().SwitchToNextNet(kServerXTFW);
    store.SetLoginState(kLoginStateNotLoggedIn);
    LogError("start fail: %s\n", ErrorText(TK_ERR_LOGIN_FAIL, kLanguageEnglish));
    return TK_ERR_LOGIN_FAIL;
}

void LogStartFailure(int code) { LogError("start fail: %s\n", ErrorText(code, kLanguageEnglish)); }

void LogStartSuccess() { LogInfo("start success!\n"); }

const char* TokenFileProblem(TokenFileStatus status) {
    switch (status) {
        case TokenFileStatus::Missing:
            return "token file userInfo does not exist or cannot be used, please login with user "
                   "name and password.\n";
        case TokenFileStatus::NotDecodable:
            return "token file userInfo cannot be decoded.\n";
        case TokenFileStatus::NotJson:
            return "token file userInfo is not json,parse fail.\n";
        case TokenFileStatus::Incomplete:
        default:
            return "userinfo of the token file is empty, or its cinfo, uinfo or user is empty.\n";
    }
}

}  // namespace

// ---- A stop during a login ---------------------------------------------------------------------

void BeginLoginStop() {
    std::lock_guard<std::mutex> lock(LoginStop().mutex);
    ++LoginStop().stopsWaiting;
    ShutdownSocket(LoginStop().socket);
}

void EndLoginStop() {
    std::lock_guard<std::mutex> lock(LoginStop().mutex);
    --LoginStop().stopsWaiting;
}

bool LoginStopRequested() {
    std::lock_guard<std::mutex> lock(LoginStop().mutex);
    return LoginStop().stopsWaiting > 0;
}

// ---- The threads a start owes ------------------------------------------------------------------

namespace {

// The owed threads, and the lock under which they are started: a start that ends waits there for
// a creation under way on the keep-alive thread, and a stop cancels what is still owed before it
// ends any thread. Never destroyed: the keep-alive thread may still run at exit.
struct OwedThreads {
    std::mutex mutex;
    unsigned owed = 0;
    int failure = TK_SUCCESS;  // the first thread the session needs that did not start
};

OwedThreads& Owed() { return LastingInstance<OwedThreads>(); }

}  // namespace

void OweSessionThreads(unsigned threads) {
    std::lock_guard<std::mutex> lock(Owed().mutex);
    Owed().owed |= threads;
}

void StartOwedSessionThreads() {
    std::lock_guard<std::mutex> lock(Owed().mutex);
    const unsigned owed = Owed().owed;
    Owed().owed = 0;
    if (Owed().failure != TK_SUCCESS) return;  // start fails and ends what it started
    if ((owed & kNoticeThreadOwed) != 0) {
        const int code = GetNoticeThread().ThreadStart();
        if (code != TK_SUCCESS) {
            LogError("the notice thread did not start, errid:%d.\n", code);
            Owed().failure = code;
            return;
        }
    }
    if ((owed & kUpdateCheckThreadOwed) != 0 && GetCheckUpdateThread().ThreadStart() != TK_SUCCESS) {
        LogError("the update check thread did not start: this session checks for no update.\n");
    }
}

int FinishOwedSessionThreads() {
    StartOwedSessionThreads();
    std::lock_guard<std::mutex> lock(Owed().mutex);
    return std::exchange(Owed().failure, TK_SUCCESS);
}

void SessionThreadFailed(int code) {
    std::lock_guard<std::mutex> lock(Owed().mutex);
    if (Owed().failure == TK_SUCCESS) Owed().failure = code;
}

void CancelOwedSessionThreads() {
    std::lock_guard<std::mutex> lock(Owed().mutex);
    Owed().owed = 0;
    Owed().failure = TK_SUCCESS;
}

// ---- Session record ---------------------------------------------------------------------------

LoginSessionRecord GetLoginSessionRecord() {
    std::lock_guard<std::mutex> lock(SessionRecord().mutex);
    return SessionRecord().record;
}

int SessionCodeExpireTime() { return GetLoginSessionRecord().options.codeExpireTime; }
int SessionHeartFailFlag() { return GetLoginSessionRecord().options.heartFailFlag; }
int SessionHttpTimeout() { return GetLoginSessionRecord().options.httpTimeout; }
std::string SessionTokenText() { return GetLoginSessionRecord().tokenText; }

int RecordLiuliangFlag() { return g_recordLiuliang.load(); }

const char* LanguageName(int languageValue) {
    const int index = languageValue >= 100 && languageValue <= 1499 ? languageValue / 100 : languageValue;
    constexpr int kNames = static_cast<int>(sizeof(kLanguageNames) / sizeof(kLanguageNames[0]));
    return index >= 1 && index <= kNames ? kLanguageNames[index - 1] : "unknown";
}

std::string BuildTokenText(const std::string& ctoken, const std::string& utoken, const std::string& deviceId) {
    // jsoncpp sorts the members of an object, so the fixed order is kept by hand; each value is
    // escaped by the JSON writer.
    return "{\"CToken\":" + QuotedJsonText(ctoken) + ",\"UToken\":" + QuotedJsonText(utoken) +
           ",\"DeviceID\":" + QuotedJsonText(deviceId) + "}";
}

cautologin& GetAutoLogin() {
    static cautologin login;
    return login;
}

cupmessagelogin& GetUpMessageLogin() {
    static cupmessagelogin login;
    return login;
}

cuserpwdlogin& GetUserPwdLogin() {
    static cuserpwdlogin login;
    return login;
}

// ---- cautologin -----------------------------------------------------------------------------

cautologin::cautologin(AdapterDeviceIdSource adapterDeviceId) : adapterDeviceId_(std::move(adapterDeviceId)) {
    SetName(kLoginName);
    SetServerType(kServerXDLFW);
    SetSendTimeoutSec(kDefaultTimeoutSec);
    SetRecvTimeoutSec(kDefaultTimeoutSec);
    SetRecordFlag(false);  // login messages are never recorded
}

int cautologin::CheckLogin() { return TK_SUCCESS; }

int cautologin::BuildRequest(void**, std::string& request, const char*, const char*, const char*, const char*,
                             const char* options, const void*, int) {
    LogVersionLine();
    ParseStartOptions(options);
    return BuildTokenRequest(request);
}

int cautologin::BuildTokenRequest(std::string& request) {
    LogInfo("verifying your token...\n");
    TokenFileContent content;
    const TokenFileStatus status = ReadTokenFile(DataFolder() + kTokenFileName, content);
    if (status != TokenFileStatus::Ok) {
        LogError("%s", TokenFileProblem(status));
        // Outside the codes with which start tries another address: no address can help.
        return TK_ERR_NOT_LOGGED_IN;
    }
    GetDeviceIdentity();
    Json::Value body(Json::objectValue);
    body["Uid"] = Utf8Value(content.user);
    body["CToken"] = Utf8Value(content.cinfo);
    body["UToken"] = Utf8Value(content.uinfo);
    AddCommonMembers(body);
    request = WriteMessage(kTokenMode, body);
    SetOwnTokenText(BuildTokenText(content.cinfo, content.uinfo, DeviceID()));
    return TK_SUCCESS;
}

int cautologin::PackRequest(const std::string& request, std::unique_ptr<char[]>& frame, int64_t& frameLength) {
    return PackFrame(kLoginRequestType, kLoginRequestClass, request.data(), static_cast<int64_t>(request.size()),
                     frame, frameLength);
}

int cautologin::SendAndRecv(const char* frame, int64_t frameLength, WarmBytes& answer,
                            int64_t& answerLength) {
    LogInfo("connect server...\n");
    LoginExchangeWatch watch(*this);
    ExchangeParty party;
    party.name = Name().c_str();
    party.serverType = ServerType();
    party.sendTimeoutSec = SendTimeoutSec();
    party.recvTimeoutSec = RecvTimeoutSec();
    party.errorMapper = this;
    party.watch = &watch;
    return ExchangeFrame(party, frame, frameLength, answer, answerLength);
}

int cautologin::MapErrorAnswer(uint8_t answerKind, const std::string& text, bool& logIt) const {
    if (!ReadsErrorText(answerKind)) {
        logIt = false;
        return TK_ERR_LOGIN_SERVICE;
    }
    return cquantbusiness::MapErrorAnswer(answerKind, text, logIt);
}

bool cautologin::ReadsErrorText(uint8_t answerKind) const { return answerKind == 'g'; }

int cautologin::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    return ParseLoginAnswer(answer, answerLength, false, "auto login response is empty.\n");
}

int cautologin::ParseLoginAnswer(const char* answer, int64_t answerLength, bool accountLogin,
                                 const char* emptyLine) {
    if (answer == nullptr || answerLength <= 0 || answer[0] == '\0') {
        LogError("%s", emptyLine);
        return TK_ERR_NO_DATA;
    }
    const int code =
        GetLoginInfoMgr().ParseLoginResult(std::string(answer, static_cast<size_t>(answerLength)), accountLogin,
                                           CLoginInfoMgr::TokenFile::CallerWrites);
    if (code != TK_SUCCESS) return code;
    return RestartKeepAlive();
}

void cautologin::ReportResult(int code) {
    WritePendingLoginRecord();  // when the request never went out
    if (code != TK_SUCCESS) {
        LogStartFailure(code);
        return;
    }
    PublishSession();
    LogStartSuccess();
}

void cautologin::ReportWithTokenRewrite(int code) {
    WritePendingLoginRecord();  // when the request never went out
    if (code != TK_SUCCESS) {
        LogStartFailure(code);
        return;
    }
    CLoginInfoMgr& store = GetLoginInfoMgr();
    TokenFileContent content;
    content.cinfo = store.GetCtoken();
    content.uinfo = store.GetUtoken();
    content.user = store.GetUniqueIdN();
    SetOwnTokenText(BuildTokenText(content.cinfo, content.uinfo, DeviceID()));
    // The store put these same tokens into the file as it read the answer; a second encoding and
    // comparison would find them there. A file that cannot be written never fails the login.
    const std::string path = DataFolder() + kTokenFileName;
    if (store.TokenFileWritten() != path) WriteTokenFile(path, content);
    PublishSession();
    LogStartSuccess();
}

void cautologin::PublishSession() const {
    LoginSessionRecord record;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record.options = options_;
        record.tokenText = tokenText_;
    }
    {
        std::lock_guard<std::mutex> lock(SessionRecord().mutex);
        SessionRecord().record = record;
    }
    GetCodeInfoMgr().SetExpirySeconds(record.options.codeExpireTime);
    SetHttpTimeoutSource(&SessionHttpTimeout);
}

std::string cautologin::ParseStartOptions(const char* options) {
    std::string filled = NormalizeOptions(options);
    int values[kStartOptionCount];
    for (int i = 0; i < kStartOptionCount; ++i) {
        std::string value = kStartOptionKeys[i].defaultValue;
        OptionGetOrAdd(value, filled, kStartOptionKeys[i].key, false);
        values[i] = std::atoi(value.c_str());
    }

    if (values[kTestLatency] == 1) {
        LogInfo("test latency begin, choose the optimal server, please wait...\n");
        SelectFastestNets(GetServerListMgr());
        LogInfo("test latency complete.\n");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        options_.latencyTest = values[kTestLatency];
        options_.forceLogin = values[kForceLogin] == 1 ? 1 : 0;
        options_.language = values[kLanguage];
        options_.recordCommand = values[kRecordCommand];
        options_.recordLoginInfo = values[kRecordLoginInfo];
        options_.recordLiuliang = values[kRecordLiuliang];
        options_.codeExpireTime = values[kCodeExpireTime];
        options_.heartFailFlag = values[kHeartFailFlag];
        options_.httpTimeout = values[kHttpTimeout];
    }
    SetRecordCommandSwitch(values[kRecordCommand] != 0 ? 1 : 0);
    loginRecordPending_ = values[kRecordLoginInfo] == 1;
    g_recordLiuliang.store(values[kRecordLiuliang] == 1 ? 1 : 0);
    return filled;
}

void cautologin::WritePendingLoginRecord() {
    if (!loginRecordPending_) return;
    loginRecordPending_ = false;
    const LoginOptionValues options = Options();
    GetDeviceIdentity();
    char line[kLoginRecordLineBytes] = {};
    const int length =
        std::snprintf(line, sizeof line, "login time:[%s] devicenumber:[%s] version:[%s] lang:[%s][%d]\n",
                      GetLocalTimeString().c_str(), DeviceID().c_str(), kClientVersion,
                      LanguageName(options.language), options.language);
    if (length <= 0) return;
    std::string folder = DataFolder();
    if (folder.empty()) folder = "./";
    const int written = std::min(length, static_cast<int>(sizeof line) - 1);
    // A record that cannot be written never fails a login.
    WriteWholeFile((folder + kLoginRecordFileName).c_str(), line, written, true);
}

void cautologin::GetDeviceIdentity() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!deviceId_.empty()) return;
    deviceId_ = adapterDeviceId_ ? adapterDeviceId_() : std::string();
    if (!deviceId_.empty()) {
        deviceModel_ = "MACMD5";
    } else {
        const std::string folder = DataFolder();
        if (!folder.empty()) {
            const std::string path = folder + kDefineCodeFileName;
            deviceId_ = ReadDefineCode(path);
            if (deviceId_.empty()) {
                deviceId_ = NewGuidString();
                Json::Value code(Json::objectValue);
                code["Code"] = deviceId_;
                std::string utf8;
                AnsiToUtf8(CompactJsonLine(code).c_str(), utf8);
                WriteWholeFile(path.c_str(), utf8.data(), static_cast<int>(utf8.size()), false);
            }
            deviceModel_ = "UUID";
        }
    }
    std::string versionName;
    std::string versionText;
    GetWindowsVersionName(versionName, versionText);
    deviceType_ = "PC" + versionName;
}

std::string cautologin::ReadDefineCode(const std::string& path) const {
    size_t size = 0;
    std::unique_ptr<char[]> bytes = ReadWholeFile(path.c_str(), size);
    if (!bytes) return std::string();
    const char* start = SkipBomAndSpace(bytes.get());
    std::string text;
    if (start != nullptr) Utf8ToAnsi(start, text);

    JsonTree tree;
    JsonFieldReader fields;
    std::string code;
    const bool parsed = tree.Read(text);
    if (parsed && fields.RequireObject(tree.Root())) code = fields.Text(tree.Root(), "Code");
    // A "Code" of another kind counts as not JSON too: the device code is made anew.
    if (!parsed || fields.failed()) {
        LogError("defineCode file is not json,parse fail.\n");
        return std::string();
    }
    return code;
}

void cautologin::ResetUuidDeviceId() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deviceModel_ == "UUID") deviceId_.clear();
}

LoginOptionValues cautologin::Options() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
}

std::string cautologin::OwnTokenText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tokenText_;
}

std::string cautologin::DeviceID() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceId_;
}

std::string cautologin::DeviceModel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceModel_;
}

std::string cautologin::DeviceType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceType_;
}

void cautologin::SetOwnTokenText(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokenText_ = std::move(text);
}

void cautologin::AddCommonMembers(Json::Value& body) const {
    std::lock_guard<std::mutex> lock(mutex_);
    body["DeviceID"] = Utf8Value(deviceId_);
    body["DeviceModel"] = Utf8Value(deviceModel_);
    body["DeviceType"] = Utf8Value(deviceType_);
    body["Language"] = options_.language;
    body["LoginFrom"] = kLoginFrom;
    body["ProductType"] = kProductType;
    body["isForceLogin"] = std::to_string(options_.forceLogin);
}

std::string cautologin::WriteMessage(int mode, const Json::Value& body) const {
    return std::string(kMessagePrefix) + kClientVersion + "$" + GetSetting(Setting::ApplicationId) + "$" +
           std::to_string(mode) + "$" + CompactJsonLine(body);
}

void cautologin::LogVersionLine() const {
    LogInfo("The current version is TavrinAPI(V%s).\n", kClientVersion);
}

// ---- cupmessagelogin --------------------------------------------------------------------------

int cupmessagelogin::BuildRequest(void**, std::string& request, const char*, const char*, const char*, const char*,
                                  const char* options, const void*, int) {
    LogVersionLine();
    const std::string filled = ParseStartOptions(options);
    return BuildPhoneRequest(request, GetOption(filled, "PHONENUMBER=", ""));
}

int cupmessagelogin::CheckPhoneNumber(const std::string& number) {
    const char* problem = nullptr;
    int result = 0;
    if (number.empty()) {
        problem = "PhoneNumber is empty.";
        result = 1;
    } else if (number.size() != kPhoneNumberLength) {
        problem = "PhoneNumber should be 11 length.";
        result = 3;
    } else {
        for (unsigned char c : number) {
            if (!std::isdigit(c)) {
                problem = "PhoneNumber should be digit.";
                result = 2;
                break;
            }
        }
    }
    if (problem != nullptr) {
        LogError("start fail: %s\n", problem);
    }
    return result;
}

int cupmessagelogin::BuildPhoneRequest(std::string& request, const std::string& number) {
    if (CheckPhoneNumber(number) != 0) return TK_ERR_PARAMETER;
    GetDeviceIdentity();
    Json::Value body(Json::objectValue);
    body["UMobphone"] = Utf8Value(number);
    AddCommonMembers(body);
    request = WriteMessage(kPhoneMode, body);
    return TK_SUCCESS;
}

// ---- cuserpwdlogin ----------------------------------------------------------------------------

int cuserpwdlogin::BuildRequest(void**, std::string& request, const char* account, const char* password,
                                const char*, const char*, const char* options, const void*, int) {
    LogVersionLine();
    if (account == nullptr || account[0] == '\0') return TK_ERR_USERNAME_EMPTY;
    if (password == nullptr || password[0] == '\0') return TK_ERR_PASSWORD_EMPTY;
    ParseStartOptions(options);

    std::string digest = Md5Hex(password, static_cast<int>(std::strlen(password)));
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    GetDeviceIdentity();
    Json::Value body(Json::objectValue);
    body["Account"] = Utf8Value(account);
    body["Password"] = digest;
    AddCommonMembers(body);
    request = WriteMessage(kAccountMode, body);
    return TK_SUCCESS;
}

int cuserpwdlogin::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    return ParseLoginAnswer(answer, answerLength, true, "user pwd login response is empty.\n");
}

}  // namespace tavrin
