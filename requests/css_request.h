#pragma once
// The cross-section request of css: one value for every code and indicator at the one date the
// options select.
//
//   ccss   security codes: "$-api" "$name=zr_css" on server type 3. Its build resolves the date
//          keys, completes the eight option keys with their defaults and creates the record over
//          the codes, the indicators and today's date; its decoder fills the values.
//
// Answer body: an 8-byte head, then blocks: a signed 64-bit length of the rest of the block, the
// indicator name (varint text), a signed 16-bit byte count of exactly two column descriptors
// (code, value), and rows of a code text and one value in the second descriptor's wire type.
// Codes and indicators match the record's ignoring case; rows and blocks the record does not ask
// for are skipped.
//
// Each object lives on the stack of one call and is run once, on the caller's thread.
#include <cstdint>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "interface/quant_business.h"

namespace tavrin {

class ccss : public cquantbusiness {
public:
    static constexpr int kRecvTimeoutSec = 300;

    ccss();

    // Position 1 the codes, 2 the indicators, 5 the options.
    int BuildRequest(void** result, std::string& request, const char* codes, const char* indicators,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

// Completes a cross-section option text with PERIOD=, ADJUSTFLAG=, CURTYPE=, PRICETYPE=, TYPE=
// (each "1"), REPORTDATE= (31 December of last year), TRADEDATE= (today) and DATAADJUSTTYPE=
// ("1"), in that order; keys the text holds keep their value and place.
void CompleteCrossSectionOptions(std::string& options);

// Reads the blocks of `body` into the values of `record` (codes × indicators cells at its one
// date, allocated here, all empty first). A row's code is compared, ignoring case, with each
// record code from its character `codeOffset` on (2 for sector blocks, whose records keep "B_").
// 0, 10000009 (head alone), 10000004 (malformed), 10000003, 10000007 (no record or arena).
int DecodeCrossSection(_tagTKDATA* record, const char* body, int64_t length, size_t codeOffset);

}  // namespace tavrin
