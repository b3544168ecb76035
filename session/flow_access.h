#pragma once
// Calls of the account service that authorises and counts every metered use. Each kind of use has
// one process-wide object of a class derived from cflowaccess (session/flow_objects.h); the class
// decides path, body and reply check, and FlowRequest / FlowAuthAndCount run a call through them.
//
// A post goes over HTTPS first. When HTTPS cannot be reached on the user's network (host not
// resolved, no connection, TLS or receive error) the same call is repeated over plain HTTP at
// "/threshold/crypt", enciphered under a fresh AES key that travels RSA-enciphered in a header;
// after the third such failure every later post of the process goes enciphered from the start.
//
// Every call runs on its caller's thread; any number may run at once through one object. No lock
// is held across a post.
#include <atomic>
#include <mutex>
#include <string>

#include "platform/critical_section.h"

namespace tavrin {

// The base of every account-service object. Its operations return 0 or a library result code.
class cflowaccess {
public:
    static constexpr int kDefaultTimeoutSeconds = 15;

    cflowaccess();
    virtual ~cflowaccess();
    cflowaccess(const cflowaccess&) = delete;
    cflowaccess& operator=(const cflowaccess&) = delete;

    // count 0 is an authorisation, any other value a count.
    virtual std::string GetPath(int count) const;
    virtual std::string GetFlowName(int count) const;
    // 0 when the session is logged in, else the login-session store's login error.
    virtual int CheckOnline();
    // Fills `body` with the compact JSON request (final line feed included). 10003003 when a
    // required argument is null or empty; nothing is posted then.
    virtual int BuildBody(std::string& body, const char* token, int count, int additional, const char* extra);
    // Posts `body` to the account service's addresses (see the file comment) and leaves the text of
    // the answering address in `reply`, deciphered when the exchange was enciphered.
    int FlowPost(const std::string& path, const std::string& flowName, const std::string& body, std::string& reply,
                 bool enciphered);
    // The list reply: every element of "data" must be granted.
    virtual int ParseReply(const std::string& reply);

    const std::string& Name() const { return name_; }
    const std::string& FunctionCode() const { return functionCode_; }
    int ServerType() const { return serverType_; }
    int TimeoutSeconds() const { return timeoutSeconds_.load(std::memory_order_relaxed); }
    // Every call writes the current HTTP time-out here before its post.
    void SetTimeoutSeconds(int seconds) { timeoutSeconds_.store(seconds, std::memory_order_relaxed); }

protected:
    // Constructors only: the fields below are fixed once the object is built.
    void SetName(const char* name) { name_ = name; }
    void SetFunctionCode(const char* code) { functionCode_ = code; }

    // The parts of the reply checks that several classes share.
    int ParseListReply(const std::string& reply) const;
    int ParseCodeReply(const std::string& reply, const char* linePrefix, bool checkEmpty) const;

private:
    int PostToUrls(const std::string& path, const std::string& body, std::string& reply, bool enciphered,
                   const std::string& flowName);

    std::string name_ = "flowaccess";
    int serverType_ = 202;
    std::atomic<int> timeoutSeconds_{kDefaultTimeoutSeconds};
    std::string functionCode_;
};

// Metered data calls: "/api/auth" and "/api/count" with the plain body and the list reply.
class capiflow : public cflowaccess {
public:
    capiflow();
    std::string GetPath(int count) const override;
    std::string GetFlowName(int count) const override;
};

// The base of the lease classes: the module id their bodies name, fixed by the constructors.
class cquotemodule : public cflowaccess {
public:
    const std::string& ModuleId() const { return moduleId_; }

protected:
    void SetModuleId(const char* moduleId) { moduleId_ = moduleId; }

private:
    std::string moduleId_;
};

// Subscription leases: "/quote/auth" and "/quote/count" with the lease body and the list reply.
class cquoteflow : public cquotemodule {
public:
    cquoteflow();
    std::string GetPath(int count) const override;
    std::string GetFlowName(int count) const override;
    int BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) override;
};

// Lease heartbeat: "/quote/heartbeat" with the heartbeat body and the code reply.
class cquoteheart : public cquotemodule {
public:
    cquoteheart();
    std::string GetPath(int count) const override;
    std::string GetFlowName(int count) const override;
    int BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) override;
    int ParseReply(const std::string& reply) override;
};

// Emptying a lease: "/quote/reset" with the reset body and the code reply.
class cquotezero : public cquotemodule {
public:
    cquotezero();
    std::string GetPath(int count) const override;
    std::string GetFlowName(int count) const override;
    int BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) override;
    int ParseReply(const std::string& reply) override;
};

// The user's special permissions (csq type codes and limits), read once per login session by the
// first csq or csqsnapshot call that succeeds in reading them.
class ccsqtypecode : public cflowaccess {
public:
    ccsqtypecode();
    std::string GetPath(int count) const override;
    std::string GetFlowName(int count) const override;
    int BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) override;
    // Hands the reply to CLoginInfoMgr::ParseSpecialPermission and records whether it took.
    int ParseReply(const std::string& reply) override;

    // Reads the permissions unless a read of this session already succeeded; the lock is held
    // across the post, so concurrent callers post once. Returns the read's code (0 when none ran);
    // callers go on with their work whatever it is.
    int ReadPermissionOnce(const char* token);
    // A new session must read them again (stop, lost session).
    void ResetPermissionRead();
    bool PermissionRead();

private:
    CriticalSection lock_;
    bool permissionRead_ = false;  // guarded by lock_
};

// The client configuration file as the account service holds it ("/api/file/content").
class ccheckconfignew : public cflowaccess {
public:
    ccheckconfignew();
    std::string GetPath(int count) const override;
    std::string GetFlowName(int count) const override;
    int BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) override;
    int ParseReply(const std::string& reply) override;

    // Empties the content, asks for the file by the sign of the one in use, and hands out what
    // came: `content` is empty when the service has nothing newer (codes 4005 and 4007). One fetch
    // at a time per object.
    int FetchContent(const char* token, const char* sign, std::string& content);
    std::string Content();

private:
    std::mutex fetchLock_;  // one fetch at a time empties, fills and reads content_
    std::mutex contentLock_;
    std::string content_;
};

// ---- Calls ---------------------------------------------------------------------------------------

// One call of the account service through the object's operations: check the session, build the
// body, post, check the reply. 0 or the code of the failed step, which is also logged.
int FlowRequest(cflowaccess& object, const char* token, int count, int additional, const char* extra);

// count 0: one authorisation. Otherwise an authorisation and, only when it was granted, a count.
// Both timed in a debug line.
int FlowAuthAndCount(cflowaccess& object, const char* token, int count, int additional, const char* extra);

// The market name of a security type for the market body ("SHSZSTOCK", "HK", ...), from the
// configuration's "GetStockIndexByType" table; empty for a type the table does not map.
std::string GetMarketTypeName(int securityType);

// ---- Request bodies ------------------------------------------------------------------------------
// Compact JSON, members in ascending key order, every value a JSON text, final line feed.
// 10003003 when the token (or a required extra text) is null or empty.

// "tokenID", "subjectName", "additional" when above 0, "num" when the count is not 0.
int BuildPlainBody(std::string& body, const char* token, const std::string& functionCode, int count, int additional);
// As the plain body, but "additional" is the extra text when one is given (and then no "num"),
// else the market name of the security type.
int BuildMarketBody(std::string& body, const char* token, const std::string& functionCode, int count,
                    int securityType, const char* extra);
// As the plain body with "additional" always "FUNDPR".
int BuildFundBody(std::string& body, const char* token, const std::string& functionCode, int count);
// "tokenID" and "typeCodes".
int BuildTypesBody(std::string& body, const char* token, const char* typeCodes);

// ---- Process-wide state --------------------------------------------------------------------------

// 1 once every post goes enciphered from the start; never back to 0 during the process.
int UseHttpEncrypt();
// HTTPS posts that failed at the transport level since the last successful plain post.
int HttpsFailCount();

// The HTTP time-out of the calls, in seconds: the start option "HTTPTIMEOUT=" of the last token
// login. The logins install their reader here; until then it is 15.
// The source runs on the thread of each call, before its post; it must not call back into a call.
using HttpTimeoutSource = int (*)();
void SetHttpTimeoutSource(HttpTimeoutSource source);
int FlowHttpTimeoutSeconds();

// ---- The enciphered exchange ---------------------------------------------------------------------

// PEM text of a Base64 DER public key (a SubjectPublicKeyInfo): the begin line, the Base64 in lines
// of 64 characters, the end line. Empty for an empty input.
std::string InitRsaPublicKey(const std::string& base64Der);

struct EncipheredExchange {
    std::string key;           // 16 random letters and digits: the AES-128 key
    std::string headers;       // "thresholdKey:threshold@salt:" + the RSA-enciphered key
    std::string postedBody;    // {"requestBody": AES-ECB cipher text of the inner request}
};

// Builds the exchange for one call under the account service's public key (PEM). False when that
// key is not usable; a failed allocation, OpenSSL's included, throws (core/allocation_failure.h).
bool BuildEncipheredExchange(const std::string& body, const std::string& flowName, const std::string& publicKeyPem,
                             EncipheredExchange& exchange);

// Replaces the enciphered "data" of a reply by its deciphered form: a JSON value in place of the
// quoted cipher text, or the text (JSON-escaped) inside the quotes. 0, or 10000004 when the reply
// is not JSON or "data" is present but not a text.
int RewriteEncipheredReply(std::string& reply, const std::string& key);

}  // namespace tavrin
