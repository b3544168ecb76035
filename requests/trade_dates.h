#pragma once
// The trading calendar requests, all on server type 3 with the market of "MARKET=" (default
// "CNSESH") sent as "TEXCH=":
//   ctradedates     the trading dates from a start to an end date, one record date each
//   ctradedatesnum  the number of those trading dates
//   cgetdate        the trading date a number of trading days away from a date
// The dates in the records are the service's texts cut at their first blank ("2024/5/13"); the time
// series builders compare them with their own "%d/%d/%d" texts.
//
// Run arguments: position 3 the start date (or the date), 4 the end date, 5 the options, and for
// cgetdate the offset as the number. Each object is built on its caller's stack and run once on
// that thread.
#include <cstdint>
#include <string>

#include "interface/quant_business.h"

namespace tavrin {

class ctradedates : public cquantbusiness {
public:
    ctradedates();
    int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2,
                     const char* start, const char* end, const char* options, const void* arg6,
                     int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

class ctradedatesnum : public cquantbusiness {
public:
    ctradedatesnum();
    int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2,
                     const char* start, const char* end, const char* options, const void* arg6,
                     int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    // The number of trading days; 0 until an answer was decoded.
    int Count() const { return count_; }

private:
    int count_ = 0;
};

class cgetdate : public cquantbusiness {
public:
    cgetdate();
    int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2,
                     const char* date, const char* arg4, const char* options, const void* arg6,
                     int offset) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

}  // namespace tavrin
