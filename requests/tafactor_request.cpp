/*
 * Requests adjustment factors for one security and gathers them in a map inside the request
 * object, not in a result record. Fetch starts the run with the security's record disguised as the
 * first text argument, BuildRequest turns that back and writes the request, and ParseAnswer adds
 * the rows to the map. The base-date flag must be set before Fetch, because it decides both the
 * arguments needed and the form sent.
 */
#include "requests/tafactor_request.h"

#include <cstring>
#include <string_view>

#include "core/dates.h"
#include "interface/answer_decoder.h"
#include "requests/request_text.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

constexpr size_t kFactorColumns = 3;

bool Given(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

ctafactor::ctafactor() {
    SetName("tafactor");
    SetServerType(kServerZBFW);
}

int ctafactor::Fetch(const CodeInfo& info, const char* baseDate, const char* start, const char* end) {
    // The cast only carries the address through a text parameter; the bytes are not a string.
    // BuildRequest casts it back, so ordinary text must not be passed to Run here.
    return Run(nullptr, reinterpret_cast<const char*>(&info), baseDate, start, end, nullptr, nullptr,
               info.securityType);
}

int ctafactor::BuildRequest(void**, std::string& request, const char* codeInfo, const char* baseDate,
                            const char* start, const char* end, const char*, const void*, int securityType) {
    const CodeInfo* info = reinterpret_cast<const CodeInfo*>(codeInfo);
    if (info == nullptr || info->code.empty() || !Given(start) || !Given(end)) return TK_ERR_IN_PARAM_NULL;
    // Without the flag a base date is neither required nor sent.
    if (baseDateFlag_ == 1 && !Given(baseDate)) return TK_ERR_IN_PARAM_NULL;

    RequestText text(RequestKind::Ofun);
    text.Name("zr_csd")
        .Codes(std::to_string(securityType) + ":" + info->code)
        .Line("subfname", baseDateFlag_ == 1 ? "FRONTTAFACTOR" : "TAFACTOR")
        .Pair("StartDate", start)
        .Pair("EndDate", end);
    if (baseDateFlag_ == 1) text.Pair("BaseDate", baseDate);
    request = text.Pair("period", "1").Text();
    return TK_SUCCESS;
}

int ctafactor::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    // No answer counts as success and leaves the map unchanged. The map is not cleared here
    // either, so rows from several blocks or runs add up.
    if (answer == nullptr) return TK_SUCCESS;
    int64_t position = kAnswerHeadBytes;
    while (position < answerLength) {
        AnswerBlock block;
        if (int code = ReadAnswerBlockHead(answer, answerLength, position, block)) return code;
        if (block.columns.size() != kFactorColumns || block.columns[2].wireType != kWireDouble)
            return TK_ERR_PARSE_DATA;
        while (position < block.end) {
            std::string_view dropped;
            std::string_view dateText;
            if (int code = ReadVarintText(answer, position, block.end, dropped)) return code;
            if (dropped.size() > kMaxAnswerText) return TK_ERR_PARSE_DATA;
            if (int code = ReadVarintText(answer, position, block.end, dateText)) return code;
            if (dateText.size() > kMaxAnswerText) return TK_ERR_PARSE_DATA;
            // The factor has no length prefix, so the eight bytes must be checked before they are
            // copied.
            if (block.end - position < static_cast<int64_t>(sizeof(double))) return TK_ERR_PARSE_DATA;
            double factor = 0;
            std::memcpy(&factor, answer + position, sizeof factor);  // little-endian on every target
            position += sizeof factor;
            // The time of day is cut off at the first space: "2024-02-24 00:00:00" is stored under
            // 20240224. Without a space, find returns npos and the whole text is used.
            factors_[ParseDateText(dateText.substr(0, dateText.find(' ')))] = factor;
        }
        if (position != block.end) return TK_ERR_PARSE_DATA;
    }
    return TK_SUCCESS;
}

}  // namespace tavrin
