#pragma once
// CHQCodeMgr: turns a security code and its security type into the code and market under which
// the quote servers know it. Table-driven: whole codes with their quote codes, per-exchange rules
// that rewrite the digits of futures and option codes (letters and four digits), and two tables
// of quote markets. The library loads no tables, so by default every code with a point gets its
// code part and market -1; the Add* operations are for a loader (and tests).
//
// Any thread may call any operation; one lock guards every table and is held only inside each
// call (the log writer's lock is the only one taken under it).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/critical_section.h"

namespace tavrin {

struct HQCodeResult {
    std::string quoteCode;  // empty for an empty code or one without a point
    int16_t market = -1;    // -1 when no table gives one
};

// One segment of a rule: it covers `width` characters of the code. Kind 2 copies the two
// characters at its start, kind 1 the one character after its start; other kinds copy nothing.
struct HQCodeSegment {
    int width = 0;
    int kind = 0;
};

struct HQCodeRule {
    std::string prefix;  // every quote code of the rule begins with it
    std::vector<HQCodeSegment> segments;
    std::map<std::string, std::string> optionLetters;  // letter after the digits -> its text
};

class CHQCodeMgr {
public:
    CHQCodeMgr() = default;
    CHQCodeMgr(const CHQCodeMgr&) = delete;
    CHQCodeMgr& operator=(const CHQCodeMgr&) = delete;

    // Quote code and market of a code such as "IF2103.CFE" (split at its last point).
    HQCodeResult ToHQCode(const std::string& code, int securityType);

    // The quote code of `wholeCode` by the direct-codes table or its rule; `codePart` when neither
    // applies or a rule does not fit the code (logged at info level).
    std::string ApplyHQCodeRule(const std::string& wholeCode, const std::string& marketSuffix,
                                const std::string& codePart);

    // ---- Tables ----
    // Market of a suffix for one security type ("SH" and 2 -> row "SH_2"); wins over the next.
    void AddMarketBySuffixAndType(const std::string& suffix, int securityType, int16_t market);
    void AddMarketBySuffix(const std::string& suffix, int16_t market);
    void AddDirectCode(const std::string& wholeCode, const std::string& quoteCode);
    // A rule for codes whose leading letters are `letters` on the exchange `suffix` ("IF", "CFE").
    void AddRule(const std::string& letters, const std::string& suffix, HQCodeRule rule);
    // Empties every table.
    void Clear();

private:
    int16_t FindMarket(const std::string& suffix, int securityType) const;

    mutable CriticalSection lock_;
    std::map<std::string, int16_t> marketBySuffixAndType_;
    std::map<std::string, int16_t> marketBySuffix_;
    std::map<std::string, std::string> directCodes_;
    std::map<std::string, HQCodeRule> rules_;  // "IF|CFE" -> rule
};

// The process's converter, built on first use with empty tables; DestroyHQCodeMgr is registered
// for process exit.
CHQCodeMgr& GetHQCodeMgr();

// At process exit: frees every table. The object stays in static storage for late callers.
void DestroyHQCodeMgr();

}  // namespace tavrin
