#pragma once
// The simulator's portfolios, as data over its deterministic market: every user sees the same
// three portfolios of its own and one that it follows. Each was funded on its creation date,
// bought its holdings at that day's close, and has held them since; its assets on a day are its
// cash plus its holdings at the day's close (the last close before a day without trading).
#include <optional>
#include <string>
#include <vector>

#include "sim/market.h"

namespace tavrin_sim {

struct PortfolioHolding {
    std::string code;  // a security of the market
    double volume = 0;
};

struct SimPortfolio {
    std::string code;  // without ".PF"
    std::string name;
    int combinStyle = 1;
    int groupId = 0;
    std::string accountId;
    int level = 1;  // 1 addressed by account id, 2 a POP portfolio, else by group id
    bool followed = false;
    double initialFund = 0;
    int createDate = 0;  // yyyymmdd, a trading day
    std::vector<PortfolioHolding> holdings;

    // Account id for level 1, else the group id's text.
    std::string PortfolioId() const;
};

// One day of a portfolio.
struct PortfolioDay {
    int date = 0;
    double cash = 0;
    double marketValue = 0;
    double TotalAsset() const { return cash + marketValue; }
};

class PortfolioBook {
public:
    explicit PortfolioBook(const Market& market);

    const std::vector<SimPortfolio>& All() const { return portfolios_; }
    // Codes compare without regard to case.
    const SimPortfolio* ByCode(const std::string& code, bool followed) const;
    const SimPortfolio* ByPortfolioId(const std::string& id) const;
    const SimPortfolio* ByAccountId(const std::string& accountId) const;
    const SimPortfolio* ByGroupId(const std::string& groupId) const;

    // The price a holding was bought at (the close of the creation date).
    double BuyPrice(const SimPortfolio& portfolio, const PortfolioHolding& holding) const;
    // The portfolio on `date` (from its creation on); nothing before it or outside the calendar.
    std::optional<PortfolioDay> Day(const SimPortfolio& portfolio, int date) const;
    // Its trading days (Shanghai calendar) from max(from, creation) to `to`.
    std::vector<int> TradingDays(const SimPortfolio& portfolio, int from, int to) const;
    // Close of a security on the last trading day up to `date`; 0 when there is none.
    double CloseOnOrBefore(const std::string& code, int date) const;

    const Market& market() const { return market_; }

private:
    const Market& market_;
    std::vector<SimPortfolio> portfolios_;
};

}  // namespace tavrin_sim
