/*
 * Answers securities, sectors, trading status and adjustment factors from text that is parsed
 * strictly. Each handler cuts the request into lines, reads the code line and the option line, and
 * throws RequestFault on a form it does not accept. Prices come through CsdValue and CsdValueType,
 * so the indicators are those of the time series. Factors rest on a chain: ExDates finds the
 * yearly steps, AdjustmentFactor counts them up to a day, and AnswerTaFactor sends one factor for
 * each day from FactorDays.
 */
#include "sim/css_handlers.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "sim/csd_handlers.h"
#include "sim/table_encoder.h"

namespace tavrin_sim {
namespace {

constexpr int kServiceNumberUnknownBlock = 10008;

// The eight keys a cross-section text always carries after the caller's options.
const char* const kCrossSectionKeys[] = {"PERIOD",        "ADJUSTFLAG", "CURTYPE",   "PRICETYPE",
                                         "TYPE",          "REPORTDATE", "TRADEDATE", "DATAADJUSTTYPE"};


// The options part of a cross-section parameter line: every field a "KEY=value", each key once,
// the eight keys present, then token= and (with `sessionId`) SessionId= last. Returns the fields
// by key; the server has checked the token.
std::map<std::string, std::string> ReadCrossSectionOptions(const std::vector<std::string>& fields, size_t first,
                                                           bool sessionId) {
    // Counts the closing fields that are not options. With eleven fields, first = 1 and a session
    // id, the loop reads fields 1 to 8 and leaves 9 and 10 for the token and SessionId.
    const size_t tail = sessionId ? 2 : 1;
    // Must come before fields.size() - tail below, which is unsigned and would wrap on a short
    // list.
    if (fields.size() < first + tail) throw RequestFault("options missing");
    std::map<std::string, std::string> options;
    for (size_t i = first; i + tail < fields.size(); ++i) {
        const size_t equals = fields[i].find('=');
        // Rejects a field with no '=' and one with an empty key; an empty value such as "CURTYPE="
        // passes.
        if (equals == std::string::npos || equals == 0) throw RequestFault("bad option " + fields[i]);
        // emplace refuses a key that is already there, which is how a repeat is noticed.
        if (!options.emplace(fields[i].substr(0, equals), fields[i].substr(equals + 1)).second)
            throw RequestFault("repeated option " + fields[i]);
    }
    // Checks presence only: the keys may come in any order, and further options of the caller are
    // accepted.
    for (const char* key : kCrossSectionKeys) {
        if (options.count(key) == 0) throw RequestFault(std::string("option missing: ") + key);
    }
    FieldValue(fields[fields.size() - tail], "token");
    if (sessionId && !IsGuid(FieldValue(fields.back(), "SessionId")))
        throw RequestFault("SessionId is no GUID");
    return options;
}

// The last trading day up to `date` on the code's market; 0 for an unknown code.
int TradingDayOf(const Market& market, const std::string& code, int date) {
    const Security* security = market.Find(code);
    // A shift of 0 moves a non-trading date back to the last trading day: Sunday 20240512 becomes
    // Friday 20240510 if the market traded then.
    return security == nullptr ? 0 : market.ShiftTradingDay(security->market, date, 0);
}

// "$secucode=A,B" then "$subfname=I1|I2,<options>,token=...,SessionId=...".
Answer AnswerCss(const BusinessRequest& request, const Market& market) {
    // The four lines are kind, call, codes and options, hence the indexes 2 and 3 below.
    const std::vector<std::string> lines = RequestLines(request.frame.text, 4);
    const std::vector<std::string> codes = StrictFields(LineValue(lines[2], "secucode"));
    // Dropping the leading '$' makes the first field read "subfname=..." like any other key and
    // value.
    const std::vector<std::string> fields = StrictFields(lines[3].substr(1));
    const std::string indicatorText = FieldValue(fields[0], "subfname");
    const auto options = ReadCrossSectionOptions(fields, 1, true);
    // "MRQ" reaches the service as 9999-12-31, past the market's calendar.
    if (options.at("REPORTDATE") != "9999-12-31") RequestDate(options.at("REPORTDATE"), "REPORTDATE");
    // This date alone picks the prices; REPORTDATE is checked for its form and then not used.
    const int tradeDate = RequestDate(options.at("TRADEDATE"), "TRADEDATE");

    std::vector<TableEncoder> tables;
    for (const std::string& indicator : SplitAt(indicatorText, '|')) {
        if (indicator.empty()) throw RequestFault("empty indicator");
        TableEncoder table(indicator);
        table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("VALUE", CsdValueType(indicator));
        for (const std::string& code : codes) {
            // The day is worked out for each code, since codes of one request may trade on
            // different calendars.
            const std::optional<CellValue> value = CsdValue(market, code, TradingDayOf(market, code, tradeDate), indicator);
            if (value) table.AddRow({CellValue::Text(code), *value});
        }
        // An indicator without any value still gets its block, with columns and no rows.
        tables.push_back(std::move(table));
    }
    return Answer::Data(EncodeAnswerBody(tables), false);
}

// "$secucode=1:A,B#2:C" then "$subfname=Tradestatus,TradeDate=yyyy-mm-dd"; no token.
Answer AnswerTradeStatus(const BusinessRequest& request, const Market& market) {
    const std::vector<std::string> lines = RequestLines(request.frame.text, 4);
    const std::string codeLine = LineValue(lines[2], "secucode");
    const std::vector<std::string> fields = StrictFields(lines[3].substr(1));
    // The count is tested first, so fields[1] exists when the date is read.
    if (fields.size() != 2 || fields[0] != "subfname=Tradestatus") throw RequestFault("expected Tradestatus");
    const int date = RequestDate(FieldValue(fields[1], "TradeDate"), "TradeDate");

    TableEncoder table("Tradestatus");
    table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("TRADESTATUS", WireType::Utf8);
    for (const std::string& group : SplitAt(codeLine, '#')) {
        const size_t colon = group.find(':');
        // The type before the colon is required: "1:A,B" passes, while ":A" and "A" are refused.
        if (colon == std::string::npos || colon == 0) throw RequestFault("group without a type: " + group);
        // A type that is no number becomes 0 and is then compared with the security's type like
        // any other.
        const int type = std::atoi(group.substr(0, colon).c_str());
        // Each code gets a row, even one the market lacks, because its status text states that
        // case.
        for (const std::string& code : StrictFields(group.substr(colon + 1)))
            table.AddRow({CellValue::Text(code), CellValue::Text(TradeStatusText(market, code, type, date))});
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

// "$secucode=\r\n$publishcode=0001,0002,indicatorsname=I1,I2,<options>,token=...".
Answer AnswerCses(const BusinessRequest& request, const Market& market) {
    const std::vector<std::string> lines = RequestLines(request.frame.text, 4);
    if (lines[2] != "$secucode=") throw RequestFault("expected an empty code line");
    const std::vector<std::string> fields = StrictFields(lines[3].substr(1));
    // Lists use the same comma as the fields, so an item without '=' continues the list before it.
    // In "publishcode=0001,0002,indicatorsname=CLOSE,OPEN,PERIOD=1" the blocks are 0001 and 0002,
    // the indicators CLOSE and OPEN, and the options start at PERIOD.
    std::vector<std::string> blocks = {FieldValue(fields[0], "publishcode")};
    size_t at = 1;
    while (at < fields.size() && fields[at].find('=') == std::string::npos) blocks.push_back(fields[at++]);
    // Without this test the next read would go past the end when only publish codes were sent.
    if (at == fields.size()) throw RequestFault("indicatorsname missing");
    std::vector<std::string> indicators = {FieldValue(fields[at++], "indicatorsname")};
    while (at < fields.size() && fields[at].find('=') == std::string::npos) indicators.push_back(fields[at++]);
    const auto options = ReadCrossSectionOptions(fields, at, false);
    // One day on the Shanghai calendar serves all blocks and their members, unlike AnswerCss,
    // which shifts for each code.
    const int tradeDate = market.ShiftTradingDay(kShanghai, RequestDate(options.at("TRADEDATE"), "TRADEDATE"), 0);

    // Checked before a table is built, so one unknown block turns the whole answer into an error.
    // The SECNAME branch below relies on this when it uses the sector without a null test.
    for (const std::string& block : blocks) {
        if (Market::FindSector(block) == nullptr)
            return Answer::Error('g', NumberedErrorText("publish code " + block + " not found", kServiceNumberUnknownBlock));
    }
    std::vector<TableEncoder> tables;
    for (const std::string& indicator : indicators) {
        const WireType type = CsdValueType(indicator);
        TableEncoder table(indicator);
        table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("VALUE", type);
        for (const std::string& block : blocks) {
            // The name belongs to the sector itself, so it needs neither members nor prices on the
            // day.
            if (indicator == "SECNAME") {
                table.AddRow({CellValue::Text(block), CellValue::Text(Market::FindSector(block)->name)});
                continue;
            }
            double sum = 0;
            int count = 0;
            for (const std::string& member : market.SectorMembers(block, tradeDate)) {
                const std::optional<CellValue> value = CsdValue(market, member, tradeDate, indicator);
                // Members without a value are left out of the count as well: 2, nothing and 4 give
                // a mean of 6 / 2 = 3, not 2.
                if (!value || value->kind() == CellValue::Kind::Text) continue;
                sum += value->AsReal();
                ++count;
            }
            // With no member value there is no mean; skipping the row also avoids dividing by
            // zero.
            if (count == 0) continue;
            // An Int64 column gets the plain sum, cut to an integer; a Double column gets the
            // mean.
            table.AddRow({CellValue::Text(block), type == WireType::Int64 ? CellValue::Int(static_cast<int64_t>(sum))
                                                                           : CellValue::Real(sum / count)});
        }
        tables.push_back(std::move(table));
    }
    return Answer::Data(EncodeAnswerBody(tables), false);
}

// "$secucode=type:code" then "$subfname=TAFACTOR,StartDate=,EndDate=,period=1" or
// "$subfname=FRONTTAFACTOR,StartDate=,EndDate=,BaseDate=,period=1"; no token.
Answer AnswerTaFactor(const BusinessRequest& request, const Market& market) {
    const std::vector<std::string> lines = RequestLines(request.frame.text, 4);
    const std::string codeLine = LineValue(lines[2], "secucode");
    const size_t colon = codeLine.find(':');
    if (colon == std::string::npos || colon == 0) throw RequestFault("code without a type");
    const std::string code = codeLine.substr(colon + 1);
    const std::vector<std::string> fields = StrictFields(lines[3].substr(1));
    const bool front = !fields.empty() && fields[0] == "subfname=FRONTTAFACTOR";
    // The front form has one field more, BaseDate. Testing the count first makes the indexes used
    // here and below valid.
    if (fields.size() != (front ? 5u : 4u) || (!front && fields[0] != "subfname=TAFACTOR") ||
        fields.back() != "period=1")
        throw RequestFault("expected TAFACTOR or FRONTTAFACTOR");
    const int start = RequestDate(FieldValue(fields[1], "StartDate"), "StartDate");
    const int end = RequestDate(FieldValue(fields[2], "EndDate"), "EndDate");
    // Dividing by the factor of the base date makes that day's factor 1. With five ex-dates up to
    // the base and three up to the row's day, the row holds 1.03^-2, about 0.943. For TAFACTOR the
    // divisor 1.0 leaves the cumulative factor unchanged.
    const double base = front ? AdjustmentFactor(market, code, RequestDate(FieldValue(fields[3], "BaseDate"), "BaseDate")) : 1.0;

    TableEncoder table(front ? "FRONTTAFACTOR" : "TAFACTOR");
    table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("TRADEDATE", WireType::Utf8).AddColumn("FACTOR", WireType::Double);
    for (int day : FactorDays(market, code, start, end)) {
        char date[32];
        // Unlike CsdDateText this pads month and day: 20240513 becomes "2024-05-13 00:00:00".
        std::snprintf(date, sizeof date, "%04d-%02d-%02d 00:00:00", day / 10000, day / 100 % 100, day % 100);
        table.AddRow({CellValue::Text(code), CellValue::Text(date), CellValue::Real(AdjustmentFactor(market, code, day) / base)});
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

}  // namespace

void RegisterCrossSectionHandlers(HandlerRegistry& registry) {
    // The names zr_css and zr_csd exist under more than one kind, so the kind is part of what
    // tells handlers apart.
    registry.Add("api", "zr_css", AnswerCss);
    registry.Add("api", "zr_cses", AnswerCses);
    registry.Add("ofun", "zr_css", AnswerTradeStatus);
    registry.Add("ofun", "zr_csd", AnswerTaFactor);
}

std::string TradeStatusText(const Market& market, const std::string& code, int securityType, int date) {
    const Security* security = market.Find(code);
    // The order of the tests decides the text. The null test must precede the uses of security, an
    // unlisted code is reported as such even on a holiday, and the suspended code still reads as a
    // non-trading day on a Sunday.
    if (security == nullptr || security->securityType != securityType) return "无效查询";
    if (security->listDate > date) return "未上市";
    if (!market.IsTradingDay(security->market, date)) return "非交易日";
    if (code == "000002.SZ") return "连续停牌";
    return "正常交易";
}

std::vector<int> ExDates(const Market& market, const std::string& code, int from, int to) {
    std::vector<int> dates;
    const Security* security = market.Find(code);
    if (security == nullptr) return dates;
    // Starts the year after listing: 20100105 / 10000 + 1 is 2011.
    for (int year = security->listDate / 10000 + 1; year <= to / 10000; ++year) {
        // The month from 15 June is searched whole, whatever from and to are. Clipping it to the
        // range first would make a later day look like the ex-date; the range is applied
        // afterwards, both ends included.
        const std::vector<int> days = market.TradingDays(security->market, year * 10000 + 615, year * 10000 + 715);
        if (!days.empty() && days.front() >= from && days.front() <= to) dates.push_back(days.front());
    }
    return dates;
}

std::vector<int> FactorDays(const Market& market, const std::string& code, int from, int to) {
    const Security* security = market.Find(code);
    if (security == nullptr) return {};
    // A start before the listing is moved up to the listing date, so no factor is sent for days
    // before it.
    return market.TradingDays(security->market, std::max(from, security->listDate), to);
}

double AdjustmentFactor(const Market& market, const std::string& code, int date) {
    // Counts from the calendar's first day, so the factor does not depend on the requested range.
    // Two ex-dates give 1.03 * 1.03 = 1.0609; an ex-date counts from its own day on, and a code
    // without ex-dates has factor 1.
    return std::pow(1.03, static_cast<double>(ExDates(market, code, Market::kFirstDate, date).size()));
}

}  // namespace tavrin_sim
