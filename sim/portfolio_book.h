#pragma once
// The simulator's portfolios, as data over its deterministic market: every user sees the same
// three portfolios of its own and one that it follows. Each was funded on its creation date and
// bought its first holdings at that day's close; orders and cash transfers booked later change
// it from their date on. Its assets on a day are its cash plus its holdings at the day's close
// (the last close before a day without trading).
//
// The book is changed by create, order, transfer and delete; each change is checked whole first
// and either applied whole or refused with a reason, leaving the book as it was. The book has no
// lock of its own: its owner serialises every use.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/market.h"

namespace tavrin_sim {

struct PortfolioHolding {
    std::string code;  // a security of the market
    double volume = 0;
};

// An order booked into a portfolio: a signed volume (negative sells) at the order's price.
struct PortfolioTrade {
    int date = 0;
    std::string code;
    double volume = 0;
    double price = 0;
};

// Cash moved into (positive) or out of the portfolio.
struct CashTransfer {
    int date = 0;
    double amount = 0;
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
    std::vector<PortfolioHolding> holdings;  // bought at the creation date's close
    std::vector<PortfolioTrade> trades;      // booked later, in booking order
    std::vector<CashTransfer> transfers;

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
    // The holdings after every trade up to `date`, in the order the codes were first bought;
    // codes sold out are left out.
    std::vector<PortfolioHolding> HoldingsOn(const SimPortfolio& portfolio, int date) const;
    // Its trading days (Shanghai calendar) from max(from, creation) to `to`.
    std::vector<int> TradingDays(const SimPortfolio& portfolio, int from, int to) const;
    // Close of a security on the last trading day up to `date`; 0 when there is none.
    double CloseOnOrBefore(const std::string& code, int date) const;

    const Market& market() const { return market_; }

    // The changes. Each returns an empty text when it was applied, else the reason it was refused
    // (the book then stays as it was).
    // A new portfolio of its own (no holdings); its code must not name one of the user's own yet.
    std::string Create(SimPortfolio portfolio);
    // Books the trades (dated on or after the creation) into the portfolio of `accountId`: no
    // holding may go below zero, and the cash may not unless `addCash` (the shortfall is then
    // transferred in on the trade's date).
    std::string Order(const std::string& accountId, const std::vector<PortfolioTrade>& trades, bool addCash);
    // Moves cash into (positive) or out of each named portfolio on `date`; no cash may go below zero.
    std::string Transfer(const std::vector<std::pair<std::string, double>>& amountsByAccount, int date);
    std::string Delete(const std::string& portfolioId);
    // The group id the next created portfolio gets.
    static constexpr int kFirstCreatedGroupId = 9001;

private:
    SimPortfolio* MutableByAccountId(const std::string& accountId);
    // The creation date and the dates of its trades and transfers, sorted, each once.
    static std::vector<int> EventDays(const SimPortfolio& portfolio);
    // The first day on or after the creation on which the cash is below zero; 0 when none.
    int FirstOverdrawnDay(const SimPortfolio& portfolio) const;

    const Market& market_;
    std::vector<SimPortfolio> portfolios_;
    int nextGroupId_ = kFirstCreatedGroupId;
};

}  // namespace tavrin_sim
