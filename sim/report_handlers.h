#pragma once
// The simulator's special reports: "$-api" "$name=zr_ctr", one table per report kind, drawn from
// the market. The text is judged strictly before anything is answered:
//
//   $-api
//   $name=zr_ctr
//   $secucode=<codes joined by ",", or nothing>
//   $subfname=<report>,<fields>,token=<token>,datacodes=<report>
//
// four lines joined by "\r\n" and none after the last, each beginning with "$", no blank anywhere
// on the last line; the report named twice alike and known to the service (names compared
// without regard to case); the token one that a login issued (checked by the business server for
// every "api" text); without codes on line 3
// the fields end in "secucode=", with them they hold "SECUCODE=" and the same codes (except the
// correlation statistic, whose codes travel on line 3 alone); and each kind's own fields in the
// form the service reads (report_handlers.cpp). A malformed text is answered 'k' with the reason
// (sim/request_grammar.h; the client reads a service error); a token the service did not issue 'g' "[10001]";
// an unknown report 'g' "[10005]".
//
// Every table starts with SECUCODE, SECUNAME, ENDDATE (a date and a time), CLOSE, VOLUME (64-bit),
// SHARES (decimal) and RANK (32-bit), one row per requested code the market knows (or its first
// codes when none is requested) on the last trading day up to the report's date; then the kind's
// special columns, which clients drop, and its id column: OLDID (the security id, 64-bit) for the
// stock kinds, SALESCODE (digit text) for the seat kinds, whose option of the same name picks rows.
#include <string>
#include <utility>
#include <vector>

#include "sim/business_server.h"
#include "sim/table_encoder.h"

namespace tavrin_sim {

void RegisterReportHandlers(HandlerRegistry& registry);

struct ReportColumn {
    std::string name;
    WireType type;
};

// The report names the service knows, upper case, in its catalogue order.
const std::vector<std::string>& ServiceReportNames();
// The columns of a known report's table, in answer order; empty for an unknown name.
std::vector<ReportColumn> ServiceReportColumns(const std::string& reportName);
// The seat code of a security in the seat kinds' SALESCODE column.
std::string SalesCodeOf(int64_t securityId);
// The date of the rows: the last trading day of the code's market up to `date`.
int ReportRowDate(const Market& market, const std::string& code, int date);

// A parsed report text; `fields` are "KEY=value" pairs of the last line between the report name
// and the token, a piece without "=" joined to the value before it (LISTSTATE=0,1).
struct ReportRequest {
    std::vector<std::string> codes;
    std::string report;  // as sent
    std::vector<std::pair<std::string, std::string>> fields;
    std::string token;

    bool Has(const std::string& key) const;
    std::string Field(const std::string& key, const std::string& fallback = "") const;
};

// Reads a text that follows the grammar above (the token's issue and the report's kind aside);
// throws RequestFault with the reason for any other.
ReportRequest ParseReportRequest(const std::string& text);

// The answer to a parsed text whose token the server has checked; throws RequestFault when the
// kind's own fields are malformed.
Answer AnswerReport(const ReportRequest& request, const Market& market);

}  // namespace tavrin_sim
