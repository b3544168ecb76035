#include "quotes/quote_connection.h"

#include <algorithm>
#include <cstring>

#include "core/log_writer.h"
#include "core/timing.h"
#include "platform/clock.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "session/notice_thread.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr int kSocketTimeoutSec = 30;
constexpr int kGiveUpEvery = 6;  // every sixth failed reconnect in a row posts the give-up notice

void Post(int code) { GetNoticeThread().Push(code); }

// The lines of the subscription connections' links. The link's name is "CSQ" or "CHQ"; the reader's
// lines name the thread in lower case instead and skip the name ("%.0s").
LinkTexts PushTexts(const char* readerName) {
    LinkTexts texts;
    texts.connecting = "[%s]connecting ZURE ...\n";
    texts.connectFailed = nullptr;
    texts.runEndsUnconnected = nullptr;
    texts.reconnecting = "[%s]reconnecting ZURE ...\n";
    texts.reconnected = "[%s]reconnect ZURE success.\n";
    texts.reconnectFailed = nullptr;
    texts.reconnectWaiting = "[%s]ZURE reconnect after 10 second.\n";
    texts.ended = nullptr;  // the connection logs its own end
    const bool chq = std::strcmp(readerName, "chq") == 0;
    texts.pollFailed = chq ? "cchqreqthread%.0s select fail return %d. errid:10002001\n"
                           : "ccsqreqthread%.0s select fail return %d. errid:10002001\n";
    texts.socketError = chq ? "cchqreqthread%.0s Client socket has an error [%d].\n"
                            : "ccsqreqthread%.0s Client socket has an error [%d].\n";
    texts.recvFailed = chq ? "cchqreqthread%.0s recv header fail return %d. errid:%d\n"
                           : "ccsqreqthread%.0s recv header fail return %d. errid:%d\n";
    return texts;
}

}  // namespace

uint32_t QuoteLoginSpacing::Book() {
    const uint32_t spacing = static_cast<uint32_t>(GetServerListMgr().GetCsqLoginFrequence());
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t now = GetTickCount32();
    uint32_t wait = 0;
    if (once_ && now - last_ < spacing) wait = spacing - (now - last_) + 10;
    once_ = true;
    last_ = now + wait;
    return wait;
}

void MoveQuoteServerToNextNet(int serverType) { GetServerListMgr().SwitchToNextNet(serverType); }

// The login text is the session's token text; it is never logged.
std::string QuoteLoginFrame() {
    const std::string userId = GetLoginInfoMgr().GetUniqueIdN();
    if (userId.size() > kMaxLoginUserIdBytes) {
        LogError("key is [%s], length is %d. not support.\n", userId.c_str(), static_cast<int>(userId.size()));
        return std::string();
    }
    return BuildQuoteLoginFrame(userId, SessionTokenText());
}

void QuoteLoginAnswer::Expect() {
    expecting_ = true;
    arrived_ = false;
    result_ = 0;
}

// A data-typed answer of 2 bytes is read into the result; any other length ends the wait at its
// head (its body is not wanted: the connection is closed).
bool QuoteLoginAnswer::Claim(const QuoteRspHead& head, char*& body) {
    if (!expecting_ || arrived_) return false;
    head_ = head;
    if (head.bodyLength == 2) {
        body = reinterpret_cast<char*>(&result_);
        return true;
    }
    arrived_ = true;
    body = nullptr;
    return true;
}

bool QuoteLoginAnswer::Take(const QuoteFrame& frame) {
    if (!expecting_ || arrived_) return false;
    head_ = frame.head;
    if (frame.head.bodyLength == 2 && frame.body != nullptr && frame.body != reinterpret_cast<const char*>(&result_)) {
        std::memcpy(&result_, frame.body, 2);  // a notice-typed answer, kept by the reader
    }
    arrived_ = true;
    return true;
}

int QuoteLoginAnswer::Verdict() const {
    if (head_.bodyLength < 1) {
        LogError("csq body len is [%d] \n", head_.bodyLength);
        return TK_ERR_SERVICE;
    }
    if (head_.bodyLength != 2) {
        // Not a login answer: nothing of it is read (the connection is closed).
        LogError("not promissory market login protocol.\n");
        return TK_ERR_INTERNAL;
    }
    if (result_ != 0) {
        LogError("quote service login fail. fail id[%d]\n", result_);
        return TK_ERR_INSUFFICIENT_ACCESS;
    }
    return TK_SUCCESS;
}

namespace {

LinkOptions QuoteLinkOptions(const QuoteConnectionSettings& settings, const std::string& name, const LinkTexts& texts) {
    LinkOptions options;
    options.name = name;
    options.serverType = settings.serverType;
    options.family = settings.linkFamily;
    options.socketTimeoutSec = kSocketTimeoutSec;
    options.triesBeforeNotice = kGiveUpEvery - 1;
    options.reconnectNotice = settings.giveUpNotice;
    options.reconnectWait = Timing::QuoteReconnectWaitMs;
    options.texts = texts;
    return options;
}

}  // namespace

QuoteLink::QuoteLink(const QuoteConnectionSettings& settings, const std::string& name, const LinkTexts& texts)
    : CLinkThread(QuoteLinkOptions(settings, name, texts)), settings_(settings),
      heartbeatFrame_(BuildQuoteHeartbeatFrame()) {}

int QuoteLink::LoginExchange() {
    const uint32_t wait = settings_.loginSpacing != nullptr ? settings_.loginSpacing->Book() : 0;
    if (wait > 0 && WaitForStop(wait)) return TK_ERR_NET_CONNECT;
    const std::string frame = QuoteLoginFrame();
    if (frame.empty()) return TK_ERR_INTERNAL;
    login_.Expect();
    int code = SendBytes(frame.data(), static_cast<int64_t>(frame.size()));
    if (code == TK_SUCCESS) code = ReadUntil([this] { return login_.Arrived(); }, LoginAnswerWaitMs());
    login_.StopExpecting();
    return code != TK_SUCCESS ? code : login_.Verdict();
}

QuoteConnection::QuoteConnection(QuoteConnectionSettings settings, QuoteRegistry& registry)
    : QuoteLink(settings, settings.name, PushTexts(settings.family)), registry_(registry) {
    registry_.SetWake([this] { Wake(); });
}

QuoteConnection::~QuoteConnection() {
    Stop();
    registry_.SetWake(nullptr);
}

bool QuoteConnection::ReadyToRun() {
    runStarted_ = false;
    lastBeatSent_ = 0;
    lastBeatReceived_ = GetTickCount32();
    return true;
}

// The first login of a run, or a login after a reconnect. A failed login (but a stop's) moves the
// server type to its next net. One the server refused also posts the family's login notice and
// ends the run; one that failed for the network or for memory is a failed attempt, which the link
// retries.
int QuoteConnection::LogIn(int connectCode) {
    int code = connectCode == TK_SUCCESS ? LoginExchange() : connectCode;
    if (code == TK_SUCCESS) {
        LogInfo("[%s]%s\n", settings_.name, "quote service login success.");
        lastBeatSent_ = 0;
        lastBeatReceived_ = GetTickCount32();
        return TK_SUCCESS;
    }
    if (connectCode == TK_SUCCESS && !IsStop()) {
        // A refused relogin logs its line before the move to the next net, the first login after it.
        if (runStarted_) {
            LogError("[%s]quote service login fail: %d.\n", settings_.name, code);
            MoveQuoteServerToNextNet(settings_.serverType);
        } else {
            MoveQuoteServerToNextNet(settings_.serverType);
            LogError("[%s]quote service login fail: %d.\n", settings_.name, code);
        }
        if (!FailedBeforeAVerdict(code)) {
            PostLoginRefused(settings_.loginNotice);  // it ends this run's subscriptions, not a later run's
            code = settings_.loginNotice;
        }
    }
    if (!runStarted_) LogDebug("c%sreqthread end 2, errid:%d.\n", settings_.family, code);
    return code;
}

int QuoteConnection::SendAll(const std::string& bytes) {
    return SendBytes(bytes.data(), static_cast<int64_t>(bytes.size()));
}

int QuoteConnection::Serve(bool& worked) {
    if (GetTickCount32() - lastBeatReceived_ > TimingMs(Timing::QuoteHeartbeatLossMs)) {
        LogError("ZURE heart error.\n");
        return TK_ERR_NET;
    }
    return SendDue(worked);
}

// Until the next heartbeat is due or the server's is overdue; at once while frames wait.
int QuoteConnection::IdleWaitMs() {
    if (registry_.SendPending()) return 0;
    const uint32_t now = GetTickCount32();
    const uint32_t period = TimingMs(Timing::QuoteHeartbeatPeriodMs);
    const uint32_t loss = TimingMs(Timing::QuoteHeartbeatLossMs);
    const uint32_t sinceSent = now - lastBeatSent_;
    const uint32_t sinceReceived = now - lastBeatReceived_;
    const uint32_t toBeat = sinceSent > period ? 0 : period - sinceSent;
    const uint32_t toLoss = sinceReceived > loss ? 0 : loss - sinceReceived;
    return static_cast<int>(std::min(toBeat, toLoss)) + 1;  // just past the due time
}

int QuoteConnection::OnBytes(const char* data, size_t size) {
    frameFailure_ = 0;
    reader_.Feed(data, size, *this);
    HandOverBlocks();
    return frameFailure_;
}

void QuoteConnection::ResetReader() {
    DropClaim();
    reader_.Reset();
}

// Before a rebuild: 10002012 (10002016) is posted and every subscription is sent again once
// logged in.
void QuoteConnection::OnReconnecting(int /*code*/) {
    Post(settings_.reconnectNotice);
    registry_.MarkAllUnsent();
    lastBeatSent_ = 0;
    DropClaim();
}

// The last csqcancel stops the connection right after queueing its cancel: the cancel still goes
// out, so that the server ends the subscription before it sees the connection close.
void QuoteConnection::OnStopping() {
    for (int32_t serial = registry_.NextCancel(); serial >= 0; serial = registry_.NextCancel()) {
        const std::string frame = BuildQuoteCancelFrame(serial);
        if (!SendWithoutWaiting(frame.data(), static_cast<int64_t>(frame.size()))) break;
    }
}

void QuoteConnection::OnRunEnded(bool /*byItself*/) {
    DropClaim();
    LogDebug("c%sreqthread end.\n", settings_.family);
}

int QuoteConnection::SendDue(bool& sent) {
    const uint32_t now = GetTickCount32();
    if (lastBeatSent_ == 0 || now - lastBeatSent_ > TimingMs(Timing::QuoteHeartbeatPeriodMs)) {
        SendAll(heartbeatFrame_);  // a failed beat shows as a failed read soon after
        lastBeatSent_ = now == 0 ? 1 : now;
        sent = true;
        return 0;
    }
    if (!registry_.SendPending()) return 0;
    while (true) {
        if (QuoteSubscription* record = registry_.NextUnsent()) {
            sent = true;
            const int code = record->Frame().empty() ? TK_SUCCESS : SendAll(record->Frame());
            record->Release();
            if (code != TK_SUCCESS) {
                LogError("c%sreqthread send %s fail return %d. errid:%d\n", settings_.family, settings_.family, -1, code);
                return code;
            }
            continue;
        }
        const int32_t serial = registry_.NextCancel();
        if (serial < 0) break;
        sent = true;
        const int code = SendAll(BuildQuoteCancelFrame(serial));
        if (code != TK_SUCCESS) {
            LogError("c%sreqthread send %scancel fail return %d. errid:%d\n", settings_.family, settings_.family, -1, code);
            return code;
        }
        registry_.RearmAfterCancel(serial);
    }
    registry_.ClearSendPendingIfIdle();
    return 0;
}

char* QuoteConnection::ClaimBody(const QuoteRspHead& head) {
    char* answer = nullptr;
    if (login_.Claim(head, answer)) return answer;
    QuoteSubscription* record = registry_.Find(head.serialId);
    if (record == nullptr) {
        LogDebug("c%sreqthread can not find %d blockdeque, len is %d, requestid is %d\n", settings_.family, head.msgType,
                 head.bodyLength, head.serialId);
        return nullptr;
    }
    char* body = record->ClaimBody(head.bodyLength);
    if (body == nullptr) {
        record->Release();
        return nullptr;
    }
    claimed_ = record;
    claimedHead_ = head;
    claimedBody_ = body;
    return body;
}

void QuoteConnection::DropClaim() {
    HandOverBlocks();  // the whole blocks before the cut one, in order
    if (claimed_ == nullptr) return;
    QuoteBlock block;
    block.head = claimedHead_;
    block.head.dataFlag = 0;  // not decoded, only given back
    block.data = claimedBody_;
    claimed_->Enqueue(block);
    claimed_->Release();
    claimed_ = nullptr;
    claimedBody_ = nullptr;
}

bool QuoteConnection::OnFrame(const QuoteFrame& frame) {
    if (login_.Take(frame)) return true;
    const QuoteRspHead& head = frame.head;
    if (head.msgType == kQuoteHeartbeat) {
        lastBeatReceived_ = GetTickCount32();  // any heartbeat, with a body or without
        return true;
    }
    if (head.bodyLength < 1) {
        LogError("c%sreqthread body len is [%d] \n", settings_.family, head.bodyLength);
        return true;
    }
    if (head.msgType == kQuotePullNotice || head.msgType == kQuoteMarketNotice) {
        if (head.bodyLength != 2) return true;
        int16_t value = 0;
        std::memcpy(&value, frame.body, 2);
        if (head.msgType == kQuotePullNotice) {
            LogInfo("recv serialid:%d requestid:%d  need pull requestid is:%d \n", head.serialId, head.msgType, value);
        } else {
            LogInfo("recv serialid:%d requestid:%d market:%d \n", head.serialId, head.msgType, value);
            if (GetServerListMgr().HasMarketIndex(value)) registry_.ResubscribeMarket(value);
        }
        return true;
    }
    if (claimed_ == nullptr) return true;  // drained: unknown serial id, over the cap or the bound
    QuoteBlock block;
    block.head = head;
    block.data = const_cast<char*>(frame.body);
    const int mode = QuoteTimeStampMode().load();
    if (mode == 1 || mode == 2) block.timeStamp = QuoteTimeStamp();
    ClearFailures();
    readBlocks_.emplace_back(claimed_, block);  // with the claim's reference
    claimed_ = nullptr;
    claimedBody_ = nullptr;
    return true;
}

// The blocks of one read batch go to their decode queues together, so that a decode thread that
// has caught up wakes once per batch rather than once per block.
void QuoteConnection::HandOverBlocks() {
    // A run of blocks of one subscription goes to its queue under one lock.
    size_t first = 0;
    try {
        while (first < readBlocks_.size()) {
            QuoteSubscription* const record = readBlocks_[first].first;
            size_t end = first;
            runBlocks_.clear();
            for (; end < readBlocks_.size() && readBlocks_[end].first == record; ++end) {
                runBlocks_.push_back(readBlocks_[end].second);
            }
            record->EnqueueAll(runBlocks_);
            for (; first < end; ++first) record->Release();
        }
    } catch (...) {
        // Out of memory on the way: the blocks handed over leave the list, the rest (in order,
        // with their references) wait for the next hand-over.
        readBlocks_.erase(readBlocks_.begin(), readBlocks_.begin() + static_cast<std::ptrdiff_t>(first));
        throw;
    }
    readBlocks_.clear();
}

}  // namespace tavrin
