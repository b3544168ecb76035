#pragma once
// What the simulated service does, as data: accounts and tokens, how many addresses each server
// type gets and which refuse, the system connection's script, pushes that follow a connection's
// n-th request of a name, and faults that apply to requests by server type and request name,
// counted. Tests build it in code; the program reads it from a
// JSON file of the same structure.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/market.h"

namespace Json {
class Value;
}

namespace tavrin_sim {

enum class FaultKind {
    Answer,       // a scripted data answer: `text` is the body
    ErrorReply,   // an error answer of kind `errorKind` ('e', 'f', 'g', 'k') with `text`
    HeaderOnly,   // a reply head announcing 13 bytes in all (no body)
    ShortTotal,   // a reply head announcing 12 bytes
    Delay,        // wait `delayMs`, then answer as usual
    Truncate,     // announce the whole answer, send `keepBytes` of its body, close
    TruncatedError,  // an error answer of kind `errorKind` with `text`, cut after `keepBytes` of it, close
    CorruptGzip,  // compress type 2 over bytes that do not inflate
    BadCompress,  // the usual body under compress type `compressType`
    CorruptBody,  // a table body whose block runs past the body's end
    Drop,         // close without answering
    Silent,       // never answer; hold the connection until the peer or the service closes it
    Burst,        // intraday servers: `burstPackages` data packages of `burstRows` snapshots, then silence
    Stall,        // announce the whole answer, send `keepBytes` of its body, then hold the connection
                  // without another byte until the peer or the service closes it
    Oversized,    // a reply head announcing a body of 2147483647 bytes, then the connection closed
    Deaf,         // no answer, and not another byte read (the peer's sends fill up and block) until the
                  // peer or the service closes the connection
};

struct Fault {
    FaultKind kind = FaultKind::ErrorReply;
    char errorKind = 'k';
    std::string text;
    int delayMs = 0;
    size_t keepBytes = 0;
    uint8_t compressType = 1;
    bool gzip = false;  // Answer: send the scripted body compressed
    int burstPackages = 0;  // Burst: packages sent
    int burstRows = 1;      // Burst: snapshots of each code per package
};

// A fault for requests of `serverType` (0: any) named `name` (empty: any), applied to the next
// `count` matching requests (0 or less: to every one).
// The quote server's logins ("login") take Drop, Silent, Delay, and ErrorReply, which answers
// with the login-refused status and closes the connection (as a refused login is); any other
// kind closes the connection unanswered, as Drop does.
struct FaultRule {
    FaultRule() = default;
    FaultRule(int serverType, std::string name, Fault fault, int count = 1, std::string textHas = std::string())
        : serverType(serverType), name(std::move(name)), fault(std::move(fault)), count(count), textHas(std::move(textHas)) {}

    int serverType = 0;
    std::string name;
    Fault fault;
    int count = 1;
    // Non-empty: only requests whose text holds this text match (scripts one request of a name
    // among many, e.g. a cross-section of one made-up indicator).
    std::string textHas;
};

// The faults in force, shared by every server's connection threads.
class FaultBook {
public:
    void Add(FaultRule rule);
    // The first rule that matches, its count taken down by one (spent rules are removed). Rules
    // with a `textHas` match only a request `text` that holds it.
    std::optional<Fault> Take(int serverType, const std::string& name, const std::string& text = std::string());
    void Clear();

    // Connections that a Stall fault holds now (its cut answer sent), for tests that must act only
    // once the peer has it.
    void NoteStalled(int change) { stalled_ += change; }
    int Stalled() const { return stalled_.load(); }

private:
    std::mutex mutex_;
    std::vector<FaultRule> rules_;
    std::atomic<int> stalled_{0};
};

struct PermissionGrant {
    std::string type;   // "8", "7", "6", "11", "31" or a subject id
    std::string name;
    std::string start;  // "yyyy-mm-dd"
    std::string end;
};

// A CFFEX subject of the login (parent code "500"): the type codes ("12" or "12,51") that it opens;
// the account's permission of type `subjectId` gives its window.
struct CffexSubject {
    std::string subjectId;
    std::string typeCodes;
};

struct Account {
    std::string account;   // account-login name
    std::string password;  // in the clear here; the login carries its MD5
    std::string phone;     // 11 digits for the phone-message login
    bool phoneConfirmed = true;  // the user has sent "SXDL" from this phone
    std::string uniqueId, uniqueIdN, ctoken, utoken, token, sessionId;
    std::string userName, nickName, realName;
    bool overseas = false;
    int refusal = 0;  // non-zero: every login of the account is refused with this "Code"
    std::vector<PermissionGrant> permissions;
    std::vector<CffexSubject> cffexSubjects;
};

// The system connection's behaviour for every connection; commands of the running service
// (SystemServer) can do the same at any moment.
struct SystemScript {
    int firstAnswerDelayMs = 0;  // delay of the first heartbeat answer of each connection
    bool silent = false;         // never answer heartbeats
    int closeAfterBeats = 0;     // close the connection after this many beats (0: never)
    // Each connection opens with the session message of a session the login server issued; a
    // heartbeat before it, or an unknown session, is answered with the "disconnected" notice.
    bool checkSession = true;
};

// A frame that a push server sends without being asked: a reply head with this message type and
// sub-code, and the body.
struct PushFrame {
    uint8_t messageType = 0;
    uint8_t subCode = 0;
    std::string body;
};

// A scripted push: on each connection of `serverType`, right after the server has answered the
// `afterCount`-th request named `afterRequest` on that connection ("heartbeat" on the system
// connection), it sends `frame`.
struct PushRule {
    int serverType = 0;
    std::string afterRequest;
    int afterCount = 1;
    PushFrame frame;
};

// Quote pushes without commands: their compression (0 plain, 1 gzip, 2 zlib), following packs
// sent straight after each begin pack, and a following pack to every subscription at a period
// (unset: only on command; the program then streams every 500 ms).
struct QuoteScript {
    uint8_t compress = 0;
    int followingAfterBegin = 0;
    std::optional<int> streamPeriodMs;
};

struct Scenario {
    int netsPerType = 2;
    std::vector<std::pair<int, int>> refusedNets;  // (server type, net number from 1)
    std::vector<Account> accounts;
    std::vector<FaultRule> faults;
    SystemScript system;
    std::vector<PushRule> pushes;
    QuoteScript quotes;
    bool gzipAnswers = true;  // business answers compressed
    bool gzipLogin = false;   // login answers compressed
    std::string applicationId = "582046617725318864";
    std::string screeningToken = "4096271835061742";  // ends every screening text ("$token=")
    std::string minClientVersion = "2.5.0";
    std::string latestVersion = "2.5.4.6";
    std::string nowDate;  // "yyyy-mm-dd hh:mm:ss" sent as NowDate; empty: the local clock
    uint64_t marketSeed = Market::kDefaultSeed;
    int serverListVersion = 1;
    int snapshotFrequenceMs = 0;  // written as the configuration's SnapshotFrequence when above 0
    int csqLoginFrequenceMs = 1000;  // the configuration's CsqLoginFrequence (the client's default)
    // Sent once to every open system connection when the program reads its scenario again
    // (SIGHUP): "disconnected" or "loggedInElsewhere"; empty: nothing.
    std::string noticeOnReload;
    int chqSubscribeMaxCount = 10;  // the configuration's ChqSubsribeMaxCount

    // One account "simuser" / "simpass", phone 13800000001, with every API permission.
    static Scenario Default();
    static bool FromJson(const std::string& jsonText, Scenario& out, std::string& error);
    static bool LoadFile(const std::string& path, Scenario& out, std::string& error);
};

// Fills the token and identity fields an account leaves empty, from its name.
void CompleteAccount(Account& account);
const char* FaultKindName(FaultKind kind);

}  // namespace tavrin_sim
