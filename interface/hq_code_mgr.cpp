/*
 * Converts a full security code with a market suffix into a quote code and a market number, using
 * four lookup tables filled at run time. ToHQCode splits the code at its last point, then asks
 * ApplyHQCodeRule for the code and FindMarket for the market. A code that no table covers passes
 * through without its suffix. One lock guards all the tables, so they can be filled or cleared
 * while other threads convert.
 */
#include "interface/hq_code_mgr.h"


#include "core/lasting_instance.h"
#include "core/log_writer.h"

namespace tavrin {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The option and futures codes the rules rewrite carry exactly four digits (year and month).
constexpr size_t kRuleDigits = 4;

}  // namespace

CHQCodeMgr& GetHQCodeMgr() {
    // Never destructed: a code converted during teardown still finds the object.
    return LastingInstance<CHQCodeMgr>(DestroyHQCodeMgr);
}

// Only the tables are emptied. Later conversions still work but return the plain code part and
// market -1.
void DestroyHQCodeMgr() { GetHQCodeMgr().Clear(); }

HQCodeResult CHQCodeMgr::ToHQCode(const std::string& code, int securityType) {
    HQCodeResult result;
    size_t point = code.rfind('.');
    // Without a point there is no suffix to look up, so the result keeps its default values.
    if (code.empty() || point == std::string::npos) return result;
    std::string codePart = code.substr(0, point);
    std::string suffix = code.substr(point + 1);

    // Held across both lookups so that code and market come from the same state of the tables.
    // ApplyHQCodeRule takes the same lock again, so it must allow re-entry by its owner.
    CriticalSectionGuard guard(lock_);
    result.quoteCode = ApplyHQCodeRule(code, suffix, codePart);
    result.market = FindMarket(suffix, securityType);
    return result;
}

std::string CHQCodeMgr::ApplyHQCodeRule(const std::string& wholeCode, const std::string& marketSuffix,
                                        const std::string& codePart) {
    const std::string& w = wholeCode;
    if (w.empty() || !IsAsciiLetter(w[0])) return codePart;

    CriticalSectionGuard guard(lock_);
    // A direct entry is keyed by the whole code with its suffix and wins over any rule.
    auto direct = directCodes_.find(w);
    if (direct != directCodes_.end()) return direct->second;

    size_t digitsStart = 1;
    while (digitsStart < w.size() && !IsAsciiDigit(w[digitsStart])) ++digitsStart;
    if (digitsStart >= w.size()) return codePart;
    size_t digitsEnd = digitsStart;
    while (digitsEnd < w.size() && IsAsciiDigit(w[digitsEnd])) ++digitsEnd;
    if (digitsEnd - digitsStart != kRuleDigits) return codePart;

    // Everything before the first digit is part of the key: "AB2406C350.XY" looks for "AB|XY".
    auto found = rules_.find(w.substr(0, digitsStart) + "|" + marketSuffix);
    if (found == rules_.end()) return codePart;
    const HQCodeRule& rule = found->second;

    std::string quoteCode = rule.prefix;
    size_t p = digitsStart;
    // With segments of kind 1 and kind 2, both of width 2, "2406" gives "4" and then "06". Other
    // kinds copy nothing but still move p on by their width.
    for (const HQCodeSegment& segment : rule.segments) {
        // This keeps p within the code. On overflow the partly built result is dropped in favour
        // of the plain code part.
        if (segment.width < 0 || p + static_cast<size_t>(segment.width) > w.size()) {
            LogInfo("To HQCode rule overflow!\n");
            return codePart;
        }
        // A segment never reads past the code, even when its kind copies more than its width.
        if (segment.kind == 2) {
            quoteCode.append(w, p, 2);
        } else if (segment.kind == 1 && p + 1 < w.size()) {
            quoteCode.push_back(w[p + 1]);
        }
        p += static_cast<size_t>(segment.width);
    }

    // In "AB2406C350.XY" p is now 6, at the "C", and the strike length is 13 - 2 - 6 - 2 = 3,
    // which copies "350". If the letter is not in the table, it and the rest are left out.
    if (p < w.size()) {
        auto letter = rule.optionLetters.find(std::string(1, w[p]));
        if (letter != rule.optionLetters.end()) {
            quoteCode += letter->second;
            // The strike runs up to the point before the suffix; when the option letter already
            // stands at or past that point there is nothing left to copy.
            long long strikeLength = static_cast<long long>(w.size()) - static_cast<long long>(marketSuffix.size()) -
                                     static_cast<long long>(p) - 2;
            if (strikeLength > 0) quoteCode.append(w, p + 1, static_cast<size_t>(strikeLength));
        }
    }
    return quoteCode;
}

void CHQCodeMgr::AddMarketBySuffixAndType(const std::string& suffix, int securityType, int16_t market) {
    CriticalSectionGuard guard(lock_);
    // An existing entry with the same key is replaced; the other Add methods do likewise.
    marketBySuffixAndType_[suffix + "_" + std::to_string(securityType)] = market;
}

void CHQCodeMgr::AddMarketBySuffix(const std::string& suffix, int16_t market) {
    CriticalSectionGuard guard(lock_);
    marketBySuffix_[suffix] = market;
}

void CHQCodeMgr::AddDirectCode(const std::string& wholeCode, const std::string& quoteCode) {
    CriticalSectionGuard guard(lock_);
    directCodes_[wholeCode] = quoteCode;
}

void CHQCodeMgr::AddRule(const std::string& letters, const std::string& suffix, HQCodeRule rule) {
    CriticalSectionGuard guard(lock_);
    rules_[letters + "|" + suffix] = std::move(rule);
}

void CHQCodeMgr::Clear() {
    // All four tables are emptied under one lock, so no conversion sees some full and others
    // empty.
    CriticalSectionGuard guard(lock_);
    marketBySuffixAndType_.clear();
    marketBySuffix_.clear();
    directCodes_.clear();
    rules_.clear();
}

// Takes no lock itself, so the caller must hold it. An entry for suffix and type comes before one
// for the suffix alone, and -1 means neither exists.
int16_t CHQCodeMgr::FindMarket(const std::string& suffix, int securityType) const {
    auto byType = marketBySuffixAndType_.find(suffix + "_" + std::to_string(securityType));
    if (byType != marketBySuffixAndType_.end()) return byType->second;
    auto bySuffix = marketBySuffix_.find(suffix);
    return bySuffix != marketBySuffix_.end() ? bySuffix->second : int16_t{-1};
}

}  // namespace tavrin
