/*
 * Turns a time series request into one table per indicator, and lists the percent-valued
 * indicators from fixed rows. AnswerCsd splits the code line and the option line, then walks
 * indicators, codes and period-end days in that nesting, asking CsdValue for each cell. The column
 * type comes from CsdValueType before a value is known, so the two functions must agree on each
 * indicator. The cross-section handlers read the same pair, so a change here changes their answers
 * too.
 */
#include "sim/csd_handlers.h"

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "sim/calendar_handlers.h"
#include "sim/text_helpers.h"

namespace tavrin_sim {
namespace {

using Pairs = std::map<std::string, std::string>;

// Declared here because AnswerCsd uses it before its definition further down; both anonymous
// blocks are the same namespace within one source file.
Pairs LinePairs(const std::string& line);

}  // namespace

void RegisterCsdHandlers(HandlerRegistry& registry) {
    registry.Add(RequestGrammar("api", "zr_csd_2")
                     .Line("secucode", Value::Codes)
                     .Line("subfname", Value::NonEmpty)
                     .Key("StartDate", Value::Date)
                     .Key("EndDate", Value::Date)
                     .Options({"PARATYPE", "PERIOD", "ADJUSTFLAG", "CURTYPE", "PRICETYPE", "TYPE", "DATAADJUSTTYPE"})
                     .Key("token", Value::Token)
                     .Key("SessionId", Value::Guid),
                 AnswerCsd);
    registry.Add(RequestGrammar("rpt", "ZR_API_PERCENTFLAG").Fixed("ifWriteWithNetStream", "0"), AnswerPercentFlags);
}

// "$secucode=A,B" then "$subfname=I1|I2,StartDate=...,EndDate=...,<options>,token=...,SessionId=...".
Answer AnswerCsd(const BusinessRequest& request, const Market& market) {
    const std::vector<std::string> codes = SplitFields(Upper(request.text.Param("secucode")), ',');
    // The parameter's value starts with the bare indicator list, so its key is put back to let the
    // first field parse like the rest: "CLOSE|OPEN,StartDate=..." becomes
    // "SUBFNAME=CLOSE|OPEN,StartDate=...".
    const Pairs pairs = LinePairs("SUBFNAME=" + request.text.Param("subfname"));
    const auto subfname = pairs.find("SUBFNAME");
    const auto startText = pairs.find("STARTDATE");
    const auto endText = pairs.find("ENDDATE");
    if (subfname == pairs.end() || startText == pairs.end() || endText == pairs.end())
        throw std::invalid_argument("subfname, StartDate or EndDate missing");
    const int start = ParseRequestDate(startText->second, "StartDate");
    const int end = ParseRequestDate(endText->second, "EndDate");
    const auto periodText = pairs.find("PERIOD");
    // A missing PERIOD means daily. Text that is no number becomes 0 through atoi, which
    // PeriodEnds also treats as daily.
    const int period = periodText == pairs.end() ? 1 : std::atoi(periodText->second.c_str());

    std::vector<TableEncoder> tables;
    const std::vector<std::string> indicators = SplitFields(Upper(subfname->second), '|');
    for (size_t i = 0; i < indicators.size(); ++i) {
        const std::string& indicator = indicators[i];
        // The place number keeps block names distinct when an indicator repeats: "CLOSE|CLOSE"
        // gives CLOSE#1 and CLOSE#2.
        TableEncoder table(indicator + "#" + std::to_string(i + 1));
        table.AddColumn("SECUCODE", WireType::Utf8)
            .AddColumn("TRADEDATE", WireType::Utf8)
            .AddColumn("VALUE", CsdValueType(indicator));
        for (const std::string& code : codes) {
            const Security* security = market.Find(code);
            if (security == nullptr) continue;
            // Days come from the calendar of the code's own market, so codes of different markets
            // may get different dates in one table.
            for (int day : PeriodEnds(market.TradingDays(security->market, start, end), period)) {
                std::optional<CellValue> value = CsdValue(market, security->code, day, indicator);
                // A day without a value is left out rather than sent as an empty cell, so codes
                // may have unequal row counts.
                if (value) table.AddRow({CellValue::Text(security->code), CellValue::Text(CsdDateText(day)), *value});
            }
        }
        // The table is kept even without rows, so the number of blocks equals the number of
        // requested indicators.
        tables.push_back(std::move(table));
    }
    return Answer::Data(EncodeAnswerBody(tables), false);
}

// The rows are fixed data, so neither the request nor the market is read.
Answer AnswerPercentFlags(const BusinessRequest&, const Market&) {
    TableEncoder table("ZR_API_PERCENTFLAG");
    table.AddColumn("ENGNAME_API", WireType::Utf8)
        .AddColumn("EOIFUNCTION", WireType::Utf8)
        .AddColumn("STYPE", WireType::Utf8);
    for (const PercentFlagRow& row : PercentFlagRows())
        table.AddRow({CellValue::Text(row.indicator), CellValue::Text(row.function), CellValue::Text(row.types)});
    return Answer::Data(EncodeAnswerBody({table}), false);
}

const std::vector<PercentFlagRow>& PercentFlagRows() {
    // Built on the first call and kept until the process ends, so callers may hold the returned
    // reference.
    static const std::vector<PercentFlagRow> rows = {
        {"PCTCHG", "ZR_CSD", "[1,2,3,4,216,222,236]"},
        {"PCTCHG", "ZR_CSS", "[1,2,3,4,216,222,236]"},
        {"TURNOVER", "ZR_CSD", "[1,2,216]"},
        {"PCTCHG", "ZR_CSES", "[1000]"},
        {"PCTCHG", "ZR_CSD", "[158]"},  // a second row of one name and call merges its types
        {"CLOSE", "ZR_CTR", "[1]"},     // another call: clients keep nothing of it
    };
    return rows;
}

WireType CsdValueType(const std::string& indicator) {
    if (indicator == "VOLUME") return WireType::Int64;
    if (indicator == "SECNAME") return WireType::Utf8;
    return WireType::Double;
}

std::optional<CellValue> CsdValue(const Market& market, const std::string& code, int date,
                                  const std::string& indicator) {
    // The bar is required before the indicator is looked at, so even SECNAME has no value on a day
    // without a bar.
    const std::optional<DailyBar> bar = market.Bar(code, date);
    if (!bar) return std::nullopt;
    if (indicator == "OPEN") return CellValue::Real(bar->open);
    if (indicator == "HIGH") return CellValue::Real(bar->high);
    if (indicator == "LOW") return CellValue::Real(bar->low);
    if (indicator == "CLOSE") return CellValue::Real(bar->close);
    if (indicator == "PRECLOSE") return CellValue::Real(bar->preClose);
    if (indicator == "AMOUNT") return CellValue::Real(bar->amount);
    // Must stay an integer cell, because CsdValueType declares this column Int64.
    if (indicator == "VOLUME") return CellValue::Int(static_cast<int64_t>(bar->volume));
    // The bar holds percent and the wire a fraction: 2.5 goes out as 0.025. TURNOVER below is
    // scaled the same way.
    if (indicator == "PCTCHG") return CellValue::Real(bar->pctChange / 100.0);
    if (indicator == "TURNOVER") return CellValue::Real(bar->turnover / 100.0);
    if (indicator == "MA5") {
        const std::optional<double> average = market.MovingAverage(code, date, 5);
        // No average for the day means no value, and so no row, rather than a zero.
        if (!average) return std::nullopt;
        return CellValue::Real(*average);
    }
    if (indicator == "SECNAME") {
        const Security* security = market.Find(code);
        if (security != nullptr) return CellValue::Text(security->name);
    }
    return std::nullopt;
}

std::string CsdDateText(int yyyymmdd) {
    // For 20240513 the divisions give 2024, then 202405 % 100 = 5, then 13; plain integers bring
    // no leading zeros.
    return std::to_string(yyyymmdd / 10000) + "/" + std::to_string(yyyymmdd / 100 % 100) + "/" +
           std::to_string(yyyymmdd % 100);
}

namespace {

// "KEY=value,KEY=value" of one parameter line, keys upper-cased; the first occurrence counts.
Pairs LinePairs(const std::string& line) {
    Pairs pairs;
    for (const std::string& field : SplitFields(line, ',')) {
        const size_t equals = field.find('=');
        // Only the first '=' separates, so a value may contain more of them. A field without '='
        // is dropped silently.
        if (equals != std::string::npos) pairs.emplace(Upper(field.substr(0, equals)), field.substr(equals + 1));
    }
    return pairs;
}

}  // namespace
}  // namespace tavrin_sim
