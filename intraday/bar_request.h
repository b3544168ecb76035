#pragma once
// The bar calls csc, cmc and chmc: one series of bars of one security between two dates, fetched
// synchronously on the caller's thread. The three send the same request and differ in their date
// window and usage object:
//
//   call  window (start at least)        authorised before the request    usage object
//   csc   the same day three years back  when ISHISTORY=1                 ccscflowaccess
//   cmc   today minus 29 days            never                            ccmcflowaccess
//   chmc  none                           always, with the market-year list cchmcflowaccess
//
// Road of a call (CscCall): login state, overseas flag, the code, the indicators, the dates and
// options, the adjustment rule of the security type, then CscExecute: bar kind, usage check,
// period, business, adjustment factors (a ctafactor request), the exchange and the decoder.
// "Today" is ccsc's clock, the local date unless a caller sets another.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "interface/code_info_mgr.h"
#include "intraday/bar_business.h"

namespace tavrin {

// The column maps of the bar calls and the clock their date rules read.
class ccsc {
public:
    using TodaySource = std::function<int()>;  // yyyymmdd

    ccsc();
    virtual ~ccsc();

    void BuildIndicatorMaps();
    const std::map<std::string, int>& CscMap() const { return cscMap_; }
    const std::map<std::string, int>& CapitalFlowMap() const { return capitalFlowMap_; }

    // Today's local date as yyyymmdd. Replace the source before calls run (tests pin the date).
    int Today() const { return todaySource_ ? todaySource_() : LocalToday(); }
    void SetTodaySource(TodaySource source) { todaySource_ = std::move(source); }

private:
    static int LocalToday();

    std::map<std::string, int> cscMap_;
    std::map<std::string, int> capitalFlowMap_;
    TodaySource todaySource_;
};

// The one instance, built on first use (the library builds it at load).
ccsc& GetCsc();

struct CscDateRange {
    std::string startText;  // yyyy-mm-dd
    std::string endText;
    int32_t startDate = 0;  // yyyymmdd
    int32_t endDate = 0;
    int32_t startTime = -1;  // hhmm, or -1 when the range carries no times
    int32_t endTime = -1;
};

struct CscOptions {
    int32_t period = 1;
    int32_t adjustFlag = 1;
    std::string baseDate;
    int32_t historyFlag = 1;
    int32_t recvTimeoutSec = 60;
};

// The body of the three exports. On 0 *out holds the record; on failure it is null, and the
// failure is logged with the call's name.
int CscCall(ccsc& csc, _tagTKDATA** out, const char* codes, const char* indicators, const char* start,
            const char* end, const char* options, int callKind);

// The steps of CscCall, each returning 0 or the call's code.
int ParseCscCode(const char* text, std::string& normalized, CodeInfo& info);
int ParseCscIndicators(const ccsc& csc, const char* text, std::string& normalized, std::vector<std::string>& names,
                       std::vector<int>& columns);
int ParseNbzjIndicators(const ccsc& csc, const char* text, std::string& normalized,
                        std::vector<std::string>& names, std::vector<int>& columns);
int ParseCscDateRange(const ccsc& csc, const char* start, const char* end, CscDateRange& range,
                      const char* options, CscOptions& parsed);
int ParseCscOptions(const ccsc& csc, const char* options, CscOptions& parsed);
void ApplyAdjustRule(int32_t& adjustFlag, int securityType);
int CscExecute(const ccsc& csc, _tagTKDATA** out, const CodeInfo& info, const std::vector<std::string>& names,
               const std::vector<int>& columns, const CscDateRange& range, const CscOptions& options, int callKind);
// The bar kind of a security type (0 when it has none) and its greatest period.
int GetCscKind(int securityType, int& maxPeriod);
int CheckCscUsage(const ccsc& csc, const CodeInfo& info, const CscOptions& options, const CscDateRange& range,
                  int callKind);
int LoadAdjustFactors(const CodeInfo& info, const CscOptions& options, const CscDateRange& range,
                      std::map<int, double>& factors);

}  // namespace tavrin
