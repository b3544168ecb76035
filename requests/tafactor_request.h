#pragma once
// The price-adjustment factors of one security over a date range, for the bar requests:
//
//   ctafactor  "$-ofun" "$name=zr_csd", "$secucode=" the security type ":" the code, then
//              "$subfname=TAFACTOR,StartDate=..,EndDate=..,period=1", or with the base-date flag
//              "$subfname=FRONTTAFACTOR,StartDate=..,EndDate=..,BaseDate=..,period=1". No token,
//              no options. Its answer rows (a dropped text, a date text, an 8-byte factor) decode
//              into a map from yyyymmdd to factor; it makes no result record.
//
// Run's first argument is the security's code-information record, as the bar requests hold it;
// Fetch passes it so:
//
//   ctafactor request;                // plain factors; SetRelativeToBaseDate(true) for the other form
//   int code = request.CheckLogin();
//   if (code == 0) code = request.Fetch(info, nullptr, "2024-02-24", "2024-03-31");
//   if (code == 0) factors.swap(request.Factors());
//
// The object lives on the stack of the thread that runs the bar request.
#include <cstdint>
#include <map>
#include <string>

#include "interface/code_info_mgr.h"
#include "interface/quant_business.h"

namespace tavrin {

class ctafactor : public cquantbusiness {
public:
    ctafactor();

    // 0 plain factors (TAFACTOR), 1 factors relative to a base date (FRONTTAFACTOR).
    void SetRelativeToBaseDate(bool relative) { baseDateFlag_ = relative ? 1 : 0; }
    uint8_t BaseDateFlag() const { return baseDateFlag_; }

    // Run with the record as its first argument and the record's security type as its number.
    int Fetch(const CodeInfo& info, const char* baseDate, const char* start, const char* end);

    // Position 1 the CodeInfo record (as the bytes of a `const CodeInfo*`), 2 the base date, 3 the
    // start date, 4 the end date, the number the security type. 10003001 when a text the form
    // needs is null or empty.
    int BuildRequest(void** result, std::string& request, const char* codeInfo, const char* baseDate,
                     const char* start, const char* end, const char* options, const void* arg6,
                     int securityType) override;
    // Fills the map; a later row of a date wins. 0 for the head alone; 10000004 for a malformed
    // block.
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    std::map<int, double>& Factors() { return factors_; }

private:
    std::map<int, double> factors_;
    uint8_t baseDateFlag_ = 0;
};

}  // namespace tavrin
