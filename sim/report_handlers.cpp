/*
 * Turns one report text into one table of market rows. The text is parsed into codes, key and
 * value fields and a token; then the report name is looked up in the catalogue, the fields its
 * kind needs are checked, and one row is built for each code that has a bar. The catalogue drives
 * the lookup, the column list and the extra cells, so column order and cell order must be changed
 * together. Malformed input leaves as a thrown RequestFault, while an unknown report name is
 * returned as an error answer.
 */
#include "sim/report_handlers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace tavrin_sim {
namespace {

// A date as the integer yyyymmdd, used when none of the request's date fields can be read.
constexpr int kDefaultReportDate = 20240628;
// The cap counts codes before rows without a bar or with another id are skipped, so a default
// table can hold fewer rows than this.
constexpr size_t kDefaultRowCodes = 4;
constexpr int kUnknownReportNumber = 10005;
constexpr const char* kBondAllName = "BONDBIGTRADEDETAILINFO2";
constexpr const char* kCorrelationName = "FINREPCORRSTATISTICINFO";

// The words the service reads, in UTF-8.
const std::set<std::string>& PeriodWords() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. Lookups compare bytes, so the literals must stay in UTF-8.
    static const std::set<std::string> words = {"一季报", "半年报", "三季报", "年报"};
    return words;
}
const std::set<std::string>& OrganisationWords() {
    static const std::set<std::string> words = {
        "基金",         "基金管理公司", "基金资产管理计划", "QFII",     "券商",
        "券商集合理财", "银行",         "保险公司",         "保险产品", "社保基金",
        "财务公司",     "信托公司",     "信托计划",         "企业年金", "非上市金融公司",
        "其他",         "基本养老基金", "国家队",           "-"};
    return words;
}
const std::set<std::string>& HolderWords() {
    static const std::set<std::string> words = {"公司", "高管", "个人", "-"};
    return words;
}

// The pointers refer to string literals and own nothing. A null idColumn means the table has no id
// column and the request cannot filter rows by id.
struct ServiceReport {
    const char* name;
    std::vector<const char*> extraColumns;  // columns beyond the common ones
    const char* idColumn;                   // OLDID, SALESCODE or null
};

// Built once and never changed afterwards, which lets FindReport hand out pointers into it. Names
// must be upper case, because only the requested name is converted before comparing.
const std::vector<ServiceReport>& Catalogue() {
    static const std::vector<ServiceReport> reports = [] {
        // These three columns are shared by every kind in the loop below. Each of those names
        // contains STATEMENT, the text CheckKindFields searches for to pick the statement rules.
        const std::vector<const char*> statement = {"KCFJSJLR", "KCFJCXSYJLR", "AGENCYASSETS"};
        std::vector<ServiceReport> list;
        for (const char* name :
             {"BALANCESTATEMENTSHSZ", "INCOMESTATEMENTSHSZ", "CASHFLOWSTATEMENTSHSZ", "INCOMESTATEMENTQSHSZ",
              "CASHFLOWSTATEMENTQSHSZ", "BALANCESTATEMENTUS", "INCOMESTATEMENTUS", "CASHFLOWSTATEMENTUS",
              "INCOMESTATEMENTQUS", "CASHFLOWSTATEMENTQUS", "BALANCESTATEMENTHK", "INCOMESTATEMENTHK",
              "CASHFLOWSTATEMENTHK"}) {
            list.push_back({name, statement, nullptr});
        }
        const std::vector<ServiceReport> rest = {
            {"INSTHOLDERTYPEINFO", {}, nullptr},
            {"INSTHOLDERTYPEDETAILINFO", {}, nullptr},
            {"INSTHOLDERINFO", {}, nullptr},
            {"INSTHOLDERDETAILINFO", {}, nullptr},
            {"INSTSTATISTICSINFO", {}, nullptr},
            {"ADDIMPLEMENTINFO",
             {"ATTACHNAME2", "APPROVENOTICEDATE2", "FINANCEPLANCODE", "FINANCECODE"},
             nullptr},
            {"ADDITIONPLANINFO", {"FINANCEPLANCODE", "ATTACHNAME2", "DATE", "APPROVENOTICEDATE2"}, nullptr},
            {"ISSUEALDETAILINFO", {"LEVEL", "TRANSMETHOD"}, nullptr},
            {"ISSUEALSTATICSINFO", {}, nullptr},
            {"HOLDTRADEDETAILINFO", {}, nullptr},
            {"HOLDDECREASEINFO", {"TYPE"}, nullptr},
            {"BROKENISSUEINFO", {"FINANCEPLANCODE", "FINANCECODE"}, nullptr},
            {"STOCKINFO", {"TDATE"}, "OLDID"},  // TDATE, dropped by other kinds, is kept here
            {"STOCKTRADINGINFO", {}, "OLDID"},
            {"SALESTATISTICINFO", {}, "SALESCODE"},
            {"SEATSTRANSACTIONINFO", {}, "SALESCODE"},
            {"RELATEDSTOCKINFO", {}, "SALESCODE"},
            {"RELATEDSEATSINFO", {}, "SALESCODE"},
            {"MARGINSECTORINFO", {"TDATE"}, nullptr},
            {"MERGERLISTEDINFO", {"CASH"}, nullptr},
            {"MERGERLISTEDCOMINFO", {"IFCHUANGXIN2"}, nullptr},
            {"SHAREPLEDGEINFO", {"AMTFROZENRATIO2", "SUBLEVEL", "EXCHANGEMETHOD", "FROZENRATE"}, nullptr},
            {"EARLYWARNSPINFO", {"AMTFROZENRATIO2"}, nullptr},
            {"ETFBORASIDETAILINFO", {"ZRSECINNERCODE"}, nullptr},
            {"BLOCKTRADEDETAILINFO", {"BUYERCODE", "SALESCODE", "DEC_TOTALSHARE", "DEC_URSHARE"}, nullptr},
            {"BLOCKTRADEWINPROBINFO", {"MSECUCODE", "SECURITYSHORTNAME", "SECURITYTYPE", "TDATE"}, nullptr},
            {"BLOCKTRADEACTINFO", {"MSECUCODE", "SECURITYSHORTNAME"}, nullptr},
            {"BLOCKTRADESTATISTICINFO", {"DATE_NEWTDATE"}, nullptr},
            {"FINREPCORRSTATISTICINFO", {"ORGCODE", "HBLXBM"}, nullptr},
            {"FINREPCORRDETAILINFO", {"ORGCODE", "HBLXBM"}, nullptr},
            {"BONDBIGTRADEDETAILINFO", {}, nullptr},
            {"SECUMATCH", {}, nullptr},
            {kBondAllName, {}, nullptr},
        };
        list.insert(list.end(), rest.begin(), rest.end());
        return list;
    }();
    return reports;
}

// The lambda takes unsigned char because std::toupper is undefined for negative char values, which
// UTF-8 bytes can be where char is signed.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Scans the catalogue in order and returns null for an unknown name. The result points into static
// data, so callers need not free or copy it.
const ServiceReport* FindReport(const std::string& name) {
    const std::string upper = Upper(name);
    for (const ServiceReport& report : Catalogue()) {
        if (upper == report.name) return &report;
    }
    return nullptr;
}

// Turns the exception of RequestDate into a false result. On failure the assignment never happens,
// so date keeps the value it had.
bool IsDateText(const std::string& text, int& date) {
    try {
        date = RequestDate(text, "date");
        return true;
    } catch (const RequestFault&) {
        return false;
    }
}

// Empty text is refused. ERR passes the check but equals no numeric id, so as a filter it leaves
// the table without rows.
bool IsDigitsOrErr(const std::string& text) {
    return text == "ERR" || (!text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isdigit(c) != 0;
           }));
}

// The kind's own fields, as the service reads them; empty when they hold, else the reason.
std::string CheckKindFields(const std::string& kind, const ReportRequest& request) {
    auto require = [&](const std::string& key) { return request.Has(key) ? "" : key + " missing"; };
    int date = 0;
    // The kind passed in is the catalogue's upper-case name, so these case-sensitive tests hold
    // however the client spelled the report.
    if (kind.find("STATEMENT") != std::string::npos) {
        // A missing field reads as empty text, so absence is refused by the same date test.
        const std::string reportDate = request.Field("REPORTDATE");
        if (!IsDateText(reportDate, date)) return "REPORTDATE is not a date";
        if (request.Field("STARTDATE") != reportDate || request.Field("ENDDATE") != reportDate)
            return "STARTDATE and ENDDATE must be the REPORTDATE";
        if (request.Field("DATETYPE") != "0" || request.Field("STATISTICS") != "1" ||
            request.Field("SORT") != "1")
            return "DATETYPE=0, STATISTICS=1 and SORT=1 required";
        const std::string listState = request.Field("LISTSTATE");
        if (listState != "1" && listState != "0,1") return "LISTSTATE must be 1 or 0,1";
        return "";
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (kind.rfind("INST", 0) == 0) {
        // Field keys are case-sensitive, so ORGTYPE and OrgType are two different fields. Refusing
        // the first keeps a misspelled option from being silently ignored.
        if (kind != "INSTSTATISTICSINFO" && request.Has("ORGTYPE")) return "ORGTYPE is read as OrgType";
        if (!IsDateText(request.Field("REPORTDATE"), date)) return "REPORTDATE is not a date";
        // Compares text: a REPORTDATE of 2024-06-28 needs Year=2024.
        if (request.Field("Year") != request.Field("REPORTDATE").substr(0, 4))
            return "Year does not match REPORTDATE";
        // ReportType is mandatory, since a missing one reads as empty and is not in the set;
        // OrgType is tested only when present.
        if (PeriodWords().count(request.Field("ReportType")) == 0) return "ReportType is not a report period";
        if (request.Has("OrgType") && OrganisationWords().count(request.Field("OrgType")) == 0)
            return "OrgType is not an organisation kind";
        return "";
    }
    if (kind == "ADDIMPLEMENTINFO" || kind == "ADDITIONPLANINFO") {
        // ISLIST is accepted with any value, even an empty one, whereas IsList must be exactly a
        // dash.
        return request.Has("ISLIST") || request.Field("IsList") == "-" ? "" : "ISLIST or IsList=- required";
    }
    if (kind == "ISSUEALDETAILINFO" || kind == "ISSUEALSTATICSINFO") {
        const std::string type = request.Field("SECURITYTYPE");
        if (type != "-" && type != "1" && type != "2") return "SECURITYTYPE must be -, 1 or 2";
        return kind == "ISSUEALDETAILINFO" ? require("OBJECTCOMPCODE") : "";
    }
    if (kind == "HOLDTRADEDETAILINFO") {
        if (request.Has("HOLDTYPE")) return "HOLDTYPE is read as HoldType";
        if (request.Has("HoldType") && HolderWords().count(request.Field("HoldType")) == 0)
            return "HoldType is not a holder kind";
        return "";
    }
    if (kind == "STOCKINFO" || kind == "STOCKTRADINGINFO") {
        // Leaving OLDID out is fine, but sending it with an empty value is refused, because Has
        // looks only for the key.
        return request.Has("OLDID") && !IsDigitsOrErr(request.Field("OLDID")) ? "OLDID is not an id" : "";
    }
    if (kind == "SALESTATISTICINFO" || kind == "SEATSTRANSACTIONINFO" || kind == "RELATEDSTOCKINFO" ||
        kind == "RELATEDSEATSINFO") {
        return request.Has("SALESCODE") && !IsDigitsOrErr(request.Field("SALESCODE"))
                   ? "SALESCODE is not a code"
                   : "";
    }
    if (kind == "BLOCKTRADEDETAILINFO") {
        const std::string trade = request.Field("TRADEDATE");
        if (!IsDateText(trade, date)) return "TRADEDATE is not a date";
        if (request.Field("STARTDATE") != trade || request.Field("ENDDATE") != trade)
            return "STARTDATE and ENDDATE must be the TRADEDATE";
        return "";
    }
    // Field gives empty text both for an absent HOLDDAYS and for one without a value, so both
    // pass.
    if (kind == "BLOCKTRADEWINPROBINFO")
        return request.Field("HOLDDAYS").empty() ? "" : "HOLDDAYS is read as N";
    if (kind == kBondAllName) return request.Has("BONDTYPE") ? "BONDTYPE belongs to the other report" : "";
    // Kinds without a rule above are accepted with whatever fields they carry.
    return "";
}

// The first key in this order that holds a readable date wins. An unreadable one is passed over:
// with a bad TRADEDATE and a good ENDDATE, the ENDDATE is used.
int ReportDateOf(const ReportRequest& request) {
    for (const char* key : {"REPORTDATE", "TRADEDATE", "ENDDATE"}) {
        int date = 0;
        if (IsDateText(request.Field(key), date)) return date;
    }
    return kDefaultReportDate;
}

// Derives a repeatable filler from the column name and the zero-based row: LEVEL in row 0 gives
// LEV-1. Columns that share their first three letters get equal values in a row.
CellValue SpecialValue(const std::string& column, size_t row) {
    return CellValue::Text(column.substr(0, 3) + "-" + std::to_string(row + 1));
}

}  // namespace

// The handler catches nothing, so a RequestFault from parsing or answering reaches whoever invoked
// it. The token is parsed but not checked here.
void RegisterReportHandlers(HandlerRegistry& registry) {
    registry.Add("api", "zr_ctr", [](const BusinessRequest& request, const Market& market) {
        return AnswerReport(ParseReportRequest(request.frame.text), market);
    });
}

const std::vector<std::string>& ServiceReportNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const ServiceReport& report : Catalogue()) list.push_back(report.name);
        return list;
    }();
    return names;
}

// The order is the contract with AnswerReport, which appends cells in the same sequence: seven
// common ones, the extras, then the id.
std::vector<ReportColumn> ServiceReportColumns(const std::string& reportName) {
    const ServiceReport* report = FindReport(reportName);
    if (report == nullptr) return {};
    std::vector<ReportColumn> columns = {
        {"SECUCODE", WireType::Utf8}, {"SECUNAME", WireType::Utf8}, {"ENDDATE", WireType::DateText},
        {"CLOSE", WireType::Double},  {"VOLUME", WireType::Int64},  {"SHARES", WireType::Decimal},
        {"RANK", WireType::Int32},
    };
    for (const char* special : report->extraColumns) columns.push_back({special, WireType::Utf8});
    if (report->idColumn != nullptr) {
        // The type must match the cell written later: OLDID is sent as an integer, SALESCODE as
        // text.
        columns.push_back(
            {report->idColumn, std::string(report->idColumn) == "OLDID" ? WireType::Int64 : WireType::Utf8});
    }
    return columns;
}

// For id 1234567 the remainder is 34567 and the code is 80034567. Ids that differ by a multiple of
// 100000 share a code.
std::string SalesCodeOf(int64_t securityId) { return std::to_string(securityId % 100000 + 80000000); }

// Returns 0 for a code the market does not know. The date is resolved in the security's own
// market, so rows of one table can carry different dates.
int ReportRowDate(const Market& market, const std::string& code, int date) {
    const Security* security = market.Find(code);
    return security == nullptr ? 0 : market.ShiftTradingDay(security->market, date, 0);
}

// Matches the key exactly, including case, and counts a field with an empty value as present.
bool ReportRequest::Has(const std::string& key) const {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& field) { return field.first == key; });
}

// The first of several equal keys wins. The fallback is used only when the key is absent, not when
// its value is empty.
std::string ReportRequest::Field(const std::string& key, const std::string& fallback) const {
    for (const auto& field : fields) {
        if (field.first == key) return field.second;
    }
    return fallback;
}

ReportRequest ParseReportRequest(const std::string& text) {
    ReportRequest request;
    // Applies the shared grammar and the line count first, so the indexes 0 to 3 below are valid.
    const std::vector<std::string> lines = RequestLines(text, 4);
    // Four lines hold exactly three line breaks; the text holds no blank.
    if (std::count(text.begin(), text.end(), '\r') != 3 || std::count(text.begin(), text.end(), '\n') != 3)
        throw RequestFault("a stray line break");
    if (text.find(' ') != std::string::npos) throw RequestFault("a blank");
    if (lines[0] != "$-api") throw RequestFault("line 1 is not $-api");
    if (LineValue(lines[1], "name") != "zr_ctr") throw RequestFault("the name is not zr_ctr");
    const std::string codes = LineValue(lines[2], "secucode");
    if (!codes.empty()) {
        // SplitAt keeps empty pieces, so a doubled or trailing comma is caught here. Codes stay as
        // sent; AnswerReport converts them to upper case.
        for (const std::string& code : SplitAt(codes, ',')) {
            if (code.empty()) throw RequestFault("an empty code on line 3");
            request.codes.push_back(code);
        }
    }

    // The report name comes first, the token last but one and datacodes last, so fewer than three
    // pieces cannot be valid. This check also protects the index used for the token.
    std::vector<std::string> pieces = SplitAt(LineValue(lines[3], "subfname"), ',');
    if (pieces.size() < 3) throw RequestFault("line 4 lacks token and datacodes");
    request.report = pieces.front();
    // Both names must agree letter for letter, although the later catalogue lookup ignores case.
    if (FieldValue(pieces.back(), "datacodes") != request.report)
        throw RequestFault("datacodes is not the report");
    request.token = FieldValue(pieces[pieces.size() - 2], "token");

    // Visits only the pieces between the report name and the token.
    for (size_t i = 1; i + 2 < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) {
            // Undoes the split inside a value: SECUCODE=A,B arrives as SECUCODE=A and B, and B is
            // appended to give A,B. A piece with no key before it has nothing to join and is
            // dropped.
            if (piece.empty() || request.fields.empty()) continue;  // an empty field, or a value's comma
            request.fields.back().second += "," + piece;
        } else {
            // Splits at the first equals sign, so later ones stay in the value. Repeated keys are
            // all kept, and Field reads the first.
            request.fields.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
        }
    }

    if (request.codes.empty()) {
        if (!request.Has("secucode") || !request.Field("secucode").empty())
            throw RequestFault("no codes on line 3 but no empty secucode= field");
    } else if (Upper(request.report) != kCorrelationName && request.Field("SECUCODE") != codes) {
        throw RequestFault("the SECUCODE field does not hold the codes of line 3");
    }
    return request;
}

Answer AnswerReport(const ReportRequest& request, const Market& market) {
    const ServiceReport* report = FindReport(request.report);
    if (report == nullptr)
        return Answer::Error(
            'g', NumberedErrorText("report " + request.report + " is unknown", kUnknownReportNumber));
    const std::string fault = CheckKindFields(report->name, request);
    if (!fault.empty()) throw RequestFault(fault);

    // Unknown codes are dropped without an error, and a code requested twice yields two rows.
    std::vector<std::string> codes;
    for (const std::string& code : request.codes) {
        if (market.Find(Upper(code)) != nullptr) codes.push_back(Upper(code));
    }
    // Tests the requested codes, not the ones found: a request whose codes are all unknown gets an
    // empty table rather than the default rows.
    if (request.codes.empty()) {
        for (const Security& security : market.Securities()) {
            if (codes.size() == kDefaultRowCodes) break;
            codes.push_back(security.code);
        }
    }
    // An empty key means the kind has no id column; an empty wanted id means no filtering.
    const std::string idKey = report->idColumn != nullptr ? report->idColumn : "";
    const std::string wantedId = idKey.empty() ? "" : request.Field(idKey);
    const int date = ReportDateOf(request);

    TableEncoder table(report->name);
    const std::vector<ReportColumn> columns = ServiceReportColumns(report->name);
    for (const ReportColumn& column : columns) table.AddColumn(column.name, column.type);
    // Counts rows written, not codes visited, so RANK and the filler values have no gaps when a
    // code is skipped.
    size_t row = 0;
    for (const std::string& code : codes) {
        const Security* security = market.Find(code);
        const int day = ReportRowDate(market, code, date);
        const std::optional<DailyBar> bar = market.Bar(code, day);
        if (security == nullptr || !bar) continue;
        const std::string id =
            idKey == "OLDID" ? std::to_string(security->securityId) : SalesCodeOf(security->securityId);
        // Ids are compared as text, so a value with leading zeros matches nothing.
        if (!wantedId.empty() && wantedId != id) continue;

        // Splits the integer date: 20240628 gives 2024, 06 and 28, printed as 2024-06-28 00:00:00.
        // That is 19 characters plus the terminator.
        char dateText[32];
        std::snprintf(dateText, sizeof dateText, "%04d-%02d-%02d 00:00:00", day / 10000, day / 100 % 100,
                      day % 100);
        // The cells follow the column order of ServiceReportColumns. SHARES is not market data but
        // a third of the volume, divided as floating point to keep the fraction.
        std::vector<CellValue> cells = {
            CellValue::Text(security->code),
            CellValue::Text(security->name),
            CellValue::Text(dateText),
            CellValue::Real(bar->close),
            CellValue::Int(static_cast<int64_t>(bar->volume)),
            CellValue::Dec(Decimal96::FromDouble(bar->volume / 3.0, 2)),
            CellValue::Int(static_cast<int64_t>(row + 1)),
        };
        for (const char* special : report->extraColumns) cells.push_back(SpecialValue(special, row));
        if (idKey == "OLDID") cells.push_back(CellValue::Int(security->securityId));
        if (idKey == "SALESCODE") cells.push_back(CellValue::Text(id));
        table.AddRow(cells);
        ++row;
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

}  // namespace tavrin_sim
