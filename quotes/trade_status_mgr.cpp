/*
 * Keeps a cache of trading statuses that is filled on demand and then kept current by a background
 * thread. Query registers the codes and asks at once for those still unknown, and Refresh asks
 * again for all registered ones. Both end in Ask, which runs the request and stores its answers,
 * and GetStatus only reads what is stored. The two maps are shared between threads, so each
 * stretch of work under the mutex ends before a request starts.
 */
#include "quotes/trade_status_mgr.h"

#include <algorithm>

#include "core/timing.h"
#include "interface/code_info_mgr.h"
#include "requests/trade_status.h"
#include "session/server_list_mgr.h"

namespace tavrin {

// A group opens only when the type differs from the entry before, so equal types must be adjacent:
// types 1, 5, 1 would give three groups, not two. An empty list would give a query without codes,
// which both callers avoid by returning early.
std::string BuildTradeStatusQuery(const std::vector<std::pair<int, std::string>>& typedCodes) {
    std::string text = "$secucode=";
    for (size_t i = 0; i < typedCodes.size(); ++i) {
        const auto& entry = typedCodes[i];
        if (i == 0 || entry.first != typedCodes[i - 1].first) {
            if (i > 0) text += '#';
            text += std::to_string(entry.first) + ":";
        } else {
            text += ',';
        }
        text += entry.second;
    }
    return text + "\r\n";
}

CTradeStatusMgr::~CTradeStatusMgr() {
    // The thread uses the maps and the mutex, so it has to end here, before the members are
    // destroyed.
    StopMe();
    WaitThreadStop();
}

void CTradeStatusMgr::Query(const std::vector<CodeInfo>& records) {
    const std::set<int> supported = GetServerListMgr().GetTradeStatusSupportTypes();
    std::vector<std::pair<int, std::string>> asked;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const CodeInfo& info : records) {
            if (supported.count(info.securityType) == 0) {
                // Not entered in codesByType_, so Refresh never asks for it either.
                statusByCode_[info.code] = kTradeStatusInvalidQuery;
                continue;
            }
            // A code whose earlier request failed still has no entry and is asked for again here.
            if (statusByCode_.count(info.code) == 0) asked.emplace_back(info.securityType, info.code);
            codesByType_[info.securityType].insert(info.code);
        }
    }
    if (asked.empty()) return;
    // Brings equal types together for BuildTradeStatusQuery; being stable, it keeps the callers'
    // order of codes within a type.
    std::stable_sort(asked.begin(), asked.end(),
                     [](const std::pair<int, std::string>& a, const std::pair<int, std::string>& b) {
                         return a.first < b.first;
                     });
    const std::string query = BuildTradeStatusQuery(asked);
    if (Ask(query) != TK_SUCCESS) Ask(query);  // one more try
}

int CTradeStatusMgr::Refresh() {
    std::vector<std::pair<int, std::string>> all;
    {
        // The codes are copied out because Ask locks the same non-recursive mutex. The map's key
        // order already keeps each type together, so no sort is needed.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& group : codesByType_) {
            for (const std::string& code : group.second) all.emplace_back(group.first, code);
        }
    }
    if (all.empty()) return TK_SUCCESS;
    return Ask(BuildTradeStatusQuery(all));
}

int CTradeStatusMgr::Ask(const std::string& query) {
    ctradestatus request;
    int code = request.CheckLogin();
    if (code == TK_SUCCESS) code = request.Run(nullptr, query.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    if (code != TK_SUCCESS) return code;
    std::lock_guard<std::mutex> lock(mutex_);
    // Codes missing from the answer keep their earlier status.
    for (const auto& entry : request.Statuses()) statusByCode_[entry.first] = entry.second;
    return TK_SUCCESS;
}

int CTradeStatusMgr::GetStatus(const std::string& code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A lookup must not create an entry, or Query would take the code as known.
    auto found = statusByCode_.find(code);
    return found == statusByCode_.end() ? 0 : found->second;
}

unsigned CTradeStatusMgr::DoThreadProc() {
    while (!WaitForStop(TimingMs(Timing::TradeStatusRefreshMs))) Refresh();
    // The session has ended: nothing keeps these statuses current any more, and the next session
    // (perhaps another account, another day) asks for its own codes afresh.
    std::lock_guard<std::mutex> lock(mutex_);
    statusByCode_.clear();
    codesByType_.clear();
    return 0;
}

}  // namespace tavrin
