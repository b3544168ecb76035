#pragma once
// Portfolio reports (preport): eleven kinds of report on one portfolio, each a "$-grp" or "$-rpt"
// text on server type 4 built from the portfolio's information and the caller's options, and
// answered by one table that becomes a result record with one code per row ("1", "2", ...), the
// table's columns as indicators and today's date. Every report is metered ("PREPORT").
//
//   GroupInfo info;
//   int code = LookupPortfolio(portfolioCode, options, info);
//   if (code == 0) code = PreportCall(info, "hold", options, &record);
//
// A report object lives on the heap for one PreportCall, on the caller's thread.
#include <string>

#include "interface/TavrinAPI.h"
#include "interface/quant_business.h"
#include "reports/portfolio_query.h"

namespace tavrin {

// The base of the report family: the check of use and the decoder; each kind builds its own text.
class cpreportgroupbase : public cquantbusiness {
public:
    cpreportgroupbase();

    // Every kind replaces it; the base refuses with 10000007.
    int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2,
                     const char* arg3, const char* arg4, const char* options, const void* info,
                     int arg7) override;
    int CheckFlow() override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

// The process-wide marker object of the reports; it holds nothing.
class cpreportwraper {
public:
    virtual ~cpreportwraper() = default;
};
cpreportwraper& GetPreportWraper();

// Runs the report of `kind` (compared without regard to case) for the portfolio. 10003001 for a
// null or empty kind, 10003003 for an unknown one, else the run's code. `*out` is written only
// with 0; every failure leaves it as the caller gave it.
int PreportCall(const GroupInfo& info, const char* kind, const char* options, _tagTKDATA** out);

// After a successful "record" report: the record's one date becomes "TRADEDATE=" of the options
// (today when empty), copied into the record's arena and cut to a date text's length; a
// "COMPONENTDATE" column is renamed "TRADEDATE". 0, or 10000003 when the arena is full.
int ApplyRecordTradeDate(const char* options, _tagTKDATA* record);

}  // namespace tavrin
