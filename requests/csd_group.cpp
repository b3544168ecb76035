// ccsdgroup: the time series of portfolios, asked for under their "id-level" keys.
#include <string>
#include <vector>

#include "core/dates.h"
#include "interface/answer_decoder.h"
#include "interface/option_text.h"
#include "requests/csd_request.h"
#include "requests/date_rules.h"
#include "requests/request_text.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

// The option keys the builder completes, each with the default "1"; built on first use.
const std::vector<std::string>& CsdGroupOptionKeys() {
    static const std::vector<std::string> keys = {
        "PARATYPE=", "PERIOD=", "ADJUSTFLAG=", "CURTYPE=", "PRICETYPE=", "TYPE=", "DATAADJUSTTYPE="};
    return keys;
}

}  // namespace

ccsdgroup::ccsdgroup() {
    SetName("csdgroup");
    SetServerType(kServerZHZB);
    SetRecvTimeoutSec(kRecvTimeoutSec);
}

// Validates the keys and indicators, resolves dates and options, writes the request text and last
// creates the record for the answer. Each failing step returns its code at once, so the record is
// created only after all the others succeeded.
int ccsdgroup::BuildRequest(void** result, std::string& request, const char* keys, const char* indicators,
                            const char* start, const char* end, const char* options, const void*, int) {
    if (keys == nullptr || *keys == '\0') return TK_ERR_IN_PARAM_NULL;
    std::vector<std::string> codes;
    if (int code = ParseCodeList(keys, codes, true, 0)) return code;
    // Cuts each key at its first dash, so "123-2" becomes "123"; a key without a dash stays whole,
    // since substr then gets npos as its length. The record is created over these short codes,
    // while the request text carries the uncut keys.
    for (std::string& code : codes) code = code.substr(0, code.find('-'));

    if (indicators == nullptr) return TK_ERR_IN_PARAM_NULL;
    std::string joinedIndicators;
    std::vector<std::string> indicatorList;
    if (int code = ParseIndicatorList(indicators, joinedIndicators, indicatorList, false)) return code;
    if (start == nullptr) return TK_ERR_IN_PARAM_NULL;

    std::string startDate;
    std::string endDate;
    std::string opts;
    if (int code = ResolveCsdDates(start, end, options, keys, true, startDate, endDate, opts)) return code;
    for (const std::string& key : CsdGroupOptionKeys()) {
        std::string value = "1";
        OptionGetOrAdd(value, opts, key, false);
    }
    // Both corrections edit the option text in place, so they must come before the request text
    // takes it over.
    NormalizeCsdPeriod(opts);
    NormalizeCsdBaseDate(opts);

    request = RequestText(RequestKind::Api)
                  .Name("zr_csd")
                  .Codes(keys)
                  .Line("subfname", joinedIndicators)
                  .Pair("StartDate", startDate)
                  .Pair("EndDate", endDate)
                  .Append(",")
                  .Append(opts)
                  .Pair("token", GetLoginInfoMgr().GetToken())
                  .Text();

    std::vector<std::string> dates;
    // Only "0" lists calendar days; a missing or different value asks the trading calendar, and a
    // failure there ends the build. The dates serve the record alone, as the request text is
    // already complete.
    if (GetOption(opts, "MARKET=", "") == "0") {
        ListCalendarDays(startDate, endDate, dates);
    } else if (int code = FetchTradingDateTexts(startDate, endDate, opts, dates)) {
        return code;
    }
    const int64_t estimate =
        ResultBudget(static_cast<int64_t>(codes.size()), static_cast<int64_t>(indicatorList.size()),
                     static_cast<int64_t>(dates.size()), kGroupTextShare);
    // A budget of zero or less is reported as no data, before a record is created.
    if (estimate <= 0) return TK_ERR_NO_DATA;
    return CreateDataRecord(estimate, codes, indicatorList, dates, TK_ERR_NO_DATA, result);
}

}  // namespace tavrin
