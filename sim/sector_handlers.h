#pragma once
// The simulator's sector constituents and fund-valuation boards:
//   "$-rpt" "ZR_AB_PUBLISHHISTORYMRMBERS"  "$publishCode=<sector>,tradeDate=yyyy-mm-dd": one block of
//        three text columns TRADEDATE, SECUCODE, SECURITYSHORTNAME, a row per member listed on
//        that date (none for an unknown sector).
//   BoardServer (server type 18): a 17-byte board request (length 3, message 10127, 0, serial 1,
//        1, board number), answered by a 17-byte head (body length, data flag at 10, compression
//        at 12) and the board's member list: an int32 row count, then per row a byte-length name
//        and a byte-length code. Boards 0 and 3 come gzip-compressed (1), board 1 zlib (2),
//        board 2 plain. Faults for type 18 named "jjgzlist": Answer (the text as the plain body,
//        compressed by `compressType` 1 or 2), ErrorReply (data flag 0), HeaderOnly (body length
//        0), Truncate (the last row cut short), CorruptGzip (a gzip-flagged body that does not
//        inflate), Drop. A request that breaks the grammar gets data flag 0 and is logged.
#include <string>

#include "sim/business_server.h"
#include "sim/frames.h"
#include "sim/market.h"
#include "sim/request_log.h"
#include "sim/scenario.h"

namespace tavrin_sim {

constexpr int kBoardServerType = 18;
constexpr const char* kBoardRequestName = "jjgzlist";
constexpr uint16_t kBoardMessageType = 10127;
constexpr size_t kBoardRequestSize = 17;
constexpr size_t kBoardHeadSize = 17;

void RegisterSectorHandlers(HandlerRegistry& registry);

// The plain member list of a board: count, then (name, code) rows.
std::string BoardBody(const Market& market, int board);
// A board head: body length, data flag, compression.
std::string BoardHead(uint32_t bodyLength, uint8_t dataFlag, uint8_t compression);
// The 17-byte request for a board.
std::string BoardRequest(uint16_t board);
// zlib stream (compress2) of `data`.
std::string ZlibCompress(const std::string& data);

class BoardServer {
public:
    BoardServer(const Market& market, FaultBook& faults, RequestLog& log);
    // Serves one connection until the peer closes it; runs on the listener's connection thread.
    void Serve(SimSocket& socket);

private:
    const Market& market_;
    FaultBook& faults_;
    RequestLog& log_;
};

}  // namespace tavrin_sim
