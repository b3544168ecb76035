#pragma once
// The quote server (type 7, "ZURE"): each connection opens with the login frame (type 16156) of a
// session the login server issued (its UniqueId_N and the token text of its CToken and UToken),
// answered with a 2-byte result; then it carries heartbeats (answered bare, with a body, or not at
// all), subscription frames (kind 256) and cancel frames, and the pushes of each subscription: a
// begin pack with every field when it subscribes, following packs on command, each plain, gzip or
// zlib. Notices 16000 and 16001, raw bytes (bad frames) and dropped connections come on command.
// chq subscriptions and snapshots use the same frames with the chq field ids, only for codes of
// kChqSupportType and never on a connection that carries csq frames (nor the other way round).
// Snapshot frames (kind 512) get one begin pack each, with the request's serial id, in request
// order unless a command holds, delays, reorders or drops answers or leaves a code out.
// Faults for the request name "subscribe": Stall sends the begin pack whole and, in the same
// write, the head and `keepBytes` of the body of a following pack, then holds the connection;
// Answer sends its `text` as the pack body in place of the begin pack (a bad one, for a test).
// Faults for "login" (csq's, chq's and the snapshots' logins alike): Drop closes the connection
// unanswered, Silent holds it unanswered, Delay answers after `delayMs`, ErrorReply refuses the
// login (status 3, then the connection closed); any other kind closes it as Drop does.
// Its frame code is its own. Every frame received is logged as server "quote", its bytes also as
// the entry's text in HexBytes form (the login's token text masked in both).
#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/market.h"
#include "sim/push_hub.h"
#include "sim/request_log.h"
#include "sim/scenario.h"
#include "sim/server_table.h"
#include "sim/session_book.h"

namespace tavrin_sim {

// The security type that the chq fields are served for (the configuration's ChqSupportType): the
// exchange-traded funds.
constexpr int kChqSupportType = 222;
// True for the field ids of chq (8535 to 8551), which travel on connections of their own.
bool IsChqField(int16_t id);

// The sim's quote key of a security: the digits of its code behind the market prefix for the types
// that convert ("SecurityIdConvetType" of the configuration it writes), else its security id.
int64_t SimQuoteKey(const Security& security);

// Push bodies as the server builds them (tests build bad ones the same way).
struct SimPushRecord {
    int64_t mask = 0;
    int64_t key = 0;
    std::string values;  // the wire cells of the fields whose mask bits are set
};
std::string BuildQuotePushBody(bool beginPack, const std::vector<int16_t>& ids,
                               const std::vector<SimPushRecord>& records);
// A reply head (17 bytes) and body, compressed by `compress` (1 gzip, 2 zlib, else plain).
std::string BuildQuoteReply(uint16_t msgType, int32_t serialId, const std::string& body, uint8_t compress = 0,
                            uint8_t dataFlag = 1);
// One wire cell of a field with its value type: 3 int32, 4 int64, 5 float, 6 double, 7 text.
std::string QuoteCell(int wireType, double number, const std::string& text = std::string());
// The wire type of a field id (1 when unknown).
int QuoteFieldWireType(int16_t id);
// The fund-valuation fields PRICE (8531, float), DATE (8533) and TIME (8534, int32); 0 for others.
int FundValuationWireType(int16_t id);

class QuoteServer : public ConnectionServer {
public:
    enum class Heartbeat { Bare, WithBody, None };

    struct Subscription {
        int connection = 0;
        int32_t serialId = 0;
        uint16_t msgType = 0;
        std::vector<int64_t> keys;
        std::vector<int16_t> ids;
        int packs = 0;  // packs pushed so far
        uint64_t order = 0;  // when it was subscribed: the later of two alike serial ids is the later subscription
        bool begun = false;  // its begin pack (the server's own) has gone out
    };

    QuoteServer(const Market& market, FaultBook& faults, RequestLog& log, const SessionBook& sessions, PushHub& hub);
    ~QuoteServer() override;
    void Serve(SimSocket& socket) override;

    // The scenario's pushes: compression, packs after each begin pack, the stream period if set.
    void ApplyScript(const QuoteScript& script);

    // Commands; any thread.
    void SetRefuseLogin(bool refuse) { refuseLogin_ = refuse; }
    void SetHeartbeat(Heartbeat mode) { heartbeat_ = static_cast<int>(mode); }
    void SetCompress(uint8_t compress) { compress_ = compress; }
    // From now on every subscription gets a following pack every `milliseconds` (0: only on command).
    void SetStreamPeriod(int milliseconds);
    // Following packs of a subscription, back to back, each changing NOW (and VOLUME) of every
    // code; the number sent (0 when the subscription is unknown or the connection broke). A serial
    // id names the latest live subscription of that id: csq and chq count their ids apart, so the
    // two connections of one client can each hold a subscription of the same id.
    int PushFollowing(int32_t serialId, int count);
    int PushBegin(int32_t serialId);
    // To every open connection.
    int SendMarketNotice(int16_t market);
    int SendPullNotice(int16_t requestId);
    int SendRaw(const std::string& bytes);
    void CloseAll();

    std::vector<Subscription> Subscriptions() const;
    // Whether the subscription PushFollowing(serialId, ...) reaches is live and its begin pack has
    // gone out: a following pack pushed now comes to the client behind it.
    bool ReadyForPushes(int32_t serialId) const;
    int Logins() const { return logins_.load(); }
    uint64_t PacksPushed() const { return packsPushed_.load(); }
    // The values pushed for (key, field) in the subscription's latest pack, as the client decodes them.
    double LastValue(int32_t serialId, int64_t key, int16_t id) const;

    // Snapshot commands (sim/quote_snapshots.cpp); any thread.
    struct SnapshotScript {
        int delayMs = 0;         // each answer waits this long (a late answer)
        bool silent = false;     // no answer at all
        int64_t omitKey = 0;     // this code is left out of every answer (0: none)
        int holdForReverse = 0;  // the next n answers are held, then sent in reverse order
        // Every answer after the first is the first one's bytes again, under its own request's
        // serial id, whatever it asks (fixed answers that cost the server nothing to make).
        bool repeatFirstAnswer = false;
    };
    void SetSnapshotScript(const SnapshotScript& script);
    // The value a snapshot answers for (key, field).
    double SnapshotValue(int64_t key, int16_t id) const;
    int SnapshotsAnswered() const { return snapshotsAnswered_.load(); }
    // The bytes repeated under repeatFirstAnswer (empty before the first answer).
    std::string RepeatedSnapshot() const;

private:
    struct Link;
    bool ServeFrame(Link& link, const std::string& head, const std::string& body);
    std::string Judge(uint16_t type, int32_t serial, const std::string& body, const Link& link) const;
    // A subscription is the client's serial id on one connection.
    using SubscriptionKey = std::pair<int, int32_t>;  // connection number, serial id

    std::string PackOf(const Subscription& subscription, bool beginPack) const;
    int SendPack(const SubscriptionKey& key, bool beginPack);
    bool SendScriptedFollowing(const SubscriptionKey& key);
    // A subscription's begin pack followed by a following pack cut short, then the link is held.
    bool SendStall(Link& link, const SubscriptionKey& key, size_t keepBytes);
    // The latest live subscription of `serialId` (the test-facing calls name subscriptions by id);
    // a key with connection 0, which no connection has, when there is none. Under mutex_.
    SubscriptionKey LatestWithSerial(int32_t serialId) const;
    double FieldValue(const Security& security, int16_t id, int pack) const;
    const Security* ByKey(int64_t key) const;
    bool AnswerSnapshot(const std::function<bool(const std::string&)>& send, int32_t serial, uint16_t msgType,
                        const std::vector<int64_t>& keys, const std::vector<int16_t>& ids);

    const Market& market_;
    FaultBook& faults_;
    std::map<int64_t, const Security*> byKey_;  // the first security of each quote key
    RequestLog& log_;
    const SessionBook& sessions_;
    PushHub& hub_;
    std::atomic<bool> refuseLogin_{false};
    std::atomic<int> heartbeat_{0};
    std::atomic<uint8_t> compress_{0};
    std::atomic<int> followingAfterBegin_{0};
    std::atomic<int> logins_{0};
    std::atomic<uint64_t> packsPushed_{0};
    std::mutex streamMutex_;
    std::condition_variable streamWake_;
    int streamPeriodMs_ = 0;
    bool stopping_ = false;
    std::thread streamer_;
    mutable std::mutex mutex_;
    std::map<int, std::shared_ptr<Link>> links_;           // by connection number
    std::map<SubscriptionKey, Subscription> subscriptions_;
    uint64_t subscribed_ = 0;  // subscriptions made so far, for their order
    mutable std::mutex snapshotMutex_;
    SnapshotScript snapshotScript_;
    std::vector<std::string> heldSnapshots_;
    std::string repeatedSnapshot_;
    std::atomic<int> snapshotsAnswered_{0};
};

}  // namespace tavrin_sim
