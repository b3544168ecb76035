#pragma once
// The financial-indicator check of quarterly time series: before a csd request with "PERIOD=5"
// goes out, the indicator web service (server type 203, "/CSD/CheckFinancialIndicate") is asked
// whether every indicator may be asked for the security types of the codes. Its URLs are tried in
// list order, current net first, until one replies; a reply from a later URL makes its net the
// type's current net.
//
// Runs on the thread of the csd call; keeps nothing between calls.
#include <vector>
#include <string>

namespace tavrin {

constexpr const char* kFinancialCheckPath = "/CSD/CheckFinancialIndicate";

// 0 when the service passes every indicator; 10003010 when it refuses one (or leaves one out),
// 10000004 for a reply that is not JSON or not of the expected shape, 10002010 when no URL
// replied, 10000011 when server type 203 has no URL.
int CheckFinancialIndicators(const std::vector<std::string>& indicators, const std::vector<int>& securityTypes);

// The body: a JSON array with {"name": indicator, "typeCodes": [types]} per indicator, compact,
// with a final line feed, in UTF-8.
std::string FinancialCheckBody(const std::vector<std::string>& indicators, const std::vector<int>& securityTypes);

// The verdict of one JSON reply text: 0, 10003010, or 10000004 (malformed, logged).
int FinancialCheckVerdict(const std::string& reply, const std::vector<std::string>& indicators);

}  // namespace tavrin
