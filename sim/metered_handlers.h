#pragma once
// The metered request families of the simulator (the account service authorises and counts them;
// sim/account_service.h):
//
//   type 22, user-block frames (request type 513, class 0): fields joined by U+25CE, in UTF-8 or,
//            when the client sent the text unconverted, as the GBK bytes A1 F2 (one form per text)
//     "1001"  userid, "UserBlockService", "api", "1", {"SearchType":1}
//             -> {"Code":"0","Msg":"","Data":{"BlockList":[{"BlockId","BlockName"}...]}}
//     "1002"  userid, "UserStockService", "api", "1", {"BlockId":"001.U"}
//             -> {"Code":"0","Msg":"","Data":{"StockList":[{"SecuCode","SecuName"}...]}}; an
//             unknown block answers {"Code":"2001","Msg":"block not found"}
//   type 5,  "$--filter" screening: "$secucode=" codes (or a block "B_0001[@yyyymmdd]"), condition
//            lines "$#NAME=zr_css('IND'[,'arg'...])", "$filterExpression=", "$ORDERBY=", "$TOP="
//            and "$token=" the screening token. The expression must be as the client rewrites
//            it (no date call left, balanced quotes, compared texts quoted); comparisons of a
//            condition with a number filter the rows, ORDERBY sorts by a condition, TOP cuts.
//            Answer: SECUCODE, SECURITYSHORTNAME (texts) and one double column per condition.
//   type 3,  "$-fun" "100000000031553" "$secucode=" codes, "$SecuType=T,SecuMarket=M": the full
//            code of every requested code of category T (1 stocks, 2 indices, 3 funds, 4 bonds)
//            on market M (1 both, 2 Shanghai, 3 Shenzhen), matched by the digits before the ".";
//            two text columns CODE and FULLCODE
// The user id must be the numeric unique id of an issued session.
#include <string>

#include "sim/business_server.h"
#include "sim/issued_sessions.h"

namespace tavrin_sim {

constexpr int kUserBlockServerType = 22;
constexpr int kScreeningServerType = 5;
// The GBK bytes of the user-block separator U+25CE, and its UTF-8 form.
constexpr const char* kUserBlockSeparatorGbk = "\xA1\xF2";
constexpr const char* kUserBlockSeparatorUtf8 = "\xE2\x97\x8E";

struct UserBlock {
    std::string id;    // "001.U"
    std::string name;  // UTF-8; one block has none
    std::vector<std::string> members;
};

// Every account's blocks (the same for each).
const std::vector<UserBlock>& UserBlocks();

// The deterministic value of one screening condition for a code: the close on the date argument
// for "CLOSE", otherwise a number of two decimals from the code and the indicator.
double ScreeningValue(const Market& market, const std::string& code, const std::string& indicator,
                      const std::string& date);

void RegisterMeteredHandlers(HandlerRegistry& registry, IssuedSessions sessions, std::string screeningToken);

}  // namespace tavrin_sim
