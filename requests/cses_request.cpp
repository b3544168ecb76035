/*
 * Checks a list of sector block codes and indicators against the configured limits, writes the
 * request text for them and creates the record the answer will fill. BuildRequest has to succeed
 * before ParseAnswer, because the decoder finds its cells through the codes and indicators stored
 * in that record. The blocks are sent without their prefix but stored with it, and the decoder is
 * told to skip the prefix when it compares codes. An error answer takes another path, where
 * MapErrorAnswer turns its kind and closing number into a result code.
 */
#include "requests/cses_request.h"

#include <vector>

#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "interface/frames.h"
#include "interface/option_text.h"
#include "requests/css_request.h"
#include "requests/date_rules.h"
#include "requests/request_text.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

constexpr float kCsesTextShare = 0.1f;
// Used for the length check, the request text and the decoder's code comparison, which must agree:
// "B_001" is sent as "001" and compared from its third character on.
constexpr size_t kBlockPrefixLength = 2;  // "B_"

// `skip` must not exceed the length of a text, or append throws std::out_of_range. With skip 2,
// "B_001" and "B_002" give "001,002".
std::string JoinComma(const std::vector<std::string>& texts, size_t skip) {
    std::string joined;
    for (const std::string& text : texts) {
        if (!joined.empty()) joined.push_back(',');
        joined.append(text, skip, std::string::npos);
    }
    return joined;
}

}  // namespace

ccses::ccses() {
    SetName("cses");
    SetServerType(kServerBBFW);
    SetRecvTimeoutSec(kRecvTimeoutSec);
}

int ccses::BuildRequest(void** result, std::string& request, const char* blockCodes, const char* indicators,
                        const char*, const char*, const char* options, const void*, int) {
    if (blockCodes == nullptr || *blockCodes == '\0') return TK_ERR_IN_PARAM_NULL;
    std::vector<std::string> blocks;
    if (int code = ParseCodeList(blockCodes, blocks, true, 0)) return code;
    if (static_cast<int64_t>(blocks.size()) > GetServerListMgr().GetBlockcodeLimit()) {
        LogError("cses block code count up to limit\n");
        return TK_ERR_SUBSCRIPTION_LIMIT;
    }
    for (const std::string& block : blocks) {
        // At least one character must follow the prefix, so "B_" alone is refused. This also keeps
        // the later cut by kBlockPrefixLength within each text.
        if (block.size() < kBlockPrefixLength + 1 || !HasPrefixNoCase(block, "B_")) {
            LogError("cses block code should be start with B_\n");
            return TK_ERR_INVALID_CODE;
        }
    }

    if (indicators == nullptr || *indicators == '\0') return TK_ERR_IN_PARAM_NULL;
    std::string joinedIndicators;
    std::vector<std::string> indicatorList;
    if (int code = ParseIndicatorList(indicators, joinedIndicators, indicatorList, false)) return code;
    if (static_cast<int64_t>(indicatorList.size()) > GetServerListMgr().GetBlockcodeIndicatorLimit()) {
        LogError("cses block indicator count up to limit\n");
        return TK_ERR_SUBSCRIPTION_LIMIT;
    }

    std::string opts;
    // The block codes are not passed on, so no first listing date is looked up for an option value
    // of "S".
    if (int code = ResolveDateOptions(options, opts)) return code;
    CompleteCrossSectionOptions(opts);

    request = RequestText(RequestKind::Api)
                  .Name("zr_cses")
                  .Codes("")
                  .Line("publishcode", JoinComma(blocks, kBlockPrefixLength))
                  .Pair("indicatorsname", JoinComma(indicatorList, 0))
                  .Append(",")
                  .Append(opts)
                  .Pair("token", GetLoginInfoMgr().GetToken())
                  .Text();

    const int64_t estimate = ResultBudget(static_cast<int64_t>(blocks.size()),
                                          static_cast<int64_t>(indicatorList.size()), 1, kCsesTextShare);
    // The blocks go in whole, so the caller sees its own "B_" codes in the result.
    return CreateDataRecord(estimate, blocks, indicatorList, {GetLocalDateString()}, TK_ERR_NO_DATA, result);
}

int ccses::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    return DecodeCrossSection(result != nullptr ? static_cast<_tagTKDATA*>(*result) : nullptr, answer, answerLength,
                              kBlockPrefixLength);
}

int ccses::MapErrorAnswer(uint8_t answerKind, const std::string& text, bool& logIt) const {
    logIt = true;
    if (answerKind == 'e') return TK_ERR_NET_CONNECT_TIMEOUT;
    if (answerKind == 'f') return TK_ERR_SERVICE_TIMEOUT;
    int64_t number = 0;
    // The number is read only for kind 'g'; a 'g' text without one ends as the general service
    // error.
    if (answerKind != 'g' || !TrailingBracketNumber(text, number)) return TK_ERR_SERVICE;
    switch (number) {
        case 10000:
            return TK_ERR_INSUFFICIENT_ACCESS;
        case 10001:
            return TK_ERR_NO_API_ACCESS;
        case 10002:
            return TK_ERR_REQUEST_FREQUENCY;
        case 10003:
        case 10009:
            return TK_ERR_INVALID_INDICATOR;
        case 10005:
        case 10006:
        case 10007:
            return TK_ERR_PARAMETER;
        case 10008:
            return TK_ERR_INVALID_CODE;
        default:
            return TK_ERR_SERVICE;
    }
}

}  // namespace tavrin
