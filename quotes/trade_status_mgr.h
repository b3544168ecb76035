#pragma once
// CTradeStatusMgr: the trading status of every security that a csq subscription or snapshot asked
// TRADESTATUS for. The quote server does not send it; the cache asks the trading-status request
// (requests/trade_status.h) for codes it does not know yet, at once on the caller's thread, and its
// own thread asks again for every code it has seen every TradeStatusRefreshMs (120 s). Codes of
// security types outside the configuration's TradeStatusSupportType read 14 and are never asked for.
//
// Threads: Query on callers' threads, GetStatus on decode and snapshot threads, Refresh on the
// cache's own thread. The lock guards both maps and is never held while a request runs. The cache
// only grows while its thread runs and is emptied when the thread ends (stop, a session loss).
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base_thread.h"

namespace tavrin {

struct CodeInfo;

// "$secucode=1:A,B#5:C\r\n": codes grouped by security type, groups in the order given.
std::string BuildTradeStatusQuery(const std::vector<std::pair<int, std::string>>& typedCodes);

class CTradeStatusMgr : public CBaseThread {
public:
    ~CTradeStatusMgr() override;

    // Registers the codes and asks for those without a status yet; failures leave them at 0.
    void Query(const std::vector<CodeInfo>& records);
    // Asks again for every registered code (one request); its code, 0 when none is registered.
    int Refresh();
    // The latest status of the code; 0 when it never had one.
    int GetStatus(const std::string& code) const;

protected:
    unsigned DoThreadProc() override;

private:
    // Runs one request with `query` and stores its answers; the request's code.
    int Ask(const std::string& query);

    mutable std::mutex mutex_;
    std::map<std::string, int> statusByCode_;
    std::map<int, std::set<std::string>> codesByType_;
};

}  // namespace tavrin
