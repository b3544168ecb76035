#pragma once
// The members of a sector on a date, for the export sector:
//
//   csector         a service sector: "$-rpt" "$name=ZR_AB_PUBLISHHISTORYMRMBERS" with
//                   "$publishCode=" the code and ",tradeDate=" the resolved date, on server type 3.
//                   Its answer is a block of three text columns (a date, the code, the short
//                   name); the record is made while decoding, with the first row's first text as
//                   its one date.
//   SectorJjgzList  a fund-valuation board ("kovr-s", "kovr-h", "kovr-a", "kovr-g") from the quote
//                   server of type 18: a 17-byte binary request (message 10127) and a reply of a
//                   17-byte head and a member list, gzip, zlib or plain; only members of the
//                   configuration's "JJGZSupportType" types are kept.
//
// Both records hold the codes, the indicators "SECUCODE" and "SECURITYSHORTNAME" and two texts per
// code: cell 2 × r the code, cell 2 × r + 1 the short name.
// Everything runs on the caller's thread; nothing is shared but the code-information cache and the
// configuration, each behind its own lock.
#include <cstdint>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "interface/quant_business.h"

namespace tavrin {

class csector : public cquantbusiness {
public:
    csector();

    // Position 1 the sector code, 3 the date (a date or a date macro), 5 the options.
    int BuildRequest(void** result, std::string& request, const char* sectorCode, const char* arg2,
                     const char* date, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

// The board number of a board code (compared ignoring case): "kovr-s" 0, "kovr-h" 1, "kovr-a" 2,
// "kovr-g" 3; -1 for any other text.
int FundBoardNumber(const char* sectorCode);

// The quote-server messages of the board list.
constexpr uint16_t kBoardListMessage = 10127;
constexpr int kBoardRequestBytes = 17;

// The 17-byte request for a board.
void PackBoardRequest(uint16_t board, char (&out)[kBoardRequestBytes]);

// Lists a board after the login check (10001001 when not logged in). 0 with the record in `*out`;
// otherwise nothing is written. 10000013 for a body under 4 bytes or without data, 10000005 for a
// body that does not inflate within 20 times its size, 10000009 for a list without a supported
// row, the code-information lookup's code for unknown codes, network codes 10002004 to 10002011
// (10002007 also for a body announced above 4 MiB, refused before it is read).
int SectorJjgzList(int board, _tagTKDATA** out);

// The member list of an inflated board body: rows read while whole rows remain, codes upper-cased.
// 10000009 for a row count of 0 or less, 10000004 for a body too short for its count.
struct BoardMember {
    std::string name;  // bytes as received
    std::string code;
};
int ReadBoardMembers(const char* body, int64_t length, std::vector<BoardMember>& members);

}  // namespace tavrin
