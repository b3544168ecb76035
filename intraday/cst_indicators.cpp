/*
 * Builds the indicator tables of the stock, futures and fund decoders. The stock and futures
 * tables are put together from shared blocks, the common rows and the ten-level depth rows, with
 * their own rows around them; the fund table stands alone. Depth ids come from CstDepthId, which
 * the depth sets of CCstMgr use too, so both follow one numbering. An id is unique only within its
 * table: 127 is PRECLEAR for futures and AVGSELLVOL for funds.
 */
#include "intraday/cst_indicators.h"

namespace tavrin {
namespace {

// Indexed by level - 1, for the UTF-8 labels only; the names use plain digits, as in BUYPRICE1.
const char* const kLevelDigits[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};

// Adds 40 rows, four per level, in the offset order CstDepthId expects: bid price, bid volume, ask
// price, ask volume.
void AppendDepthRows(std::vector<CstIndicatorRow>& rows) {
    for (int level = 1; level <= 10; ++level) {
        const std::string n = std::to_string(level);
        const std::string digit = kLevelDigits[level - 1];
        rows.emplace_back(CstDepthId(level, 0), 10, ("BUYPRICE" + n).c_str(), ("买" + digit + "价").c_str());
        rows.emplace_back(CstDepthId(level, 1), 6, ("BUYVOLUME" + n).c_str(), ("买" + digit + "量").c_str());
        rows.emplace_back(CstDepthId(level, 2), 10, ("SELLPRICE" + n).c_str(), ("卖" + digit + "价").c_str());
        rows.emplace_back(CstDepthId(level, 3), 6, ("SELLVOLUME" + n).c_str(), ("卖" + digit + "量").c_str());
    }
}

// TIME to AMOUNT: the first eight rows that stocks and futures share.
void AppendCommonRows(std::vector<CstIndicatorRow>& rows) {
    rows.emplace_back(2, 6, "TIME", "交易时间");
    rows.emplace_back(5, 10, "OPEN", "开盘价");
    rows.emplace_back(7, 10, "HIGH", "最高价");
    rows.emplace_back(8, 10, "LOW", "最低价");
    rows.emplace_back(4, 10, "PRECLOSE", "昨收盘价");
    rows.emplace_back(6, 10, "NOW", "最新价");
    rows.emplace_back(9, 8, "VOLUME", "成交量");
    rows.emplace_back(35, 11, "AMOUNT", "成交额");
}

}  // namespace

// The ids lie in three separate runs: level 1 has 10 to 13, levels 2 to 5 have 40 to 55, and
// levels 6 to 10 have 95 to 114. Level 7 with offset 2 gives 95 + 4 + 2 = 101. The level must be 1
// to 10 and the offset 0 to 3, or the result belongs to another level or to no depth row.
int32_t CstDepthId(int level, int offset) {
    if (level == 1) return 10 + offset;
    if (level <= 5) return 40 + 4 * (level - 2) + offset;
    return 95 + 4 * (level - 6) + offset;
}

std::vector<CstIndicatorRow> CstStockTable() {
    std::vector<CstIndicatorRow> rows;
    AppendCommonRows(rows);
    rows.emplace_back(58, 10, "CLOSE", "收盘价");
    rows.emplace_back(130, 10, "HIGHLIMIT", "涨停价");
    rows.emplace_back(131, 10, "LOWLIMIT", "跌停价");
    AppendDepthRows(rows);
    // These three ids must stay within 284 to 286, the range IsCstClosedId tests; their row order
    // need not follow the ids.
    rows.emplace_back(284, 6, "CLOSEDTIME", "盘后时间");
    rows.emplace_back(286, 8, "CLOSEDVOLUME", "盘后成交量");
    rows.emplace_back(285, 11, "CLOSEDAMOUNT", "盘后成交额");
    return rows;
}

std::vector<CstIndicatorRow> CstFuturesTable() {
    std::vector<CstIndicatorRow> rows;
    AppendCommonRows(rows);
    rows.emplace_back(127, 10, "PRECLEAR", "前结算价");
    rows.emplace_back(37, 10, "CLEAR", "结算价");
    rows.emplace_back(16, 10, "AVGPRICE", "均价");
    rows.emplace_back(14, 6, "HQOI", "持仓");
    rows.emplace_back(21, 6, "CHANGEOI", "增仓");
    rows.emplace_back(1, 6, "TDATE", "交易日期");
    AppendDepthRows(rows);
    return rows;
}

std::vector<CstIndicatorRow> CstFundTable() {
    return {
        {133, 8, "TIMEESTIMATE", "时间"},
        {115, 8, "BUYNUM", "申购笔数"},
        {117, 11, "BUYAMOUNT", "申购金额"},
        {116, 8, "BUYVOL", "申购手数"},
        {121, 10, "REDEMPTIONAVG", "均价"},
        {122, 11, "AVGBUYAMOUNT", "申购每笔均额"},
        {123, 10, "AVGBUYVOL", "申购每笔均量"},
        {124, 10, "BUYAMOUNTPROPORTION", "申购成交额占比"},
        {125, 10, "BUYVOLPROPORTION", "申购成交量占比"},
        {118, 8, "SELLNUM", "赎回笔数"},
        {120, 11, "SELLAMOUNT", "赎回金额"},
        {119, 8, "SELLVOL", "赎回手数"},
        {126, 11, "AVGSELLAMOUNT", "赎回每笔均额"},
        {128, 10, "SELLAMOUNTPROPORTION", "赎回成交额占比"},
        {129, 10, "SELLVOLPROPORTION", "赎回成交量占比"},
        {132, 10, "IOPVESTIMATE", "基金估值"},
        {127, 10, "AVGSELLVOL", "赎回每笔均量"},
    };
}

}  // namespace tavrin
