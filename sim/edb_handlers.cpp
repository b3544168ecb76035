/*
 * Serves economic and bond series from a made-up database that is computed once for each market. A
 * registered lambda passes its route's settings to AnswerSeries or AnswerDetails, which parse the
 * call through CallFields, pick indicators through RequestedIndicators and encode the tables.
 * Requests with a userid have it checked by the sessions before indicators are looked up.
 * Malformed calls leave as std::invalid_argument, while unknown indicator ids are passed over. The
 * database is not changed once built, so handlers work with plain pointers into it.
 */
#include "sim/edb_handlers.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include "sim/table_encoder.h"

namespace tavrin_sim {
namespace {

// The columns a details request may name. Each must also have a branch in EdbIndicator::Detail,
// which throws for a name it lacks.
const std::vector<std::string> kDetailColumns = {"STR_MACROID",    "STR_MACRONAME", "STR_UNIT",
                                                 "STR_DATASOURCE", "STR_REGION",    "STR_UPDATEFREQUENCY",
                                                 "STR_STARTDATE",  "STR_ENDDATE",   "STR_GXDATE"};

int AddDaysTo(int date, int days) {
    // Goes day by day through NextDate because adding to a yyyymmdd number would break at a
    // month's end: 20240630 plus 12 days is 20240712.
    for (int i = 0; i < days; ++i) date = NextDate(date);
    return date;
}

std::string IsoDate(int date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date / 10000, date / 100 % 100, date % 100);
    return text;
}

// The row date as the service writes it: no leading zeros, with a time.
std::string RowDate(int date) {
    return std::to_string(date / 10000) + "/" + std::to_string(date / 100 % 100) + "/" +
           std::to_string(date % 100) + " 0:00:00";
}

EdbIndicator MakeIndicator(std::string id, std::string name, std::string unit, int frequency, bool bond,
                           const std::vector<int>& dates, double base, double swing, double trend) {
    EdbIndicator indicator{
        std::move(id), std::move(name), std::move(unit), "sim statistics", "CN", frequency, bond, {}};
    // Each value depends on its index and the parameters alone, so a rebuilt database has the same
    // numbers. The sine moves it within plus or minus swing, and trend adds up by index: at 12.5 a
    // step, observation 12 stands 150 above the start from trend alone.
    for (size_t i = 0; i < dates.size(); ++i) {
        const double raw =
            base + swing * std::sin(0.37 * static_cast<double>(i) + base) + trend * static_cast<double>(i);
        // Values are rounded to two decimals, and publication is set 12 calendar days after the
        // observation.
        indicator.observations.push_back({dates[i], std::round(raw * 100) / 100, AddDaysTo(dates[i], 12)});
    }
    return indicator;
}

std::vector<int> MonthlyDates(int firstYear, int lastYear, const std::vector<int>& months,
                              const std::vector<int>& days) {
    std::vector<int> dates;
    // The result rises only if months and days are given rising, which later code needs for the
    // first and last observation. Days are not checked against the month, so callers pass days
    // that each listed month has. Two years, twelve months and three days give 72 dates.
    for (int year = firstYear; year <= lastYear; ++year) {
        for (int month : months) {
            for (int day : days) dates.push_back(year * 10000 + month * 100 + day);
        }
    }
    return dates;
}

std::vector<EdbIndicator> BuildDatabase(const Market& market) {
    const std::vector<int> allMonths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<EdbIndicator> database;
    database.push_back(MakeIndicator("ZRM00000001",
                                     "\xE5\xB1\x85\xE6\xB0\x91\xE6\xB6\x88\xE8\xB4\xB9\xE4\xBB\xB7\xE6"
                                     "\xA0\xBC\xE6\x8C\x87\xE6\x95\xB0",
                                     "%", 5, false, MonthlyDates(2015, 2024, allMonths, {15}), 101.5, 1.2,
                                     0.0));
    database.push_back(MakeIndicator("ZRM00000002", "M2", "CNY bn", 5, false,
                                     MonthlyDates(2018, 2024, allMonths, {15}), 1800.0, 40.0, 12.5));
    database.push_back(MakeIndicator("ZRI00000001", "GDP", "CNY bn", 6, false,
                                     MonthlyDates(2010, 2024, {2, 5, 8, 11}, {15}), 25000.0, 900.0, 450.0));
    database.push_back(MakeIndicator("ZRG00000001", "Population", "m", 8, false,
                                     MonthlyDates(2000, 2024, {6}, {30}), 1270.0, 3.0, 5.5));
    database.push_back(MakeIndicator("ZRW00000001", "Steel output", "kt", 3, false,
                                     MonthlyDates(2023, 2024, allMonths, {5, 15, 25}), 2900.0, 120.0, 1.0));
    // Both bond series share these dates, one observation for each Shanghai trading day of the two
    // years.
    const std::vector<int> tradingDays = market.TradingDays(kShanghai, 20230101, 20241231);
    database.push_back(MakeIndicator("E1234567", "10Y yield", "%", 1, true, tradingDays, 2.7, 0.25, -0.0005));
    database.push_back(MakeIndicator("E7654321", "1Y yield", "%", 1, true, tradingDays, 1.9, 0.2, -0.0004));
    return database;
}

// The fields of a call line "$call(k=v|k=v)", whose keys must be one of `forms` exactly.
OrderedPairs CallFields(const std::string& text, const std::string& kind, const std::string& call,
                        const std::vector<std::vector<std::string>>& forms) {
    const std::vector<std::string> lines = RequestLines(text);
    if (lines.size() != 2 || lines[0] != "$-" + kind)
        throw std::invalid_argument("expected $-" + kind + " and a call");
    const std::string head = "$" + call + "(";
    // The prefix test comes first, so back() is not reached on an empty line. Together the two
    // tests ensure at least one character after the head, which keeps the length below from
    // wrapping.
    if (lines[1].compare(0, head.size(), head) != 0 || lines[1].back() != ')')
        throw std::invalid_argument("expected the call " + head + "...)");
    const std::string fields = lines[1].substr(head.size(), lines[1].size() - head.size() - 1);
    // The number of fields preselects the forms. Three fields fit both the startDate and the
    // enddate form, so a mismatch in one is remembered and the next is tried.
    const size_t count = SplitPieces(fields, '|').size();
    std::string reason;
    for (const std::vector<std::string>& keys : forms) {
        if (keys.size() != count) continue;
        try {
            return StrictPairs(fields, '|', keys);
        } catch (const std::invalid_argument& e) {
            reason = e.what();
        }
    }
    // An empty reason means that no form had this number of fields; otherwise the last mismatch is
    // reported.
    throw std::invalid_argument(reason.empty() ? "unexpected fields in " + fields : reason);
}

// The known ids of a name list, once each, in list order, of the wanted kind.
std::vector<const EdbIndicator*> RequestedIndicators(const Market& market, const std::string& ids,
                                                     bool bond) {
    std::vector<const EdbIndicator*> found;
    for (const std::string& id : SplitPieces(ids, ',')) {
        const EdbIndicator* indicator = FindEdbIndicator(market, id);
        // An id of the other kind counts as unknown: E1234567 asked for through an "edb" call
        // yields no table.
        if (indicator == nullptr || indicator->bond != bond) continue;
        bool seen = false;
        // Comparing addresses is enough, because FindEdbIndicator returns the same database entry
        // for the same id.
        for (const EdbIndicator* earlier : found) seen = seen || earlier == indicator;
        if (!seen) found.push_back(indicator);
    }
    return found;
}

Answer AnswerSeries(const BusinessRequest& request, const Market& market, const IssuedSessions& sessions,
                    const std::string& kind, const std::string& call, bool latest, bool bond,
                    bool publishDates) {
    // The latest form takes no dates; the other accepts either bound, both or neither.
    const std::vector<std::vector<std::string>> forms =
        latest ? std::vector<std::vector<std::string>>{{"userid", "name"}}
               : std::vector<std::vector<std::string>>{{"userid", "name"},
                                                       {"userid", "name", "startDate"},
                                                       {"userid", "name", "enddate"},
                                                       {"userid", "name", "startDate", "enddate"}};
    const OrderedPairs fields = CallFields(request.frame.text, kind, call, forms);
    sessions.RequireUniqueIdN(ValueOf(fields, "userid"));
    // The defaults leave a missing bound open, since yyyymmdd numbers compare in date order. Both
    // bounds are inclusive.
    int from = 0, to = 99991231;
    for (const auto& field : fields) {
        if (field.first == "startDate") from = RequestDate(field.second, field.first.c_str());
        if (field.first == "enddate") to = RequestDate(field.second, field.first.c_str());
    }
    std::vector<TableEncoder> tables;
    for (const EdbIndicator* indicator : RequestedIndicators(market, ValueOf(fields, "name"), bond)) {
        TableEncoder table(indicator->id);
        table.AddColumn("DATADATE", WireType::Utf8).AddColumn("VALUE", WireType::Double);
        std::vector<EdbObservation> rows;
        for (const EdbObservation& o : indicator->observations) {
            if (o.date >= from && o.date <= to) rows.push_back(o);
        }
        // Observations rise by date, so keeping the last element keeps the newest one inside the
        // range.
        if (latest && !rows.empty()) rows.erase(rows.begin(), rows.end() - 1);
        // Rows go out newest first, the reverse of how they are stored.
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            // The VALUE column is Double in both cases, so a publication date travels as a number
            // such as 20240127.0.
            table.AddRow({CellValue::Text(RowDate(it->date)),
                          CellValue::Real(publishDates ? static_cast<double>(it->publishDate) : it->value)});
        }
        // A known indicator with no observation in the range still gets its empty table.
        tables.push_back(std::move(table));
    }
    return Answer::Data(EncodeAnswerBody(tables), false);
}

Answer AnswerDetails(const BusinessRequest& request, const Market& market, const IssuedSessions& sessions,
                     const std::string& kind, const std::string& call, bool bond) {
    // A call that starts with two dollar signs is the frequency request, which has its own fields
    // and no userid.
    const bool frequencies = request.frame.text.find("\r\n$$") != std::string::npos;
    OrderedPairs fields;
    if (frequencies) {
        // CallFields adds one '$' itself, so the extra one here makes it expect "$$" before the
        // call name.
        fields = CallFields(request.frame.text, kind, "$" + call, {{"name", "columns"}});
        // Compared as one text, so the same two columns in the other order are refused.
        if (ValueOf(fields, "columns") != "STR_MACROID,STR_UPDATEFREQUENCY")
            throw std::invalid_argument("frequency request with other columns");
    } else {
        fields = CallFields(request.frame.text, kind, call, {{"userid", "name", "columns"}});
        sessions.RequireUniqueIdN(ValueOf(fields, "userid"));
    }
    const std::vector<std::string> columns = SplitPieces(ValueOf(fields, "columns"), ',');
    if (columns.empty()) throw std::invalid_argument("no columns");
    TableEncoder table(call);
    for (const std::string& column : columns) {
        bool known = false;
        for (const std::string& name : kDetailColumns) known = known || name == column;
        // Checked before indicators are looked up, so an unknown column fails even when no id
        // matches.
        if (!known) throw std::invalid_argument("unknown column " + column);
        table.AddColumn(column, WireType::Utf8);
    }
    for (const EdbIndicator* indicator : RequestedIndicators(market, ValueOf(fields, "name"), bond)) {
        std::vector<CellValue> row;
        // Cells follow the requested column order, matching the columns added above.
        for (const std::string& column : columns) row.push_back(CellValue::Text(indicator->Detail(column)));
        table.AddRow(row);
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

}  // namespace

std::string EdbIndicator::Detail(const std::string& column) const {
    if (column == "STR_MACROID") return id;
    if (column == "STR_MACRONAME") return name;
    if (column == "STR_UNIT") return unit;
    if (column == "STR_DATASOURCE") return source;
    if (column == "STR_REGION") return region;
    if (column == "STR_UPDATEFREQUENCY") return std::to_string(frequency);
    // Without observations there is no first or last element to read, so the three date columns
    // give an empty text.
    if (column == "STR_STARTDATE") return observations.empty() ? "" : IsoDate(observations.front().date);
    if (column == "STR_ENDDATE") return observations.empty() ? "" : IsoDate(observations.back().date);
    // Uses the last observation's publication date: for one dated 20241215 the text is "2024-12-27
    // 09:30:00".
    if (column == "STR_GXDATE")
        return observations.empty() ? "" : IsoDate(observations.back().publishDate) + " 09:30:00";
    throw std::invalid_argument("unknown column " + column);
}

const std::vector<EdbIndicator>& EdbIndicators(const Market& market) {
    // One database per market; markets live as long as the process or their service.
    static std::mutex mutex;
    static std::map<const Market*, std::vector<EdbIndicator>> databases;
    // Held over both lookup and build, so simultaneous first requests build one database. The
    // returned reference stays valid after the unlock, because inserting into a std::map does not
    // move its other elements.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = databases.find(&market);
    if (found == databases.end()) found = databases.emplace(&market, BuildDatabase(market)).first;
    return found->second;
}

// Matches the exact spelling and returns null for an unknown id; the pointer belongs to the stored
// database.
const EdbIndicator* FindEdbIndicator(const Market& market, const std::string& id) {
    for (const EdbIndicator& indicator : EdbIndicators(market)) {
        if (indicator.id == id) return &indicator;
    }
    return nullptr;
}

void RegisterEdbHandlers(HandlerRegistry& registry, IssuedSessions sessions) {
    struct SeriesRoute {
        const char* kind;
        const char* call;
        bool latest;
        bool bond;
        bool publishDates;
    };
    // Kind and call are spelled as the requests spell them, and CallFields compares them exactly,
    // so upper and lower case must be kept. The flags choose the newest row only, the bond
    // entries, and publication dates in place of values.
    const SeriesRoute routes[] = {
        {"edb", "indicate", false, false, false},    {"edb", "latestindicate", true, false, false},
        {"bond", "indicate", false, true, false},    {"BOND", "LATESTINDICATE", true, true, false},
        {"EDBDATE", "indicate", false, false, true}, {"EDBDATE", "LATESTINDICATE", true, false, true},
    };
    for (const SeriesRoute& route : routes) {
        // The lambda copies the route, since this array is gone once registration returns. The
        // copied pointers refer to string literals, which last as long as the program.
        registry.Add(route.kind, route.call,
                     [route, sessions](const BusinessRequest& r, const Market& market) {
                         return AnswerSeries(r, market, sessions, route.kind, route.call, route.latest,
                                             route.bond, route.publishDates);
                     });
    }
    registry.Add("edb", "indicatedetaile", [sessions](const BusinessRequest& r, const Market& market) {
        return AnswerDetails(r, market, sessions, "edb", "indicatedetaile", false);
    });
    // Same handler as above with the bond flag set; the call name passed on also becomes the name
    // of the answered table.
    registry.Add("BOND", "BONDINDICATEDETAILE", [sessions](const BusinessRequest& r, const Market& market) {
        return AnswerDetails(r, market, sessions, "BOND", "BONDINDICATEDETAILE", true);
    });
}

}  // namespace tavrin_sim
