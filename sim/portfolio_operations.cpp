// The "$-gop" texts of server type 4 that change the portfolio book: create, order, cash transfer
// and delete. Each text is judged strictly (lines, keys in order, number forms, the issued user
// id); a text out of form is refused as a service error and changes nothing. A well-formed
// operation that the book refuses (an existing code, not enough cash or holdings) is answered
// "0|" and the reason, and changes nothing either; a success is answered "1|".
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "sim/portfolio_handlers.h"

namespace tavrin_sim {
namespace {

// The character between two data lines of an order value, as UTF-8.
constexpr const char* kDataLineSeparator = "\xE2\x97\x87";
// Orders of an earlier day, and those outside the session, are booked at the close.
constexpr int kSessionOpen = 93000;
// Digits read as one number, hhmmss, so 93000 is 09:30:00 and 150000 is 15:00:00. Both ends count
// as inside the session.
constexpr int kSessionClose = 150000;
// The largest number that eleven digits can write. It doesn't fit a 32-bit int, so the fund is
// parsed with std::stoll.
constexpr int64_t kMaxInitialFund = 99999999999LL;
// Transfers of another day than today are booked at the open.
constexpr const char* kOtherDayTransferTime = "093000";

// The security types whose quantities are whole units, and those traded with a rate (order types 3
// and 4), as the simulator's configuration lists them ("getSpecialType").
bool IsWholeUnitType(int type) { return type == 1 || type == 2 || type == 216; }
// Gates the lines of data2: ReadDataLine refuses a rate line on any other type.
bool IsRateType(int type) { return type == 236; }

// The host's local date as one number, yyyymmdd, so that dates compare as plain ints: 5 March 2024
// gives 20240305. tm_year counts from 1900 and tm_mon from 0. localtime_r fills a local struct
// because handlers run on several threads and std::localtime would share one buffer.
int Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

// The way out for a text out of form: the exception leaves the handler before the book is changed.
// The reason is built even when the condition holds, so both arguments must be valid to evaluate
// on each call; a null or length check needs a Require of its own ahead of any use.
void Require(bool condition, const std::string& reason) {
    if (!condition) throw std::invalid_argument(reason);
}

// Patterns are compiled once; handlers share the cache.
bool Matches(const std::string& text, const char* pattern) {
    static std::mutex mutex;
    static std::map<std::string, std::regex> compiled;
    // A pointer taken under the lock and used after it. That holds because entries are never
    // erased and std::map keeps its elements in place when others are inserted.
    const std::regex* expression = nullptr;
    {
        std::lock_guard<std::mutex> hold(mutex);
        // The expression is compiled only if the pattern isn't in the map yet; otherwise the
        // stored one is returned.
        expression = &compiled.try_emplace(pattern, pattern).first->second;
    }
    // The whole text has to match, so the patterns carry no anchors. Matching a const regex needs
    // no lock.
    return std::regex_match(text, *expression);
}

// Every byte as "%" and two lower-case hex digits; the decoded text.
std::string DecodeEncodedText(const std::string& text, const char* what) {
    // Guarantees a length that is a multiple of three with valid hex digits, which the loop below
    // relies on. Empty text passes and decodes to empty text.
    Require(Matches(text, "(%[0-9a-f]{2})*"), std::string(what) + " is not encoded byte by byte: " + text);
    std::string decoded;
    // Each step takes one "%xx" group and skips its percent sign: "%41%42" gives "AB".
    for (size_t i = 0; i < text.size(); i += 3)
        decoded.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
    return decoded;
}

// Nine digits at most, so the value always fits a 32-bit int and std::stoi can't overflow. Empty
// text and a leading "+" are refused.
int IntField(const std::string& text, const char* what) {
    Require(Matches(text, "-?[0-9]{1,9}"), std::string("bad ") + what + " " + text);
    return std::stoi(text);
}

// A fixed-point number with exactly six decimals.
double FixedField(const std::string& text, const char* what) {
    // "12.500000" passes, while "12.5" and "12" are refused. A minus sign is allowed, so callers
    // that need a positive value check that themselves.
    Require(Matches(text, "-?[0-9]+\\.[0-9]{6}"), std::string("bad ") + what + " " + text);
    return std::stod(text);
}

// The pattern is tested first, so std::stoi sees exactly eight digits and only then is the
// calendar consulted.
int CompactDateField(const std::string& text, const char* what) {
    Require(Matches(text, "[0-9]{8}") && IsValidDate(std::stoi(text)),
            std::string("bad ") + what + " " + text);
    return std::stoi(text);
}

// The result loses its leading zero: "093000" becomes 93000, from which 9, 30 and 0 are split off
// for the range checks.
int TimeField(const std::string& text, const char* what) {
    Require(Matches(text, "[0-9]{6}"), std::string("bad ") + what + " " + text);
    const int time = std::stoi(text);
    Require(time / 10000 <= 23 && time / 100 % 100 <= 59 && time % 100 <= 59,
            std::string("bad ") + what + " " + text);
    return time;
}

// Turns the book's verdict into the reply. An empty refusal means the change was made; any other
// text is passed on behind "0|". Malformed input doesn't come here, it throws through Require.
Answer Done(const std::string& refusal) {
    return Answer::Data(refusal.empty() ? std::string("1|ok") : "0|" + refusal, false);
}

// Shared by orders and transfers. The null check has to precede the two that read the portfolio,
// and the result is a reference to the object the book returned, not a copy.
const SimPortfolio& PortfolioOfAccount(const PortfolioBook& book, const std::string& accountId,
                                       const std::string& combinStyle) {
    const SimPortfolio* p = book.ByAccountId(accountId);
    Require(p != nullptr, "no portfolio with account " + accountId);
    Require(p->level != 2, "a POP portfolio takes no orders or transfers");
    Require(IntField(combinStyle, "combinStyle") == p->combinStyle,
            "combinStyle does not match the portfolio");
    return *p;
}

// ---- Create -----------------------------------------------------------------------------------

Answer AnswerCreate(const BusinessRequest& request, PortfolioBook& book, const IssuedSessions& sessions) {
    const OrderedPairs f = PortfolioTextFields(
        request.frame.text, "gop", "PortfolioAddOperation",
        {"combinStyle", "combinCode", "combinName", "initialFound", "createuserName", "combinType",
         "createuserAccount", "combinCreateDate", "createCompany", "bascCurrency", "remark", "criteria",
         "tradeType", "accountLinkTradeID", "strategyId", "clientSrc"});
    // The session is checked before any other field, as in the other operations, so a text without
    // an issued user id gets no further.
    sessions.RequireUniqueId(ValueOf(f, "createuserAccount"), "createuserAccount");
    Require(!ValueOf(f, "createuserName").empty(), "no createuserName");
    const std::string& code = ValueOf(f, "combinCode");
    Require(Matches(code, "[0-9A-Za-z]{1,10}"), "bad combinCode " + code);
    const std::string& fund = ValueOf(f, "initialFound");
    Require(Matches(fund, "[0-9]{1,11}"), "bad initialFound " + fund);
    // Fourteen digits, of which the first eight must be a real date. The length is settled before
    // substr and std::stoi run. The value is only checked: the creation date stored below is
    // computed from today.
    Require(Matches(ValueOf(f, "combinCreateDate"), "[0-9]{14}") &&
                IsValidDate(std::stoi(ValueOf(f, "combinCreateDate").substr(0, 8))),
            "bad combinCreateDate");
    // Called for the check alone; these values aren't stored in the portfolio. The same goes for
    // the two decoded texts below.
    IntField(ValueOf(f, "combinType"), "combinType");
    IntField(ValueOf(f, "bascCurrency"), "bascCurrency");
    IntField(ValueOf(f, "criteria"), "criteria");
    DecodeEncodedText(ValueOf(f, "createCompany"), "createCompany");
    DecodeEncodedText(ValueOf(f, "remark"), "remark");
    Require(ValueOf(f, "tradeType") == "2" && ValueOf(f, "accountLinkTradeID").empty() &&
                ValueOf(f, "strategyId").empty() && ValueOf(f, "clientSrc") == "1",
            "fixed fields out of form");

    SimPortfolio portfolio;
    portfolio.code = code;
    portfolio.name = DecodeEncodedText(ValueOf(f, "combinName"), "combinName");
    Require(!portfolio.name.empty(), "no combinName");
    portfolio.combinStyle = IntField(ValueOf(f, "combinStyle"), "combinStyle");
    // Eleven digits are well within what a double holds exactly, so the conversion loses nothing.
    portfolio.initialFund = static_cast<double>(std::stoll(fund));
    Require(std::stoll(fund) <= kMaxInitialFund, "initialFound out of range");
    // Funded at the close of the last trading day, so that its series have a first day.
    portfolio.createDate = book.market().ShiftTradingDay(kShanghai, Today(), 0);
    return Done(book.Create(std::move(portfolio)));
}

// ---- Orders -----------------------------------------------------------------------------------

std::vector<std::string> SplitText(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    // Empty text gives no pieces, not one empty piece. AnswerOrder relies on this to tell an
    // absent data field from one with lines.
    if (text.empty()) return pieces;
    size_t start = 0;
    // Continues after the whole separator, which may be several bytes long, as the one between
    // data lines is.
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
        pieces.push_back(text.substr(start, at - start));
    // What follows the last separator is a piece even when empty: "a|b|" gives three pieces, so a
    // stray bar changes the field count.
    pieces.push_back(text.substr(start));
    return pieces;
}

// What an order needs from a data line after it has been judged. The security is borrowed from the
// market's list; the time, cost and rate are checked but not kept.
struct OrderLine {
    const Security* security = nullptr;
    double quantity = 0;
    double price = 0;
    int date = 0;
};

// One data line: "type|id|quantity|price[|cost[|rate]]|datetime|counter", judged field by field.
// Weights and rate lines always carry six decimals.
OrderLine ReadDataLine(const std::string& text, const Market& market, size_t expectedFields, bool rateLine,
                       bool weights, int counter, int today) {
    const std::vector<std::string> fields = SplitText(text, "|");
    // Must come before any indexing. The count is 6 for a target or weight line, 7 with a cost and
    // 8 with a cost and a rate.
    Require(fields.size() == expectedFields,
            "data line with " + std::to_string(fields.size()) + " fields: " + text);
    OrderLine line;
    const int type = IntField(fields[0], "security type");
    Require(Matches(fields[1], "[0-9]+"), "bad security id " + fields[1]);
    // Ids are compared as text, so an id with leading zeros matches no security.
    for (const Security& s : market.Securities()) {
        if (std::to_string(s.securityId) == fields[1]) line.security = &s;
    }
    Require(line.security != nullptr && line.security->securityType == type, "unknown security " + fields[1]);
    Require(!rateLine || IsRateType(type), "order type 3 or 4 on a security without rate");
    // A whole-unit security takes a plain integer such as "-200", but a weight is a percentage and
    // keeps its six decimals whatever the type.
    if (IsWholeUnitType(type) && !weights) {
        Require(Matches(fields[2], "-?[0-9]+"), "quantity of whole units expected: " + fields[2]);
        line.quantity = std::stod(fields[2]);
    } else {
        line.quantity = FixedField(fields[2], "quantity");
    }
    line.price = FixedField(fields[3], "price");
    Require(line.price > 0, "price not positive");
    // Covers just the optional fields between price and date-time: none of 6 fields, index 4 of 7,
    // indexes 4 and 5 of 8. An empty field is accepted.
    for (size_t i = 4; i + 2 < fields.size(); ++i)
        Require(Matches(fields[i], "-1|-?[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?|"),
                "bad cost or rate " + fields[i]);
    const std::string& dateTime = fields[fields.size() - 2];
    // The exact length makes both substr calls below valid: eight characters of date, six of time.
    Require(dateTime.size() == 14, "bad date-time " + dateTime);
    line.date = CompactDateField(dateTime.substr(0, 8), "order date");
    const int time = TimeField(dateTime.substr(8), "order time");
    // With today's date, 100000 passes and 160000 is refused. With yesterday's date, 100000 is
    // refused and 150000 passes.
    if (line.date < today || time < kSessionOpen || time > kSessionClose)
        Require(time == kSessionClose,
                "an order of an earlier day or outside the session is booked at 150000");
    // Lines are numbered from 0 within their own data field, so data2 starts again at 0.
    Require(fields.back() == std::to_string(counter), "counter " + fields.back() + " out of order");
    return line;
}

Answer AnswerOrder(const BusinessRequest& request, PortfolioBook& book, const IssuedSessions& sessions) {
    const OrderedPairs f =
        PortfolioTextFields(request.frame.text, "gop", "Group_CompImportBatchOperation",
                            {"combinStyle", "accountId", "importMode", "autoAddCash", "priceMode", "testMode",
                             "remark", "opUser", "quoteTime", "data1", "data2", "data3", "data4", "data5"});
    sessions.RequireUniqueId(ValueOf(f, "opUser"), "opUser");
    const SimPortfolio& p = PortfolioOfAccount(book, ValueOf(f, "accountId"), ValueOf(f, "combinStyle"));
    const std::string& mode = ValueOf(f, "importMode");
    Require(Matches(mode, "[012]"), "bad importMode " + mode);
    Require(Matches(ValueOf(f, "autoAddCash"), "[012]"), "bad autoAddCash");
    // Plain trades, importMode 0, allow only priceMode 0; targets and weights allow 0 or 1.
    Require(mode == "0" ? ValueOf(f, "priceMode") == "0" : Matches(ValueOf(f, "priceMode"), "[01]"),
            "bad priceMode");
    Require(ValueOf(f, "testMode") == "0", "testMode must be 0");
    DecodeEncodedText(ValueOf(f, "remark"), "remark");
    Require(Matches(ValueOf(f, "quoteTime"), "|[1-9-][0-9]*"), "bad quoteTime");
    Require(ValueOf(f, "data3").empty() && ValueOf(f, "data4").empty() && ValueOf(f, "data5").empty(),
            "data3 to data5 must be empty");
    Require(mode == "0" || ValueOf(f, "data2").empty(), "data2 only with importMode 0");
    const std::vector<std::string> data1 = SplitText(ValueOf(f, "data1"), kDataLineSeparator);
    const std::vector<std::string> data2 = SplitText(ValueOf(f, "data2"), kDataLineSeparator);
    Require(!data1.empty() || !data2.empty(), "no order lines");

    // Read once, so that every line is judged against the same day even if midnight passes
    // meanwhile.
    const int today = Today();
    // Trades are gathered here and reach the book in one call at the end. A bad line anywhere
    // throws before that, so no part of an order is booked.
    std::vector<PortfolioTrade> trades;
    for (size_t i = 0; i < data1.size(); ++i) {
        const OrderLine line = ReadDataLine(data1[i], book.market(), mode == "0" ? 7 : 6, false, mode == "2",
                                            static_cast<int>(i), today);
        // With importMode 0 the quantity is the trade itself, with its sign.
        double volume = line.quantity;
        if (mode != "0") {
            // A target volume, or a weight in percent of the assets on the order's day.
            const std::optional<PortfolioDay> day = book.Day(p, line.date);
            Require(day.has_value(), "order dated before the portfolio was created");
            double target = line.quantity;
            if (mode == "2") {
                // A weight of 25.000000 on assets of 1,000,000 at a price of 12.30 gives 250,000 /
                // 12.30 = 20325.2, cut to 20325 for a whole-unit type. The cast truncates, so a
                // positive target never exceeds its weight.
                target = line.quantity / 100 * day->TotalAsset() / line.price;
                if (IsWholeUnitType(line.security->securityType))
                    target = static_cast<double>(static_cast<int64_t>(target));
            }
            double held = 0;
            for (const PortfolioHolding& h : book.HoldingsOn(p, line.date)) {
                if (h.code == line.security->code) held = h.volume;
            }
            // Earlier lines of this text aren't in the book yet, so their volumes are added by
            // hand. With 500 held, a target of 800 trades +300; a second line with target 200 then
            // counts 800 as held and trades -600.
            for (const PortfolioTrade& t : trades) {
                if (t.code == line.security->code) held += t.volume;
            }
            volume = target - held;
        }
        trades.push_back({line.date, line.security->code, volume, line.price});
    }
    // Rate lines are accepted only with importMode 0, so their quantity is a trade as it stands
    // and needs no comparison with holdings. They join the same list, after those of data1.
    for (size_t i = 0; i < data2.size(); ++i) {
        const OrderLine line =
            ReadDataLine(data2[i], book.market(), 8, true, false, static_cast<int>(i), today);
        trades.push_back({line.date, line.security->code, line.quantity, line.price});
    }
    // Both 1 and 2 for autoAddCash reach the book as true.
    return Done(book.Order(p.accountId, trades, ValueOf(f, "autoAddCash") != "0"));
}

// ---- Cash transfers ---------------------------------------------------------------------------

// The date and time of a transfer: a transfer of another day is booked at the open.
int TransferDate(const OrderedPairs& f) {
    const int date = CompactDateField(ValueOf(f, "date"), "date");
    TimeField(ValueOf(f, "time"), "time");
    // The time is compared as text and only checked; the book receives just the date.
    Require(date == Today() || ValueOf(f, "time") == kOtherDayTransferTime,
            "a transfer of another day is booked at 093000");
    return date;
}

// The checks common to both kinds of transfer, run before any portfolio is looked up.
void RequireTransferTail(const OrderedPairs& f, const IssuedSessions& sessions) {
    sessions.RequireUniqueId(ValueOf(f, "opUser"), "opUser");
    Require(ValueOf(f, "quoteTime").empty(), "quoteTime must be empty");
    DecodeEncodedText(ValueOf(f, "remark"), "remark");
}

Answer AnswerTransfer(const BusinessRequest& request, PortfolioBook& book, const IssuedSessions& sessions) {
    const OrderedPairs f = PortfolioTextFields(
        request.frame.text, "gop", "Group_ChageCashOut2TradeAccount",
        {"combinStyle", "accountId", "date", "time", "opCash", "opUser", "quoteTime", "remark"});
    RequireTransferTail(f, sessions);
    const SimPortfolio& p = PortfolioOfAccount(book, ValueOf(f, "accountId"), ValueOf(f, "combinStyle"));
    const int date = TransferDate(f);
    // A list with one entry: the amount keeps its sign, and no other portfolio is touched.
    return Done(book.Transfer({{p.accountId, FixedField(ValueOf(f, "opCash"), "opCash")}}, date));
}

Answer AnswerTransferBetween(const BusinessRequest& request, PortfolioBook& book,
                             const IssuedSessions& sessions) {
    const OrderedPairs f = PortfolioTextFields(request.frame.text, "gop", "Group_ChageCashTrade2Trade",
                                               {"combinStyle", "accountId1", "accountId2", "date", "time",
                                                "opCash1", "opCash2", "opUser", "quoteTime", "remark"});
    RequireTransferTail(f, sessions);
    const SimPortfolio& first = PortfolioOfAccount(book, ValueOf(f, "accountId1"), ValueOf(f, "combinStyle"));
    Require(!ValueOf(f, "accountId2").empty(), "no second portfolio");
    const SimPortfolio* second = book.ByAccountId(ValueOf(f, "accountId2"));
    Require(second != nullptr && second->level != 2, "no second portfolio " + ValueOf(f, "accountId2"));
    // Compares addresses, so it catches two equal account ids that lead to the same portfolio
    // object.
    Require(second != &first, "a transfer needs two different portfolios");
    const int date = TransferDate(f);
    const double cash1 = FixedField(ValueOf(f, "opCash1"), "opCash1");
    const double cash2 = FixedField(ValueOf(f, "opCash2"), "opCash2");
    // Exact comparison works here because both amounts are parsed from six-decimal text:
    // "5000.000000" and "-5000.000000" differ in sign alone.
    Require(cash1 == -cash2, "opCash2 must be opCash1 negated");
    // Both sides go to the book in a single call and sum to zero, so the book judges the transfer
    // as a whole.
    return Done(book.Transfer({{first.accountId, cash1}, {second->accountId, cash2}}, date));
}

// ---- Delete -----------------------------------------------------------------------------------

Answer AnswerDelete(const BusinessRequest& request, PortfolioBook& book, const IssuedSessions& sessions) {
    const OrderedPairs f = PortfolioTextFields(request.frame.text, "gop", "PortfolioDeleteOperation",
                                               {"combinStyle", "GROUPID", "level", "userAccount"});
    sessions.RequireUniqueId(ValueOf(f, "userAccount"), "userAccount");
    // Deletion finds the portfolio by GROUPID, not by account, and so doesn't pass through
    // PortfolioOfAccount and its refusal of level 2.
    const SimPortfolio* p = book.ByPortfolioId(ValueOf(f, "GROUPID"));
    Require(p != nullptr, "no portfolio " + ValueOf(f, "GROUPID"));
    // Level and style must agree with the portfolio found, so a text whose id and description
    // don't belong together deletes nothing.
    Require(IntField(ValueOf(f, "level"), "level") == p->level, "level does not match the portfolio");
    Require(IntField(ValueOf(f, "combinStyle"), "combinStyle") == p->combinStyle,
            "combinStyle does not match the portfolio");
    return Done(book.Delete(ValueOf(f, "GROUPID")));
}

}  // namespace

// Each handler gets a copy of the shared pointer, so all five work on one book under one mutex.
void RegisterPortfolioOperations(HandlerRegistry& registry, SharedBook shared, IssuedSessions sessions) {
    using Operation = Answer (*)(const BusinessRequest&, PortfolioBook&, const IssuedSessions&);
    const std::pair<const char*, Operation> operations[] = {
        {"PortfolioAddOperation", AnswerCreate},
        {"Group_CompImportBatchOperation", AnswerOrder},
        {"Group_ChageCashOut2TradeAccount", AnswerTransfer},
        {"Group_ChageCashTrade2Trade", AnswerTransferBetween},
        {"PortfolioDeleteOperation", AnswerDelete},
    };
    for (const auto& operation : operations) {
        // Copied out of the table so that the lambda captures the function pointer by value; the
        // table is gone by the time a request arrives.
        const Operation answer = operation.second;
        registry.Add("gop", operation.first,
                     WithBook(shared, [answer, sessions](const BusinessRequest& r, PortfolioBook& book) {
                         // The registration names only the kind and the text's name, so the server
                         // type has to be checked on each request.
                         if (r.serverType != 4)
                             throw std::invalid_argument("portfolio operations are served on type 4");
                         return answer(r, book, sessions);
                     }));
    }
}

}  // namespace tavrin_sim
