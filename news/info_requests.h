#pragma once
// The request objects of the news service: each carries its JSON body, the message id it went
// out under, how its caller learns the outcome (a pooled wait event, or a callback), its time-out
// countdown, its result and its result table.
//
// Threads: a request is built on its caller's thread and completed once, by whichever comes first
// of its answer (reply or subscription worker), its time-out (time-out worker) or the end of the
// worker that would have answered it; the manager's pending maps make that choice under their
// locks. The caller and the pending entry share the request: a caller whose own deadline passes
// first returns without it, and whoever completes it later frees it. Push records
// (CInfoSubscribe) live on the subscription worker alone, whose thread runs every cnq callback.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/block_event.h"
#include "interface/TavrinAPI.h"

namespace Json {
class Value;
}

namespace tavrin {

// Countdowns in ticks of the process timer (one a second).
constexpr int kInfoRequestTicks = 30;
constexpr int kInfoQueryTicks = 300;
// Request id of news pushes.
constexpr int kNewsPushRequestId = 10002;

class CInfoBase {
public:
    CInfoBase(const char* name, int countdown);
    virtual ~CInfoBase();
    CInfoBase(const CInfoBase&) = delete;
    CInfoBase& operator=(const CInfoBase&) = delete;

    // 0 when the session is logged in, else its login error.
    virtual int CheckLogin();
    // Decodes the answer (or the error met instead), sets the result and signals.
    virtual int ParseReply(int received, const std::string& text) = 0;
    // One tick: 10000015 once the countdown has run out (again on every later tick, until the
    // request is taken out), else 0.
    int TickTimeout();
    // The longest a caller waits for the completion, measured on its own thread: the countdown's
    // ticks and one more, so that the time-out normally completes it first.
    virtual uint32_t AnswerWaitMs() const;
    // Waits at most AnswerWaitMs for the completion; true when it came (Result is then set).
    bool Wait();
    // Takes a wait event from the pool. 0, or 10000003.
    int PrepareWait();
    // Wakes the waiter, or calls the callback once with the outcome.
    virtual void Signal();
    // Completes the request with a failure code, without decoding: allocates nothing.
    void Fail(int code);

    const std::string& Name() const { return name_; }
    uint16_t MessageId() const { return messageId_; }
    void SetMessageId(uint16_t id) { messageId_ = id; }
    const std::string& Body() const { return body_; }
    uint8_t FirstKind() const { return 0; }
    uint8_t SecondKind() const { return 0; }
    int Result() const { return result_; }
    int SerialId() const { return serialId_; }
    void SetSerialId(int id) { serialId_ = id; }
    // Whether its frame went out on the connection and no answer has come in on it yet: the loss
    // of that connection completes it at once. Guarded by the lock of the pending map holding it.
    bool OnTheWire() const { return onTheWire_; }
    void SetOnTheWire(bool onTheWire) { onTheWire_ = onTheWire; }
    // Hands the result table to the caller, who frees it with releasedata.
    _tagTKDATA* TakeTable();

protected:
    // Writes the body (compact JSON, UTF-8); all but the heart also go to the request recorder.
    void SetBody(const Json::Value& request, bool record);
    // The decoded outcome: keeps the table on 0 and frees it otherwise, then signals.
    int Complete(int result, _tagTKDATA* table);

    std::string name_;
    uint16_t messageId_ = 0;
    std::string body_;
    const int ticks_;  // the countdown's start
    std::atomic<int> countdown_;
    int result_ = TK_ERR_UNKNOWN;
    std::unique_ptr<CBlockEvent> event_;
    TKCallback callback_ = nullptr;
    _tagTKDATA* table_ = nullptr;
    void* user_ = nullptr;
    int serialId_ = -1;
    int requestId_ = 0;
    bool onTheWire_ = false;
};

class CInfoHeart : public CInfoBase {
public:
    CInfoHeart() : CInfoBase("InfoHeart", kInfoRequestTicks) {}
    // types "query" or "sub": 10003003 otherwise, 10001001 without a UniqueId.
    int BuildRequest(const std::string& types);
    int ParseReply(int, const std::string&) override { return 0; }
};

class CInfoLogin : public CInfoBase {
public:
    CInfoLogin() : CInfoBase("CInfoLogin", kInfoRequestTicks) {}
    int BuildRequest(const std::string& types);
    // 0 for "msg" exactly "true"; 10001023 (query) or 10001024 (sub) otherwise; no signal.
    int ParseReply(int received, const std::string& text) override;

private:
    std::string types_;
};

// Shared by queries and subscriptions: the types text, and the "menuIds" or "secuVarietyCodes".
struct NewsSelection {
    std::string types;
    std::string menuIds;                 // sector news
    std::vector<std::string> codes;      // code texts (or menu ids for sector news)
    std::vector<std::string> codeKeys;   // decimal code keys of the codes
    bool blocks = false;
};
int BuildNewsSelection(const char* codes, const char* content, NewsSelection& selection,
                       std::vector<std::string>& malformed);

class CInfoQuery : public CInfoBase {
public:
    CInfoQuery() : CInfoBase("CInfoQuery", kInfoQueryTicks) {}
    int BuildRequest(const char* codes, const char* content, int mode, const char* options);
    int ParseReply(int received, const std::string& text) override;
    const std::vector<std::string>& Malformed() const { return malformed_; }

private:
    std::vector<std::string> malformed_;
};

class CBkInfoQuery : public CInfoBase {
public:
    CBkInfoQuery() : CInfoBase("CBkInfoQuery", kInfoQueryTicks) {}
    int BuildRequest();
    // Check mode: the answer decides whether every id of `ids` is a leaf of the menu.
    void CheckIds(const std::string& ids) {
        checkMode_ = 1;
        checkText_ = ids;
    }
    int ParseReply(int received, const std::string& text) override;

private:
    int checkMode_ = 0;
    std::string checkText_;
};

class CInfoAddSub : public CInfoBase {
public:
    CInfoAddSub() : CInfoBase("CInfoAddSub", kInfoRequestTicks) {}
    int BuildRequest(const char* codes, const char* content, TKCallback callback, void* user);
    int ParseReply(int received, const std::string& text) override;
    // Timing::InfoSubscribeWaitMs.
    uint32_t AnswerWaitMs() const override;
    // A copy with its own wait event, no table and no result; null when it cannot be had.
    std::unique_ptr<CInfoAddSub> Clone() const;

    bool Blocks() const { return blocks_; }
    const std::vector<std::string>& Codes() const { return codes_; }
    TKCallback Callback() const { return callback_; }
    void* User() const { return user_; }
    // Set until the first push was delivered (the subscription worker's alone).
    bool TakeFirstPush() { return firstPush_.exchange(false); }
    // The run of the subscription connection it was recorded on (CLinkThread::RunNumber); written
    // and read under the manager's records lock.
    uint64_t linkRun = 0;

protected:
    CInfoAddSub(const char* name) : CInfoBase(name, kInfoRequestTicks) {}

private:
    bool blocks_ = false;
    std::vector<std::string> codes_;
    std::vector<std::string> malformed_;
    std::atomic<bool> firstPush_{true};
};

class CInfoCancelSub : public CInfoAddSub {
public:
    CInfoCancelSub() : CInfoAddSub("CInfoCancelSub") {}
    // "remove" the subscription, or "removeAll" for 0.
    int BuildRequest(int serialId);
};

// One push, delivered to the subscription's callback (or the main callback) with request id
// 10002 and its serial id.
class CInfoSubscribe : public CInfoBase {
public:
    CInfoSubscribe() : CInfoBase("CInfoSubscribe", kInfoRequestTicks) { requestId_ = kNewsPushRequestId; }
    void SetTarget(TKCallback callback, void* user, int serialId) {
        callback_ = callback;
        user_ = user;
        serialId_ = serialId;
    }
    int ParseReply(int received, const std::string& text) override;
    // Tells the callback of a failure without data: {0, code, 10002, serial id, NULL}.
    void DeliverError(int code);
    void Signal() override;
};

// Checks sector-news ids against the leaves of the server's block menu. 0, or the failure.
int QueryBlockMenu(const std::string& ids);

}  // namespace tavrin
