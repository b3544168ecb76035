#pragma once
// cpercentflag: the process-wide list of percent-valued indicators. The service publishes, per data
// call (csd, css, cses), which indicators it delivers as fractions for which security types; the
// library multiplies those values by 100 before handing them out. The list is kept in memory,
// mirrored in the enciphered cache file "precentflag.dat" of the data folder, and asked for again
// at most once an hour while refreshes succeed (at once after a failure).
//
//   cpercentflag& flags = GetPercentFlag();
//   flags.Refresh();                                   // the data calls ignore its code
//   std::vector<bool> percent;
//   if (flags.FlagPercentIndicators(securityType, indicators, kPercentCallCsd, percent)) ...
//
// Any thread may call Refresh and FlagPercentIndicators at once. Lock order: the refresh lock, then
// the lists lock (taken by ParseAnswer inside the request); Refresh drops the lists lock before it
// takes the refresh lock, and FlagPercentIndicators takes only the lists lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "interface/quant_business.h"
#include "platform/critical_section.h"

namespace tavrin {

// Call kinds of the lists.
enum PercentCallKind : int {
    kPercentCallCsd = 1,
    kPercentCallCss = 2,
    kPercentCallCses = 3,
};

// Security types the callers use for codes that have none of their own.
constexpr int kPortfolioSecurityType = 158;
constexpr int kSectorBlockSecurityType = 1000;

// Indicator name (upper case, no blanks) to the security types for which it is percent-valued.
using PercentList = std::map<std::string, std::set<int>>;

struct PercentLists {
    PercentList css;
    PercentList csd;
    PercentList cses;
};

class cpercentflag : public cquantbusiness {
public:
    static constexpr const char* kCacheFileName = "precentflag.dat";
    static constexpr int kRecvTimeoutSec = 20;

    cpercentflag();

    // Fills the lists from the cache file while the css and csd lists are both empty, then asks
    // the service when due. 0, or the failure code of the service request.
    int Refresh();

    // One flag per name (cleared first): set when the call kind's list holds the name with the
    // security type. True when any flag is set; another call kind flags nothing.
    bool FlagPercentIndicators(int securityType, const std::vector<std::string>& names, int callKind,
                               std::vector<bool>& flags) const;

    // "$-rpt\r\n$name=ZR_API_PERCENTFLAG\r\n$ifWriteWithNetStream=0"; no result record.
    int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    // Reads the first block of the answer into new lists; on success they replace the object's
    // lists and are written to the cache file.
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    // Empties the three lists (process exit; the next Refresh reads the cache file again).
    void ClearLists();
    // A copy of the three lists.
    PercentLists Lists() const;
    // The full path of the cache file in the current data folder.
    static std::string CacheFilePath();

private:
    void LoadCacheFileIfEmpty();
    void WriteCacheFile(const PercentLists& lists) const;

    mutable CriticalSection listsLock_;  // the three lists and the cache file
    CriticalSection refreshLock_;        // the due test and the service request
    PercentLists lists_;
    uint32_t lastRefreshTick_ = 0;  // GetTickCount32 when the last service refresh started; 0: never
    std::atomic<int> failed_{0};    // 1 while the last service refresh failed
};

// The process's list, built on first use; DestroyPercentFlag is registered for process exit.
cpercentflag& GetPercentFlag();
// At process exit: empties the lists. The object stays in static storage for late callers.
void DestroyPercentFlag();

// Whether a refresh is due at `now`: after a failure, before the first refresh (0), or once
// `period` ms have passed since `last`, measured as an unsigned 32-bit difference so that the tick
// count wrapping through 0 does not disturb it.
bool PercentFlagRefreshDue(bool failed, uint32_t last, uint32_t now, uint32_t period);

// The plain text of the cache file: per entry of the css, csd and cses lists, in that order and
// each in name order, its tag ("CSS:", "CSD:", "CSES:"), the name, ":", and each type followed by
// ",", then "\r\n".
std::string FormatPercentLists(const PercentLists& lists);
// Reads such a text: lines of exactly three ":"-separated pieces with a known tag set the name's
// entry; other lines are ignored. An entry without types is not restored.
void ParsePercentLists(const std::string& plain, PercentLists& lists);

}  // namespace tavrin
