/*
 * Answers a framed binary quote protocol: Serve cuts a connection's byte stream into frames, Judge
 * checks each one, and ServeFrame logs it and replies. A subscription is stored under its
 * connection number and serial id; it gets a begin pack with all its fields, then following packs
 * with the changing ones. The serving thread, the stream thread and the push commands send packs
 * through SendPack, which builds them under mutex_ and writes after releasing it. mutex_ guards
 * links and subscriptions, each link's mutex its sends against the connection's end, and
 * streamMutex_ the stream thread's state.
 */
#include "sim/quote_server.h"

#include <json/json.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "sim/frames.h"

namespace tavrin_sim {
namespace {

// Request head: body length at offset 0, message type at 4, serial id at 10. Replies have a longer
// head, see BuildQuoteReply.
constexpr size_t kReqHeadBytes = 14;
constexpr int kQuoteIdleReadMs = 10 * 60 * 1000;
constexpr int32_t kMaxRequestBody = 1 << 20;
constexpr uint16_t kCancelType = 0;
constexpr uint16_t kMarketNoticeType = 16000;
constexpr uint16_t kPullNoticeType = 16001;
constexpr uint16_t kHeartbeatType = 16055;
constexpr uint16_t kLoginType = 16156;
constexpr int16_t kLoginRefusedId = 3;
constexpr uint16_t kSnapshotKind = 512;

// Field id -> wire type of the server's quote fields.
const std::map<int16_t, int>& WireTypes() {
    // Built once on first use, even with several threads calling. The codes are those QuoteCell
    // encodes: 3 is int32, 4 int64, 5 float, 6 double and 7 text with a length byte.
    static const std::map<int16_t, int> types = {
        {7001, 3}, {7005, 5}, {7006, 5}, {7010, 5}, {7011, 4}, {7012, 5}, {7013, 4}, {7014, 7}, {7015, 7}, {7022, 5}, {7023, 5}, {7024, 5}, {7025, 5}, {7026, 5}, {7043, 5}, {7050, 5}, {7053, 5}, {7054, 5}, {7055, 5}, {7056, 5}, {7057, 5}, {7058, 5}, {7059, 5}, {7069, 5}, {7070, 5}, {7071, 5}, {7072, 5}, {7073, 5}, {7074, 5}, {7075, 5}, {7076, 5}, {7080, 5}, {7081, 7}, {7082, 7}, {7085, 5}, {7503, 5}, {7509, 5}, {7510, 5}, {7511, 5}, {7512, 5}, {7513, 5}, {7514, 5}, {7515, 5}, {7516, 5}, {7517, 5}, {8001, 7}, {8002, 5}, {8006, 4}, {8007, 3}, {8008, 5}, {8011, 5}, {8012, 5}, {8013, 5}, {8014, 5}, {8015, 5}, {8016, 5}, {8017, 5}, {8018, 5}, {8019, 5}, {8020, 5}, {8023, 5}, {8024, 6}, {8028, 5}, {8031, 5}, {8032, 5}, {8033, 5}, {8034, 5}, {8035, 5}, {8036, 5}, {8037, 5}, {8038, 5}, {8039, 5}, {8040, 5}, {8042, 5}, {8044, 5}, {8046, 5}, {8047, 5}, {8048, 5}, {8049, 5}, {8051, 5}, {8060, 5}, {8061, 3}, {8063, 3}, {8064, 3}, {8065, 5}, {8070, 6}, {8071, 3}, {8072, 3}, {8073, 3}, {8074, 3}, {8075, 3}, {8076, 3}, {8077, 3}, {8078, 3}, {8079, 3}, {8081, 6}, {8091, 3}, {8092, 3}, {8093, 3}, {8094, 3}, {8095, 3}, {8096, 3}, {8097, 3}, {8098, 3}, {8099, 3}, {8103, 3}, {8112, 5}, {8133, 4}, {8134, 4}, {8137, 4}, {8203, 3}, {8206, 4}, {8263, 3}, {8264, 5}, {8265, 5}, {8273, 5}, {8274, 5}, {8275, 4}, {8276, 3}, {8324, 6}, {9002, 4}, {9003, 4}, {9004, 4}, {9005, 4}, {9006, 4}, {9007, 4}, {9008, 4}, {9009, 4}, {9101, 5}, {9102, 5}, {9103, 5}, {9104, 5}, {9105, 5}, {9106, 5}, {9107, 5}, {9108, 3}, {9109, 3}, {9110, 3}, {9111, 5}, {9112, 5}, {9113, 5}, {9114, 5}, {9308, 5}
    };
    return types;
}

// Field id -> wire type of the chq fields: counts (int64), amounts (double), ratios and the
// valuation (float), TIME (int32).
const std::map<int16_t, int>& ChqWireTypes() {
    static const std::map<int16_t, int> types = {
        {8535, 4}, {8536, 4}, {8537, 6}, {8538, 4}, {8539, 4}, {8540, 6}, {8541, 5}, {8542, 6}, {8543, 5},
        {8544, 5}, {8545, 5}, {8546, 6}, {8547, 5}, {8548, 5}, {8549, 5}, {8550, 5}, {8551, 3}};
    return types;
}

// The fields a following pack brings: NOW, VOLUME, OUTVOLUME and TIME; of chq the counts, amounts,
// the valuation and TIME.
bool ChangesInFollowingPack(int16_t id) {
    switch (id) {
        case 8002: case 8006: case 8061: case 8103:
        case 8535: case 8537: case 8538: case 8540: case 8550: case 8551: return true;
        default: return false;
    }
}

enum LinkFamily { kNoFamily = 0, kCsqFamily = 1, kChqFamily = 2 };

// How far a frame read may run past the frame: a frame's head and body usually come in one read.
constexpr size_t kReadAheadBytes = 4096;

bool IsDataType(uint16_t type) { return type == 16064 || type == 16091 || type == 16094; }

bool IsSnapshotFrame(uint16_t type, const std::string& body) {
    return IsDataType(type) && body.size() >= 2 && Take<uint16_t>(body, 0) == kSnapshotKind;
}

std::string CompressQuoteBody(const std::string& body, uint8_t compress) {
    if (compress != 1 && compress != 2) return body;
    z_stream s{};
    // Window bits 31 (15 plus 16) give a gzip wrapper for mode 1, and 15 a zlib wrapper for mode
    // 2.
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, compress == 1 ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, body.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    s.avail_in = static_cast<uInt>(body.size());
    s.next_out = reinterpret_cast<Bytef*>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

}  // namespace

// Builds a numeric key from the code for three security types: a market prefix, then each digit
// before the point preceded by a zero. In Shanghai, 510300 becomes 11 05 01 00 03 00 00, that is
// 11050100030000. Other types, and codes without a point, use the security id.
int64_t SimQuoteKey(const Security& security) {
    const size_t point = security.code.find('.');
    const bool converts = security.securityType == 1 || security.securityType == 2 || security.securityType == 216;
    if (!converts || point == std::string::npos) return security.securityId;
    std::string digits = security.market == kShanghai ? "11" : "10";
    for (size_t i = 0; i < point; ++i) {
        digits += '0';
        digits += security.code[i];
    }
    return std::stoll(digits);
}

// Lays out a pack as 5 zero bytes, the begin flag at offset 5, the record count at 6, the field
// count at 10 and the field ids from 11, then per record a mask, a key and the values. The values
// carry no ids or separators, so a reader can split them only with the mask and the field types,
// and they must stand in the order of ids.
std::string BuildQuotePushBody(bool beginPack, const std::vector<int16_t>& ids,
                               const std::vector<SimPushRecord>& records) {
    std::string body(5, '\0');
    body.push_back(beginPack ? '\x01' : '\x00');
    Append<int32_t>(body, static_cast<int32_t>(records.size()));
    Append<int8_t>(body, static_cast<int8_t>(ids.size()));
    for (int16_t id : ids) Append<int16_t>(body, id);
    for (const SimPushRecord& record : records) {
        Append<int64_t>(body, record.mask);
        Append<int64_t>(body, record.key);
        body += record.values;
    }
    return body;
}

// Puts a 17-byte head before the body: length at 0, type at 4, data flag at 10, compression at 12
// and serial id at 13. The length counts the bytes after compression, which is why the body is
// packed first.
std::string BuildQuoteReply(uint16_t msgType, int32_t serialId, const std::string& body, uint8_t compress,
                            uint8_t dataFlag) {
    const std::string packed = CompressQuoteBody(body, compress);
    std::string frame;
    Append<int32_t>(frame, static_cast<int32_t>(packed.size()));
    Append<uint16_t>(frame, msgType);
    Append<int32_t>(frame, 0);
    Append<uint8_t>(frame, dataFlag);
    Append<uint8_t>(frame, 0);
    Append<uint8_t>(frame, compress);
    Append<int32_t>(frame, serialId);
    return frame + packed;
}

std::string QuoteCell(int wireType, double number, const std::string& text) {
    std::string cell;
    switch (wireType) {
        case 3: Append<int32_t>(cell, static_cast<int32_t>(number)); break;
        case 4: Append<int64_t>(cell, static_cast<int64_t>(number)); break;
        case 5: Append<float>(cell, static_cast<float>(number)); break;
        case 6: Append<double>(cell, number); break;
        case 7:
            cell.push_back(static_cast<char>(static_cast<uint8_t>(std::min<size_t>(text.size(), 255))));
            cell += text.substr(0, 255);
            break;
        default: break;
    }
    return cell;
}

bool IsChqField(int16_t id) { return ChqWireTypes().count(id) != 0; }

// Looks in the fund valuation fields first, then chq, then the general table. An id in none of
// them gives 1, and Judge refuses such a field.
int QuoteFieldWireType(int16_t id) {
    if (int type = FundValuationWireType(id)) return type;
    auto chq = ChqWireTypes().find(id);
    if (chq != ChqWireTypes().end()) return chq->second;
    auto found = WireTypes().find(id);
    return found == WireTypes().end() ? 1 : found->second;
}

// One connection: its hub entry while it is open, and whether it logged in. Commands send
// under the link's lock, so the entry is never used after its connection ended. A held link sends
// nothing more (its sends succeed without bytes), so that a body cut short stays in flight.
struct QuoteServer::Link {
    PushHub::Connection* connection = nullptr;
    bool loggedIn = false;
    int family = kNoFamily;  // csq or chq, set by the first subscription or snapshot frame
    std::mutex mutex;
    bool open = true;
    bool held = false;

    bool Send(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        if (held) return open;
        return open && connection->Send(bytes);
    }
    bool SendAndHold(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the same lock as the write, so no other Send of this link can slip in behind
        // the cut body.
        held = true;
        return open && connection->Send(bytes);
    }
    // Waits for a Send in progress; later ones find open false and leave the connection alone.
    void Close() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
};

QuoteServer::QuoteServer(const Market& market, FaultBook& faults, RequestLog& log, const SessionBook& sessions,
                         PushHub& hub)
    : market_(market), faults_(faults), log_(log), sessions_(sessions), hub_(hub) {
    // byKey_ keeps pointers, so the market's securities must stay where they are while the server
    // lives. If two securities share a key, the first keeps it.
    for (const Security& security : market_.Securities()) byKey_.emplace(SimQuoteKey(security), &security);
}

QuoteServer::~QuoteServer() {
    {
        // The flag is set under the stream lock so the thread cannot miss it between its test and
        // its wait. The join comes after the lock is released, because the thread needs the lock
        // to finish.
        std::lock_guard<std::mutex> lock(streamMutex_);
        stopping_ = true;
    }
    streamWake_.notify_all();
    if (streamer_.joinable()) streamer_.join();
}

void QuoteServer::ApplyScript(const QuoteScript& script) {
    compress_ = script.compress;
    followingAfterBegin_ = script.followingAfterBegin;
    if (script.streamPeriodMs) SetStreamPeriod(*script.streamPeriodMs);
}

// The first positive period starts the thread, and later calls just change the number it reads.
// Zero or less pauses the stream without ending the thread. A change applies after the wait in
// progress, which is a second long while paused.
void QuoteServer::SetStreamPeriod(int milliseconds) {
    std::lock_guard<std::mutex> lock(streamMutex_);
    streamPeriodMs_ = milliseconds;
    if (milliseconds > 0 && !streamer_.joinable()) {
        streamer_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(streamMutex_);
            while (!stopping_) {
                const int period = streamPeriodMs_;
                streamWake_.wait_for(lock, std::chrono::milliseconds(period > 0 ? period : 1000));
                if (stopping_ || streamPeriodMs_ <= 0) continue;
                // Sending can block on a slow peer and takes other locks, so the stream lock is
                // let go; otherwise SetStreamPeriod and the destructor would have to wait for it.
                lock.unlock();
                for (const Subscription& subscription : Subscriptions()) {
                    SendPack({subscription.connection, subscription.serialId}, false);
                }
                lock.lock();
            }
        });
    }
}

// Runs one connection from join to clean-up. The membership is declared first and so destroyed
// last: the link is closed and unregistered before the hub lets the connection go, and mutex_ is
// no longer held by then.
void QuoteServer::Serve(SimSocket& socket) {
    PushHub::Membership membership(hub_, kQuoteServerType, socket);
    auto link = std::make_shared<Link>();
    link->connection = &membership.connection();
    const int number = membership.connection().number();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        links_[number] = link;
    }
    std::string received;  // read ahead of the frame being served
    while (true) {
        if (!socket.ReadAtLeast(kReqHeadBytes, received, kReadAheadBytes, kQuoteIdleReadMs)) break;
        const int32_t length = Take<int32_t>(received, 0);
        // Checked before the cast below, where a negative length would become a huge size.
        if (length < 0 || length > kMaxRequestBody) {
            const std::string head = received.substr(0, kReqHeadBytes);
            log_.Add({"quote", "bad frame", HexBytes(head), head, "body length out of range", number});
            break;
        }
        const size_t frameBytes = kReqHeadBytes + static_cast<size_t>(length);
        if (!socket.ReadAtLeast(frameBytes, received, kReadAheadBytes, kQuoteIdleReadMs)) break;
        const std::string head = received.substr(0, kReqHeadBytes);
        const std::string body = received.substr(kReqHeadBytes, static_cast<size_t>(length));
        // Bytes beyond this frame stay for the next round: if two bare heartbeats arrive in one
        // read, 14 of the 28 bytes remain.
        received.erase(0, frameBytes);
        if (!ServeFrame(*link, head, body)) break;
    }
    // A sender may still hold its own copy of the link, so it is closed before the map forgets it.
    link->Close();
    std::lock_guard<std::mutex> lock(mutex_);
    links_.erase(number);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        it = it->second.connection == number ? subscriptions_.erase(it) : std::next(it);
    }
}

// Returns why a frame is refused, or an empty string if it is accepted. It changes nothing, and
// ServeFrame relies on its checks when it reads offsets from the body. Size tests stand before the
// reads that depend on them, so the order of the checks matters.
std::string QuoteServer::Judge(uint16_t type, int32_t serial, const std::string& body, const Link& link) const {
    if (!link.loggedIn && type != kLoginType) return "first frame is not the login";
    if (type == kLoginType) {
        if (link.loggedIn) return "a second login on one connection";
        if (serial != 1) return "login serial id is not 1";
        if (body.empty()) return "empty login";
        // Login body: a length u, a string of u bytes, a 4-byte 2 at 1 + u, a 2-byte text length
        // at 5 + u and the text from 7 + u. With u = 4 and 30 bytes of text, the body has 4 + 7 +
        // 30 = 41 bytes.
        const size_t u = static_cast<uint8_t>(body[0]);
        if (body.size() < u + 7 || Take<int32_t>(body, 1 + u) != 2) return "login body malformed";
        if (body.size() != u + 7 + Take<uint16_t>(body, 5 + u)) return "login text length differs from the body";
        return std::string();
    }
    if (type == kHeartbeatType) return body.empty() && serial == 0 ? std::string() : "a heartbeat is a bare head";
    if (type == kCancelType) {
        if (body.size() != 6 || Take<int32_t>(body, 0) != 0 || Take<uint16_t>(body, 4) != 1) return "cancel body";
        return serial > 0 ? std::string() : "cancel of serial id below 1";
    }
    if (!IsDataType(type) && type != 0) return "unknown message type";
    const uint16_t kind = body.size() < 6 ? 0 : Take<uint16_t>(body, 0);
    if (kind != 256 && kind != kSnapshotKind) return "subscription kind is neither 256 nor 512";
    if (kind == kSnapshotKind && !IsDataType(type)) return "snapshot of message type 0";
    // n keys of 8 bytes start at 4, then come a byte 1, the field count k and k ids of 2 bytes.
    // With n = 2 and k = 3, the count is at 21, the ids start at 22 and the body has 16 + 6 + 6 =
    // 28 bytes.
    const size_t n = Take<uint16_t>(body, 2);
    if (n < 1 || body.size() < 6 + 8 * n || body[4 + 8 * n] != 1) return "subscription codes malformed";
    const size_t k = static_cast<uint8_t>(body[5 + 8 * n]);
    // A pack marks its fields in a 64-bit mask, one bit each, so 64 is the most that fit.
    if (k < 1 || k > 64) return "subscription field count out of 1..64";
    if (body.size() != 8 * n + 2 * k + 6) return "subscription length differs from its counts";
    for (size_t i = 0; i < n; ++i) {
        if (ByKey(Take<int64_t>(body, 4 + 8 * i)) == nullptr) return "unknown quote key";
    }
    size_t chqFields = 0;
    for (size_t i = 0; i < k; ++i) {
        const int16_t id = Take<int16_t>(body, 6 + 8 * n + 2 * i);
        if (QuoteFieldWireType(id) == 1) return "unknown field id";
        chqFields += IsChqField(id) ? 1 : 0;
    }
    if (chqFields != 0 && chqFields != k) return "chq and csq fields in one frame";
    const int family = chqFields != 0 ? kChqFamily : kCsqFamily;
    if (link.family != kNoFamily && link.family != family) return "chq and csq frames on one connection";
    if (family == kChqFamily) {
        for (size_t i = 0; i < n; ++i) {
            // ByKey cannot return null here, as unknown keys were refused above.
            if (ByKey(Take<int64_t>(body, 4 + 8 * i))->securityType != kChqSupportType) return "chq of a code chq does not serve";
        }
    }
    if (serial < 1) return "subscription serial id below 1";
    return std::string();
}

// Names, judges and logs the frame, then acts on it by type. False ends the connection: after a
// refused frame or login, a fault that asks for it, or a failed write.
bool QuoteServer::ServeFrame(Link& link, const std::string& head, const std::string& body) {
    const uint16_t type = Take<uint16_t>(head, 4);
    const int32_t serial = Take<int32_t>(head, 10);
    const int number = link.connection->number();
    const char* name = type == kLoginType       ? "login"
                       : type == kHeartbeatType ? "heartbeat"
                       : type == kCancelType    ? "cancel"
                       : IsSnapshotFrame(type, body) ? "snapshot"
                       : IsDataType(type)       ? "subscribe"
                                                : "unknown";
    ReceivedRequest entry{"quote", name, "", head + body, Judge(type, serial, body, link), number};
    if (type == kLoginType && entry.refusal.empty()) {
        const size_t u = static_cast<uint8_t>(body[0]);
        // Keeps the part before the text and puts one asterisk per text byte, so the logged frame
        // has its real length.
        entry.bytes = head + body.substr(0, 7 + u) + std::string(body.size() - 7 - u, '*');  // no token text
    }
    entry.text = HexBytes(entry.bytes);
    if (!entry.refusal.empty()) {
        log_.Add(entry);
        return false;  // a malformed or out-of-order frame ends the connection
    }
    if (type == kLoginType) {
        const size_t u = static_cast<uint8_t>(body[0]);
        Json::Value text;
        Json::Reader reader;
        const bool parsed = reader.parse(body.substr(7 + u), text, false) && text.isObject();
        bool known = parsed && sessions_.KnownQuoteLogin(body.substr(1, u), text.get("CToken", "").asString(),
                                                         text.get("UToken", "").asString());
        if (!known) entry.refusal = "login of no issued session";
        // A commanded refusal leaves entry.refusal empty, so the log can tell it from an unknown
        // session.
        if (refuseLogin_.load()) known = false;
        log_.Add(entry);
        if (const std::optional<Fault> fault = faults_.Take(kQuoteServerType, "login")) {
            switch (fault->kind) {
                case FaultKind::Silent: return true;  // held unanswered until the peer or the service closes it
                case FaultKind::Delay: std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs)); break;
                case FaultKind::ErrorReply: known = false; break;
                default: return false;  // Drop, and any kind a login does not take
            }
        }
        std::string answer;
        // The answer is 0 or the refusal id 3, uncompressed, under serial id 1, the only one Judge
        // admits for a login.
        Append<int16_t>(answer, known ? 0 : kLoginRefusedId);
        if (!link.connection->Send(BuildQuoteReply(kLoginType, 1, answer, 0))) return false;
        if (!known) return false;
        link.loggedIn = true;
        ++logins_;
        return true;
    }
    const SubscriptionKey key{number, serial};
    if (type == kCancelType) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            subscriptions_.erase(key);
        }
        // Logged once the subscription is gone: whoever sees the cancel in the log sees it served.
        log_.Add(std::move(entry));
        return true;
    }
    log_.Add(std::move(entry));
    if (type == kHeartbeatType) {
        const int mode = heartbeat_.load();
        if (mode == static_cast<int>(Heartbeat::None)) return true;
        return link.connection->Send(
            BuildQuoteReply(kHeartbeatType, 0, mode == static_cast<int>(Heartbeat::WithBody) ? std::string(3000, 'b') : "", 0));
    }
    if (IsDataType(type) && body.size() > 6) {
        // The first field id decides for all, since Judge refuses mixed frames. With n = 2 it lies
        // at 6 + 16 = 22.
        link.family = IsChqField(Take<int16_t>(body, 6 + 8 * static_cast<size_t>(Take<uint16_t>(body, 2))))
                          ? kChqFamily
                          : kCsqFamily;
    }
    if (IsSnapshotFrame(type, body)) {
        const size_t n = Take<uint16_t>(body, 2);
        std::vector<int64_t> keys;
        for (size_t i = 0; i < n; ++i) keys.push_back(Take<int64_t>(body, 4 + 8 * i));
        const size_t k = static_cast<uint8_t>(body[5 + 8 * n]);
        std::vector<int16_t> ids;
        for (size_t i = 0; i < k; ++i) ids.push_back(Take<int16_t>(body, 6 + 8 * n + 2 * i));
        return AnswerSnapshot([&link](const std::string& bytes) { return link.Send(bytes); }, serial, type, keys, ids);
    }
    Subscription subscription;
    subscription.connection = number;
    subscription.serialId = serial;
    subscription.msgType = type;
    const size_t n = Take<uint16_t>(body, 2);
    for (size_t i = 0; i < n; ++i) subscription.keys.push_back(Take<int64_t>(body, 4 + 8 * i));
    const size_t k = static_cast<uint8_t>(body[5 + 8 * n]);
    for (size_t i = 0; i < k; ++i) subscription.ids.push_back(Take<int16_t>(body, 6 + 8 * n + 2 * i));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The order number tells a subscription from a later one under the same key, which
        // replaces it here.
        subscription.order = ++subscribed_;
        subscriptions_[key] = subscription;
    }
    // Taken after the entry is stored, as SendStall looks it up with at(), which throws on a
    // missing key.
    const std::optional<Fault> fault = faults_.Take(kQuoteServerType, "subscribe");
    if (fault && fault->kind == FaultKind::Stall) return SendStall(link, key, fault->keepBytes);
    if (fault && fault->kind == FaultKind::Answer) {  // the scripted begin pack, as it is
        ++packsPushed_;
        return link.Send(BuildQuoteReply(type, serial, fault->text, compress_.load()));
    }
    if (SendPack(key, true) < 0) return false;
    return SendScriptedFollowing(key);
}

// Sends a whole begin pack and a following pack cut short, in one write, and holds the link so
// that no later pack runs into the open body.
bool QuoteServer::SendStall(Link& link, const SubscriptionKey& key, size_t keepBytes) {
    const int32_t serialId = key.second;
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Subscription& subscription = subscriptions_.at(key);
        bytes = BuildQuoteReply(subscription.msgType, serialId, PackOf(subscription, true), compress_.load());
        ++subscription.packs;
        const std::string following =
            BuildQuoteReply(subscription.msgType, serialId, PackOf(subscription, false), compress_.load());
        const size_t headBytes = 17;
        // At least the last body byte is left out, however large keepBytes is: a 60-byte frame has
        // 43 body bytes, of which at most 42 are kept.
        bytes += following.substr(0, headBytes + std::min(keepBytes, following.size() - headBytes - 1));
    }
    ++packsPushed_;
    return link.SendAndHold(bytes);
}

// The scenario's following packs straight after a begin pack.
bool QuoteServer::SendScriptedFollowing(const SubscriptionKey& key) {
    for (int i = followingAfterBegin_.load(); i > 0; --i) {
        if (SendPack(key, false) < 0) return false;
    }
    return true;
}

const Security* QuoteServer::ByKey(int64_t key) const {
    const auto found = byKey_.find(key);
    return found == byKey_.end() ? nullptr : found->second;
}

// Prices move by a few hundredths per pack around the security's base price; volumes grow.
double QuoteServer::FieldValue(const Security& security, int16_t id, int pack) const {
    // The result depends on the arguments alone, which lets LastValue work out again what a pack
    // contained. With base 10 and pack 3, NOW is 10.03 and VOLUME 400000; at pack 7, NOW is back
    // at 10.
    const double base = security.basePrice;
    switch (id) {
        case 8044: return base;                                      // PRECLOSE
        case 8265: return base * 1.001;                              // PRECLEAR
        case 8002: return std::round((base + 0.01 * (pack % 7)) * 100) / 100;  // NOW
        case 8006: return 100000.0 * (pack + 1);                     // VOLUME
        case 8061: return 40000.0 * (pack + 1);                      // OUTVOLUME
        case 8103: return 93000 + pack;                              // TIME
        // chq: counts and amounts of subscriptions (P...) and redemptions (R...) grow with each
        // pack; the valuation moves around the price.
        case 8551: return 93000 + pack;                              // TIME
        case 8535: return 120 + 7 * pack;                            // PDNUM
        case 8538: return 80 + 5 * pack;                             // RDNUM
        case 8537: return std::round(base * 1.0e6 * (pack + 1));     // PAMT
        case 8540: return std::round(base * 6.0e5 * (pack + 1));     // RAMT
        case 8550: return std::round(base * (1 + 0.001 * (pack % 5)) * 10000) / 10000;  // IOPV
        // Other fields keep one value through all packs: 8012 at base 10 gives 22.
        default: return base + id % 100;
    }
}

// Must be called with mutex_ held, as it reads a stored subscription. A known key gets a record
// even when a following pack has no changing field for it.
std::string QuoteServer::PackOf(const Subscription& subscription, bool beginPack) const {
    std::vector<SimPushRecord> records;
    const int c = static_cast<int>(subscription.ids.size());
    for (int64_t key : subscription.keys) {
        const Security* security = ByKey(key);
        if (security == nullptr) continue;
        SimPushRecord record;
        record.key = key;
        for (int i = 0; i < c; ++i) {
            const int16_t id = subscription.ids[static_cast<size_t>(i)];
            if (!beginPack && !ChangesInFollowingPack(id)) continue;
            // The first id takes the highest of the c bits. With three ids a full mask is 7, and a
            // following pack with just the middle one has 2.
            record.mask |= int64_t(1) << (c - 1 - i);
            record.values +=
                QuoteCell(QuoteFieldWireType(id), FieldValue(*security, id, subscription.packs), security->code);
        }
        records.push_back(record);
    }
    return BuildQuotePushBody(beginPack, subscription.ids, records);
}

// -1 when the connection broke, 0 when the subscription is unknown, else 1.
int QuoteServer::SendPack(const SubscriptionKey& key, bool beginPack) {
    std::shared_ptr<Link> link;
    std::string frame;
    uint64_t order = 0;
    {
        // The write happens after this block, so a slow peer does not keep mutex_ from the other
        // threads. The shared pointer keeps the link alive even if Serve drops it meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = subscriptions_.find(key);
        if (found == subscriptions_.end()) return 0;
        auto linkAt = links_.find(key.first);
        if (linkAt == links_.end()) return 0;
        link = linkAt->second;
        // A begin pack repeats the current values; a following pack moves on to the next.
        if (!beginPack) ++found->second.packs;
        order = found->second.order;
        frame = BuildQuoteReply(found->second.msgType, key.second, PackOf(found->second, beginPack), compress_.load());
    }
    if (!link->Send(frame)) return -1;
    ++packsPushed_;
    if (beginPack) {
        // Marked once sent, and only on the subscription it was built for.
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = subscriptions_.find(key);
        // The client may have subscribed again with the same serial id during the send; the new
        // entry has another order and waits for its own begin pack.
        if (found != subscriptions_.end() && found->second.order == order) found->second.begun = true;
    }
    return 1;
}

QuoteServer::SubscriptionKey QuoteServer::LatestWithSerial(int32_t serialId) const {
    // Needs mutex_ held. Several connections can use the same serial id, and the newest
    // subscription wins. Connection numbers start at 1, so the {0, serialId} returned without a
    // match is found nowhere.
    SubscriptionKey latest{0, serialId};
    uint64_t order = 0;
    for (const auto& entry : subscriptions_) {
        if (entry.first.second == serialId && entry.second.order > order) {
            latest = entry.first;
            order = entry.second.order;
        }
    }
    return latest;
}

int QuoteServer::PushBegin(int32_t serialId) {
    SubscriptionKey key;
    {
        // The lock ends with this block, because SendPack takes the same mutex, which one thread
        // cannot lock twice.
        std::lock_guard<std::mutex> lock(mutex_);
        key = LatestWithSerial(serialId);
    }
    return SendPack(key, true) > 0 ? 1 : 0;
}

int QuoteServer::PushFollowing(int32_t serialId, int count) {
    SubscriptionKey key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Picked once, so the packs go to the same subscription even if a newer one arrives; the
        // first failure ends the loop below.
        key = LatestWithSerial(serialId);
    }
    int sent = 0;
    while (sent < count && SendPack(key, false) > 0) ++sent;
    return sent;
}

bool QuoteServer::ReadyForPushes(int32_t serialId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = subscriptions_.find(LatestWithSerial(serialId));
    // begun is set after SendPack has written a begin pack, so one sent in place of it by a fault
    // does not count.
    return found != subscriptions_.end() && found->second.begun;
}

double QuoteServer::LastValue(int32_t serialId, int64_t key, int16_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = subscriptions_.find(LatestWithSerial(serialId));
    const Security* security = ByKey(key);
    if (found == subscriptions_.end() || security == nullptr) return NAN;
    // Worked out from the pack count, before QuoteCell narrows the number, so a float field on the
    // wire may differ in the last digits.
    return FieldValue(*security, id, found->second.packs);
}

int QuoteServer::SendMarketNotice(int16_t market) {
    std::string body;
    Append<int16_t>(body, market);
    // Goes to the open quote connections, logged in or not, under serial id 0, as it belongs to no
    // subscription.
    return hub_.Push(kQuoteServerType, BuildQuoteReply(kMarketNoticeType, 0, body));
}

int QuoteServer::SendPullNotice(int16_t requestId) {
    std::string body;
    Append<int16_t>(body, requestId);
    return hub_.Push(kQuoteServerType, BuildQuoteReply(kPullNoticeType, 0, body));
}

int QuoteServer::SendRaw(const std::string& bytes) { return hub_.Push(kQuoteServerType, bytes); }

void QuoteServer::CloseAll() { hub_.CloseAll(kQuoteServerType); }

std::vector<QuoteServer::Subscription> QuoteServer::Subscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so callers can go through it without holding mutex_, which SendPack needs.
    std::vector<Subscription> all;
    for (const auto& entry : subscriptions_) all.push_back(entry.second);
    return all;
}

}  // namespace tavrin_sim
