#pragma once
// The information server (type 17, "VEDI"): two kinds of connection, each opened by a
// "quanInformationLogin" of a session the login server issued ("types" "query" or "sub"), with
// hearts (message id 0) answered on both. A query connection answers news queries from a
// deterministic news feed of the market and the block menu; a subscription connection
// acknowledges adds and cancels and carries the pushes of its subscriptions, periodic or on
// command. Every frame is judged strictly (frame head, message id, members and their values,
// the login's cid and locationID) and logged as server "info"; faults from the scenario apply by
// request name ("quanInformationHeart", ...). Its frame and JSON code is its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/market.h"
#include "sim/push_hub.h"
#include "sim/request_log.h"
#include "sim/scenario.h"
#include "sim/server_table.h"
#include "sim/session_book.h"

namespace Json {
class Value;
}

namespace tavrin_sim {

constexpr int kInfoServerType = 17;

// One item of the news feed.
struct SimNewsItem {
    std::string datetime;  // 14 digits
    std::string eitime;
    std::string code;      // the security's code, or the block id for sector news
    std::string key;       // decimal key of the security (empty for sector news)
    std::string content;   // content-type code
    std::string title;     // UTF-8
    std::string infoCode;
    std::string mediaName;  // UTF-8
    std::string url;
};

// The news object of an item as the server writes it.
Json::Value SimNewsObject(const SimNewsItem& item);
// A reply frame: 13-byte head (total, compress type at byte 7, message id at bytes 10-11), body.
std::string BuildInfoReply(uint16_t messageId, const std::string& body, uint8_t compress = 0);

class InfoServer : public ConnectionServer {
public:
    struct Subscription {
        int connection = 0;
        int subId = 0;
        uint16_t messageId = 0;  // of its add; its pushes carry it
        std::vector<std::string> keys;   // secuVarietyCodes or menuIds
        std::string types;
        std::string body;        // the add request's JSON as received
        int pushed = 0;
    };

    InfoServer(const Market& market, FaultBook& faults, RequestLog& log, const SessionBook& sessions,
               PushHub& hub);
    ~InfoServer() override;
    void Serve(SimSocket& socket) override;

    // Commands; any thread.
    void SetRefuseLogin(bool refuse) { refuseLogin_ = refuse; }
    // Every subscription gets a push every `milliseconds` (0: only on command).
    void SetPushPeriod(int milliseconds);
    // `count` pushes of one subscription now, back to back; the number sent.
    int PushNow(int subId, int count);
    // Each push's title is followed by this many dots (large pushes for a flood).
    void SetPushPadding(size_t bytes) { pushPadding_ = bytes; }
    void CloseAll();
    std::vector<Subscription> Subscriptions() const;
    int Logins() const { return logins_.load(); }

    // The feed: items of a security or block for these content types, newest first.
    std::vector<SimNewsItem> Feed(const std::vector<std::string>& keys, const std::string& types, bool blocks) const;
    // Leaf ids of the block menu, and the menu document.
    static std::vector<std::string> MenuLeafIds();
    static std::string MenuDocument();
    // The most records one query answer carries; more gives code 201.
    static constexpr size_t kMaxAnswerRecords = 500;

private:
    struct Link;
    bool ServeFrame(Link& link, const std::string& bytes, const std::string& text);
    std::string Judge(Link& link, uint16_t messageId, const Json::Value& json, const std::string& name) const;
    std::string Answer(Link& link, uint16_t messageId, const Json::Value& json, const std::string& name);
    std::string QueryAnswer(const Json::Value& json) const;
    std::string PushBody(Subscription& subscription) const;
    const Security* ByKey(const std::string& key) const;
    void RunStreamer();

    const Market& market_;
    FaultBook& faults_;
    RequestLog& log_;
    const SessionBook& sessions_;
    PushHub& hub_;
    std::atomic<bool> refuseLogin_{false};
    std::atomic<int> logins_{0};
    std::atomic<size_t> pushPadding_{0};

    std::mutex streamMutex_;
    std::condition_variable streamWake_;
    int pushPeriodMs_ = 0;
    bool stopping_ = false;
    std::thread streamer_;

    mutable std::mutex mutex_;
    std::map<int, std::shared_ptr<Link>> links_;  // by connection number
    std::map<int, Subscription> subscriptions_;   // by subId
};

}  // namespace tavrin_sim
