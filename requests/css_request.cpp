/*
 * Builds the cross-section request for security codes and decodes block answers into a record with
 * one cell for each code and indicator. BuildRequest resolves the dates first, then adds the
 * missing options, and creates the record whose code and indicator arrays later steer the decoder.
 * DecodeCrossSection allocates the cells, walks the blocks in order and places each value by
 * looking up its names in those arrays. The option completion and the decoder are free functions,
 * so other cross-section requests can use them with their own codes.
 */
#include "requests/css_request.h"

#include <cstring>
#include <string_view>

#include "core/device_identity.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "interface/option_text.h"
#include "requests/csd_request.h"
#include "requests/date_rules.h"
#include "requests/request_text.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

constexpr float kCssTextShare = 0.1f;

// The keys completed with "1"; REPORTDATE= and TRADEDATE= take dates. Built on first use.
struct OptionDefault {
    const char* key;
    int kind;  // 0 "1", 1 last year's 31 December, 2 today
};
const std::vector<OptionDefault>& CrossSectionOptionKeys() {
    static const std::vector<OptionDefault> keys = {
        {"PERIOD=", 0},      {"ADJUSTFLAG=", 0}, {"CURTYPE=", 0},   {"PRICETYPE=", 0},
        {"TYPE=", 0},        {"REPORTDATE=", 1}, {"TRADEDATE=", 2}, {"DATAADJUSTTYPE=", 0},
    };
    return keys;
}

// The first entry equal to `text` ignoring case, its first `offset` characters left out; -1.
int FindEntry(const TKStringArray& array, std::string_view text, size_t offset) {
    for (int i = 0; i < array.size; ++i) {
        const char* entry = array.entries[i].pChar;
        if (entry == nullptr) continue;
        const std::string_view whole(entry);
        // substr throws when the offset lies beyond the end, so shorter entries are passed over
        // first.
        if (whole.size() < offset) continue;
        const std::string_view rest = whole.substr(offset);
        // Equal lengths turn the prefix test into a full comparison that ignores case; without the
        // length test "CLOSE" would also match "CLOSEX".
        if (rest.size() == text.size() && HasPrefixNoCase(rest, text)) return i;
    }
    return -1;
}

}  // namespace

ccss::ccss() {
    SetName("css");
    SetServerType(kServerZBFW);
    SetRecvTimeoutSec(kRecvTimeoutSec);
}

int ccss::BuildRequest(void** result, std::string& request, const char* codes, const char* indicators, const char*,
                       const char*, const char* options, const void*, int) {
    if (codes == nullptr || *codes == '\0') return TK_ERR_IN_PARAM_NULL;
    std::vector<std::string> codeList;
    if (int code = ParseCodeList(codes, codeList, false, 1)) return code;
    if (indicators == nullptr || *indicators == '\0') return TK_ERR_IN_PARAM_NULL;
    std::string joinedIndicators;
    std::vector<std::string> indicatorList;
    if (int code = ParseIndicatorList(indicators, joinedIndicators, indicatorList, false)) return code;

    std::string opts;
    // Dates are resolved before the defaults are added, so the resolver sees only what the caller
    // wrote and an empty option text costs no date work.
    if (int code = ResolveCssDates(options, codes, false, opts)) return code;
    CompleteCrossSectionOptions(opts);

    // The parsed list goes into both the request and the record, so the codes asked for are the
    // ones the answer is matched against.
    request = RequestText(RequestKind::Api)
                  .Name("zr_css")
                  .Codes(codeList)
                  .Line("subfname", joinedIndicators)
                  .Append(",")
                  .Append(opts)
                  .Pair("token", GetLoginInfoMgr().GetToken())
                  .Pair("SessionId", NewGuidString())
                  .Text();

    const int64_t estimate = ResultBudget(static_cast<int64_t>(codeList.size()),
                                          static_cast<int64_t>(indicatorList.size()), 1, kCssTextShare);
    return CreateDataRecord(estimate, codeList, indicatorList, {GetLocalDateString()}, TK_ERR_NO_DATA, result);
}

int ccss::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    return DecodeCrossSection(result != nullptr ? static_cast<_tagTKDATA*>(*result) : nullptr, answer, answerLength,
                              0);
}

void CompleteCrossSectionOptions(std::string& options) {
    const int today = GetTodayInt();
    // The integer date is cut to its year: 20240315 / 10000 - 1 is 2023, giving "2023-12-31".
    const std::string lastYearEnd = std::to_string(today / 10000 - 1) + "-12-31";
    for (const OptionDefault& entry : CrossSectionOptionKeys()) {
        std::string value = entry.kind == 0 ? "1" : entry.kind == 1 ? lastYearEnd : GetLocalDateString();
        OptionGetOrAdd(value, options, entry.key, false);
    }
}

int DecodeCrossSection(_tagTKDATA* record, const char* body, int64_t length, size_t codeOffset) {
    clistchunkwraper* arena = nullptr;
    if (const int code = CheckBlockAnswer(record, body, length, arena); code != 0) return code;

    const int64_t indicatorCount = record->indicatorArray.size;
    // Multiplied in 64 bits, so that a product too large for the record's int count is seen by the
    // check below instead of wrapping.
    const int64_t cells = static_cast<int64_t>(record->codeArray.size) * indicatorCount * record->dateArray.size;
    _tagTKVARIENT* values = nullptr;
    if (cells <= 0 || cells > INT32_MAX || !arena->AllocValues(&values, cells)) return TK_ERR_OUT_OF_MEMORY;
    // The record gets its cells before any block is read. A decode that fails midway therefore
    // leaves the values read so far in it, and the return code is what tells the caller.
    record->valueArray = values;
    record->valueCount = static_cast<int>(cells);

    int64_t position = kAnswerHeadBytes;
    // The head reader and the value readers move `position` forward; the loop ends when the blocks
    // have used up the body.
    while (position < length) {
        AnswerBlock block;
        if (int code = ReadAnswerBlockHead(body, length, position, block)) return code;
        if (block.name.size() > kMaxAnswerText || block.columns.size() != 2) return TK_ERR_PARSE_DATA;
        // An indicator the record lacks gives -1. Its rows are still walked, since each value must
        // be stepped over to reach the next.
        const int indicator = FindEntry(record->indicatorArray, block.name, 0);
        const int valueType = block.columns[1].wireType;
        while (position < block.end) {
            std::string_view codeText;
            if (int code = ReadVarintText(body, position, block.end, codeText)) return code;
            if (codeText.size() > kMaxAnswerText) return TK_ERR_PARSE_DATA;
            const int codeIndex = indicator >= 0 ? FindEntry(record->codeArray, codeText, codeOffset) : -1;
            // Indicators vary fastest within a code: with 3 indicators, indicator 1 of code 2 lies
            // in cell 1 + 3 * 2 = 7. There is no date term because the record has a single date.
            // Both branches must consume exactly one value of the column's wire type, or the next
            // code text would be read from the wrong place.
            const int code = codeIndex >= 0
                                 ? ReadValue(*arena, body, position, valueType, block.end,
                                             values[indicator + indicatorCount * codeIndex])
                                 : SkipAnswerValue(body, position, valueType, block.end);
            if (code != TK_SUCCESS) return code;
        }
        // Rows must end exactly where the block length says; a position past that point means the
        // length and the rows disagree.
        if (position != block.end) return TK_ERR_PARSE_DATA;
    }
    return TK_SUCCESS;
}

}  // namespace tavrin
