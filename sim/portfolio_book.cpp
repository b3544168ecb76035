/*
 * Keeps a starting set of portfolios and works out their cash, holdings and assets for a date from
 * scratch, storing no running balance. Day and HoldingsOn replay the first holdings, the booked
 * trades and the transfers up to the date, with prices from CloseOnOrBefore. Order and Transfer
 * edit a copy, replay it on the days where something changes and write it back once the checks
 * pass, so a refusal needs nothing undone. The lookups hand out pointers into the portfolio
 * vector, which Create and Delete can invalidate.
 */
#include "sim/portfolio_book.h"

#include <strings.h>

#include <algorithm>
#include <cmath>

namespace tavrin_sim {
namespace {

// Volumes and cash below these count as nothing (weights give fractions of a unit).
constexpr double kVolumeEpsilon = 1e-6;
constexpr double kCashEpsilon = 0.005;

}  // namespace

std::string SimPortfolio::PortfolioId() const { return level == 1 ? accountId : std::to_string(groupId); }

// The book keeps a reference to the market, which must outlive it. The starting set covers levels
// 1, 0 and 2 and one followed portfolio, so each form of addressing has something to find.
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
         {{"600000.SH", 20000}, {"000001.SZ", 15000}, {"600519.SH", 200}},
         {},
         {}},
        {"VALUE02", "Value", 1, 5002, "ACC5002", 0, false, 500000, 20230601, {{"601398.SH", 40000}}, {}, {}},
        {"POP03", "Pop", 2, 5003, "ACC5003", 2, false, 200000, 20240102, {{"000002.SZ", 10000}}, {}, {}},
        {"STAR88",
         "Star",
         1,
         7001,
         "ACC7001",
         1,
         true,
         2000000,
         20220104,
         {{"600036.SH", 20000}, {"002594.SZ", 3000}},
         {},
         {}},
    };
}

// Own and followed portfolios are searched separately, so one code may exist once in each group.
const SimPortfolio* PortfolioBook::ByCode(const std::string& code, bool followed) const {
    for (const SimPortfolio& portfolio : portfolios_) {
        if (strcasecmp(portfolio.code.c_str(), code.c_str()) == 0 && portfolio.followed == followed)
            return &portfolio;
    }
    return nullptr;
}

// The form of the id depends on the level: "ACC5001" finds GROWTH01 (level 1) and "5003" finds
// POP03 (level 2), while "5001" finds nothing.
const SimPortfolio* PortfolioBook::ByPortfolioId(const std::string& id) const {
    for (const SimPortfolio& portfolio : portfolios_) {
        if (portfolio.PortfolioId() == id) return &portfolio;
    }
    return nullptr;
}

// Unlike ByPortfolioId this ignores the level, so "ACC5002" finds the level 0 portfolio too; a
// caller that cares must check the level itself.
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
    // At most 30 calendar days are tried, the date itself included, so a code without prices ends
    // in 0 instead of a walk through the whole calendar. An invalid date gives 0 at once.
    for (int day = date, steps = 0; steps < 30 && IsValidDate(day); ++steps) {
        const std::optional<double> close = market_.Close(code, day);
        if (close) return *close;
        // The previous calendar day.
        int year = day / 10000, month = day / 100 % 100, d = day % 100 - 1;
        // Stepping back over the start of a month tries day 31 and lowers it until the date
        // exists: 20240301 leads to 20240229, and 20240101 to 20231231.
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
    for (const PortfolioHolding& holding : portfolio.holdings)
        day.cash -= holding.volume * BuyPrice(portfolio, holding);
    // A sale has a negative volume, so the subtraction adds its proceeds: -100 at 12 raises the
    // cash by 1200.
    for (const PortfolioTrade& trade : portfolio.trades) {
        if (trade.date <= date) day.cash -= trade.volume * trade.price;
    }
    for (const CashTransfer& transfer : portfolio.transfers) {
        if (transfer.date <= date) day.cash += transfer.amount;
    }
    for (const PortfolioHolding& holding : HoldingsOn(portfolio, date))
        day.marketValue += holding.volume * CloseOnOrBefore(holding.code, date);
    return day;
}

std::vector<PortfolioHolding> PortfolioBook::HoldingsOn(const SimPortfolio& portfolio, int date) const {
    std::vector<PortfolioHolding> held;
    // Merges a code's volumes into its first entry, so 20000 held and a trade of -5000 leave one
    // row of 15000.
    auto add = [&held](const std::string& code, double volume) {
        for (PortfolioHolding& h : held) {
            if (h.code == code) {
                h.volume += volume;
                return;
            }
        }
        held.push_back({code, volume});
    };
    if (date >= portfolio.createDate) {
        for (const PortfolioHolding& holding : portfolio.holdings) add(holding.code, holding.volume);
    }
    for (const PortfolioTrade& trade : portfolio.trades) {
        if (trade.date <= date) add(trade.code, trade.volume);
    }
    std::vector<PortfolioHolding> open;
    for (const PortfolioHolding& h : held) {
        // The absolute value keeps oversold codes in the result; Order depends on seeing their
        // negative volumes here.
        if (std::fabs(h.volume) > kVolumeEpsilon) open.push_back(h);
    }
    return open;
}

std::vector<int> PortfolioBook::TradingDays(const SimPortfolio& portfolio, int from, int to) const {
    return market_.TradingDays(kShanghai, from < portfolio.createDate ? portfolio.createDate : from, to);
}

// ---- Changes ----------------------------------------------------------------------------------

SimPortfolio* PortfolioBook::MutableByAccountId(const std::string& accountId) {
    for (SimPortfolio& portfolio : portfolios_) {
        if (portfolio.accountId == accountId) return &portfolio;
    }
    return nullptr;
}

std::vector<int> PortfolioBook::EventDays(const SimPortfolio& portfolio) {
    // Between these days neither cash nor volumes change, so checking them alone covers the
    // portfolio's whole life.
    std::vector<int> days = {portfolio.createDate};
    for (const PortfolioTrade& trade : portfolio.trades) days.push_back(trade.date);
    for (const CashTransfer& transfer : portfolio.transfers) days.push_back(transfer.date);
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    return days;
}

int PortfolioBook::FirstOverdrawnDay(const SimPortfolio& portfolio) const {
    for (int day : EventDays(portfolio)) {
        const std::optional<PortfolioDay> figures = Day(portfolio, day);
        if (figures && figures->cash < -kCashEpsilon) return day;
    }
    return 0;
}

std::string PortfolioBook::Create(SimPortfolio portfolio) {
    if (ByCode(portfolio.code, false) != nullptr) return "portfolio " + portfolio.code + " exists";
    // The ids are assigned here whatever the caller set: the first new portfolio gets group 9001
    // and account "ACC9001". Deleting does not lower the counter, so an id is not handed out
    // twice.
    portfolio.groupId = nextGroupId_++;
    portfolio.accountId = "ACC" + std::to_string(portfolio.groupId);
    portfolio.level = 1;
    portfolio.followed = false;
    portfolios_.push_back(std::move(portfolio));
    return "";
}

std::string PortfolioBook::Order(const std::string& accountId, const std::vector<PortfolioTrade>& trades,
                                 bool addCash) {
    const SimPortfolio* found = ByAccountId(accountId);
    if (found == nullptr) return "no portfolio " + accountId;
    SimPortfolio changed = *found;
    for (const PortfolioTrade& trade : trades) {
        if (trade.date < changed.createDate) return "order dated before the portfolio was created";
        changed.trades.push_back(trade);
        if (addCash) {
            // This cash already includes the earlier trades of the same call, so a top-up covers
            // just what is still missing: cash of -1200 books a transfer of 1200.
            const double cash = Day(changed, trade.date)->cash;
            if (cash < -kCashEpsilon) changed.transfers.push_back({trade.date, -cash});
        }
    }
    // Every day with trades, old ones included: a new sale must not undo a later one.
    for (int day : EventDays(changed)) {
        for (const PortfolioHolding& h : HoldingsOn(changed, day)) {
            if (h.volume < -kVolumeEpsilon) return "not enough " + h.code + " to sell";
        }
    }
    // Needed with addCash too. With 100 in cash and a buy of 80 booked for later, a new earlier
    // buy of 150 is topped up by 50 to reach 0, but the later day then stands at -80 and the order
    // is refused.
    if (FirstOverdrawnDay(changed) != 0) return "not enough cash";
    *MutableByAccountId(accountId) = std::move(changed);
    return "";
}

std::string PortfolioBook::Transfer(const std::vector<std::pair<std::string, double>>& amountsByAccount,
                                    int date) {
    std::vector<SimPortfolio> changed;
    for (const auto& entry : amountsByAccount) {
        const SimPortfolio* found = ByAccountId(entry.first);
        if (found == nullptr) return "no portfolio " + entry.first;
        if (date < found->createDate) return "transfer dated before the portfolio was created";
        SimPortfolio portfolio = *found;
        portfolio.transfers.push_back({date, entry.second});
        if (FirstOverdrawnDay(portfolio) != 0) return "not enough cash in " + entry.first;
        changed.push_back(std::move(portfolio));
    }
    // Nothing is written until the last entry has passed, so a refusal for one account leaves the
    // others untouched.
    for (SimPortfolio& portfolio : changed) *MutableByAccountId(portfolio.accountId) = std::move(portfolio);
    return "";
}

std::string PortfolioBook::Delete(const std::string& portfolioId) {
    for (auto it = portfolios_.begin(); it != portfolios_.end(); ++it) {
        if (it->PortfolioId() == portfolioId) {
            portfolios_.erase(it);
            return "";
        }
    }
    return "no portfolio " + portfolioId;
}

}  // namespace tavrin_sim
