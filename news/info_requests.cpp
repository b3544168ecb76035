/*
 * Builds the JSON bodies of the news requests, decodes their answers and hands each outcome to a
 * waiting caller or a callback. A build checks its input and ends in SetBody; the manager then
 * sends the body, and the answer comes back through ParseReply. Query, subscription and push
 * answers end in Complete, which stores result and table before it signals, while login and heart
 * answers signal nothing. A caller that waits needs PrepareWait before the request is sent. Sector
 * news adds a round trip of its own, since a menu query must confirm the ids before the actual
 * request is built.
 */
#include "news/info_requests.h"

#include <json/json.h>

#include <new>

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "core/timing.h"
#include "core/text_helpers.h"
#include "interface/code_info_mgr.h"
#include "interface/request_record.h"
#include "news/info_frames.h"
#include "news/info_mgr.h"
#include "news/news_arguments.h"
#include "news/news_tables.h"
#include "session/callback_delivery.h"
#include "session/json_writer.h"
#include "session/login_info_mgr.h"
#include "session/notice_thread.h"
#include "session/server_files.h"

namespace tavrin {
namespace {

bool KnownTypes(const std::string& types) { return types == "query" || types == "sub"; }

// "menuIds" for sector news, else the code keys as "secuVarietyCodes".
void WriteSelection(Json::Value& json, const NewsSelection& selection) {
    if (selection.blocks) {
        json["menuIds"] = selection.menuIds;
    } else {
        // The keys go out as one comma-joined string, not as a JSON array: keys 11 and 12 become
        // "11,12".
        json["secuVarietyCodes"] = JoinStrings(selection.codeKeys, ',');
    }
    json["types"] = selection.types;
}

Json::Value SessionRequest(const char* request) {
    Json::Value json(Json::objectValue);
    json["request"] = request;
    // The session id is read when the body is built, so a body kept for later still carries the id
    // of that moment.
    json["cid"] = GetLoginInfoMgr().GetUniqueId();
    return json;
}

}  // namespace

// ---- CInfoBase ------------------------------------------------------------------------------

CInfoBase::CInfoBase(const char* name, int countdown) : name_(name), ticks_(countdown), countdown_(countdown) {}

CInfoBase::~CInfoBase() {
    // Frees a table nobody took; after TakeTable the pointer is null, so the caller's table is not
    // freed a second time.
    clistchunkwraper::ReleaseRecord(table_);
    GetBlockEventPool().Put(event_);
}

int CInfoBase::CheckLogin() { return GetLoginInfoMgr().GetLoginError(); }

// A request whose hand-over to the time-out worker found no memory stays pending: the next tick
// tries again.
int CInfoBase::TickTimeout() { return countdown_.fetch_sub(1) <= 1 ? TK_ERR_SERVICE_TIMEOUT : TK_SUCCESS; }

uint32_t CInfoBase::AnswerWaitMs() const {
    // Counts from the fixed start value, not from the running countdown, so ticks already passed
    // do not shorten the wait: 30 ticks give 31 timer periods, 300 give 301.
    return static_cast<uint32_t>(ticks_ + 1) * TimingMs(Timing::ProcessTimerPeriodMs);
}

// Without an event the answer is false at once, which looks to the caller just like a passed
// deadline.
bool CInfoBase::Wait() { return event_ && event_->Wait(AnswerWaitMs()); }

// Has to run before the request is sent: Signal picks its route by whether an event is present,
// and the answer may arrive on another thread before the sender returns. A throwing pool and an
// empty result both become the same failure code.
int CInfoBase::PrepareWait() {
    try {
        event_ = GetBlockEventPool().Get();
    } catch (const std::bad_alloc&) {
        return TK_ERR_OUT_OF_MEMORY;
    }
    return event_ ? TK_SUCCESS : TK_ERR_OUT_OF_MEMORY;
}

void CInfoBase::Signal() {
    // The event wins over the callback. A subscribe request has both: its answer only wakes the
    // caller, and the callback is left for the pushes.
    if (event_) {
        event_->Signal();
        return;
    }
    if (callback_ == nullptr) return;
    _tagTKMSG message{kMessageVersion, result_ == 0 ? 1 : 0, result_, requestId_, serialId_,
                      result_ == 0 ? table_ : nullptr};
    InvokeCallback(callback_, message, user_);
}

void CInfoBase::Fail(int code) {
    clistchunkwraper::ReleaseRecord(table_);
    table_ = nullptr;
    // Set before Signal, because the woken caller reads the result straight away.
    result_ = code;
    Signal();
}

_tagTKDATA* CInfoBase::TakeTable() {
    _tagTKDATA* table = table_;
    table_ = nullptr;
    return table;
}

void CInfoBase::SetBody(const Json::Value& request, bool record) {
    const std::string text = WriteCompactJson(request, NonAscii::Escaped);
    // The text has its non-ASCII characters escaped, so it reads the same in ANSI and UTF-8; that
    // is why it can stand in as the body when the conversion fails.
    if (!AnsiToUtf8(text.c_str(), body_)) body_ = text;
    if (record) RecordCommand(name_, text, kInfoServerType);
}

// Takes ownership of the table whatever the result: a failure frees it at once, so a request never
// holds data together with an error. A table left from an earlier completion is released before it
// is replaced.
int CInfoBase::Complete(int result, _tagTKDATA* table) {
    if (result != TK_SUCCESS) {
        clistchunkwraper::ReleaseRecord(table);
        table = nullptr;
    }
    clistchunkwraper::ReleaseRecord(table_);
    table_ = table;
    result_ = result;
    Signal();
    return result;
}

// ---- Heart and login ------------------------------------------------------------------------

int CInfoHeart::BuildRequest(const std::string& types) {
    if (!KnownTypes(types)) return TK_ERR_PARAMETER;
    Json::Value json = SessionRequest("quanInformationHeart");
    if (json["cid"].asString().empty()) return TK_ERR_NOT_LOGGED_IN;
    json["types"] = types;
    json["locationID"] = GetLoginInfoMgr().GetLocationId();
    SetBody(json, false);
    return TK_SUCCESS;
}

int CInfoLogin::BuildRequest(const std::string& types) {
    if (!KnownTypes(types)) return TK_ERR_PARAMETER;
    Json::Value json = SessionRequest("quanInformationLogin");
    if (json["cid"].asString().empty()) return TK_ERR_NOT_LOGGED_IN;
    // Kept for ParseReply, which chooses the refusal code by it.
    types_ = types;
    json["types"] = types;
    json["locationID"] = GetLoginInfoMgr().GetLocationId();
    SetBody(json, true);
    return TK_SUCCESS;
}

int CInfoLogin::ParseReply(int received, const std::string& text) {
    if (received != TK_SUCCESS) return result_ = received;
    Json::Value root;
    // The object check comes before the lookup below, since jsoncpp does not allow a lookup by
    // name on an array or a plain value.
    if (!ReadJsonText(text, root) || !root.isObject()) {
        LogError("%s string is not json, parse fail, sData:%s\n", name_.c_str(), text.c_str());
        return result_ = TK_ERR_PARSE_DATA;
    }
    const Json::Value& message = root["msg"];
    // Only the string "true" passes. A JSON boolean true, or a missing "msg", counts as a refused
    // login.
    if (message.isString() && message.asString() == "true") return result_ = TK_SUCCESS;
    return result_ = types_ == "query" ? TK_ERR_INFO_QUERY_LOGIN_VALIDATION : TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION;
}

// ---- Selections -----------------------------------------------------------------------------

int BuildNewsSelection(const char* codes, const char* content, NewsSelection& selection,
                       std::vector<std::string>& malformed) {
    if (int code = ParseContentTypes(content, selection.types)) return code;
    if (selection.types == kSectorNewsType) {
        if (int code = ParseMenuIdList(codes, selection.menuIds, malformed)) return code;
        // Blocks the calling thread until the menu answer or the query deadline, so this must not
        // run on the worker that delivers query answers.
        if (int code = QueryBlockMenu(selection.menuIds)) return code;
        SplitString(selection.menuIds, ",", selection.codes);
        selection.blocks = true;
        return TK_SUCCESS;
    }
    std::vector<CodeInfo> records;
    if (int code = GetCodeInfoMgr().GetCodeInfosEx(codes, records, malformed, false)) return code;
    // The two lists stay in step, one entry per record: the keys go into the request, the code
    // texts are what a subscription keeps.
    for (const CodeInfo& record : records) {
        selection.codes.push_back(record.code);
        selection.codeKeys.push_back(Int64ToString(record.codeKey));
    }
    return TK_SUCCESS;
}

// ---- Queries --------------------------------------------------------------------------------

int CInfoQuery::BuildRequest(const char* codes, const char* content, int mode, const char* options) {
    if (codes == nullptr || codes[0] == '\0' || content == nullptr || content[0] == '\0' || options == nullptr ||
        options[0] == '\0') {
        return TK_ERR_IN_PARAM_NULL;
    }
    NewsSelection selection;
    // Malformed codes go into the member, so they can still be read through Malformed when the
    // build fails.
    if (int code = BuildNewsSelection(codes, content, selection, malformed_)) return code;
    // Checked only after the selection, so mode 3 with unusable codes reports the code error, and
    // with good codes the parameter error.
    if (mode != 1 && mode != 2) return TK_ERR_PARAMETER;
    const std::string modeText = std::to_string(mode);
    std::string start, end, count;
    if (int code = ParseNewsOptions(options, modeText, start, end, count)) return code;
    Json::Value json = SessionRequest("quanInformationQuery");
    WriteSelection(json, selection);
    json["starttime"] = start;
    json["endtime"] = end;
    json["count"] = count;
    json["mode"] = modeText;
    SetBody(json, true);
    return TK_SUCCESS;
}

int CInfoQuery::ParseReply(int received, const std::string& text) {
    _tagTKDATA* table = nullptr;
    const int result = DecodeNewsDocument(received, text, true, name_.c_str(), &table);
    return Complete(result, table);
}

int CBkInfoQuery::BuildRequest() {
    SetBody(SessionRequest("quanInformationMenu"), true);
    return TK_SUCCESS;
}

int CBkInfoQuery::ParseReply(int received, const std::string& text) {
    if (received != TK_SUCCESS) return Complete(received, nullptr);
    CBkInfoStaticFunc menu;
    std::vector<std::string> leaves;
    int result = menu.Parse(text);
    if (result == TK_SUCCESS) result = menu.GetLeafIds(leaves);
    if (result != TK_SUCCESS) {
        LogError("%s CBkInfoStaticFunc parse fail !!\n", name_.c_str());
        return Complete(result, nullptr);
    }
    // In check mode the verdict on the ids becomes the request's result and no table is built, so
    // the waiting caller gets the verdict directly.
    if (checkMode_ == 1) return Complete(CheckMenuIds(checkText_, leaves), nullptr);
    _tagTKDATA* table = nullptr;
    result = menu.BuildMenuTable(leaves, MenuColumns(), &table);
    return Complete(result, table);
}

int QueryBlockMenu(const std::string& ids) {
    auto request = std::make_shared<CBkInfoQuery>();
    if (int code = request->CheckLogin()) {
        LogError("account is not on-line.\n");
        return code;
    }
    request->BuildRequest();
    // Set before sending, as the reply worker may read the mode and ids as soon as the request is
    // out.
    request->CheckIds(ids);
    if (int code = request->PrepareWait()) return code;
    CInfoMgr& manager = GetInfoMgr();
    // The request is shared with the pending map, so it stays valid for a late answer even when
    // this caller has given up waiting.
    if (int code = manager.SendQuery(request)) return code;
    return manager.AwaitQueryAnswer(*request);
}

// ---- Subscriptions --------------------------------------------------------------------------

int CInfoAddSub::BuildRequest(const char* codes, const char* content, TKCallback callback, void* user) {
    if (codes == nullptr || codes[0] == '\0' || content == nullptr || content[0] == '\0') {
        return TK_ERR_IN_PARAM_NULL;
    }
    callback_ = callback;
    user_ = user;
    NewsSelection selection;
    if (int code = BuildNewsSelection(codes, content, selection, malformed_)) return code;
    blocks_ = selection.blocks;
    codes_ = selection.codes;
    Json::Value json = SessionRequest("quanInformationSub");
    json["locationID"] = GetLoginInfoMgr().GetLocationId();
    WriteSelection(json, selection);
    json["operate"] = "add";
    // The serial id must be set before the build; otherwise the initial -1 goes out as "-1" and
    // pushes cannot be matched to the subscription.
    json["subId"] = std::to_string(serialId_);
    SetBody(json, true);
    return TK_SUCCESS;
}

int CInfoAddSub::ParseReply(int received, const std::string& text) {
    int result = received;
    Json::Value root;
    // Success needs only an answer that parses as JSON; its fields are not read. Cancels inherit
    // this.
    if (result == TK_SUCCESS && !ReadJsonText(text, root)) {
        LogError("%s string is not json, parse fail, sData:%s\n", name_.c_str(), text.c_str());
        result = TK_ERR_PARSE_DATA;
    }
    return Complete(result, nullptr);
}

uint32_t CInfoAddSub::AnswerWaitMs() const { return TimingMs(Timing::InfoSubscribeWaitMs); }

std::unique_ptr<CInfoAddSub> CInfoAddSub::Clone() const {
    std::unique_ptr<CInfoAddSub> copy(new (std::nothrow) CInfoAddSub(name_.c_str()));
    if (!copy) return nullptr;
    copy->messageId_ = messageId_;
    copy->body_ = body_;
    // The copy goes on with the ticks that are left: cloned after 4 of 30 ticks, it has 26. The
    // connection run and the first-push mark are not copied and start at their defaults.
    copy->countdown_ = countdown_.load();
    copy->callback_ = callback_;
    copy->user_ = user_;
    copy->serialId_ = serialId_;
    copy->requestId_ = requestId_;
    copy->blocks_ = blocks_;
    copy->codes_ = codes_;
    copy->malformed_ = malformed_;
    // The copy needs an event of its own, since an event has a single owner; if none can be had,
    // the half-made copy is dropped.
    if (copy->PrepareWait() != TK_SUCCESS) return nullptr;
    return copy;
}

// Sets no callback, so the outcome reaches the caller only through the wait event. Serial id 0
// goes out as "removeAll" with subId "0".
int CInfoCancelSub::BuildRequest(int serialId) {
    serialId_ = serialId;
    Json::Value json = SessionRequest("quanInformationSub");
    json["locationID"] = GetLoginInfoMgr().GetLocationId();
    json["operate"] = serialId == 0 ? "removeAll" : "remove";
    json["subId"] = std::to_string(serialId);
    SetBody(json, true);
    return TK_SUCCESS;
}

// ---- Pushes ---------------------------------------------------------------------------------

int CInfoSubscribe::ParseReply(int received, const std::string& text) {
    _tagTKDATA* table = nullptr;
    const int result = DecodeNewsDocument(received, text, false, name_.c_str(), &table);
    // Complete calls the Signal override below, so the subscriber's callback is invoked before
    // this returns.
    return Complete(result, table);
}

void CInfoSubscribe::DeliverError(int code) {
    result_ = code;
    table_ = nullptr;
    Signal();
}

// Ignores any wait event and marks data with 2 where the base class uses 1: a good push for
// subscription 7 carries 2, 0, 10002, 7 and the table after the version. A subscription without
// its own callback falls back to the main one.
void CInfoSubscribe::Signal() {
    _tagTKMSG message{kMessageVersion, result_ == 0 ? 2 : 0, result_, requestId_, serialId_,
                      result_ == 0 ? table_ : nullptr};
    if (callback_ != nullptr) {
        InvokeCallback(callback_, message, user_);
        return;
    }
    DeliverToMainCallback(message, user_);
}

}  // namespace tavrin
