#pragma once
// The sector cross-section series of cses: one value for every sector block ("B_" codes) and
// indicator at the date the options select, on server type 20.
//
//   ccses  "$-api" "$name=zr_cses", an empty code line, then "$publishcode=" the block codes
//          without their "B_", ",indicatorsname=" the indicators joined by ",", the completed
//          option text and the token. The number of blocks and of indicators is bounded by the
//          configuration ("BlockcodeLimit", "BlockcodeIndicatorLimit"). Answers decode as a
//          cross-section whose rows name the blocks without "B_"; the service's error answers
//          map through a table of their own.
//
// Each object lives on the stack of one cses call and is run once, on the caller's thread.
#include <cstdint>
#include <string>

#include "interface/quant_business.h"

namespace tavrin {

class ccses : public cquantbusiness {
public:
    static constexpr int kRecvTimeoutSec = 300;

    ccses();

    // Position 1 the block codes, 2 the indicators, 5 the options.
    int BuildRequest(void** result, std::string& request, const char* blockCodes, const char* indicators,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    // 'e' 10002003, 'f' 10000015; 'g' by the number that ends its text: 10000 10001012,
    // 10001 10001003, 10002 10000016, 10003 and 10009 10003010, 10005 to 10007 10003003,
    // 10008 10003008; anything else 10000013. Every error answer is logged.
    int MapErrorAnswer(uint8_t answerKind, const std::string& text, bool& logIt) const override;
};

}  // namespace tavrin
