/*
 * Has the web service match a caller's codes with their indicators and returns the groups as a
 * three-column table. CfcCall checks the arguments, authorises the use, posts the JSON body and
 * counts the use once a table exists. While posting, DecodeVerifyReply turns a reply into
 * VerifyRow entries, and BuildVerifyTable copies those into arena memory that the caller finally
 * owns. The caller's pointer is set last, so a failure at any step leaves it null.
 */
#include "requests/indicator_verify.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <vector>

#include "core/allocation_failure.h"
#include "core/log_writer.h"
#include "core/result_arena.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "interface/option_text.h"
#include "interface/request_record.h"
#include "requests/web_service_post.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_files.h"
#include "session/server_list_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

constexpr int64_t kColumns = 3;
constexpr int64_t kTableBudget = 512;
constexpr int64_t kCellBudget = 64;

// One table row, built from one element of the reply, holding the finished cell texts.
struct VerifyRow {
    std::string codes;       // joined by ",", UTF-8 as the reply has them
    std::string indicators;  // the same
};

// A member of a JSON object, or null when it has none (without adding it, as operator[] would).
const Json::Value* Member(const Json::Value& object, const std::string& key) {
    return object.find(key.data(), key.data() + key.size());
}

// The texts of a JSON array joined by ","; throws Json::LogicError at an entry that is no text.
std::string JoinTexts(const Json::Value& array) {
    std::string joined;
    for (const Json::Value& entry : array) {
        // asString would quietly turn numbers, booleans and null into text, so the kind is checked
        // first; the exception ends up in DecodeVerifyReply as a malformed reply.
        if (!entry.isString()) throw Json::LogicError("entry is not a text");
        if (!joined.empty()) joined.push_back(',');
        joined += entry.asString();
    }
    return joined;
}

int BuildVerifyTable(const std::vector<VerifyRow>& rows, _tagTKCtrData** out) {
    const int64_t count = static_cast<int64_t>(rows.size());
    // Keeps count * 3 within an int, since valueCount is an int and is set from that product
    // below.
    if (count > INT_MAX / kColumns) return TK_ERR_OUT_OF_MEMORY;
    int64_t textBytes = 0;
    // The arena is sized before anything is allocated from it: the texts plus 32 bytes a row, on
    // top of the fixed budgets. Two rows with empty texts ask for 512 + 64 * 2 * 3 + 64 = 960
    // bytes.
    for (const VerifyRow& row : rows) textBytes += static_cast<int64_t>(row.codes.size() + row.indicators.size()) + 32;
    auto arena = clistchunkwraper::Create(kTableBudget + kCellBudget * count * kColumns + textBytes);
    _tagTKCtrData* table = nullptr;
    if (!arena || !arena->AllocCtrHeader(&table)) return TK_ERR_OUT_OF_MEMORY;
    table->rowCount = static_cast<int>(count);
    table->columnCount = static_cast<int>(kColumns);
    if (int code = CopyStringArray(*arena, table->columnNames, {"INDEX", "CODE", "INDICATOR"})) return code;
    if (!arena->AllocValues(&table->valueArray, count * kColumns)) return TK_ERR_OUT_OF_MEMORY;
    table->valueCount = static_cast<int>(count * kColumns);
    for (int64_t r = 0; r < count; ++r) {
        // Cells lie row after row: the second row (r = 1) takes entries 3 to 5 and has INDEX 2, as
        // the index counts from 1.
        _tagTKVARIENT* cells = table->valueArray + r * kColumns;
        cells[0].vtype = TKVT_INT;
        cells[0].value.intValue = static_cast<int>(r + 1);
        const VerifyRow& row = rows[static_cast<size_t>(r)];
        cells[1].vtype = TKVT_TEXT;
        cells[2].vtype = TKVT_TEXT;
        if (int code = CopyTextToEntry(*arena, row.codes, cells[1].buffer)) return code;
        if (int code = CopyTextToEntry(*arena, row.indicators, cells[2].buffer)) return code;
    }
    // Must stay after the last step that can fail: until here the arena owns the table, and an
    // early return frees the half-built table with it.
    arena.release();  // releasedata of the table frees it from now on
    *out = table;
    return TK_SUCCESS;
}

// The codes without blanks, split at ","; each upper-cased unless it ends in ".PF".
std::vector<std::string> VerifyCodes(const char* codes) {
    // Blanks are removed everywhere, also inside a code: "000001.sz, myFund.PF" gives "000001.SZ"
    // and "myFund.PF". Tabs and line breaks stay.
    std::string compact;
    for (const char* c = codes; *c != '\0'; ++c) {
        if (*c != ' ') compact.push_back(*c);
    }
    std::vector<std::string> list;
    SplitString(compact, ",", list);
    for (std::string& code : list) {
        if (HasSuffixNoCase(code, ".PF")) continue;
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which bytes above 127 have where char is signed.
        for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return list;
}

// The caller's texts are in the ANSI code page while JSON text is UTF-8, so each one is converted
// before it goes into the body.
Json::Value Utf8Array(const std::vector<std::string>& texts) {
    Json::Value array(Json::arrayValue);
    for (const std::string& text : texts) {
        std::string utf8;
        AnsiToUtf8(text.c_str(), utf8);
        array.append(utf8);
    }
    return array;
}

}  // namespace

const char* CfcFunctionName() { return "cfc"; }

int DecodeVerifyReply(const std::string& reply, const std::string& funtype, _tagTKCtrData** out) {
    *out = nullptr;
    Json::Value root;
    if (!ReadJsonText(reply, root)) {
        LogError("ret is not json, parse fail. ret:%s\n", reply.c_str());
        return TK_ERR_PARSE_DATA;
    }
    if (!root.isArray()) {
        LogError("ret is not array, format error. ret:%s\n", reply.c_str());
        return TK_ERR_PARSE_DATA;
    }
    // An empty array is a well-formed answer without matches, hence no data rather than a parse
    // error.
    if (root.empty()) return TK_ERR_NO_DATA;

    const bool blocks = funtype == "CSES";
    CServerListMgr& manager = GetServerListMgr();
    std::vector<VerifyRow> rows;
    try {
        for (const Json::Value& element : root) {
            // The read still has an effect: a category that is an array or object makes asString
            // throw, and the whole reply then counts as malformed.
            if (element.isMember("category")) element["category"].asString();  // read, not used
            const Json::Value* codes = Member(element, "codes");
            const Json::Value* indicators = Member(element, "indicates");
            // An element without both arrays is skipped, whereas a wrong entry inside an array
            // fails the whole reply in JoinTexts.
            if (codes == nullptr || indicators == nullptr || !codes->isArray() || !indicators->isArray()) continue;
            // The limits apply to each element by itself, not to the sum over the reply, and a
            // count equal to the limit still passes. One element over a limit drops the rows
            // gathered so far.
            if (blocks && static_cast<int>(codes->size()) > manager.GetBlockcodeLimit()) {
                LogError("cses block code count up to limit\n");
                return TK_ERR_SUBSCRIPTION_LIMIT;
            }
            if (blocks && static_cast<int>(indicators->size()) > manager.GetBlockcodeIndicatorLimit()) {
                LogError("cses block indicator count up to limit\n");
                return TK_ERR_SUBSCRIPTION_LIMIT;
            }
            rows.push_back({JoinTexts(*codes), JoinTexts(*indicators)});
        }
    } catch (const Json::Exception& failure) {
        RethrowAllocationFailure(failure);
        std::string ansi;
        Utf8ToAnsi(reply.c_str(), ansi);
        LogError("json parse fail. ret:%s\n", ansi.c_str());
        return TK_ERR_PARSE_DATA;
    }
    // Reached when the array had elements but every one of them was skipped.
    if (rows.empty()) return TK_ERR_NO_DATA;
    return BuildVerifyTable(rows, out);
}

int CfcCall(const char* functionName, const char* codes, const char* indicators, const char* options,
            _tagTKCtrData** out) {
    *out = nullptr;
    if (options == nullptr || *options == '\0') {
        LogError("options is empty, must include funtype in options\n");
        return TK_ERR_IN_PARAM_NULL;
    }
    if (codes == nullptr || *codes == '\0') {
        LogError("code is empty\n");
        return TK_ERR_IN_PARAM_NULL;
    }
    if (indicators == nullptr || *indicators == '\0') {
        LogError("indicators is empty\n");
        return TK_ERR_IN_PARAM_NULL;
    }
    // A missing FUNTYPE= yields the empty default, which fails the comparison below just like an
    // unknown value.
    const std::string funtype = GetOption(NormalizeOptions(options), "FUNTYPE=", "");
    if (funtype != "CSS" && funtype != "CSD" && funtype != "CSES") {
        LogError("options must include funtype css/csd/cses\n");
        return TK_ERR_PARAMETER;
    }
    const std::vector<std::string> codeList = VerifyCodes(codes);
    if (codeList.empty()) return TK_ERR_PARAMETER;
    std::string indicatorText;
    std::vector<std::string> indicatorList;
    if (int code = ParseIndicatorList(indicators, indicatorText, indicatorList, false)) return code;

    const std::string token = GetLoginInfoMgr().GetToken();
    // The first of two calls: 0 here, before anything is posted, and 1 after the table is built. A
    // failure here ends the call without contacting the web service.
    if (int code = FlowAuthAndCount(GetCfcFlowAccess(), token.c_str(), 0, 0, nullptr)) return code;

    Json::Value request(Json::objectValue);
    request["functype"] = funtype;
    request["token"] = token;
    request["codes"] = Utf8Array(codeList);
    request["indicates"] = Utf8Array(indicatorList);
    const std::string body = FormatCompactJson(request);
    RecordCommand(functionName, body, kServerCSDIN);

    _tagTKCtrData* table = nullptr;
    WebServicePost post;
    post.path = kIndicatorVerifyPath;
    post.body = body;
    // The lambda writes to the local table, not to the caller's pointer, because the use still has
    // to be counted after decoding.
    post.decode = [&](const std::string& reply) { return DecodeVerifyReply(reply, funtype, &table); };
    // Stricter than the financial check: a readable reply that gave no data or exceeded a limit
    // does not keep its net either.
    post.keepsNet = [](int code) { return code == TK_SUCCESS; };
    const int outcome = PostToWebService(post);
    if (outcome != TK_SUCCESS) return outcome;
    if (int code = FlowAuthAndCount(GetCfcFlowAccess(), token.c_str(), 1, 0, nullptr)) {
        // The caller gets no table when counting fails, so it must be released here or it would
        // leak.
        clistchunkwraper::ReleaseRecord(table);
        return code;
    }
    *out = table;
    return TK_SUCCESS;
}

}  // namespace tavrin
