/*
 * Builds the cross-section request for portfolio keys and creates the matching record, while
 * decoding is left to the inherited ParseAnswer. That decoder compares codes in full, so the
 * record has to hold the keys exactly as the answer names them.
 */
#include "requests/css_group.h"

#include <vector>

#include "core/log_writer.h"
#include "interface/answer_decoder.h"
#include "interface/option_text.h"
#include "requests/date_rules.h"
#include "requests/request_text.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {

ccssgroup::ccssgroup() {
    SetName("cssgroup");
    SetServerType(kServerZHZB);
    SetRecvTimeoutSec(kRecvTimeoutSec);
}

int ccssgroup::BuildRequest(void** result, std::string& request, const char* keys, const char* indicators,
                            const char*, const char*, const char* options, const void*, int) {
    if (keys == nullptr || *keys == '\0') return TK_ERR_IN_PARAM_NULL;
    std::vector<std::string> keyList;
    // The key text is the library's own: split only.
    if (int code = ParseCodeList(keys, keyList, true, 0)) return code;
    if (indicators == nullptr || *indicators == '\0') return TK_ERR_IN_PARAM_NULL;
    std::string joinedIndicators;
    std::vector<std::string> indicatorList;
    if (int code = ParseIndicatorList(indicators, joinedIndicators, indicatorList, false)) return code;

    std::string opts;
    // The true selects the portfolio form of the first listing date request, used when a date
    // option is "S". It receives the key text, not the split list.
    if (int code = ResolveCssDates(options, keys, true, opts)) return code;
    CompleteCrossSectionOptions(opts);

    // The request carries the key text as given; the split list serves only to size the record and
    // label its codes.
    request = RequestText(RequestKind::Api)
                  .Name("zr_css")
                  .Codes(keys)
                  .Line("subfname", joinedIndicators)
                  .Append(",")
                  .Append(opts)
                  .Pair("token", GetLoginInfoMgr().GetToken())
                  .Text();

    const int64_t estimate = ResultBudget(static_cast<int64_t>(keyList.size()),
                                          static_cast<int64_t>(indicatorList.size()), 1, kGroupTextShare);
    return CreateDataRecord(estimate, keyList, indicatorList, {GetLocalDateString()}, TK_ERR_NO_DATA, result);
}

}  // namespace tavrin
