#include "sim/portfolio_book.h"

#include <strings.h>

namespace tavrin_sim {

std::string SimPortfolio::PortfolioId() const { return level == 1 ? accountId : std::to_string(groupId); }

PortfolioBook::PortfolioBook(const Market& market) : market_(market) {
    portfolios_ = {
        {"GROWTH01",
         "Growth",
         1,
         5001,
         "ACC5001",
         1,
         false,
         1000000,
         20230103,
         {{"600000.SH", 20000}, {"000001.SZ", 15000}, {"600519.SH", 200}}},
        {"VALUE02", "Value", 1, 5002, "ACC5002", 0, false, 500000, 20230601, {{"601398.SH", 40000}}},
        {"POP03", "Pop", 2, 5003, "ACC5003", 2, false, 200000, 20240102, {{"000002.SZ", 10000}}},
        {"STAR88",
         "Star",
         1,
         7001,
         "ACC7001",
         1,
         true,
         2000000,
         20220104,
         {{"600036.SH", 20000}, {"002594.SZ", 3000}}},
    };
}

const SimPortfolio* PortfolioBook::ByCode(const std::string& code, bool followed) const {
    for (const SimPortfolio& portfolio : portfolios_) {
        if (strcasecmp(portfolio.code.c_str(), code.c_str()) == 0 && portfolio.followed == followed)
            return &portfolio;
    }
    return nullptr;
}

const SimPortfolio* PortfolioBook::ByPortfolioId(const std::string& id) const {
    for (const SimPortfolio& portfolio : portfolios_) {
        if (portfolio.PortfolioId() == id) return &portfolio;
    }
    return nullptr;
}

const SimPortfolio* PortfolioBook::ByAccountId(const std::string& accountId) const {
    for (const SimPortfolio& portfolio : portfolios_) {
        if (portfolio.accountId == accountId) return &portfolio;
    }
    return nullptr;
}

const SimPortfolio* PortfolioBook::ByGroupId(const std::string& groupId) const {
    for (const SimPortfolio& portfolio : portfolios_) {
        if (std::to_string(portfolio.groupId) == groupId) return &portfolio;
    }
    return nullptr;
}

double PortfolioBook::CloseOnOrBefore(const std::string& code, int date) const {
    for (int day = date, steps = 0; steps < 30 && IsValidDate(day); ++steps) {
        const std::optional<double> close = market_.Close(code, day);
        if (close) return *close;
        // The previous calendar day.
        int year = day / 10000, month = day / 100 % 100, d = day % 100 - 1;
        if (d == 0) {
            if (--month == 0) {
                month = 12;
                --year;
            }
            d = 31;
            while (!IsValidDate(year * 10000 + month * 100 + d)) --d;
        }
        day = year * 10000 + month * 100 + d;
    }
    return 0;
}

double PortfolioBook::BuyPrice(const SimPortfolio& portfolio, const PortfolioHolding& holding) const {
    return CloseOnOrBefore(holding.code, portfolio.createDate);
}

std::optional<PortfolioDay> PortfolioBook::Day(const SimPortfolio& portfolio, int date) const {
    if (date < portfolio.createDate || !IsValidDate(date)) return std::nullopt;
    PortfolioDay day;
    day.date = date;
    day.cash = portfolio.initialFund;
    for (const PortfolioHolding& holding : portfolio.holdings) {
        day.cash -= holding.volume * BuyPrice(portfolio, holding);
        day.marketValue += holding.volume * CloseOnOrBefore(holding.code, date);
    }
    return day;
}

std::vector<int> PortfolioBook::TradingDays(const SimPortfolio& portfolio, int from, int to) const {
    return market_.TradingDays(kShanghai, from < portfolio.createDate ? portfolio.createDate : from, to);
}

}  // namespace tavrin_sim
