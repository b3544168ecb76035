/*
 * Serves news queries and news subscriptions as framed JSON over long-lived connections, from a
 * feed computed out of the market's securities and a fixed menu. Serve reads frames in a loop. For
 * each one ServeFrame has Judge check a well-formed request against the connection's login, logs
 * it, lets Answer act on it, and sends the reply, altered by a pending fault if there is one. A
 * connection logs in first as "query" or "sub", which decides the requests it may make. The
 * connection threads share links_ and subscriptions_ with the streamer thread under mutex_;
 * streamMutex_ guards the push period and the stop flag.
 */
#include "sim/info_server.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "sim/frames.h"
#include "sim/quote_server.h"

namespace tavrin_sim {
namespace {

constexpr uint8_t kInfoRequestClass = 4;
// Compared with the low 32 bits of a frame's requestType; the 16 bits above them carry the message
// id and the top 16 must be zero. Message id 5 therefore arrives as 0x50000FA01.
constexpr uint64_t kInfoFrameKind = 0xFA01;
constexpr size_t kMaxRequestText = 1 << 20;
constexpr int kInfoIdleReadMs = 3600 * 1000;
// Feed makes this many items for each pair of key and content type, so two keys with three types
// give 360 before filtering.
constexpr int kFeedDays = 60;
constexpr int kFeedLastDate = 20240607;  // the feed's newest day; the same answers every run
// The content types a request may name. "35" stands apart: it selects by menu id instead of
// security key and cannot be combined with another type.
const char* const kContentCodes[] = {"27", "28", "29", "30", "34", "35"};

// A node without children is a leaf, and leaf ids are what sector requests may select; a group id
// such as "HY" is refused.
struct MenuNode {
    const char* id;
    const char* name;
    std::vector<MenuNode> children;
};

const std::vector<MenuNode>& Menu() {
    static const std::vector<MenuNode> menu = {
        {"HY", "\xe8\xa1\x8c\xe4\xb8\x9a", {{"BK0001", "\xe9\x93\xb6\xe8\xa1\x8c", {}},
                                             {"BK0002", "\xe8\xaf\x81\xe5\x88\xb8", {}}}},
        {"GN", "\xe6\xa6\x82\xe5\xbf\xb5", {{"BK1001", "\xe4\xba\xba\xe5\xb7\xa5\xe6\x99\xba\xe8\x83\xbd", {}}}},
        {"BK9001", "\xe5\x85\xa8\xe5\xb8\x82\xe5\x9c\xba", {}},
    };
    return menu;
}

// Recurses into groups. A leaf gets no NodeList member at all, rather than an empty list.
Json::Value MenuJson(const std::vector<MenuNode>& nodes) {
    Json::Value list(Json::arrayValue);
    for (const MenuNode& node : nodes) {
        Json::Value item(Json::objectValue);
        item["Id"] = node.id;
        item["Name"] = node.name;
        if (!node.children.empty()) item["NodeList"] = MenuJson(node.children);
        list.append(item);
    }
    return list;
}

void CollectLeaves(const std::vector<MenuNode>& nodes, std::vector<std::string>& ids) {
    for (const MenuNode& node : nodes) {
        if (node.children.empty()) {
            ids.push_back(node.id);
        } else {
            CollectLeaves(node.children, ids);
        }
    }
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Keeps empty items: "a,,b" gives three items, "a," gives two, and an empty text gives one empty
// item. The result is thus never an empty vector, which PushBody relies on when it takes a key by
// modulo and the first type.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> items;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t comma = text.find(',', from);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        items.push_back(text.substr(from, end - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return items;
}

// A length of 0 accepts any number of digits, but an empty text fails either way.
bool AllDigits(const std::string& text, size_t length) {
    if (text.size() != length && length != 0) return false;
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Allows one leading minus, so "-12" passes while "-" and "+12" do not.
bool IsInteger(const std::string& text) {
    const size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > start && AllDigits(text.substr(start), 0);
}

// Day `back` days before the feed's newest day, as yyyymmdd.
std::string FeedDate(int back) {
    std::tm day{};
    day.tm_year = kFeedLastDate / 10000 - 1900;
    day.tm_mon = kFeedLastDate / 100 % 100 - 1;
    // May drop to zero or below; timegm then normalises the fields in place. With back = 7 the day
    // is 0 of June, which becomes 20240531, and back = 59 gives 20240409.
    day.tm_mday = kFeedLastDate % 100 - back;
    day.tm_hour = 12;
    timegm(&day);
    return std::to_string((day.tm_year + 1900) * 10000 + (day.tm_mon + 1) * 100 + day.tm_mday);
}

const char* ContentTitle(const std::string& content) {
    if (content == "27") return "\xe5\x85\xac\xe5\x8f\xb8\xe6\x96\xb0\xe9\x97\xbb";  // company news
    if (content == "28") return "\xe8\xa1\x8c\xe4\xb8\x9a\xe6\x96\xb0\xe9\x97\xbb";  // industry news
    if (content == "29") return "\xe7\xa0\x94\xe7\xa9\xb6\xe6\x8a\xa5\xe5\x91\x8a";  // report
    if (content == "30") return "\xe5\xae\x9a\xe6\x9c\x9f\xe6\x8a\xa5\xe5\x91\x8a";  // regular report
    if (content == "34") return "\xe4\xba\xa4\xe6\x98\x93\xe6\x8f\x90\xe7\xa4\xba";  // trade info
    return "\xe6\x9d\xbf\xe5\x9d\x97\xe8\xb5\x84\xe8\xae\xaf";                       // sector news
}

const char* kMediaName = "\xe6\xa8\xa1\xe6\x8b\x9f\xe8\xb4\xa2\xe7\xbb\x8f";  // the sim's newswire

// Both lists are sorted so that order does not matter. A missing member fails the comparison just
// as an additional one does.
bool SameMembers(const Json::Value& json, std::vector<std::string> names) {
    std::vector<std::string> members = json.getMemberNames();
    std::sort(members.begin(), members.end());
    std::sort(names.begin(), names.end());
    return members == names;
}

}  // namespace

// State of one connection, created by Serve and shared through links_ so that PushNow can reach
// the socket from another thread. The login fields stay empty until Answer accepts a login, and
// later requests are compared with them.
struct InfoServer::Link {
    // Belongs to the Membership on Serve's stack, so the link has to leave links_ before Serve
    // returns.
    PushHub::Connection* connection = nullptr;
    int number = 0;
    bool loggedIn = false;
    bool held = false;  // a truncated answer went out: nothing more is sent on this connection
    std::string types, cid, location;
};

Json::Value SimNewsObject(const SimNewsItem& item) {
    Json::Value object(Json::objectValue);
    object["datetime"] = item.datetime;
    object["eitime"] = item.eitime;
    object["infoCode"] = item.infoCode;
    object["medianame"] = item.mediaName;
    object["content"] = item.content;
    // Sector news is identified by its menu id, other news by the security key; the two members
    // never appear together.
    if (item.content == "35") {
        object["menuId"] = item.code;
    } else {
        object["secuVarietyCode"] = item.key;
    }
    object["title"] = item.title;
    object["url"] = item.url;
    return object;
}

// Writes a 13-byte head and then the body: the length at offset 1, the compression type at 7 and
// the message id at 10, with zeros between. The length counts head and body together, so
// kReplyHeadSize has to agree with the bytes written here. The body is taken as it is: a caller
// that passes type 2 for gzip must have compressed it already.
std::string BuildInfoReply(uint16_t messageId, const std::string& body, uint8_t compress) {
    std::string frame(1, '\0');
    PutLittleEndian(frame, kReplyHeadSize + body.size(), 4);
    frame.push_back('\0');
    frame.push_back('\0');
    frame.push_back(static_cast<char>(compress));
    frame.push_back('\0');
    frame.push_back('\0');
    PutLittleEndian(frame, messageId, 2);
    frame.push_back('\0');
    return frame + body;
}

InfoServer::InfoServer(const Market& market, FaultBook& faults, RequestLog& log, const SessionBook& sessions,
                       PushHub& hub)
    : market_(market), faults_(faults), log_(log), sessions_(sessions), hub_(hub) {
    // Started in the constructor's body, when all members are initialised, because RunStreamer
    // uses the mutexes and the condition variable at once.
    streamer_ = std::thread([this] { RunStreamer(); });
}

InfoServer::~InfoServer() {
    {
        // The flag is set under the lock so that the streamer cannot miss the wake-up between
        // testing stopping_ and going to sleep. The join then keeps the members alive until its
        // last push is done. Threads still inside Serve are not waited for here.
        std::lock_guard<std::mutex> lock(streamMutex_);
        stopping_ = true;
    }
    streamWake_.notify_all();
    streamer_.join();
}

std::vector<std::string> InfoServer::MenuLeafIds() {
    std::vector<std::string> ids;
    CollectLeaves(Menu(), ids);
    return ids;
}

std::string InfoServer::MenuDocument() {
    Json::Value root(Json::objectValue);
    root["NodeList"] = MenuJson(Menu());
    return Compact(root);
}

// Compares numbers, not text, so "007" finds the same security as "7". Null for a text that is not
// an integer or a key no security has.
const Security* InfoServer::ByKey(const std::string& key) const {
    if (!IsInteger(key)) return nullptr;
    const int64_t value = std::strtoll(key.c_str(), nullptr, 10);
    for (const Security& security : market_.Securities()) {
        if (SimQuoteKey(security) == value) return &security;
    }
    return nullptr;
}

// Builds the items from the arguments and constants alone, so a repeated call gives the same list,
// newest first. With `blocks` the keys are menu ids and are taken as given; otherwise a key
// without a security is skipped.
std::vector<SimNewsItem> InfoServer::Feed(const std::vector<std::string>& keys, const std::string& types,
                                          bool blocks) const {
    std::vector<SimNewsItem> items;
    const std::vector<std::string> contents = Split(types);
    for (const std::string& key : keys) {
        const Security* security = blocks ? nullptr : ByKey(key);
        if (!blocks && security == nullptr) continue;
        for (const std::string& content : contents) {
            for (int back = 0; back < kFeedDays; ++back) {
                SimNewsItem item;
                const std::string date = FeedDate(back);
                // The hour depends on the type and the minute on the key's length. Type "35" gives
                // 8 + 5 = 13 and the six characters of "BK0001" give 42, so its newest item is
                // dated 20240607134200.
                const int hour = 8 + std::atoi(content.c_str()) % 10;
                const int minute = static_cast<int>(key.size() * 7 % 60);
                // Adding 100 and dropping the first digit pads to two places: hour 8 becomes 108,
                // then "08". The fixed width of 14 digits is what lets datetimes be compared as
                // strings.
                item.datetime = date + std::to_string(100 + hour).substr(1) + std::to_string(100 + minute).substr(1) + "00";
                item.eitime = date + "235900";
                item.code = blocks ? key : security->code;
                item.key = blocks ? std::string() : key;
                item.content = content;
                item.title = (blocks ? key : security->name) + ContentTitle(content) + " " + date;
                item.infoCode = "AN" + date + content + key;
                item.mediaName = kMediaName;
                item.url = "https://news.sim.invalid/" + item.infoCode;
                items.push_back(std::move(item));
            }
        }
    }
    std::sort(items.begin(), items.end(), [](const SimNewsItem& a, const SimNewsItem& b) {
        // Keys of equal length share their times within a type, so infoCode breaks the tie and
        // keeps the order the same from run to run.
        return a.datetime != b.datetime ? a.datetime > b.datetime : a.infoCode < b.infoCode;
    });
    return items;
}

void InfoServer::Serve(SimSocket& socket) {
    // Declared first so that it is destroyed last, after the link that points to its connection
    // has been removed.
    PushHub::Membership membership(hub_, kInfoServerType, socket);
    auto link = std::make_shared<Link>();
    link->connection = &membership.connection();
    link->number = membership.connection().number();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        links_[link->number] = link;
    }
    while (true) {
        RequestFrame frame;
        const FrameRead read = ReadRequestFrame(socket, frame, kMaxRequestText, kInfoIdleReadMs);
        if (read != FrameRead::Ok) {
            // An orderly close is not logged; other read failures are, with the bytes received so
            // far.
            if (read != FrameRead::Closed) log_.Add({"info", "bad frame", "", frame.bytes, "bad frame head", link->number});
            break;
        }
        if (!ServeFrame(*link, frame.bytes, frame.text)) break;
    }
    // Taken by PushNow for the whole of its sending, so the connection cannot vanish under a push.
    // Subscriptions end with the connection that added them.
    std::lock_guard<std::mutex> lock(mutex_);
    links_.erase(link->number);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        it = it->second.connection == link->number ? subscriptions_.erase(it) : std::next(it);
    }
}

// Returns false when the connection is to end. The request is logged and carried out before a
// fault is looked up, so a login or subscription takes effect even if its reply is dropped,
// delayed or spoiled.
bool InfoServer::ServeFrame(Link& link, const std::string& bytes, const std::string& text) {
    const RequestHead head = ParseRequestHead(bytes);
    const uint16_t messageId = static_cast<uint16_t>((head.requestType >> 32) & 0xFFFF);
    Json::Value json;
    std::string name;
    std::string refusal;
    if ((head.requestType & 0xFFFFFFFF) != kInfoFrameKind || (head.requestType >> 48) != 0 ||
        head.requestClass != kInfoRequestClass) {
        refusal = "frame head is not an information request";
    } else {
        Json::CharReaderBuilder builder;
        // Rejects text that follows the JSON object in the same frame.
        builder["failIfExtra"] = true;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &json, &errors) || !json.isObject()) {
            refusal = "body is not a JSON object";
        } else {
            // A missing or non-string "request" leaves the name empty. Judge accepts no empty
            // name, so such a frame always ends the connection below.
            name = json["request"].isString() ? json["request"].asString() : std::string();
            refusal = Judge(link, messageId, json, name);
        }
    }
    log_.Add({"info", name.empty() ? "unknown" : name, text, bytes, refusal, link.number});
    if (!refusal.empty() && name.empty()) return false;  // not a request of this server at all

    std::string body;
    if (refusal.empty()) {
        body = Answer(link, messageId, json, name);
    } else if (name == "quanInformationQuery") {
        body = "{\"code\":400,\"msg\":\"" + refusal + "\"}";
    } else {
        body = "{\"msg\":\"false\",\"error\":\"" + refusal + "\"}";
    }

    // Tested before Take, so a connection already stalled uses up no further fault.
    if (link.held) return true;
    std::optional<Fault> fault = faults_.Take(kInfoServerType, name);
    if (!fault) return link.connection->Send(BuildInfoReply(messageId, body));
    switch (fault->kind) {
        case FaultKind::Silent: return true;  // this one goes unanswered
        case FaultKind::Deaf:
            faults_.NoteStalled(1);
            // Reads nothing more while the peer keeps the connection open; the loop ends once the
            // wait reports otherwise, and the stalled count is then taken back.
            while (WaitWhileOpen(link.connection->socket(), 1000)) {
            }
            faults_.NoteStalled(-1);
            return false;
        case FaultKind::Drop: return false;
        case FaultKind::Delay:
            // Holds up this connection's thread, so requests the client sends meanwhile wait as
            // well.
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
            return link.connection->Send(BuildInfoReply(messageId, body));
        case FaultKind::HeaderOnly: return link.connection->Send(BuildInfoReply(messageId, ""));
        case FaultKind::Stall: {
            const std::string reply = BuildInfoReply(messageId, body);
            // The head still announces the full length. With a body of 500 bytes and keepBytes =
            // 10 the client waits for 490 more, and the connection stays open without answering
            // later requests.
            link.held = true;
            return link.connection->Send(reply.substr(0, std::min(reply.size(), kReplyHeadSize + fault->keepBytes)));
        }
        case FaultKind::BadCompress:
            // The body stays uncompressed; just the type in the head changes.
            return link.connection->Send(BuildInfoReply(messageId, body, fault->compressType));
        // Begins like a gzip stream and is marked as one, but cannot be unpacked.
        case FaultKind::CorruptGzip: return link.connection->Send(BuildInfoReply(messageId, "\x1f\x8b\x08garbage", 2));
        case FaultKind::Answer:
            return link.connection->Send(BuildInfoReply(messageId, fault->gzip ? GzipCompress(fault->text) : fault->text,
                                                        fault->gzip ? 2 : 0));
        // Fault kinds not listed above get the regular body, properly gzipped.
        default: return link.connection->Send(BuildInfoReply(messageId, GzipCompress(body), 2));
    }
}

// Returns the reason for a refusal, or an empty string when the request is accepted. It changes
// nothing: the login is stored by Answer, so the rules here see the state left by earlier
// requests.
std::string InfoServer::Judge(Link& link, uint16_t messageId, const Json::Value& json, const std::string& name) const {
    // Runs first because asString throws on arrays and objects. Absent members read as an empty
    // string below, and the SameMembers checks report them.
    for (const std::string& member : json.getMemberNames()) {
        if (!json[member].isString()) return "member " + member + " is not a string";
    }
    const std::string cid = json["cid"].asString();
    const std::string types = json["types"].asString();
    if (name == "quanInformationLogin") {
        if (!SameMembers(json, {"request", "cid", "types", "locationID"})) return "login members";
        if (link.loggedIn) return "a second login on one connection";
        if (messageId == 0) return "login under message id 0";
        if (!sessions_.KnownUniqueId(cid)) return "cid names no session";
        if (json["locationID"].asString().empty()) return "empty locationID";
        if (types != "query" && types != "sub") return "login types";
        return std::string();
    }
    if (!link.loggedIn) return "first frame is not the login";
    if (cid != link.cid) return "cid differs from the login's";
    if (name == "quanInformationHeart") {
        if (!SameMembers(json, {"request", "cid", "types", "locationID"})) return "heart members";
        // Heartbeats are the one request that must use message id 0; login and the others are
        // refused under it.
        if (messageId != 0) return "heart not under message id 0";
        if (types != link.types || json["locationID"].asString() != link.location) return "heart of another login";
        return std::string();
    }
    if (messageId == 0) return "request under message id 0";
    if (name == "quanInformationMenu") {
        if (!SameMembers(json, {"request", "cid"})) return "menu members";
        return link.types == "query" ? std::string() : "menu on a subscription connection";
    }
    // Decides which member must carry the selection. A mixed "27,35" is not a sector request here
    // and is turned away in checkSelection.
    const bool sector = types == "35";
    const char* selector = sector ? "menuIds" : "secuVarietyCodes";
    // Empty selections need no check of their own: Split yields one empty item, which matches no
    // content type, menu leaf or security.
    auto checkSelection = [&]() -> std::string {
        const std::vector<std::string> contents = Split(types);
        for (const std::string& content : contents) {
            if (std::find(std::begin(kContentCodes), std::end(kContentCodes), content) == std::end(kContentCodes)) {
                return "unknown content type " + content;
            }
            if (content == "35" && contents.size() > 1) return "sector news with another type";
        }
        const std::vector<std::string> leaves = MenuLeafIds();
        for (const std::string& key : Split(json[selector].asString())) {
            if (sector && std::find(leaves.begin(), leaves.end(), key) == leaves.end()) return "unknown menu id " + key;
            if (!sector && ByKey(key) == nullptr) return "unknown security key " + key;
        }
        return std::string();
    };
    if (name == "quanInformationQuery") {
        if (!SameMembers(json, {"request", "cid", selector, "types", "starttime", "endtime", "count", "mode"})) {
            return "query members";
        }
        if (link.types != "query") return "query on a subscription connection";
        const std::string mode = json["mode"].asString();
        const std::string start = json["starttime"].asString();
        const std::string end = json["endtime"].asString();
        const std::string count = json["count"].asString();
        if (!end.empty() && !AllDigits(end, 14)) return "endtime is not 14 digits";
        // Mode 1 asks for a time window with an optional end; mode 2 asks for a count, also with
        // an optional end. A negative count passes and cuts nothing in QueryAnswer.
        if (mode == "1") {
            if (!AllDigits(start, 14) || !count.empty()) return "mode 1 takes a starttime and no count";
            // Comparing as text is enough because both are known to be 14 digits at this point.
            if (!end.empty() && end < start) return "endtime before starttime";
        } else if (mode == "2") {
            if (!start.empty() || !IsInteger(count) || std::atoi(count.c_str()) == 0) return "mode 2 takes a count";
        } else {
            return "mode is not 1 or 2";
        }
        return checkSelection();
    }
    if (name == "quanInformationSub") {
        if (link.types != "sub") return "subscription on a query connection";
        if (json["locationID"].asString() != link.location) return "locationID differs from the login's";
        const std::string operate = json["operate"].asString();
        const std::string subId = json["subId"].asString();
        if (operate == "add") {
            if (!SameMembers(json, {"request", "cid", "locationID", selector, "types", "operate", "subId"})) {
                return "add members";
            }
            if (!AllDigits(subId, 0) || std::atoi(subId.c_str()) <= 0) return "subId is not a serial id";
            return checkSelection();
        }
        if (!SameMembers(json, {"request", "cid", "locationID", "operate", "subId"})) return "cancel members";
        // The placeholder id "0" belongs to removeAll, which is why neither add nor remove accepts
        // it.
        if (operate == "removeAll") return subId == "0" ? std::string() : "removeAll with a subId";
        if (operate == "remove") return AllDigits(subId, 0) && subId != "0" ? std::string() : "remove without a subId";
        return "unknown operate";
    }
    return "unknown request";
}

// Expects a request that Judge has accepted and does not check it again; a name not handled above
// the subscription part is taken to be a subscription.
std::string InfoServer::Answer(Link& link, uint16_t messageId, const Json::Value& json, const std::string& name) {
    if (name == "quanInformationLogin") {
        // Leaves loggedIn unset, so the client may try to log in again on the same connection.
        if (refuseLogin_) return "{\"msg\":\"false\"}";
        link.loggedIn = true;
        link.cid = json["cid"].asString();
        link.types = json["types"].asString();
        link.location = json["locationID"].asString();
        ++logins_;
        return "{\"msg\":\"true\"}";
    }
    if (name == "quanInformationHeart") return "{\"msg\":\"true\"}";
    if (name == "quanInformationMenu") return MenuDocument();
    if (name == "quanInformationQuery") return QueryAnswer(json);
    // Subscriptions.
    const std::string operate = json["operate"].asString();
    const int subId = std::atoi(json["subId"].asString().c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    if (operate == "add") {
        Subscription subscription;
        subscription.connection = link.number;
        subscription.subId = subId;
        // Kept because later pushes go out under the message id of the add request.
        subscription.messageId = messageId;
        subscription.types = json["types"].asString();
        subscription.keys = Split(json[subscription.types == "35" ? "menuIds" : "secuVarietyCodes"].asString());
        subscription.body = Compact(json);
        // Keyed by subId alone, across all connections: adding an id again replaces the earlier
        // subscription, and its push count starts over.
        subscriptions_[subId] = subscription;
    } else if (operate == "remove") {
        subscriptions_.erase(subId);
    } else {
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            it = it->second.connection == link.number ? subscriptions_.erase(it) : std::next(it);
        }
    }
    return "{\"msg\":\"true\",\"subId\":\"" + json["subId"].asString() + "\"}";
}

std::string InfoServer::QueryAnswer(const Json::Value& json) const {
    const std::string types = json["types"].asString();
    const bool blocks = types == "35";
    std::vector<SimNewsItem> items =
        Feed(Split(json[blocks ? "menuIds" : "secuVarietyCodes"].asString()), types, blocks);
    const std::string start = json["starttime"].asString();
    const std::string end = json["endtime"].asString();
    std::vector<SimNewsItem> chosen;
    for (SimNewsItem& item : items) {
        // Both ends of the window are inclusive. One key and one type from 20240605000000 with no
        // end give three records, for June 5, 6 and 7.
        if (!end.empty() && item.datetime > end) continue;
        if (!start.empty() && item.datetime < start) continue;
        chosen.push_back(std::move(item));
    }
    if (json["mode"].asString() == "2") {
        const int count = std::atoi(json["count"].asString().c_str());
        // The list is newest first, so shortening it keeps the latest items. One key with types
        // "27,28" has 120 items, and a count of 10 leaves both types for the five newest days.
        if (count > 0 && chosen.size() > static_cast<size_t>(count)) chosen.resize(static_cast<size_t>(count));
    }
    Json::Value root(Json::objectValue);
    // Checked after the count is applied, so a small count brings a wide selection under the
    // limit. Above it the answer has no records, not a shortened list.
    if (chosen.size() > kMaxAnswerRecords) {
        root["code"] = 201;
        root["msg"] = "data size too large";
        return Compact(root);
    }
    root["code"] = 200;
    root["count"] = static_cast<int>(chosen.size());
    Json::Value records(Json::arrayValue);
    for (const SimNewsItem& item : chosen) records.append(SimNewsObject(item));
    root["record"] = records;
    return Compact(root);
}

// Push n of a subscription: one item on its n-th key, the serial number in its infoCode.
std::string InfoServer::PushBody(Subscription& subscription) const {
    // Changes the stored subscription, so the caller must hold mutex_, as PushNow does. With two
    // keys, pushes 1, 2 and 3 use the first, second and first key.
    const int n = ++subscription.pushed;
    const bool blocks = subscription.types == "35";
    const std::string& key = subscription.keys[static_cast<size_t>(n - 1) % subscription.keys.size()];
    // A subscription to several types is pushed items of its first type only.
    const std::string content = Split(subscription.types).front();
    std::vector<SimNewsItem> items = Feed({key}, content, blocks);
    SimNewsItem item = items.empty() ? SimNewsItem() : items.front();
    // Replaces the feed's code, which would repeat between pushes: push 3 of subscription 7
    // becomes "PUSH7-3".
    item.infoCode = "PUSH" + std::to_string(subscription.subId) + "-" + std::to_string(n);
    item.title += " #" + std::to_string(n);
    // Lengthens the title with dots so that pushes can be made as large as wanted.
    item.title.append(pushPadding_.load(), '.');
    Json::Value root(Json::objectValue);
    root["request"] = "quanInformationSubQuery";
    root["subId"] = std::to_string(subscription.subId);
    root["count"] = 1;
    Json::Value records(Json::arrayValue);
    records.append(SimNewsObject(item));
    root["record"] = records;
    return Compact(root);
}

// Returns how many pushes were sent: 0 when the subscription or its connection is gone, fewer than
// `count` when a send fails. A failed push has already used its serial number.
int InfoServer::PushNow(int subId, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = subscriptions_.find(subId);
    if (found == subscriptions_.end()) return 0;
    auto link = links_.find(found->second.connection);
    if (link == links_.end()) return 0;
    int sent = 0;
    for (; sent < count; ++sent) {
        const std::string frame = BuildInfoReply(found->second.messageId, PushBody(found->second));
        if (!link->second->connection->Send(frame)) break;
    }
    return sent;
}

void InfoServer::SetPushPeriod(int milliseconds) {
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        // Zero or less pauses the streamer. Changing one positive period to another ends the
        // current wait early, so a round of pushes follows at once.
        pushPeriodMs_ = milliseconds;
    }
    streamWake_.notify_all();
}

void InfoServer::RunStreamer() {
    std::unique_lock<std::mutex> lock(streamMutex_);
    while (!stopping_) {
        if (pushPeriodMs_ <= 0) {
            streamWake_.wait(lock);
            continue;
        }
        streamWake_.wait_for(lock, std::chrono::milliseconds(pushPeriodMs_));
        if (stopping_ || pushPeriodMs_ <= 0) continue;
        // Released while pushing so that a slow client holds up neither SetPushPeriod nor the
        // destructor's setting of the flag.
        lock.unlock();
        std::vector<int> ids;
        {
            std::lock_guard<std::mutex> subs(mutex_);
            // Copies the ids first because PushNow locks mutex_ itself and would deadlock inside
            // this block. An id removed in between makes PushNow return 0.
            for (const auto& entry : subscriptions_) ids.push_back(entry.first);
        }
        for (int id : ids) PushNow(id, 1);
        lock.lock();
    }
}

void InfoServer::CloseAll() { hub_.CloseAll(kInfoServerType); }

// Hands out copies, so the caller can read them without the lock while pushes and cancellations go
// on.
std::vector<InfoServer::Subscription> InfoServer::Subscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Subscription> all;
    for (const auto& entry : subscriptions_) all.push_back(entry.second);
    return all;
}

}  // namespace tavrin_sim
