#pragma once
// The simulator's portfolio service (server type 4) and portfolio series (server type 12), read
// from the portfolio book:
//   "$-grp" "GROUP_TITLEGROUPACCOUNT"  the user's own portfolios: COMBINCODE, COMBINNAME, LEVEL
//                                      (int; 0 for a portfolio addressed by group id), GROUPID
//                                      (int), INITFUND, CREATEDATE
//   "$-grp" "GROUP_GroupFollowInfo"    the portfolios the user follows, the same columns
//   "$-grp" "GROUP_GetGroupInfo"       one row per requested code the book holds: CombinStyle,
//                                      GroupId, CombinCode, AccountId, Level, CombinName
//   the eleven report texts            one table each (holdings, operations, performance, ...)
//   "$-api" "zr_csd" on type 12        series of portfolios by their "id-level" keys: NAV,
//                                      TOTALASSET, CASH, MARKETVALUE (doubles) and PCTCHG (a
//                                      fraction: clients scale it)
//   "$-api" "zr_css" on type 12        cross-sections of portfolios at TRADEDATE: the same
//                                      indicators, a row per "id-level" key as sent
//   "$-gop" texts (sim/portfolio_operations.cpp) change the book: create, order, cash transfer and
//                                      delete; every text above reads the changed book
// Register it after the cross-sections of securities: "zr_css" on other server types goes to them.
// Every text is judged strictly: its lines, its keys in order, and the user id or token of a
// session the login server issued. The reports carry neither and are judged by their keys and
// the portfolio they address.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/business_server.h"
#include "sim/issued_sessions.h"
#include "sim/portfolio_book.h"

namespace tavrin_sim {

void RegisterPortfolioHandlers(HandlerRegistry& registry, const Market& market, IssuedSessions sessions);

// The book of one simulator, for the life of the simulator, and the lock that serialises every
// handler's use of it (connections are served on threads of their own).
struct SharedPortfolioBook {
    explicit SharedPortfolioBook(const Market& market) : book(market) {}
    std::mutex mutex;
    PortfolioBook book;
};
using SharedBook = std::shared_ptr<SharedPortfolioBook>;

// A handler that runs with the book locked.
using BookHandler = std::function<Answer(const BusinessRequest& request, PortfolioBook& book)>;
BusinessHandler WithBook(SharedBook shared, BookHandler handler);

// The create, order, cash-transfer and delete texts ("$-gop").
void RegisterPortfolioOperations(HandlerRegistry& registry, SharedBook shared, IssuedSessions sessions);

// The fields of a three-line "$-<kind>" "$name=<name>" text, their keys exactly `keys` in order.
// Throws std::invalid_argument.
OrderedPairs PortfolioTextFields(const std::string& text, const std::string& kind, const std::string& name,
                                 const std::vector<std::string>& keys);

}  // namespace tavrin_sim
