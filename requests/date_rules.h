#pragma once
// The date rules of the data calls: they resolve every date a call takes (its start and end
// arguments, and the date keys of its option text) before the request text is composed, decide
// which base date each macro names ("SD" the start date, "ED" the end date, else today), check the
// order of start and end, and write the resolved dates back into the option text.
//
// Two values are the rules' own: "S", the first listing date of the call's codes, which they fetch
// with a cgetstartdate (cgroupgetstartdate for portfolio codes), and, for cross-sections, "MRQ",
// the most recent report (9999-12-31).
//
// The rules keep no state; any number of threads may run them. A first listing date, and a macro
// with the unit TD, cost the calling thread one exchange with the service each.
#include <string>

#include "interface/quant_business.h"

namespace tavrin {

// tradedates and tradedatesnum: the start and end arguments. `optionsOut` is the normalised option
// text. 0, 10003001 (a date missing), 10003004, 10003005, 10003006 (start after end), 10003007.
int ResolveTradeDatesRange(const char* start, const char* end, const char* options, std::string& startOut,
                           std::string& endOut, std::string& optionsOut);

// Time series: the start and end arguments ("S" gives the codes' first listing date), then the
// keys TRADEDATE=, REPORTDATE=, STARTREPORTDATE=, ENDREPORTDATE= and BASEDATE=. A rewritten option
// text loses its STARTDATE= and ENDDATE= fields. Codes as above, plus the code of a failed first
// listing date request or of a failing option key.
int ResolveCsdDates(const char* start, const char* end, const char* options, const char* codes,
                    bool portfolioCodes, std::string& startOut, std::string& endOut, std::string& optionsOut);

// Calls whose dates travel in the option text only: STARTDATE= and ENDDATE= (no order check) and
// the five further keys. 0, 10003007, or the code of a failing macro.
int ResolveDateOptions(const char* options, std::string& optionsOut);

// Cross-sections: "MRQ" and "S" values of date keys, then ResolveDateOptions. STARTDATE=MRQ is
// refused with 10003007.
int ResolveCssDates(const char* options, const char* codes, bool portfolioCodes, std::string& optionsOut);

// Bar requests: as ResolveTradeDatesRange, then BASEDATE=; a rewritten option text loses its
// STARTDATE= and ENDDATE= fields.
int ResolveCscDates(const char* start, const char* end, const char* options, std::string& startOut,
                    std::string& endOut, std::string& optionsOut);

// The first listing date of security codes: the earliest date the service lists for them.
class cgetstartdate : public cquantbusiness {
public:
    cgetstartdate();

    // Position 1: the codes text, sent as the caller gave it. 10003001 when it is null or empty.
    int BuildRequest(void** result, std::string& request, const char* codes, const char* arg2,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;
    // The smallest date of the first table's second column (dates cut at their first blank).
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    // "yyyy-mm-dd" after a successful run, else empty.
    const std::string& FirstListingDate() const { return firstListingDate_; }

protected:
    // The function asked for: security codes or portfolio codes.
    virtual const char* FunctionNumber() const;

private:
    std::string firstListingDate_;
};

// The same for portfolio codes: the date each portfolio starts.
class cgroupgetstartdate : public cgetstartdate {
protected:
    const char* FunctionNumber() const override;
};

// Runs one first listing date request for `codes` (after its login check). 0 with `date` set, or
// the request's code.
int FetchFirstListingDate(const char* codes, bool portfolioCodes, std::string& date);

}  // namespace tavrin
