/*
 * Carries a ctr call from the caller's arguments to a finished table. CtrCall picks the request
 * object by name, checks the login and runs it; BuildRequest resolves the dates, lets the kind
 * adjust the parts and writes the text, and ParseAnswer decodes the reply. The indicators kept by
 * BuildRequest and the column set filled by CheckFlow are used again in ParseAnswer, so both must
 * run before it on the same object.
 */
#include "reports/report_request.h"

#include <cctype>

#include "core/text_helpers.h"
#include "interface/frame_reader.h"
#include "interface/option_text.h"
#include "reports/report_kinds.h"
#include "reports/report_table.h"
#include "requests/date_rules.h"
#include "requests/request_text.h"
#include "session/login_info_mgr.h"

namespace tavrin {
namespace {

constexpr int kRecvTimeoutSec = 60;

std::string UpperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

cctr::cctr(std::vector<std::string> specialColumns, const char* encodedColumn)
    : specialColumns_(std::move(specialColumns)), encodedColumn_(encodedColumn) {
    SetName("ctr");
    SetServerType(kServerType);
    SetSendTimeoutSec(kRecvTimeoutSec);
    SetRecvTimeoutSec(kRecvTimeoutSec);
}

// Keeps the first occurrence of each name in the caller's order: "b, A|B" gives "B", "A". Null or
// empty input gives an empty list.
std::vector<std::string> ReportIndicatorList(const char* indicators) {
    std::vector<std::string> list;
    if (indicators == nullptr || *indicators == '\0') return list;
    std::vector<std::string> pieces;
    SplitString(UpperCase(WithoutBlanks(indicators)), ",|", pieces);
    std::set<std::string> seen;
    for (std::string& piece : pieces) {
        if (seen.insert(piece).second) list.push_back(std::move(piece));
    }
    return list;
}

int cctr::BuildRequest(void**, std::string& request, const char* reportName, const char* indicators,
                       const char*, const char*, const char* options, const void*, int) {
    if (reportName == nullptr || *reportName == '\0') return TK_ERR_IN_PARAM_NULL;
    ReportRequestParts parts;
    parts.callerOptions = options;
    parts.name = WithoutBlanks(reportName);
    indicators_ = ReportIndicatorList(indicators);
    // Dates are resolved first because the kinds read and overwrite them in AdjustRequest; the
    // codes are read after that, since a kind may replace them.
    if (int code = ResolveDateOptions(options, parts.options)) return code;
    if (int code = AdjustRequest(parts)) return code;

    const std::string codes = parts.replaceCodes ? parts.codes : GetOption(parts.options, "SECUCODE=", "");
    // Without codes the request still names the key, with an empty value.
    if (codes.empty()) parts.options += ",secucode=";
    request = RequestText(RequestKind::Api)
                  .Name("zr_ctr")
                  .Codes(codes)
                  .Line("subfname", parts.name + parts.extraField)
                  .Append(",")
                  .Append(parts.options)
                  .Pair("token", GetLoginInfoMgr().GetToken())
                  .Pair("datacodes", parts.name)
                  .Text();
    return TK_SUCCESS;
}

int cctr::AdjustRequest(ReportRequestParts&) { return TK_SUCCESS; }

int cctr::CheckFlow() {
    AddSpecialColumns();
    return TK_SUCCESS;
}

// A set, so a repeated run adds nothing twice.
int cctr::AddSpecialColumns() {
    specialSet_.insert(specialColumns_.begin(), specialColumns_.end());
    return static_cast<int>(specialSet_.size());
}

// Only kind 'g' is searched for a number: a text ending in the bracketed number 10003 gives
// TK_ERR_INVALID_INDICATOR. An unlisted number, or none, ends as TK_ERR_SERVICE.
int cctr::MapErrorAnswer(uint8_t answerKind, const std::string& text, bool& logIt) const {
    logIt = true;
    if (answerKind == 'e') return TK_ERR_NET_CONNECT_TIMEOUT;
    if (answerKind == 'f') return TK_ERR_SERVICE_TIMEOUT;
    int64_t number = 0;
    if (answerKind == 'g' && TrailingBracketNumber(text, number)) {
        switch (number) {
            case 10000:
                return TK_ERR_INSUFFICIENT_ACCESS;
            case 10001:
                return TK_ERR_NO_API_ACCESS;
            case 10002:
                return TK_ERR_REQUEST_FREQUENCY;
            case 10003:
                return TK_ERR_INVALID_INDICATOR;
            case 10005:
            case 10006:
            case 10007:
                return TK_ERR_PARAMETER;
            default:
                break;
        }
    }
    return TK_ERR_SERVICE;
}

int cctr::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    if (result == nullptr) return TK_ERR_INTERNAL;
    ReportColumnRules rules;
    rules.indicators = &indicators_;
    rules.specialColumns = &specialSet_;
    rules.encodedColumn = encodedColumn_;
    _tagTKCtrData* table = nullptr;
    // `table` starts as null and is handed on whatever the code; CtrCall passes it to its caller
    // only on success.
    const int code = DecodeReportTable(answer, answerLength, rules, &table);
    *result = table;
    return code;
}

int CtrCall(_tagTKCtrData** table, const char* reportName, const char* indicators, const char* options) {
    *table = nullptr;
    if (reportName == nullptr || *reportName == '\0') return TK_ERR_IN_PARAM_NULL;
    // The upper-case name serves the lookup alone.
    std::unique_ptr<cctr> request = CreateReport(UpperCase(WithoutBlanks(reportName)));
    if (int code = request->CheckLogin()) return code;
    void* result = nullptr;
    // The name goes on as the caller wrote it: the request keeps its case.
    const int code = request->Run(&result, reportName, indicators, nullptr, nullptr, options, nullptr, 0);
    if (code == TK_SUCCESS) *table = static_cast<_tagTKCtrData*>(result);
    return code;
}

}  // namespace tavrin
