#pragma once
// The simulator's cross-section family, answered from the market's prices at one trading day:
//   "$-api"  "zr_css"   cross-section: one block per requested indicator (the indicators of the
//                       time series), columns SECUCODE and VALUE, a row per known code with a
//                       value on the last trading day up to TRADEDATE.
//   "$-ofun" "zr_css"   trading status of "type:code" groups on TradeDate: block "Tradestatus",
//                       columns SECUCODE and TRADESTATUS (the service's Chinese status text).
//   "$-api"  "zr_cses"  sector blocks ("$publishcode=0001,0002"): per indicator a block of
//                       SECUCODE (the publish code) and VALUE, the mean of the members' values
//                       (VOLUME their sum, SECNAME the sector's name). An unknown publish code is
//                       answered 'g' "...[10008]".
//   "$-ofun" "zr_csd"   adjustment factors of one "type:code": TAFACTOR, or FRONTTAFACTOR against
//                       a base date; columns SECUCODE, TRADEDATE ("yyyy-mm-dd 00:00:00"), FACTOR;
//                       a row for every trading day of the range.
// Every text is read strictly (sim/request_grammar.h); a malformed one gets a 'k' answer. The
// business server checks the token of the "api" texts.
#include <string>

#include "sim/business_server.h"

namespace tavrin_sim {

void RegisterCrossSectionHandlers(HandlerRegistry& registry);

// The status text of a code on a day: "正常交易", "非交易日", "未上市", "连续停牌" (000002.SZ is
// suspended throughout), "无效查询" for a code the market lacks or a wrong security type.
std::string TradeStatusText(const Market& market, const std::string& code, int securityType, int date);

// The cumulative adjustment factor of a code on a day: 1.03 to the power of the ex-dates up to it
// (one a year, the first trading day from 15 June on, from the year after the listing).
double AdjustmentFactor(const Market& market, const std::string& code, int date);
// The ex-dates of a code from `from` to `to`.
std::vector<int> ExDates(const Market& market, const std::string& code, int from, int to);
// The days a factor answer lists: every trading day of the code from `from` to `to` (from its
// listing on), so that each bar of the range finds its factor; the factor steps at each ex-date.
std::vector<int> FactorDays(const Market& market, const std::string& code, int from, int to);

}  // namespace tavrin_sim
