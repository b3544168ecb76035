#pragma once
// Security screening (the export cps): which securities of a code list, or of one block, satisfy
// a filter over named cross-section conditions. One ccps per call, on the caller's stack; it
// sends a "$--filter" text to server type 5 and turns the answer table into a record.
//
//   $--filter
//   $secucode=600000.SH,000001.SZ          (a block code: B_001004@20210226, the date optional)
//   $#PE=zr_css('PETTM','2020-01-02')      one line per condition "NAME,ARG,ARG"
//   $filterExpression=PE>10 and NAME='x'   the caller's expression, rewritten (see below)
//   $ORDERBY=PE                            the option clauses, when given
//   $TOP=10
//   $token=<the screening token>           a setting of the library, masked in "Command.txt"
//
// The use is authorised with the account service ("ZR_CPS") before sending and counted once per
// answer table. Everything runs on the caller's thread and shares nothing.
#include <cstdint>
#include <string>

#include "interface/quant_business.h"

namespace tavrin {

class ccps : public cquantbusiness {
public:
    ccps();

    // Position 1 the codes, 2 the conditions, 3 the filter expression, 5 the options.
    int BuildRequest(void** result, std::string& request, const char* codes, const char* conditions,
                     const char* expression, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;
    int CheckFlow() override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

// The filter expression as the service reads it:
//   1. full-width comma and parentheses of the ANSI code page become ",", "(" and ")";
//   2. the arguments after the first of CONTAINANY(, CONTAINALL(, CASE( and ANY( are quoted;
//   3. date calls D(...) (or d(...)) that start a word become #yyyy-mm-dd# (a text that is no
//      date stays as written between the marks); a "D(" without ")" ends this step;
//   4. compared values that are neither numbers nor dates are quoted.
std::string RewriteFilterExpression(std::string expression);

// NAME(a, b,c) becomes NAME(a,'b','c') for every call of `name` (any case) that starts the text
// or follows "," or a blank and has a ")" after it; a call without "," stays.
void QuoteFunctionArgs(std::string& expression, const std::string& name);
// The value after every "=" up to the next " and ", " or ", " not " (or the end), trimmed, is
// put in single quotes unless it is empty, starts with "#" or is made only of digits.
void QuoteComparedValues(std::string& expression);

// The clause of "ORDERBY=", "TOP=" or "SECTORDATE=" in an option text: from the key's first
// occurrence to the nearest later occurrence of one of the other two (searched before position
// 10000), or the end; one trailing "," dropped. Empty when the key is absent.
std::string ExtractOptionClause(const std::string& options, const std::string& key);

}  // namespace tavrin
