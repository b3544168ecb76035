/*
 * Fetches the user's own block list, or the members of one block, and turns the JSON answer into a
 * result record. Both request classes compose their message with ComposeMessage and decode with
 * DecodeList, differing only in command, service and JSON member names. CheckFlow asks for
 * authorisation without counting; DecodeList authorises and counts one use, but only after the
 * record has been built and handed over.
 */
#include "requests/user_blocks.h"

#include <json/json.h>

#include <cstdio>
#include <vector>

#include "core/allocation_failure.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_decoder.h"
#include "interface/frame_heads.h"
#include "platform/codepage.h"
#include "requests/request_text.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_files.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

// U+25CE in code page 936.
constexpr const char* kSeparatorGbk = "\xA1\xF2";

// A JSON string value: quote, backslash and control characters escaped, other bytes as they are.
std::string JsonQuoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The escape takes six characters and its terminator, seven of the eight bytes. The
            // cast to unsigned keeps bytes from 0x80 up, as UTF-8 has them, from counting as
            // negative and being escaped.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

struct BlockItem {
    std::string id;  // both UTF-8, as the answer has them
    std::string name;
};

}  // namespace

std::string UserBlockSeparator() { return GbkToAnsi(kSeparatorGbk); }

// ---- ccustblock -----------------------------------------------------------------------------

ccustblock::ccustblock() { SetServerType(kServerZXGFW); }

// With "|" standing for the separator, the list request reads 1001|<user
// id>|UserBlockService|api|1|{"SearchType":1}.
std::string ccustblock::ComposeMessage(const char* command, const char* service, const std::string& argument) {
    const std::string separator = UserBlockSeparator();
    return std::string(command) + separator + GetLoginInfoMgr().GetUniqueIdN() + separator + service + separator +
           "api" + separator + "1" + separator + argument;
}

int ccustblock::BuildRequest(void**, std::string& request, const char*, const char*, const char*, const char*,
                             const char*, const void*, int) {
    request = ComposeMessage("1001", "UserBlockService", "{\"SearchType\":1}");
    return TK_SUCCESS;
}

int ccustblock::PackRequest(const std::string& request, std::unique_ptr<char[]>& frame, int64_t& frameLength) {
    return PackFrame(kUserBlockRequestType, 0, request.data(), static_cast<int64_t>(request.size()), frame,
                     frameLength);
}

// The count of 0 asks for authorisation alone; the use itself is counted by DecodeList with a
// count of 1.
int ccustblock::CheckFlow() {
    return FlowAuthAndCount(GetZxgSectorFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 0, 0, nullptr);
}

int ccustblock::ParseAnswer(void** result, const char* answer, int64_t) {
    return DecodeList(result, answer, "BlockList", "BlockId", "BlockName");
}

// Works in two stages: the JSON is first read into plain items inside the try block, then the
// record is built from them. A reply that breaks off halfway therefore never leaves a partly
// filled record.
int ccustblock::DecodeList(void** result, const char* answer, const char* listName, const char* idName,
                           const char* nameName) const {
    if (answer == nullptr) return TK_ERR_PARSE_DATA;
    Json::Value root;
    if (!ReadJsonText(answer, root)) {
        LogError("ret is not json, parse fail. ret:%s\n", answer);
        return TK_ERR_PARSE_DATA;
    }
    std::vector<BlockItem> items;
    try {
        // A reply without "Code", or one that is no object, gets "9999" and so fails the check
        // below. A numeric 0 passes too, because asString turns it into "0".
        const std::string code = root.isObject() && root.isMember("Code") ? root["Code"].asString() : "9999";
        const std::string message = root.isObject() && root.isMember("Msg") ? root["Msg"].asString() : "";
        if (code != "0") {
            std::string ansi;
            Utf8ToAnsi(message.c_str(), ansi);
            LogError("code is %s:%s\n", code.c_str(), ansi.c_str());
            return TK_ERR_PARSE_DATA;
        }
        // The root is an object here, since anything else has failed with "9999". A missing "Data"
        // reads as null and is refused below.
        const Json::Value& data = root["Data"];
        if (data.isNull() || ((data.isArray() || data.isObject()) && data.empty())) {
            LogError("vData is empty\n");
            return TK_ERR_PARSE_DATA;
        }
        const Json::Value& list = data[listName];
        if (!list.isArray()) {
            LogError("v%s is not array\n", listName);
            return TK_ERR_PARSE_DATA;
        }
        // An empty array is a valid answer from a user without entries, so it gets the no-data
        // code and not the parse error.
        if (list.empty()) return TK_ERR_NO_DATA;
        for (const Json::Value& item : list) {
            BlockItem entry;
            entry.id = item.isMember(idName) ? item[idName].asString() : "";
            entry.name = item.isMember(nameName) ? item[nameName].asString() : "";
            items.push_back(std::move(entry));
        }
    } catch (const Json::Exception& failure) {
        // Comes before the log line and the return, so that a failure it throws on is not reported
        // as a parse error.
        RethrowAllocationFailure(failure);
        LogError("json parse fail. ret:%s\n", answer);
        return TK_ERR_PARSE_DATA;
    }

    const int64_t count = static_cast<int64_t>(items.size());
    std::vector<std::string> codes;
    codes.reserve(items.size());
    // The record's codes are converted to ANSI here, while the cells further down are made from
    // the UTF-8 texts of the answer.
    for (const BlockItem& item : items) {
        codes.emplace_back();
        if (!Utf8ToAnsi(item.id.c_str(), codes.back())) return TK_ERR_OUT_OF_MEMORY;
    }
    DataRecordBuilder builder;
    // Each step runs only while the code is still success, so the first failure is the one
    // returned.
    int code = builder.Create(ResultBudget(count, 2, 1, 1.5f));
    if (code == TK_SUCCESS) code = builder.CopyCodes(codes);
    if (code == TK_SUCCESS) code = builder.CopyIndicators({"SECUCODE", "SECURITYSHORTNAME"});
    if (code == TK_SUCCESS) code = builder.CopyDates({GetLocalDateString()});
    if (code == TK_SUCCESS) code = builder.AllocValues(count * 2);
    for (int64_t i = 0; code == TK_SUCCESS && i < count; ++i) {
        // Values lie item by item, two cells each: item 3 has its code in cell 6 and its name in
        // cell 7.
        _tagTKVARIENT* cells = builder.Record()->valueArray + 2 * i;
        const BlockItem& item = items[static_cast<size_t>(i)];
        code = StringToVariant(builder.Arena(), item.id, cells[0]);
        if (code == TK_SUCCESS) code = StringToVariant(builder.Arena(), item.name, cells[1]);
    }
    // A failure leaves the caller's result slot unchanged, as the record is released to it only
    // below.
    if (code != TK_SUCCESS) return code;
    *result = builder.Release();
    // The record stays with the result slot: Run frees it when the count is refused.
    return FlowAuthAndCount(GetZxgSectorFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 1, 0, nullptr);
}

// ---- ccustblockelement ----------------------------------------------------------------------

int ccustblockelement::BuildRequest(void**, std::string& request, const char* blockId, const char*, const char*,
                                    const char*, const char*, const void*, int) {
    if (blockId == nullptr || *blockId == '\0') return TK_ERR_IN_PARAM_NULL;
    // The block code comes from the caller, so it is quoted and escaped; a quote inside it cannot
    // end the JSON string early.
    request = ComposeMessage("1002", "UserStockService", "{\"BlockId\":" + JsonQuoted(blockId) + "}");
    return TK_SUCCESS;
}

int ccustblockelement::ParseAnswer(void** result, const char* answer, int64_t) {
    return DecodeList(result, answer, "StockList", "SecuCode", "SecuName");
}

}  // namespace tavrin
