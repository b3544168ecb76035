/*
 * Answers portfolio requests from one shared PortfolioBook: lists, group details, reports, time
 * series and cross-sections. RegisterPortfolioHandlers creates the book and wraps its handlers in
 * WithBook, which holds the book's mutex for the whole call. A handler parses the text, finds the
 * portfolios, reads their figures from the book and encodes them as tables; it reports malformed
 * input by throwing std::invalid_argument. The reports share one path driven by ReportSpecs:
 * AnswerReport parses, AddressedPortfolio finds and checks the portfolio, ReportTable fills the
 * rows. A cross-section handler for securities must be registered beforehand, because the
 * registration here wraps it.
 */
#include "sim/portfolio_handlers.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "sim/calendar_handlers.h"
#include "sim/csd_handlers.h"
#include "sim/portfolio_book.h"
#include "sim/table_encoder.h"

namespace tavrin_sim {
namespace {

// ---- Texts ------------------------------------------------------------------------------------

int ParseDate(const std::string& text, bool compact) {
    // The trailing %c is there to fail: a fourth converted item means text was left over, as in
    // "2024-1-02x", which has the right length but is refused. The length check in turn refuses
    // short forms such as "2024-1-2". Each form accepts only its own layout, so "20240102" is a
    // bad date unless compact is set.
    int year = 0, month = 0, day = 0;
    char extra = 0;
    const bool read = compact ? text.size() == 8 &&
                                    std::sscanf(text.c_str(), "%4d%2d%2d%c", &year, &month, &day, &extra) == 3
                              : text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month,
                                                                 &day, &extra) == 3;
    const int date = year * 10000 + month * 100 + day;
    if (!read || !IsValidDate(date)) throw std::invalid_argument("bad date " + text);
    return date;
}

// Turns 20240102 into "2024-01-02", the layout ParseDate reads when compact is false.
std::string IsoDate(int date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date / 10000, date / 100 % 100, date % 100);
    return text;
}

int ParseInt(const std::string& text, const char* what) {
    size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The whole text must be the number: "12x" converts to 12 but uses 2 of 3 characters and is
    // refused. A failed or overflowing conversion leaves used at 0, which equals the size of an
    // empty text, so that case needs its own test.
    if (text.empty() || used != text.size())
        throw std::invalid_argument(std::string("bad ") + what + " " + text);
    return value;
}

// ---- Lists and lookups ------------------------------------------------------------------------

TableEncoder ListTable(const char* name) {
    // Both lists share these columns. AnswerList adds its cells by position, so a change of order
    // here must be repeated there.
    TableEncoder table(name);
    table.AddColumn("COMBINCODE", WireType::Utf8)
        .AddColumn("COMBINNAME", WireType::Utf8)
        .AddColumn("LEVEL", WireType::Int32)
        .AddColumn("GROUPID", WireType::Int32)
        .AddColumn("INITFUND", WireType::Double)
        .AddColumn("CREATEDATE", WireType::Utf8);
    return table;
}

// Serves both lists, which differ in their name, their expected keys and the key that carries the
// user id. The id is only checked against the issued sessions; it does not select rows, since the
// book is the same for every user.
Answer AnswerList(const BusinessRequest& request, const PortfolioBook& book, const IssuedSessions& sessions,
                  bool followed) {
    const char* name = followed ? "GROUP_GroupFollowInfo" : "GROUP_TITLEGROUPACCOUNT";
    const std::vector<std::string> keys =
        followed ? std::vector<std::string>{"UserId", "combinStyle", "RequestServiceType"}
                 : std::vector<std::string>{"combinStyle", "userAccount", "styleMode", "byMode",
                                            "RequestServiceType"};
    const OrderedPairs fields = PortfolioTextFields(request.frame.text, "grp", name, keys);
    sessions.RequireUniqueId(ValueOf(fields, followed ? "UserId" : "userAccount"), "user");
    TableEncoder table = ListTable(name);
    for (const SimPortfolio& p : book.All()) {
        if (p.followed != followed) continue;
        table.AddRow({CellValue::Text(p.code), CellValue::Text(p.name), CellValue::Int(p.level),
                      CellValue::Int(p.groupId), CellValue::Real(p.initialFund),
                      CellValue::Text(IsoDate(p.createDate))});
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

Answer AnswerGroupInfo(const BusinessRequest& request, const PortfolioBook& book,
                       const IssuedSessions& sessions) {
    const OrderedPairs fields =
        PortfolioTextFields(request.frame.text, "grp", "GROUP_GetGroupInfo",
                            {"combinStyle", "uId", "combinCode", "combinName", "groupId", "accountId",
                             "isLevel", "isFollowed", "RequestServiceType"});
    sessions.RequireUniqueId(ValueOf(fields, "uId"), "uId");
    // Any value other than "1" asks for the user's own portfolios.
    const bool followed = ValueOf(fields, "isFollowed") == "1";
    const std::vector<std::string> codes = SplitPieces(ValueOf(fields, "combinCode"), '|');
    const std::vector<std::string> groupIds = SplitPieces(ValueOf(fields, "groupId"), '|');
    if (codes.empty()) throw std::invalid_argument("no combinCode");
    // Followed portfolios are matched by code and group id in pairs, so the two lists must be
    // equally long; the loop below indexes groupIds by the position in codes. For own portfolios
    // the group ids are not looked at.
    if (followed && groupIds.size() != codes.size()) throw std::invalid_argument("groupId count differs");

    TableEncoder table("GROUP_GetGroupInfo");
    table.AddColumn("CombinStyle", WireType::Int32)
        .AddColumn("GroupId", WireType::Utf8)
        .AddColumn("CombinCode", WireType::Utf8)
        .AddColumn("AccountId", WireType::Utf8)
        .AddColumn("Level", WireType::Int32)
        .AddColumn("CombinName", WireType::Utf8);
    for (size_t i = 0; i < codes.size(); ++i) {
        const SimPortfolio* p = book.ByCode(codes[i], followed);
        // An unknown code or a wrong pair is skipped, not refused, so the answer may have fewer
        // rows than codes were sent. For followed portfolios "STAR88" with "7001" gives a row,
        // with "7002" none.
        if (p == nullptr || (followed && std::to_string(p->groupId) != groupIds[i])) continue;
        table.AddRow({CellValue::Int(p->combinStyle), CellValue::Text(std::to_string(p->groupId)),
                      CellValue::Text(p->code), CellValue::Text(p->accountId), CellValue::Int(p->level),
                      CellValue::Text(p->name)});
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

// ---- Reports ----------------------------------------------------------------------------------

enum class Addressed { ByLevel, ByPortfolioId, ByAccountId };

// Describes how one report request is written and how it names its portfolio. The entries exist
// because the texts differ in key spelling, date layout and form of addressing, while parsing and
// lookup can stay common.
struct ReportSpec {
    // The kind on the text's first line, without "$-"; together with name it is also the key the
    // handler is registered under.
    const char* kind;
    // Also the name of the answer's table, and what ReportTable compares to choose the columns and
    // rows.
    const char* name;
    std::vector<std::string> keys;
    Addressed addressed;
    const char* groupKey;    // ByLevel: the group id's key
    const char* accountKey;  // the account or portfolio id's key
    const char* levelKey;    // empty: the text sends no level
    bool compactDates;       // yyyymmdd instead of yyyy-mm-dd
};

const std::vector<ReportSpec>& ReportSpecs() {
    // Static storage matters here: the registered handlers keep references to these entries, so
    // the vector must neither be rebuilt nor go away. Spellings such as "groupId" and "GroupID" or
    // "Level" and "level" are deliberate per entry, because the fields are looked up by exactly
    // these keys. A new entry also needs a branch in ReportTable, which otherwise returns a table
    // without columns.
    static const std::vector<ReportSpec> specs = {
        {"grp",
         "GROUP_POSITIONDETAILHIS",
         {"combinStyle", "groupId", "accountId", "date", "Level", "RequestServiceType"},
         Addressed::ByLevel,
         "groupId",
         "accountId",
         "Level",
         false},
        {"grp",
         "GROUP_OPHOSTORYDETIAL",
         {"combinStyle", "GroupID", "accountId", "StartDate", "EndDate", "opType", "RequestServiceType"},
         Addressed::ByLevel,
         "GroupID",
         "accountId",
         "",
         true},
        {"rpt",
         "GROUP_SOLD_MEMBER",
         {"combinStyle", "AccountId", "EndDate", "Level", "RequestServiceType"},
         Addressed::ByPortfolioId,
         "",
         "AccountId",
         "Level",
         false},
        {"rpt",
         "GROUP_PERFORMANCE_STAGE_AT",
         {"combinStyle", "accountId", "EndDate", "Criteria", "Level", "RequestServiceType"},
         Addressed::ByPortfolioId,
         "",
         "accountId",
         "Level",
         false},
        {"rpt",
         "GROUP_PERFORMANCE_DATE_AT",
         {"combinStyle", "accountId", "StartDate", "EndDate", "Criteria", "level", "RequestServiceType"},
         Addressed::ByPortfolioId,
         "",
         "accountId",
         "level",
         false},
        {"rpt",
         "GROUP_PROFITLOSS_ANALYSIS_AT",
         {"combinStyle", "accountId", "StartDate", "EndDate", "Period", "Criteria", "Level",
          "RequestServiceType"},
         Addressed::ByPortfolioId,
         "",
         "accountId",
         "Level",
         false},
        {"rpt",
         "GROUP_RISKANALYSTS_AT",
         {"combinStyle", "accountId", "StartDate", "EndDate", "Period", "TargetIndex", "Criteria", "Level",
          "RequestServiceType"},
         Addressed::ByPortfolioId,
         "",
         "accountId",
         "Level",
         false},
        {"rpt",
         "GROUP_VARANALYSTS_AT",
         {"combinStyle", "accountId", "EndDate", "ConfidenceLevel", "Period", "Level", "RequestServiceType"},
         Addressed::ByPortfolioId,
         "",
         "accountId",
         "Level",
         false},
        {"grp",
         "GROUP_DAILY_AT",
         {"combinStyle", "accountId", "StartDate", "EndDate", "AssetUnit", "Level", "RequestServiceType"},
         Addressed::ByPortfolioId,
         "",
         "accountId",
         "Level",
         false},
        {"grp",
         "GROUP_DAILYTRANCEACTIONS_AT",
         {"combinStyle", "accountId", "StartDate", "EndDate", "Level", "RequestServiceType"},
         Addressed::ByPortfolioId,
         "",
         "accountId",
         "Level",
         false},
        {"grp",
         "GROUP_CHANGECASHOHISTORY",
         {"combinStyle", "accountId", "startDate", "endDate", "RequestServiceType"},
         Addressed::ByAccountId,
         "",
         "accountId",
         "",
         true},
    };
    return specs;
}

// Finds the one portfolio a report is about and checks that the other fields agree with it, or
// throws. The reference points into the book, so it is good only while the book is unchanged,
// which the lock held by WithBook ensures during a request.
const SimPortfolio& AddressedPortfolio(const ReportSpec& spec, const OrderedPairs& fields,
                                       const PortfolioBook& book) {
    const SimPortfolio* p = nullptr;
    const std::string& account = ValueOf(fields, spec.accountKey);
    if (spec.addressed == Addressed::ByLevel) {
        const std::string& group = ValueOf(fields, spec.groupKey);
        // Level 1 goes by account id and the other levels by group id, with the unused field left
        // empty. "ACC5001" alone finds GROWTH01 and group "5002" alone finds VALUE02, but
        // "ACC5002" is dropped by the level test and ends as an unknown portfolio. Both filled or
        // both empty is an error.
        if (!account.empty() && group.empty()) {
            p = book.ByAccountId(account);
            if (p != nullptr && p->level != 1) p = nullptr;
        } else if (account.empty() && !group.empty()) {
            p = book.ByGroupId(group);
            if (p != nullptr && p->level == 1) p = nullptr;
        } else {
            throw std::invalid_argument("exactly one of group id and account id expected");
        }
    } else if (spec.addressed == Addressed::ByAccountId) {
        p = book.ByAccountId(account);
    } else {
        p = book.ByPortfolioId(account);
    }
    if (p == nullptr) throw std::invalid_argument("no portfolio " + account);
    // The client has to send the style it was told in the group details: POP03 needs 2, the other
    // starting portfolios 1.
    if (ParseInt(ValueOf(fields, "combinStyle"), "combinStyle") != p->combinStyle)
        throw std::invalid_argument("combinStyle does not match the portfolio");
    // An empty levelKey marks a text that sends no level, so there is nothing to compare.
    if (*spec.levelKey != '\0' && ParseInt(ValueOf(fields, spec.levelKey), "level") != p->level)
        throw std::invalid_argument("level does not match the portfolio");
    return *p;
}

double TotalAsset(const PortfolioBook& book, const SimPortfolio& p, int date) {
    // Before its creation a portfolio counts as its initial fund, which lets a return over a range
    // that begins earlier start from the money put in instead of from zero.
    const std::optional<PortfolioDay> day = book.Day(p, date);
    return day ? day->TotalAsset() : p.initialFund;
}

// The daily returns of the portfolio's trading days in the range.
std::vector<double> DailyReturns(const PortfolioBook& book, const SimPortfolio& p, int start, int end) {
    std::vector<double> returns;
    double previous = 0;
    for (int day : book.TradingDays(p, start, end)) {
        const double asset = TotalAsset(book, p, day);
        // The first day has no predecessor and gives no return, so n days yield at most n - 1
        // values: assets of 100, 102 and 96.9 give 0.02 and -0.05. The test also avoids dividing
        // by assets of zero.
        if (previous > 0) returns.push_back(asset / previous - 1);
        previous = asset;
    }
    return returns;
}

// The sample standard deviation, not scaled to a year. It divides by n - 1, so fewer than two
// returns give 0. For 0.01 and 0.03 the mean is 0.02, the squares sum to 0.0002 and the result is
// about 0.0141.
double Volatility(const std::vector<double>& returns) {
    if (returns.size() < 2) return 0;
    double mean = 0;
    for (double r : returns) mean += r;
    mean /= static_cast<double>(returns.size());
    double sum = 0;
    for (double r : returns) sum += (r - mean) * (r - mean);
    return std::sqrt(sum / static_cast<double>(returns.size() - 1));
}

int MonthsBefore(int date, int months) {
    int year = date / 10000, month = date / 100 % 100 - months, day = date % 100;
    // Moves the month back into 1 to 12, taking a year off each time: 20240115 less 3 months has
    // month -2, which becomes October 2023. The day is then lowered until it exists, so 20240331
    // less 1 month is 20240229.
    while (month <= 0) {
        month += 12;
        --year;
    }
    while (!IsValidDate(year * 10000 + month * 100 + day)) --day;
    return year * 10000 + month * 100 + day;
}

// The operations from `start` to `end`: buying the first holdings on the creation date, then the
// orders booked later (order type 1 buys, 2 sells).
void AddOperationRows(TableEncoder& table, const PortfolioBook& book, const SimPortfolio& p, int start,
                      int end) {
    // The first holdings are not stored as trades, so their purchase is written here at the
    // creation day's close. Both ends of the range are included.
    if (start <= p.createDate && p.createDate <= end) {
        for (const PortfolioHolding& h : p.holdings) {
            table.AddRow({CellValue::Text(IsoDate(p.createDate)), CellValue::Text(h.code), CellValue::Int(1),
                          CellValue::Real(h.volume), CellValue::Real(book.BuyPrice(p, h))});
        }
    }
    for (const PortfolioTrade& t : p.trades) {
        if (t.date < start || t.date > end) continue;
        // The sign moves into the order type and the volume is shown without it: a trade of -500
        // becomes type 2 with volume 500. Rows follow booking order, which need not be date order.
        table.AddRow({CellValue::Text(IsoDate(t.date)), CellValue::Text(t.code),
                      CellValue::Int(t.volume < 0 ? 2 : 1), CellValue::Real(std::fabs(t.volume)),
                      CellValue::Real(t.price)});
    }
}

// What the portfolio paid for a code, net of what it sold, up to `date`.
double NetCost(const PortfolioBook& book, const SimPortfolio& p, const std::string& code, int date) {
    // Sales lower the cost by their proceeds, so value minus net cost holds realised and open
    // profit together. Buying 100 at 10 and selling 40 at 12 leaves a cost of 520; at a close of
    // 11 the other 60 are worth 660, a profit of 140.
    double cost = 0;
    for (const PortfolioHolding& h : p.holdings) {
        if (h.code == code) cost += h.volume * book.BuyPrice(p, h);
    }
    for (const PortfolioTrade& t : p.trades) {
        if (t.code == code && t.date <= date) cost += t.volume * t.price;
    }
    return cost;
}

// Fills the answer for one report, with the branch chosen by the spec's name. Cells are added by
// position, so each row must follow the column order declared just above it. Dates are parsed
// inside the branch because the reports use different date keys.
TableEncoder ReportTable(const ReportSpec& spec, const OrderedPairs& fields, const PortfolioBook& book,
                         const SimPortfolio& p) {
    const std::string name = spec.name;
    TableEncoder table(name);
    // A missing or badly laid out date throws here, before any row is built.
    auto date = [&](const char* key) { return ParseDate(ValueOf(fields, key), spec.compactDates); };
    if (name == "GROUP_POSITIONDETAILHIS") {
        const int day = date("date");
        table.AddColumn("SECUCODE", WireType::Utf8)
            .AddColumn("SECUNAME", WireType::Utf8)
            .AddColumn("VOLUME", WireType::Double)
            .AddColumn("PRICE", WireType::Double)
            .AddColumn("MARKETVALUE", WireType::Double);
        for (const PortfolioHolding& h : book.HoldingsOn(p, day)) {
            // A code the market does not know still gets its row, with an empty name.
            const Security* security = book.market().Find(h.code);
            const double close = book.CloseOnOrBefore(h.code, day);
            table.AddRow({CellValue::Text(h.code), CellValue::Text(security ? security->name : ""),
                          CellValue::Real(h.volume), CellValue::Real(close),
                          CellValue::Real(h.volume * close)});
        }
    } else if (name == "GROUP_OPHOSTORYDETIAL" || name == "GROUP_DAILYTRANCEACTIONS_AT") {
        const int start = date("StartDate");
        const int end = date("EndDate");
        table.AddColumn(name == "GROUP_OPHOSTORYDETIAL" ? "COMPONENTDATE" : "TRADEDATE", WireType::Utf8)
            .AddColumn("SECUCODE", WireType::Utf8)
            .AddColumn("OPTYPE", WireType::Int32)
            .AddColumn("VOLUME", WireType::Double)
            .AddColumn("PRICE", WireType::Double);
        AddOperationRows(table, book, p, start, end);
    } else if (name == "GROUP_SOLD_MEMBER") {
        const int end = date("EndDate");
        table.AddColumn("SECUCODE", WireType::Utf8)
            .AddColumn("PROFIT", WireType::Double)
            .AddColumn("CONTRIBUTION", WireType::Double);
        // The rows are the holdings still open on the end date; a code sold out by then has none.
        // The contribution is the profit as a share of the initial fund, so 50000 on a fund of
        // 1000000 is 0.05.
        for (const PortfolioHolding& h : book.HoldingsOn(p, end)) {
            const double profit =
                h.volume * book.CloseOnOrBefore(h.code, end) - NetCost(book, p, h.code, end);
            table.AddRow(
                {CellValue::Text(h.code), CellValue::Real(profit), CellValue::Real(profit / p.initialFund)});
        }
    } else if (name == "GROUP_PERFORMANCE_STAGE_AT") {
        const int end = date("EndDate");
        table.AddColumn("STAGE", WireType::Utf8).AddColumn("RETURN", WireType::Double);
        const std::pair<const char*, int> stages[] = {{"1M", 1}, {"3M", 3}, {"6M", 6}, {"1Y", 12}};
        for (const auto& stage : stages) {
            // A stage reaching back before the creation is measured from the initial fund. For
            // GROWTH01, created 20230103, an end of 20230203 puts the 3M start at 20221103, so
            // that stage starts from 1000000.
            const double from = TotalAsset(book, p, MonthsBefore(end, stage.second));
            table.AddRow(
                {CellValue::Text(stage.first), CellValue::Real(TotalAsset(book, p, end) / from - 1)});
        }
    } else if (name == "GROUP_PERFORMANCE_DATE_AT" || name == "GROUP_DAILY_AT") {
        const int start = date("StartDate");
        const int end = date("EndDate");
        const bool daily = name == "GROUP_DAILY_AT";
        table.AddColumn("TRADEDATE", WireType::Utf8);
        if (daily) {
            table.AddColumn("TOTALASSET", WireType::Double)
                .AddColumn("CASH", WireType::Double)
                .AddColumn("MARKETVALUE", WireType::Double);
        } else {
            table.AddColumn("NAV", WireType::Double);
        }
        for (int day : book.TradingDays(p, start, end)) {
            // Day can be dereferenced because TradingDays starts no earlier than the creation
            // date.
            const PortfolioDay figures = *book.Day(p, day);
            if (daily) {
                table.AddRow({CellValue::Text(IsoDate(day)), CellValue::Real(figures.TotalAsset()),
                              CellValue::Real(figures.cash), CellValue::Real(figures.marketValue)});
            } else {
                // The net value is 1 when the assets equal the initial fund; 1100000 on a fund of
                // 1000000 gives 1.1.
                table.AddRow(
                    {CellValue::Text(IsoDate(day)), CellValue::Real(figures.TotalAsset() / p.initialFund)});
            }
        }
    } else if (name == "GROUP_PROFITLOSS_ANALYSIS_AT") {
        const int start = date("StartDate");
        const int end = date("EndDate");
        const double from = TotalAsset(book, p, start);
        const double to = TotalAsset(book, p, end);
        table.AddColumn("PROFIT", WireType::Double).AddColumn("RETURN", WireType::Double);
        table.AddRow({CellValue::Real(to - from), CellValue::Real(to / from - 1)});
    } else if (name == "GROUP_RISKANALYSTS_AT") {
        const std::vector<double> returns = DailyReturns(book, p, date("StartDate"), date("EndDate"));
        table.AddColumn("VOLATILITY", WireType::Double).AddColumn("DAYS", WireType::Int32);
        // DAYS counts the returns, not the trading days: 21 days with assets above zero give 20.
        table.AddRow(
            {CellValue::Real(Volatility(returns)), CellValue::Int(static_cast<int64_t>(returns.size()))});
    } else if (name == "GROUP_VARANALYSTS_AT") {
        const int end = date("EndDate");
        const std::vector<double> returns = DailyReturns(book, p, MonthsBefore(end, 12), end);
        table.AddColumn("CONFIDENCELEVEL", WireType::Int32).AddColumn("VAR", WireType::Double);
        // A volatility of 0.01 on assets of 1000000 gives 16500. The returns come from the twelve
        // months up to the end date; the requested confidence level is parsed and sent back but
        // does not enter the product.
        table.AddRow({CellValue::Int(ParseInt(ValueOf(fields, "ConfidenceLevel"), "ConfidenceLevel")),
                      CellValue::Real(1.65 * Volatility(returns) * TotalAsset(book, p, end))});
    } else if (name == "GROUP_CHANGECASHOHISTORY") {
        const int start = date("startDate");
        const int end = date("endDate");
        table.AddColumn("TRANSFERDATE", WireType::Utf8)
            .AddColumn("DIRECTION", WireType::Int32)
            .AddColumn("AMOUNT", WireType::Double);
        // The initial fund is not among the transfers, so it is shown as a first incoming amount
        // on the creation date.
        if (start <= p.createDate && p.createDate <= end)
            table.AddRow(
                {CellValue::Text(IsoDate(p.createDate)), CellValue::Int(1), CellValue::Real(p.initialFund)});
        for (const CashTransfer& t : p.transfers) {
            if (t.date < start || t.date > end) continue;
            // As with orders, the sign becomes the direction: -3000 is shown as direction 2 with
            // amount 3000.
            table.AddRow({CellValue::Text(IsoDate(t.date)), CellValue::Int(t.amount < 0 ? 2 : 1),
                          CellValue::Real(std::fabs(t.amount))});
        }
    }
    return table;
}

Answer AnswerReport(const BusinessRequest& request, const PortfolioBook& book, const ReportSpec& spec) {
    const OrderedPairs fields = PortfolioTextFields(request.frame.text, spec.kind, spec.name, spec.keys);
    const SimPortfolio& p = AddressedPortfolio(spec, fields, book);
    // Lookup by account id accepts every level, so a level 2 portfolio such as ACC5003 is found
    // and has to be refused separately.
    if (spec.addressed == Addressed::ByAccountId && p.level == 2)
        throw std::invalid_argument("a POP portfolio has no cash transfers");
    return Answer::Data(EncodeAnswerBody({ReportTable(spec, fields, book, p)}), false);
}

// ---- Series -----------------------------------------------------------------------------------

std::optional<double> SeriesValue(const PortfolioBook& book, const SimPortfolio& p, int day,
                                  const std::string& indicator) {
    // Gives nothing for a day before the creation or an unknown indicator. Callers then leave the
    // row out, so an unknown indicator is answered with an empty table and not an error.
    const std::optional<PortfolioDay> figures = book.Day(p, day);
    if (!figures) return std::nullopt;
    if (indicator == "NAV") return figures->TotalAsset() / p.initialFund;
    if (indicator == "TOTALASSET") return figures->TotalAsset();
    if (indicator == "CASH") return figures->cash;
    if (indicator == "MARKETVALUE") return figures->marketValue;
    if (indicator == "PCTCHG") {
        // The list ends with the day itself, so the entry before the last is the previous trading
        // day; this holds only if the caller passes a trading day. On the first trading day there
        // is no such entry and the change is taken against the initial fund.
        const std::vector<int> before = book.TradingDays(p, p.createDate, day);
        const double previous =
            before.size() >= 2 ? TotalAsset(book, p, before[before.size() - 2]) : p.initialFund;
        return figures->TotalAsset() / previous - 1;
    }
    return std::nullopt;
}

// "$-api" "$name=zr_csd" "$secucode=<id-level keys>" "$subfname=I|J,StartDate=..,EndDate=..,
// <options>,token=..".
Answer AnswerSeries(const BusinessRequest& request, const PortfolioBook& book) {
    if (request.serverType != 12) throw std::invalid_argument("portfolio series are served on type 12");
    const std::vector<std::string> lines = RequestLines(request.frame.text);
    if (lines.size() != 4 || lines[0] != "$-api" || lines[1] != "$name=zr_csd" ||
        lines[2].compare(0, 10, "$secucode=") != 0)
        throw std::invalid_argument("expected $-api, $name=zr_csd, $secucode= and the parameter line");
    const std::vector<std::string> fields = SplitPieces(lines[3].substr(1), ',');
    // Three leading fields and the closing token are the least a valid line can have; the indexing
    // below relies on that.
    if (fields.size() < 4) throw std::invalid_argument("parameter line too short");
    // The three leading fields are joined again so that StrictPairs checks them apart from the
    // options, whose names are not checked.
    const OrderedPairs head =
        StrictPairs(fields[0] + "," + fields[1] + "," + fields[2], ',', {"subfname", "StartDate", "EndDate"});
    StrictPairs(fields.back(), ',', {"token"});  // the server checked the token itself
    int period = 1;
    // Runs over the options between the leading fields and the token. PERIOD alone has an effect
    // here, with 1 as its default; the others need only have a value.
    for (size_t i = 3; i + 1 < fields.size(); ++i) {
        if (fields[i].find('=') == std::string::npos)
            throw std::invalid_argument("option without value: " + fields[i]);
        if (fields[i].compare(0, 7, "PERIOD=") == 0) period = ParseInt(fields[i].substr(7), "PERIOD");
    }
    const int start = ParseDate(ValueOf(head, "StartDate"), false);
    const int end = ParseDate(ValueOf(head, "EndDate"), false);

    std::vector<const SimPortfolio*> portfolios;
    for (const std::string& key : SplitPieces(lines[2].substr(10), ',')) {
        const size_t dash = key.find('-');
        if (dash == std::string::npos) throw std::invalid_argument("key without level: " + key);
        const SimPortfolio* p = book.ByPortfolioId(key.substr(0, dash));
        // A key is "<portfolio id>-<level>", such as "ACC5001-1" or "5003-2". An unknown id or a
        // level that does not match drops the key silently, while a key without a dash is an
        // error.
        if (p != nullptr && std::to_string(p->level) == key.substr(dash + 1)) portfolios.push_back(p);
    }
    std::vector<TableEncoder> tables;
    for (const std::string& indicator : SplitPieces(ValueOf(head, "subfname"), '|')) {
        TableEncoder table(indicator);
        table.AddColumn("SECUCODE", WireType::Utf8)
            .AddColumn("TRADEDATE", WireType::Utf8)
            .AddColumn("VALUE", WireType::Double);
        // Rows are grouped by portfolio in the order of the keys, with the days inside each group.
        // They carry the portfolio id without the level, unlike the cross-section, which repeats
        // the key as sent.
        for (const SimPortfolio* p : portfolios) {
            for (int day : PeriodEnds(book.TradingDays(*p, start, end), period)) {
                const std::optional<double> value = SeriesValue(book, *p, day, indicator);
                if (value)
                    table.AddRow({CellValue::Text(p->PortfolioId()), CellValue::Text(CsdDateText(day)),
                                  CellValue::Real(*value)});
            }
        }
        tables.push_back(std::move(table));
    }
    return Answer::Data(EncodeAnswerBody(tables), false);
}

// The last trading day of the portfolio on or before `date`; 0 when it had none.
int LastTradingDay(const PortfolioBook& book, const SimPortfolio& p, int date) {
    // Starting at the creation date means an earlier date gives an empty list and so 0, which the
    // cross-section turns into a missing row.
    const std::vector<int> days = book.TradingDays(p, p.createDate, date);
    return days.empty() ? 0 : days.back();
}

// "$-api" "$name=zr_css" "$secucode=<id-level keys>" "$subfname=I|J,<the eight options>,token=..":
// one block per indicator with a row per known key (the key as sent) at the trade date.
Answer AnswerCrossSection(const BusinessRequest& request, const PortfolioBook& book) {
    const std::vector<std::string> lines = RequestLines(request.frame.text);
    if (lines.size() != 4 || lines[0] != "$-api" || lines[1] != "$name=zr_css" ||
        lines[2].compare(0, 10, "$secucode=") != 0 || lines[3].compare(0, 10, "$subfname=") != 0)
        throw std::invalid_argument("expected $-api, $name=zr_css, $secucode= and $subfname=");
    const std::vector<std::string> fields = SplitPieces(lines[3].substr(1), ',');
    StrictPairs(fields.back(), ',', {"token"});  // the server checked the token itself
    std::string tradeDate;
    // Skips the first field, which holds the indicators, and the last, which is the token. The
    // options may come in any order; without TRADEDATE the text stays empty and ParseDate refuses
    // it.
    for (size_t i = 1; i + 1 < fields.size(); ++i) {
        if (fields[i].find('=') == std::string::npos)
            throw std::invalid_argument("option without value: " + fields[i]);
        if (fields[i].compare(0, 10, "TRADEDATE=") == 0) tradeDate = fields[i].substr(10);
        if (fields[i].compare(0, 10, "SESSIONID=") == 0)
            throw std::invalid_argument("portfolio texts carry no session id");
    }
    const int date = ParseDate(tradeDate, false);

    std::vector<std::pair<std::string, const SimPortfolio*>> keys;
    for (const std::string& key : SplitPieces(lines[2].substr(10), ',')) {
        const size_t dash = key.find('-');
        if (dash == std::string::npos) throw std::invalid_argument("key without level: " + key);
        const SimPortfolio* p = book.ByPortfolioId(key.substr(0, dash));
        if (p != nullptr && std::to_string(p->level) == key.substr(dash + 1)) keys.emplace_back(key, p);
    }
    std::vector<TableEncoder> tables;
    // The 9 characters cut off are "subfname="; the leading "$" went when the line was split into
    // fields.
    for (const std::string& indicator : SplitPieces(fields.front().substr(9), '|')) {
        TableEncoder table(indicator);
        table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("VALUE", WireType::Double);
        for (const auto& key : keys) {
            // A trade date without trading is moved back to the portfolio's last trading day, so a
            // Saturday shows Friday's values if Friday traded. SeriesValue needs this for PCTCHG,
            // which expects a trading day. Each portfolio gets its own day, since its list starts
            // at its own creation.
            const int day = LastTradingDay(book, *key.second, date);
            const std::optional<double> value =
                day == 0 ? std::nullopt : SeriesValue(book, *key.second, day, indicator);
            if (value) table.AddRow({CellValue::Text(key.first), CellValue::Real(*value)});
        }
        tables.push_back(std::move(table));
    }
    return Answer::Data(EncodeAnswerBody(tables), false);
}

}  // namespace

// Reads the three-line form used by the lists, group details and reports: "$-grp", "$name=..." and
// one line of comma-separated pairs. The first character of the last line, its "$", is cut off
// before StrictPairs checks the pairs against the expected keys.
OrderedPairs PortfolioTextFields(const std::string& text, const std::string& kind, const std::string& name,
                                 const std::vector<std::string>& keys) {
    const std::vector<std::string> lines = RequestLines(text);
    if (lines.size() != 3) throw std::invalid_argument("expected three lines");
    if (lines[0] != "$-" + kind) throw std::invalid_argument("expected kind " + kind);
    if (lines[1] != "$name=" + name) throw std::invalid_argument("expected name " + name);
    return StrictPairs(lines[2].substr(1), ',', keys);
}

// Adapts a handler that works on the book to the registry's signature. The lock lasts until the
// answer has been built, so pointers into the book stay valid throughout, and it is released on an
// exception too. The registry's market argument is ignored because the book holds its own.
BusinessHandler WithBook(SharedBook shared, BookHandler handler) {
    return [shared, handler](const BusinessRequest& request, const Market&) {
        std::lock_guard<std::mutex> hold(shared->mutex);
        return handler(request, shared->book);
    };
}

void RegisterPortfolioHandlers(HandlerRegistry& registry, const Market& market, IssuedSessions sessions) {
    // The wrapped handlers share ownership of this one book, so it lives on after this function
    // returns. The market is held by reference inside it and must outlive the registered handlers.
    const SharedBook shared = std::make_shared<SharedPortfolioBook>(market);
    const auto add = [&registry, &shared](const char* kind, const char* name, BookHandler handler) {
        registry.Add(kind, name, WithBook(shared, std::move(handler)));
    };
    for (const bool followed : {false, true}) {
        add("grp", followed ? "GROUP_GroupFollowInfo" : "GROUP_TITLEGROUPACCOUNT",
            [sessions, followed](const BusinessRequest& r, PortfolioBook& book) {
                return AnswerList(r, book, sessions, followed);
            });
    }
    add("grp", "GROUP_GetGroupInfo", [sessions](const BusinessRequest& r, PortfolioBook& book) {
        return AnswerGroupInfo(r, book, sessions);
    });
    // Capturing the entry by reference is sound because ReportSpecs returns a static vector.
    for (const ReportSpec& spec : ReportSpecs()) {
        add(spec.kind, spec.name,
            [&spec](const BusinessRequest& r, PortfolioBook& book) { return AnswerReport(r, book, spec); });
    }
    add("api", "zr_csd", [](const BusinessRequest& r, PortfolioBook& book) { return AnswerSeries(r, book); });
    // Cross-sections of portfolios come to the portfolio series server; those of securities keep
    // the handler registered before this one.
    const auto found = registry.Find("api", "zr_css");
    // The earlier handler is copied before the Add below registers the same kind and name again.
    // If none was registered, this stays empty and the wrapper refuses requests for securities.
    const BusinessHandler securities = found ? found->handler : BusinessHandler();
    const BusinessHandler portfolios =
        WithBook(shared, [](const BusinessRequest& r, PortfolioBook& book) { return AnswerCrossSection(r, book); });
    registry.Add("api", "zr_css", [portfolios, securities](const BusinessRequest& r, const Market& market) {
        // The text has the same kind and name in both cases, so the server type is what tells them
        // apart. Type 12 is also the one AnswerSeries insists on.
        if (r.serverType == 12) return portfolios(r, market);
        if (!securities) throw std::invalid_argument("no cross-section of securities here");
        return securities(r, market);
    });
    // The operations receive the same shared book, so the lists and reports above show their
    // changes and both sides use one mutex.
    RegisterPortfolioOperations(registry, shared, sessions);
}

}  // namespace tavrin_sim
