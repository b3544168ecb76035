#pragma once
// The three logins of start, each a request of the request framework against the login server
// (type 19): the stored-token login (cautologin), the phone-message login (cupmessagelogin) and
// the account login (cuserpwdlogin). Each builds one text message (client version, application
// id, a mode digit and a compact JSON body), sends it on a new connection, hands the answer
// "loginresult" to the login-session store, then restarts the keep-alive of the system
// connection and waits for its first answer.
//
// The logins run on the thread that called start, one at a time (start's login-running flag).
// The session record that other parts read (options, token text) may be read from any thread.
#include <functional>
#include <mutex>
#include <string>

#include "core/device_identity.h"
#include "interface/quant_business.h"

namespace Json {
class Value;
}

namespace tavrin {

// The values of the nine start options a login reads.
struct LoginOptionValues {
    int latencyTest = 0;        // "TESTLATENCY="
    int forceLogin = 0;         // "FORCELOGIN=", 0 or 1
    int language = 1;           // "LANGUAGEVERSION="
    int recordCommand = 0;      // "RECORDCOMMAND="
    int recordLoginInfo = 1;    // "RECORDLOGININFO="
    int recordLiuliang = 0;     // "RECORDLIULIANG="
    int codeExpireTime = 10800; // "CODEEXPIRETIME=", seconds
    int heartFailFlag = 0;      // "HEARTFAILFLAG="
    int httpTimeout = 15;       // "HTTPTIMEOUT=", seconds
};

// ---- The session record --------------------------------------------------------------------
// One record, written by whichever login succeeded last, serves every later reader: the
// code-information cache (expiry), the account-service calls (HTTP time-out), the quote
// subscriptions (heart-fail flag) and the quote-server logins (token text). Defaults until the
// first successful login. Any thread.

struct LoginSessionRecord {
    LoginOptionValues options;
    std::string tokenText;  // {"CToken":...,"UToken":...,"DeviceID":...}
};

LoginSessionRecord GetLoginSessionRecord();
int SessionCodeExpireTime();
int SessionHeartFailFlag();
int SessionHttpTimeout();
std::string SessionTokenText();

// The process-wide RECORDLIULIANG flag: 1 when the last login's option was 1.
int RecordLiuliangFlag();

// The client's language name for a "LANGUAGEVERSION=" value ("R Windows" for 1040).
const char* LanguageName(int languageValue);

// The token text of a login: the three texts as a JSON object, in this member order, escaped.
std::string BuildTokenText(const std::string& ctoken, const std::string& utoken, const std::string& deviceId);

// ---- A stop during a login -------------------------------------------------------------------
// stop may come while start logs in on another thread. Between BeginLoginStop and EndLoginStop
// (stop calls them around its wait for start's session lock) a running login gives up at once:
// the connection of its exchange is shut down, its wait for the first keep-alive answer ends, and
// start returns 10000012 without a session. Any thread.

void BeginLoginStop();
void EndLoginStop();
// True while a stop waits for a login to give up.
bool LoginStopRequested();

// ---- The threads a start owes --------------------------------------------------------------
// Creating a thread costs its creator tens of microseconds on some systems (waking an idle
// processor for it). start owes the notice and update-check threads from the points where it
// used to create them, and leaves them to the keep-alive thread as its run begins, once the
// login has read the first answer; when the login waits for that answer instead, it creates
// them while it waits. start's end takes whatever is still owed, after a creation under way, so
// that start returns with both started. stop cancels what is owed before it ends any thread,
// so that none starts after it.
//
// A session cannot work without its keep-alive and notice threads: the first of them that does
// not start is kept as the start's failure (nothing owed is started after it), and start's end
// fails with its code. An update-check thread that does not start is only logged.

enum OwedSessionThread : unsigned { kNoticeThreadOwed = 1u, kUpdateCheckThreadOwed = 2u };
void OweSessionThreads(unsigned threads);
// Any thread; a thread that runs already is left as it is.
void StartOwedSessionThreads();
// start's end: starts what is still owed, then hands over and forgets the start's failure: 0, or
// the code of the keep-alive or notice thread that did not start.
int FinishOwedSessionThreads();
// The keep-alive thread did not start: kept as the start's failure.
void SessionThreadFailed(int code);
// Forgets what is owed and a failure kept.
void CancelOwedSessionThreads();

// ---- The logins ----------------------------------------------------------------------------

// The stored-token login, and the base of the two others.
class cautologin : public cquantbusiness {
public:
    static constexpr const char* kClientVersion = "2.5.4.6";
    static constexpr const char* kProductType = "vestrasjjk";
    static constexpr int kLoginFrom = 3;
    static constexpr int kTokenMode = 3;
    static constexpr int kPhoneMode = 4;
    static constexpr int kAccountMode = 5;

    // The device identifier of the machine's adapters; a test may hand in its own source.
    using AdapterDeviceIdSource = std::function<std::string()>;
    explicit cautologin(AdapterDeviceIdSource adapterDeviceId = GetDeviceId);

    // No login is needed to log in.
    int CheckLogin() override;
    // Reads the start options (the option text), then the token file; no message is sent when
    // the token file is missing or unusable (10001001).
    int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    // The login frame: requesthead 769, class 0, and the message.
    int PackRequest(const std::string& request, std::unique_ptr<char[]>& frame, int64_t& frameLength) override;
    // The framework's exchange, announced in the log.
    int SendAndRecv(const char* frame, int64_t frameLength, WarmBytes& answer,
                    int64_t& answerLength) override;
    // The login service's own refusals 'e', 'f' and 'k' are 10001015 (start tries the next
    // address) without their text being read; 'g' maps as for every data request.
    int MapErrorAnswer(uint8_t answerKind, const std::string& text, bool& logIt) const override;
    bool ReadsErrorText(uint8_t answerKind) const override;
    // Fills the store, then restarts the keep-alive and waits for its first answer.
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
    // Logs the outcome; a success publishes this login's options and token text.
    void ReportResult(int code) override;

    // Normalises the options, appends each absent key of the nine with its default, and applies
    // the values (latency test, recorder switch, login record, ...). Returns the filled text.
    // The login record is left pending (WritePendingLoginRecord).
    std::string ParseStartOptions(const char* options);
    // Appends the pending login record to "logininfo.log", once, with the time it is written. The
    // exchange does so while the login server works on the request; the report, when the request
    // never went out.
    void WritePendingLoginRecord();
    // Takes the device identity once: adapters, else the "defineCode" device code of the data folder.
    void GetDeviceIdentity();
    // Forgets a device code taken from a data folder, so the next login reads the new folder's.
    void ResetUuidDeviceId();
    // Reads the token file and writes the token-login message. 0 or 10001001.
    int BuildTokenRequest(std::string& request);

    // The session's token text (GetLoginSessionRecord), whichever login wrote it.
    std::string GetTokenText() const { return SessionTokenText(); }

    // This object's own values.
    LoginOptionValues Options() const;
    std::string OwnTokenText() const;
    std::string DeviceID() const;
    std::string DeviceModel() const;
    std::string DeviceType() const;

protected:
    // The answer of any of the three logins; `accountLogin` selects the account login's rules.
    int ParseLoginAnswer(const char* answer, int64_t answerLength, bool accountLogin, const char* emptyLine);
    // Adds the members every login body has.
    void AddCommonMembers(Json::Value& body) const;
    // "1012$$UserAPILogin$" version "$" application id "$" mode "$" body and its line feed.
    std::string WriteMessage(int mode, const Json::Value& body) const;
    void LogVersionLine() const;
    void SetOwnTokenText(std::string text);
    // Makes this login's options and token text the session's.
    void PublishSession() const;
    // The outcome of a phone or account login: a success also rebuilds the token text and
    // rewrites the token file from the store.
    void ReportWithTokenRewrite(int code);

private:
    std::string ReadDefineCode(const std::string& path) const;

    AdapterDeviceIdSource adapterDeviceId_;
    bool loginRecordPending_ = false;  // the login's own thread alone
    mutable std::mutex mutex_;  // guards the fields below against setserverlistdir and readers
    LoginOptionValues options_;
    std::string deviceModel_;
    std::string deviceId_;
    std::string deviceType_;
    std::string tokenText_;
};

// The phone-message login: a mobile number from which the user has sent "SXDL" by SMS.
class cupmessagelogin : public cautologin {
public:
    using cautologin::cautologin;

    // Reads "PHONENUMBER=" from the filled options.
    int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    void ReportResult(int code) override { ReportWithTokenRewrite(code); }

    // 0 valid, 1 empty, 2 not all digits, 3 not 11 characters (length first). Logs the reason.
    static int CheckPhoneNumber(const std::string& number);
    // 10003003 for a bad number, else writes the phone-login message. 0.
    int BuildPhoneRequest(std::string& request, const std::string& number);
};

// The account login: account name and the MD5 digest of the password (never logged).
class cuserpwdlogin : public cautologin {
public:
    using cautologin::cautologin;

    // arg1 is the account name, arg2 the password: 10003011 / 10003012 when missing or empty.
    int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
    void ReportResult(int code) override { ReportWithTokenRewrite(code); }
};

// The process's three login objects, built on first use.
cautologin& GetAutoLogin();
cupmessagelogin& GetUpMessageLogin();
cuserpwdlogin& GetUserPwdLogin();

}  // namespace tavrin
