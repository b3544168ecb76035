#pragma once
// The cross-section of portfolios: "$-api" "$name=zr_css" on server type 12, asked for under the
// portfolios' whole "id-level" keys (ResolvePortfolioCodes with the level kept), without a
// session id. Options and decoding are those of ccss; the record's codes are the keys until the
// css call puts the caller's portfolio codes back.
//
// One object lives on the stack of one css call, on the caller's thread.
#include "requests/css_request.h"

namespace tavrin {

class ccssgroup : public ccss {
public:
    static constexpr int kRecvTimeoutSec = 60;

    ccssgroup();

    // Position 1 the key text, 2 the indicators, 5 the options.
    int BuildRequest(void** result, std::string& request, const char* keys, const char* indicators,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;
};

}  // namespace tavrin
