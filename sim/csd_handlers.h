#pragma once
// The simulator's time series functions, answered from the market's prices:
//   "$-api" "zr_csd_2"             one block per requested indicator, named "<INDICATOR>#<n>" (n its
//                                  1-based place), with the columns SECUCODE, TRADEDATE ("Y/M/D",
//                                  no leading zeros) and VALUE; a row per code and trading day of
//                                  the code's market from StartDate to EndDate, or per last trading
//                                  day of each week, month, year or quarter for PERIOD 2 to 5
//                                  (values of that day). Codes the market lacks, and indicators it
//                                  does not know, get no rows.
//   "$-rpt" "ZR_API_PERCENTFLAG"   the percent-valued indicators: ENGNAME_API, EOIFUNCTION and STYPE
//                                  ("[1,2]") as texts.
// Indicators: OPEN, HIGH, LOW, CLOSE, PRECLOSE, AMOUNT, MA5 (doubles), VOLUME (64-bit integer),
// PCTCHG and TURNOVER (doubles, as fractions: the service leaves the percent scaling to the
// client), SECNAME (text).
#include <optional>
#include <string>
#include <vector>

#include "sim/business_server.h"
#include "sim/table_encoder.h"

namespace tavrin_sim {

void RegisterCsdHandlers(HandlerRegistry& registry);

Answer AnswerCsd(const BusinessRequest& request, const Market& market);
Answer AnswerPercentFlags(const BusinessRequest& request, const Market& market);

struct PercentFlagRow {
    std::string indicator;  // ENGNAME_API
    std::string function;   // EOIFUNCTION: ZR_CSD, ZR_CSS, ZR_CSES (or another that clients ignore)
    std::string types;      // STYPE: "[1,2]"
};
const std::vector<PercentFlagRow>& PercentFlagRows();

// The wire type of an indicator's VALUE column; Double for one the market does not know.
WireType CsdValueType(const std::string& indicator);
// The value the service sends for one code, indicator and trading day; nothing when the market
// has no bar that day or does not know the indicator.
std::optional<CellValue> CsdValue(const Market& market, const std::string& code, int date,
                                  const std::string& indicator);

// "2024/5/13" for 20240513.
std::string CsdDateText(int yyyymmdd);

}  // namespace tavrin_sim
