#pragma once
// The simulator's trading-calendar functions, answered from the market's deterministic calendar:
//   "$-rpt"  "Const_TradeDate"   trading dates from StartDate to EndDate, per PERIOD, in the order
//                                that DESC asks ("ESC" rising, else falling), for the market TEXCH
//   "$-fun"  "100000000022053"   the number of those trading days (one 32-bit integer)
//   "$-fun"  "100000000016831"   the trading day N trading days from TradeDate
//   "$-fun"  "100000000000871"   first listing dates of security codes
//   "$-fun"  "100000000021487"   start dates of portfolio codes
// Dates go out as the service writes them: "Y/M/D H:MM:SS" without leading zeros
// ("2024/5/13 0:00:00"). A request the handlers cannot read is answered as a service error.
#include <string>
#include <vector>

#include "sim/business_server.h"

namespace tavrin_sim {

void RegisterCalendarHandlers(HandlerRegistry& registry);

Answer AnswerTradeDates(const BusinessRequest& request, const Market& market);
Answer AnswerTradeDatesNum(const BusinessRequest& request, const Market& market);
Answer AnswerGetDate(const BusinessRequest& request, const Market& market);
Answer AnswerFirstListingDates(const BusinessRequest& request, const Market& market);
Answer AnswerPortfolioStartDates(const BusinessRequest& request, const Market& market);

// "2024/5/13 0:00:00" for 20240513.
std::string ServiceDateText(int yyyymmdd);

// The last trading day of each week (Monday to Sunday), month, year or quarter (periods 2 to 5);
// every trading day for period 1 or any other value. `days` are yyyymmdd trading days, rising; a
// period cut by the range ends at its last day inside it.
std::vector<int> PeriodEnds(const std::vector<int>& days, int period);

}  // namespace tavrin_sim
