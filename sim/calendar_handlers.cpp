/*
 * Answers calendar requests: trading days in a range, their number, a day shifted by an offset,
 * listing dates and portfolio start dates. RegisterCalendarHandlers ties each request name to a
 * grammar and a handler. The date handlers turn the parameters into a map of upper-cased keys,
 * query the market and encode one table; the code handlers split a comma-separated list instead.
 * Errors in a parameter are thrown as exceptions, which RunHandler turns into error answers.
 */
#include "sim/calendar_handlers.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include "sim/table_encoder.h"
#include "sim/text_helpers.h"

namespace tavrin_sim {
namespace {

// Every key=value pair of a request's parameter lines, keys upper-cased ("$StartDate=a,EndDate=b"
// gives STARTDATE and ENDDATE). The first occurrence of a key counts.
std::map<std::string, std::string> ParameterPairs(const RequestText& text);
int ParseCount(const std::string& text);
std::string Required(const std::map<std::string, std::string>& pairs, const std::string& key);
std::string MarketOf(const std::map<std::string, std::string>& pairs);
int PortfolioStartDate(const std::string& code);

}  // namespace

// On a served connection the grammar is checked before the handler runs. Handlers still verify
// what they read, since a direct call to Handle skips that check.
void RegisterCalendarHandlers(HandlerRegistry& registry) {
    registry.Add(RequestGrammar("rpt", "Const_TradeDate")
                     .Line("StartDate", Value::Date)
                     .Key("EndDate", Value::Date)
                     .FixedKey("DataType", "1")
                     .Key("PERIOD", Value::Integer)
                     .Key("DESC", Value::NonEmpty)
                     .Key("TEXCH", Value::Any),
                 AnswerTradeDates);
    registry.Add(RequestGrammar("fun", "100000000022053")
                     .Line("secucode", Value::Empty)
                     .Fixed("TableName", "-1638872401")
                     .Key("StartDate", Value::Date)
                     .Key("EndDate", Value::Date)
                     .Key("TEXCH", Value::Any),
                 AnswerTradeDatesNum);
    registry.Add(RequestGrammar("fun", "100000000016831")
                     .Line("secucode", Value::Empty)
                     .Fixed("TableName", "29667350-bc95-70df-f087-1e3a9822302e")
                     .Key("TradeDate", Value::Date)
                     .Key("N", Value::Integer)
                     .Options({"TEXCH"}),
                 AnswerGetDate);
    // The codes as the caller gave them, then a line holding only "$".
    registry.Add(RequestGrammar("fun", "100000000000871").Line("secucode", Value::NonEmpty).BareLine(),
                 AnswerFirstListingDates);
    registry.Add(RequestGrammar("fun", "100000000021487").Line("secucode", Value::NonEmpty).BareLine(),
                 AnswerPortfolioStartDates);
}

Answer AnswerTradeDates(const BusinessRequest& request, const Market& market) {
    const auto pairs = ParameterPairs(request.text);
    const int start = ParseRequestDate(Required(pairs, "STARTDATE"), "StartDate");
    const int end = ParseRequestDate(Required(pairs, "ENDDATE"), "EndDate");
    const auto period = pairs.find("PERIOD");
    // Thinning out comes before the reversal below, because PeriodEnds compares each day with the
    // next one in time. Without PERIOD, the value 1 keeps every day.
    std::vector<int> days = PeriodEnds(market.TradingDays(MarketOf(pairs), start, end),
                                       period == pairs.end() ? 1 : ParseCount(period->second));
    const auto order = pairs.find("DESC");
    // Any DESC value other than exactly "ESC" reverses the days, while a missing one leaves them
    // ascending. The comparison is case-sensitive, since only keys are upper-cased.
    if (order != pairs.end() && order->second != "ESC") std::reverse(days.begin(), days.end());

    TableEncoder table("Const_TradeDate");
    table.AddColumn("TRADEDATE", WireType::DateText);
    for (int day : days) table.AddRow({CellValue::Text(ServiceDateText(day))});
    return Answer::Data(EncodeAnswerBody({table}), false);
}

Answer AnswerTradeDatesNum(const BusinessRequest& request, const Market& market) {
    const auto pairs = ParameterPairs(request.text);
    const int start = ParseRequestDate(Required(pairs, "STARTDATE"), "StartDate");
    const int end = ParseRequestDate(Required(pairs, "ENDDATE"), "EndDate");
    TableEncoder table("TradeDatesNum");
    table.AddColumn("NUM", WireType::Int32);
    // The count is always one row, so a range without trading days answers 0 and not an empty
    // table.
    table.AddRow(
        {CellValue::Int(static_cast<int64_t>(market.TradingDays(MarketOf(pairs), start, end).size()))});
    return Answer::Data(EncodeAnswerBody({table}), false);
}

Answer AnswerGetDate(const BusinessRequest& request, const Market& market) {
    const auto pairs = ParameterPairs(request.text);
    const int date = ParseRequestDate(Required(pairs, "TRADEDATE"), "TradeDate");
    // The offset may carry a minus sign, which ParseCount accepts.
    const int offset = ParseCount(Required(pairs, "N"));
    TableEncoder table("GetDate");
    table.AddColumn("DATE", WireType::DateText);
    // A day outside the calendar gives a table without rows.
    const int day = market.ShiftTradingDay(MarketOf(pairs), date, offset);
    if (day != 0) table.AddRow({CellValue::Text(ServiceDateText(day))});
    return Answer::Data(EncodeAnswerBody({table}), false);
}

Answer AnswerFirstListingDates(const BusinessRequest& request, const Market& market) {
    TableEncoder table("FirstListingDate");
    table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("LISTDATE", WireType::DateText);
    // Rows follow the order of the request, and a code given twice is answered twice. Upper-casing
    // the whole list first makes the lookup independent of the caller's case.
    for (const std::string& code : SplitFields(Upper(request.text.Param("secucode")), ',')) {
        const Security* security = market.Find(code);
        if (security == nullptr) continue;  // unknown codes are not answered
        table.AddRow({CellValue::Text(security->code), CellValue::Text(ServiceDateText(security->listDate))});
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

// Needs no market: each code gets a row, known or not, because the date is computed from the text
// itself.
Answer AnswerPortfolioStartDates(const BusinessRequest& request, const Market&) {
    TableEncoder table("GroupStartDate");
    table.AddColumn("COMBINCODE", WireType::Utf8).AddColumn("STARTDATE", WireType::DateText);
    for (const std::string& code : SplitFields(Upper(request.text.Param("secucode")), ',')) {
        table.AddRow({CellValue::Text(code), CellValue::Text(ServiceDateText(PortfolioStartDate(code)))});
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

// Month and day are not padded: 20240105 becomes "2024/1/5 0:00:00".
std::string ServiceDateText(int yyyymmdd) {
    return std::to_string(yyyymmdd / 10000) + "/" + std::to_string(yyyymmdd / 100 % 100) + "/" +
           std::to_string(yyyymmdd % 100) + " 0:00:00";
}

namespace {

// The request parser leaves later pairs inside the first one's value: StartDate with
// "2024-01-02,EndDate=2024-01-31" is glued together again and split at the commas into two pairs.
std::map<std::string, std::string> ParameterPairs(const RequestText& text) {
    std::map<std::string, std::string> pairs;
    for (const auto& param : text.params) {
        // The line's own key=value, then the pairs that follow it after commas.
        std::string line = param.first + "=" + param.second;
        size_t from = 0;
        while (from <= line.size()) {
            size_t comma = line.find(',', from);
            if (comma == std::string::npos) comma = line.size();
            const std::string field = line.substr(from, comma - from);
            const size_t equals = field.find('=');
            // Pieces without an equals sign are dropped. The split is at the first one, so a value
            // may contain others, and emplace leaves an existing key untouched.
            if (equals != std::string::npos)
                pairs.emplace(Upper(field.substr(0, equals)), field.substr(equals + 1));
            from = comma + 1;
        }
    }
    return pairs;
}

// The exception is a std::exception, so through RunHandler a missing key becomes a "service error"
// answer.
std::string Required(const std::map<std::string, std::string>& pairs, const std::string& key) {
    const auto found = pairs.find(key);
    if (found == pairs.end()) throw std::invalid_argument("missing " + key);
    return found->second;
}

std::string MarketOf(const std::map<std::string, std::string>& pairs) {
    const auto found = pairs.find("TEXCH");
    // Shanghai stands in only when the key is absent; a TEXCH that is present but empty is passed
    // on as it is.
    return found == pairs.end() ? std::string(kShanghai) : found->second;
}

int ParseCount(const std::string& text) {
    size_t used = 0;
    const int value = std::stoi(text, &used);  // throws on a text that is no number
    // stoi stops quietly at the first character that does not fit: "12x" yields 12 with used at 2,
    // and only this comparison with the size 3 rejects it. A number too large for int throws in
    // stoi itself.
    if (used != text.size()) throw std::invalid_argument("bad number " + text);
    return value;
}

// A portfolio starts on a day of 2015 to 2020 that its code alone decides.
int PortfolioStartDate(const std::string& code) {
    // 32-bit FNV-1a over the code. The remainder limits the walk to 1999 steps from 5 January
    // 2015, so the result stays within 2020, and equal codes get equal dates.
    unsigned hash = 2166136261u;
    for (unsigned char c : code) hash = (hash ^ c) * 16777619u;
    int date = 20150105;
    for (unsigned steps = hash % 2000; steps > 0; --steps) date = NextDate(date);
    return date;
}

}  // namespace

// Keeps the last trading day of each week (2), month (3), year (4) or quarter (5); any other
// period returns the days unchanged. The days must be ascending, since a period is taken to end
// where the key of the next day differs.
std::vector<int> PeriodEnds(const std::vector<int>& days, int period) {
    if (period < 2 || period > 5) return days;
    const auto periodKey = [period](int date) -> long {
        const int year = date / 10000, month = date / 100 % 100;
        switch (period) {
            case 2: {
                // Days since a Monday long ago, in whole weeks.
                long ordinal = 0;
                for (int y = 1900; y < year; ++y)
                    ordinal += (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365;
                static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
                const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
                // Adds the days before this month, the leap day once February is past, and the
                // zero-based day. Friday 2024-01-05 gives 45294 and so week 6470; Monday
                // 2024-01-08 gives 45297 and week 6471.
                ordinal += kBefore[month - 1] + (leap && month > 2 ? 1 : 0) + date % 100 - 1;
                return ordinal / 7;  // 1900-01-01 was a Monday
            }
            case 3:
                // Including the year keeps equal months of different years apart: December 2023
                // gives 24288 and January 2024 gives 24289. The quarter key below works the same
                // way.
                return year * 12L + month;
            case 4:
                return year;
            default:
                return year * 4L + (month - 1) / 3;
        }
    };
    std::vector<int> ends;
    for (size_t i = 0; i < days.size(); ++i) {
        // The final day counts even if its period runs on past the range, so a range ending on a
        // Wednesday yields that Wednesday. Testing for it first also keeps days[i + 1] in bounds.
        if (i + 1 == days.size() || periodKey(days[i + 1]) != periodKey(days[i])) ends.push_back(days[i]);
    }
    return ends;
}

}  // namespace tavrin_sim
