#pragma once
// Creating, funding and deleting portfolios: one "$-gop" text each on server type 4, answered by
// one text line ("1|..." for success), each metered on its own function code.
//
//   cpcreate     "PortfolioAddOperation": a new portfolio with its initial fund ("PCREATE")
//   cpctransfer  "Group_ChageCashOut2TradeAccount" (type 1, between the portfolio and its trading
//                account) or "Group_ChageCashTrade2Trade" (type 2, between two portfolios); it
//                looks its portfolios up itself ("pctransfer")
//   cpdelete     "PortfolioDeleteOperation" of a portfolio the caller looked up ("PDELETE"); the
//                count after a success decides the call's result
//
// Each object lives on its export's stack for one call, on the caller's thread.
#include <cstdint>
#include <string>

#include "interface/quant_business.h"

namespace tavrin {

// The largest initial fund a portfolio may be created with.
constexpr uint64_t kMaxInitialFund = 99999999999ULL;
// A portfolio code has at most this many letters and digits.
constexpr size_t kMaxCreateCodeLength = 10;

class cpcreate : public cquantbusiness {
public:
    cpcreate();
    // 1: the code without ".PF"; 2: the name; 3: the remark; the extra argument: the initial fund
    // as an int64_t.
    int BuildRequest(void** result, std::string& request, const char* code, const char* name,
                     const char* remark, const char* arg4, const char* options, const void* fund,
                     int arg7) override;
    int CheckFlow() override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

class cpctransfer : public cquantbusiness {
public:
    cpctransfer();
    // 1: the portfolio code; 2: the direction ("in" or "out"); 3: the date; 4: the remark; the
    // extra argument: the amount as a double. Every check and both lookups happen here.
    int BuildRequest(void** result, std::string& request, const char* code, const char* direction,
                     const char* date, const char* remark, const char* options, const void* amount,
                     int arg7) override;
    int CheckFlow() override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

class cpdelete : public cquantbusiness {
public:
    cpdelete();
    // 1: the portfolio id; 2: the CombinStyle text; the number: the level.
    int BuildRequest(void** result, std::string& request, const char* portfolioId, const char* combinStyle,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int level) override;
    int CheckFlow() override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

}  // namespace tavrin
