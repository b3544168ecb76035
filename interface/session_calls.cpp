#include "interface/session_calls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/base_thread.h"
#include "core/callback_scope.h"
#include "core/frequence_ctrl.h"
#include "core/http_client.h"
#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/memory_chunk_pool.h"
#include "core/proxy_connect.h"
#include "core/sock_conn.h"
#include "interface/TavrinAPI.h"
#include "interface/export_guard.h"
#include "interface/library_load.h"
#include "interface/option_text.h"
#include "platform/codepage.h"
#include "session/check_update_thread.h"
#include "session/flow_objects.h"
#include "session/heartbeat_thread.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "session/notice_thread.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "session/service_hooks.h"

namespace tavrin {
namespace {

int RunStart(const _tagTKLoginInfo* loginInfo, const char* options, TKLogCallback logCallback);
void RunStop();
void TearDownSession(const char* who);

// start and stop wait for the library's threads and take the locks that deliveries hold: called
// from inside a callback they would wait for themselves, so they refuse at once. The line is
// logged only from the outermost callback, so that a log callback that calls stop on every
// line does not call itself without end.
int RefuseInsideCallback(const char* call) {
    const int depth = LibraryCallbackDepth();
    if (depth == 0) return TK_SUCCESS;
    if (depth == 1) LogError("%s may not be called from inside a callback of the library.\n", call);
    return TK_ERR_OPERATION;
}
int RunSetProxy(int type, const char* address, int port, bool needAuth, const char* user, const char* password);

}  // namespace
}  // namespace tavrin

// ---- The exports ---------------------------------------------------------------------------------

int start(const _tagTKLoginInfo* loginInfo, const char* options, TKLogCallback logCallback) try {
    // The main callback may log in again when the notice thread hands it a connection notice:
    // nothing on that thread waits for itself then (RunStart gives up if a stop comes meanwhile).
    const bool reloginFromNotice = tavrin::LibraryCallbackDepth() == 1 && tavrin::InNoticeDelivery();
    if (!reloginFromNotice) {
        if (int refused = tavrin::RefuseInsideCallback("start")) return refused;
    }
    return tavrin::RunStart(loginInfo, options, logCallback);
} catch (...) {
    return tavrin::FailedExport("start");
}

int stop() try {
    if (int refused = tavrin::RefuseInsideCallback("stop")) return refused;
    tavrin::RunStop();
    return TK_SUCCESS;
} catch (...) {
    return tavrin::FailedExport("stop");
}

int setcallback(TKCallback callback) try {
    using namespace tavrin;
    // The main callback's lock may be held by a thread that waits for the log lock.
    if (int refused = RefuseFromLogCallback()) return refused;
    if (callback == nullptr) {
        LogError("pfnCallback is null, You must introduce pfnCallback.\n");
        return TK_ERR_PARAMETER;
    }
    CriticalSectionGuard guard(MainCallbackLock());
    MainCallback() = callback;
    return TK_SUCCESS;
} catch (...) {
    return tavrin::FailedExport("setcallback");
}

int setproxy(int type, const char* address, int port, bool needAuth, const char* user,
             const char* password) try {
    return tavrin::RunSetProxy(type, address, port, needAuth, user, password);
} catch (...) {
    return tavrin::FailedExport("setproxy");
}

void setserverlistdir(const char* folder) try {
    using namespace tavrin;
    CServerListMgr& servers = GetServerListMgr();
    const std::string before = servers.GetServerListPath();
    servers.SetServerListPath(folder);
    // The device code of a login may come from the data folder: take it again from the new one.
    if (servers.GetServerListPath() != before) {
        GetAutoLogin().ResetUuidDeviceId();
        GetUpMessageLogin().ResetUuidDeviceId();
    }
} catch (...) {
    tavrin::FailedExport("setserverlistdir");
}

namespace tavrin {
namespace {

std::atomic<int> g_loginRunning{0};

// Held by a start while it logs in and by stop while it ends the session: a stop made while
// another thread logs in waits for that login and then ends its session, so no session comes
// alive after stop has returned.
struct SessionCallLock {
    std::mutex mutex;
};

std::mutex& SessionCallMutex() { return LastingInstance<SessionCallLock>().mutex; }

// Clears the login-running flag on every return of the start that set it.
struct LoginRunningReset {
    ~LoginRunningReset() { g_loginRunning.store(0); }
};

struct StartOptions {
    std::string normalized;
    int logLevel = kLogInfo;
    std::string loginMode;
};

struct LoginChoice {
    cautologin* login = nullptr;
    std::string user;
    std::string password;
};

StartOptions ReadStartOptions(const char* options);
int OpenSession(const _tagTKLoginInfo* loginInfo, const char* options, const StartOptions& startOptions);
int ApplyNetworkOptions(CServerListMgr& servers, const std::string& normalized);
LoginChoice ChooseLogin(const std::string& loginMode, const _tagTKLoginInfo* loginInfo);
int LoginOverAddresses(const LoginChoice& choice, const char* options, int loginNets);
int RunLoginOnce(const LoginChoice& choice, const char* options);
int GiveUpForStop();
int FinishLogin();
int LibraryResultCode(int code);

int RunStart(const _tagTKLoginInfo* loginInfo, const char* options, TKLogCallback logCallback) {
    const AnsiCodePageScope codePage;  // the texts of the whole start in one page
    const StartOptions startOptions = ReadStartOptions(options);
    // In force from here on, whatever start returns.
    GetLogWriter().SetCallbackAndLevel(logCallback, startOptions.logLevel);

    int idle = 0;
    if (!g_loginRunning.compare_exchange_strong(idle, 1)) {
        // Nothing is owed from here: the running start owes its own threads under its lock.
        LogError("You are login now, Please wait...\n");
        return TK_ERR_LOGIN_RUNNING;
    }
    LoginRunningReset reset;
    std::unique_lock<std::mutex> session(SessionCallMutex(), std::defer_lock);
    if (InNoticeDelivery()) {
        // A stop holds the lock while it waits for the notice thread, which is this one: the
        // login is given up as soon as that stop has told the thread to end.
        while (!session.try_lock()) {
            if (GetNoticeThread().IsStop()) {
                LogError("start from the notice thread given up: the library is stopping.\n");
                return TK_ERR_OPERATION;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else {
        session.lock();
    }
    // Raised only under the session-call lock: a start waiting behind a stop never lets threads
    // start while that stop ends them.
    LibraryRunFlag.Exchange(1);
    // After the teardown of a stop that held the lock, which forgets what was owed before.
    OweSessionThreads(kNoticeThreadOwed);
    // No notice of the stopped session comes after these.
    const uint64_t startNumber = GetNoticeThread().OpenSession();
    const int code = OpenSession(loginInfo, options, startOptions);
    // What the keep-alive thread has not started yet, or a failed start's.
    const int threads = FinishOwedSessionThreads();
    if (threads == TK_SUCCESS) {
        // A loss notice of an earlier session that still waits for its delivery is not this one's.
        if (code == TK_SUCCESS) GetNoticeThread().SessionOpened(startNumber);
        return LibraryResultCode(code);
    }
    // Without its keep-alive or notice thread a session would never hear of its end: none is left.
    TearDownSession("start");
    return LibraryResultCode(code != TK_SUCCESS ? code : threads);
}

StartOptions ReadStartOptions(const char* options) {
    StartOptions read;
    read.normalized = NormalizeOptions(options);
    if (read.normalized.empty()) return read;
    const std::string level = GetOption(read.normalized, "LOGLEVEL=", "2");
    read.logLevel = level == "1" ? kLogDebug : level == "3" ? kLogError : kLogInfo;
    read.loginMode = GetOption(read.normalized, "LOGINMODE=", "");
    return read;
}

int OpenSession(const _tagTKLoginInfo* loginInfo, const char* options, const StartOptions& startOptions) {
    CLoginInfoMgr& store = GetLoginInfoMgr();
    if (store.GetLoginError() == TK_SUCCESS) {
        LogInfo("your account is online, not need login in again!\n");
        return TK_SUCCESS;
    }
    store.SetLoginState(kLoginStateNotLoggedIn);

    CServerListMgr& servers = GetServerListMgr();
    int code = servers.ReloadServerList();
    if (code != TK_SUCCESS) {
        LogError("get server list info fail, please check!\n");
        return code;
    }
    if (servers.CheckServerListVersion()) servers.ReloadServerList();

    code = ApplyNetworkOptions(servers, startOptions.normalized);
    if (code != TK_SUCCESS) return code;

    OweSessionThreads(kUpdateCheckThreadOwed);

    const int loginNets = servers.GetNetCount(kServerXDLFW);
    if (loginNets == 0) {
        LogError("the server list has no login server, errid:%d.\n", TK_ERR_SERVER_LIST);
        return TK_ERR_SERVER_LIST;
    }

    LoginChoice choice = ChooseLogin(startOptions.loginMode, loginInfo);
    code = LoginOverAddresses(choice, options, loginNets);
    std::fill(choice.password.begin(), choice.password.end(), '\0');  // the copy goes with the call
    if (code != TK_SUCCESS) return code;
    if (LoginStopRequested()) return GiveUpForStop();
    return FinishLogin();
}

int ApplyNetworkOptions(CServerListMgr& servers, const std::string& normalized) {
    // Empty options leave the choices of an earlier start in force.
    if (normalized.empty()) return TK_SUCCESS;
    constexpr int kAbsent = -1;
    const int useProxy = GetOptionInt(normalized, "USEPROXY=", kAbsent);
    const int useInnerNet = GetOptionInt(normalized, "USEINNERNET=", kAbsent);
    const int useHttp = GetOptionInt(normalized, "USEHTTP=", kAbsent);

    if (useHttp != kAbsent) {
        if (useProxy != kAbsent || useInnerNet != kAbsent) {
            LogError(
                "UseHttp Parameter can't be with UseProxy Parameter or UseInnerNet "
                "parameter.\n");
            return TK_ERR_PARAMETER;
        }
        if (useHttp < 1 || useHttp > 3) {
            LogError("UseHttp Parameter value can only be 1 or 2 or 3.\n");
            return TK_ERR_PARAMETER;
        }
        servers.SetUseInnerNet(false);
        servers.SetUseHttp(useHttp);
        return TK_SUCCESS;
    }
    if (useProxy == kAbsent) {
        servers.SetUseInnerNet(useInnerNet != kAbsent && useInnerNet != 0);
        return TK_SUCCESS;
    }
    if (useInnerNet != kAbsent) {
        LogInfo(
            "UseProxy Parameter has higher priority than UseInnerNet parameter, "
            "ignore UseInnerNet parameter.\n");
    }
    LogInfo("You Set UseProxy %d, search and use Inner Proxy.\n", useProxy);
    return GetProxyInfo(servers, useProxy);
}

// The text of a fixed login-record field, which may fill its field without a terminator.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

LoginChoice ChooseLogin(const std::string& loginMode, const _tagTKLoginInfo* loginInfo) {
    LoginChoice choice;
    if (loginMode == "SXDL") {
        choice.login = &GetUpMessageLogin();
        return choice;
    }
    if (loginInfo != nullptr) {
        choice.user = FieldText(loginInfo->userName);
        choice.password = FieldText(loginInfo->password);
        if (!choice.user.empty() && !choice.password.empty()) {
            choice.login = &GetUserPwdLogin();
            return choice;
        }
        choice.user.clear();
        std::fill(choice.password.begin(), choice.password.end(), '\0');
        choice.password.clear();
    }
    choice.login = &GetAutoLogin();
    return choice;
}

// At most one login per address of the login server; a network failure is tried once more on the
// same address, and an answer the login server could not give moves on to the next address.
int LoginOverAddresses(const LoginChoice& choice, const char* options, int loginNets) {
    CServerListMgr& servers = GetServerListMgr();
    int code = TK_ERR_LOGIN_FAIL;
    for (int tried = 0; tried < loginNets; ++tried) {
        if (LoginStopRequested()) return GiveUpForStop();
        code = RunLoginOnce(choice, options);
        if (IsNetErrorCode(code) && !LoginStopRequested()) code = RunLoginOnce(choice, options);
        if (LoginStopRequested()) return GiveUpForStop();
        if (code != TK_ERR_PARSE_DATA && code != TK_ERR_NO_DATA && code != TK_ERR_LOGIN_SERVICE) break;
        servers.SwitchToNextNet(kServerXDLFW);
    }
    return code;
}

// A stop waits for this login: no session may come alive.
int GiveUpForStop() {
    LogError("start given up: the library is stopping.\n");
    return TK_ERR_OPERATION;
}

int RunLoginOnce(const LoginChoice& choice, const char* options) {
    cautologin& login = *choice.login;
    int code = login.CheckLogin();
    if (code != TK_SUCCESS) return code;
    void* noRecord = nullptr;
    return login.Run(&noRecord, choice.user.c_str(), choice.password.c_str(), nullptr, nullptr, options, nullptr, 0);
}

int FinishLogin() {
    // The news connections' logins for this session; a failure shows when news is asked for.
    GetServiceHooks().prepareNews();
    UpdateConfigFile(GetLoginInfoMgr().GetToken());
    const int code = GetServerListMgr().ReloadConfig();
    if (code != TK_SUCCESS) {
        LogError("Load config.e fail!\n");
    }
    return code;
}

// start hands out result codes only: a raw result of the socket layer (1 to 5) that some road
// let through becomes the code of a failed connect.
int LibraryResultCode(int code) {
    if (code < kConnectBadArguments || code > kConnectHandshakeFailed) return code;
    LogError("start failed with raw result %d, errid:%d.\n", code, TK_ERR_NET_CONNECT);
    return TK_ERR_NET_CONNECT;
}

// One step of stop; a step that fails (no memory) is logged and the next one runs, so that every
// part of the session ends.
template <typename Step>
void StopStep(const char* name, Step step) {
    try {
        step();
    } catch (...) {
        FailedThreadStep(name);
    }
}

void RunStop() {
    // No notice raised from here on reaches anyone: the session is ending.
    GetNoticeThread().CloseSession();
    // A login under way on another thread gives up at once instead of being waited out.
    BeginLoginStop();
    std::unique_lock<std::mutex> session(SessionCallMutex());
    EndLoginStop();
    TearDownSession("stop");
}

// Ends the session and every thread of it, under the session-call lock: stop's end, and that of a
// start whose session cannot work. `who` begins the line about dropped notices.
void TearDownSession(const char* who) {
    StopStep("stop login", [] { GetLoginInfoMgr().Reset(); });
    StopStep("stop permissions", [] { GetCsqTypeCode().ResetPermissionRead(); });
    // What the keep-alive thread has not started yet is not started.
    StopStep("stop owed threads", CancelOwedSessionThreads);
    // From here on every thread start is refused, so nothing below is started again behind stop.
    LibraryRunFlag.Exchange(0);
    StopStep("stop sector rate", SectorRateStop);  // the process timer goes with it

    CCheckUpdateThread& updateCheck = GetCheckUpdateThread();
    CNoticeThread& notices = GetNoticeThread();
    CHeartBeatThread& keepAlive = GetHeartBeatThread();
    updateCheck.StopMe();
    // A start inside a notice's delivery runs on the notice thread, which outlives a lost session.
    if (!InNoticeDelivery()) notices.StopMe();
    keepAlive.StopMe();

    const ServiceHooks hooks = GetServiceHooks();
    StopStep("stop csq", hooks.stopCsq);
    StopStep("stop chq", hooks.stopChq);
    StopStep("stop cst", hooks.stopIntraday);
    StopStep("stop news", hooks.stopNews);

    notices.WaitThreadStop();
    keepAlive.WaitThreadStop();
    updateCheck.WaitThreadStop();
    // Every producer has ended: what is left in the queue belongs to the ended session.
    notices.EndSession(who);

    CServerListMgr& servers = GetServerListMgr();
    StopStep("stop proxy", [&servers] { GetProxyInfo(servers, 0); });
    servers.SetUseInnerNet(false);
    ChunkBlockPool::Instance().Trim();  // the blocks kept for the session's next answers
}

bool IsEmptyText(const char* text) { return text == nullptr || text[0] == '\0'; }

long CurlProxyType(int type) {
    switch (type) {
        case kProxyHttps: return 2;
        case kProxySocks4: return 4;
        case kProxySocks5: return 5;
        default: return 0;
    }
}

int RunSetProxy(int type, const char* address, int port, bool needAuth, const char* user, const char* password) {
    ProxySetting socketProxy;
    InitProxySetting(socketProxy);
    socketProxy.needAuth = needAuth;
    socketProxy.type = type;
    HttpProxySetting httpProxy;

    if (type != kProxyNone) {
        const int check = CheckProxyAddress(address);
        if (check != TK_SUCCESS) return check;
        const uint16_t port16 = static_cast<uint16_t>(port);
        socketProxy.address = address;
        socketProxy.port = port16;
        // SOCKS4 carries no password.
        if (type != kProxySocks4 && needAuth) {
            if (IsEmptyText(user)) return TK_ERR_USERNAME_EMPTY;
            if (IsEmptyText(password)) return TK_ERR_PASSWORD_EMPTY;
            socketProxy.user = user;
            socketProxy.password = password;
        }
        httpProxy.curlType = CurlProxyType(type);
        httpProxy.address = address;
        httpProxy.port = PortToString(port16);
        httpProxy.user = user != nullptr ? user : "";
        httpProxy.password = password != nullptr ? password : "";
    }

    {
        CriticalSectionGuard guard(GlobalProxyLock());
        SetProxyGlobals(socketProxy);
    }
    GetHttpClient().SetProxy(httpProxy);
    return TK_SUCCESS;
}

}  // namespace

bool LoginInProgress() { return g_loginRunning.load() == 1; }

int CheckProxyAddress(const char* address) {
    if (IsEmptyText(address)) return TK_ERR_IN_PARAM_NULL;
    const std::string text(address);
    if (text.size() > 15) return TK_ERR_PARAMETER;
    if (text.find_first_not_of("0123456789.") != std::string::npos) return TK_ERR_PARAMETER;

    int pieces = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            ++pieces;
            // At most 15 digits: the value fits in 64 bits.
            if (std::strtoull(text.substr(start, end - start).c_str(), nullptr, 10) > 255) return TK_ERR_PARAMETER;
        }
        start = end + 1;
    }
    return pieces == 4 ? TK_SUCCESS : TK_ERR_PARAMETER;
}

}  // namespace tavrin
