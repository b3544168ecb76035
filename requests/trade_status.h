#pragma once
// The trading status of securities today, asked for by the quote subscriptions' status cache:
//
//   ctradestatus  "$-ofun" "$name=zr_css", the caller's code line ("$secucode=" then groups
//                 "type:code,code" joined by "#", ending in "\r\n") and
//                 "$subfname=Tradestatus,TradeDate=" today. Its answer rows (a code and the
//                 service's Chinese status text, UTF-8) decode into a map from code to
//                 TradeStatusCode; it makes no result record.
//
//   ctradestatus request;
//   int code = request.CheckLogin();
//   if (code == 0) code = request.Run(nullptr, codeLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0);
//   if (code == 0) cache.insert(request.Statuses().begin(), request.Statuses().end());
//
// The object lives on the stack of the thread that runs it. The name table is built while the
// library loads and only read afterwards.
#include <cstdint>
#include <map>
#include <string>

#include "requests/css_request.h"

namespace tavrin {

enum TradeStatusCode : int {
    kTradeStatusToBeQueried = 0,
    kTradeStatusNormal = 1,
    kTradeStatusResumed = 2,
    kTradeStatusNotListed = 3,
    kTradeStatusListingSuspended = 4,
    kTradeStatusSuspended = 5,
    kTradeStatusSuspendedOneDay = 6,
    kTradeStatusHaltedIntraday = 7,
    kTradeStatusHaltedHalfHour = 8,
    kTradeStatusHaltedOneHour = 9,
    kTradeStatusHaltedHalfDay = 10,
    kTradeStatusNonTradingDay = 11,
    kTradeStatusDelisted = 12,
    kTradeStatusRestructuring = 13,
    kTradeStatusInvalidQuery = 14,
    kTradeStatusListingResumed = 15,
};

// The sixteen status texts of the service (UTF-8 bytes) with their codes. Held once as GBK texts
// and converted to UTF-8 on the first use, which the library's load makes.
const std::map<std::string, int>& TradeStatusNames();

class ctradestatus : public ccss {
public:
    // Position 1 the code line. 10003001 when it is null or empty. No record is made.
    int BuildRequest(void** result, std::string& request, const char* codeLine, const char* arg2,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;
    // Fills the map; a row with an empty status is a non-trading day, an unknown text 0. A later
    // row for a code wins. 10000009 for the head alone, 10000004 for a malformed block or an
    // answer shorter than its head.
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    const std::map<std::string, int>& Statuses() const { return statuses_; }

private:
    std::map<std::string, int> statuses_;
};

}  // namespace tavrin
