// ctr end to end against the simulator: every registered kind returns its table, the request
// texts of the kinds' option rewrites reach the service byte for byte, and the failures of the
// builders keep anything from being sent.
#include "reports/report_kinds.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/text_helpers.h"
#include "tests/reports/report_fixture.h"

namespace report_test {
namespace {

// One call and the request text it must produce. A call without SECUCODE has an empty codesLine
// and gets secucode= added at the end of its fields; null or empty options leave an empty slot, as
// in STOCKINFO,,secucode=. Caller values may be replaced: the statement kinds send DATETYPE=0 and
// SORT=1 even for DATETYPE=1,SORT=0.
struct TextCase {
    const char* name;
    const char* options;
    const char* codesLine;  // after "$secucode="
    // Holds the rewritten options. For INSTHOLDERINFO, REPORTDATE=2021-03-31 puts Year=2021 and
    // the quarter's word in front of the date, and ORGTYPE=4 becomes OrgType=QFII.
    // INSTSTATISTICSINFO gets the year and the word too, but keeps ORGTYPE=4.
    const char* fields;     // after "$subfname=" up to ",token="
    // Usually the normalised name again, but the bond big trade kind changes both places to
    // BondBigTradeDetailInfo2 when BONDTYPE is absent or 0.
    const char* dataCodes;
    // A non-zero code here is the service's verdict: the request is still sent, even for the
    // unregistered name ABC. Calls that fail before sending belong in the refusal table further
    // down.
    int code;
};

// The request texts of the kinds' rewrites, as the service must receive them (UTF-8).
const TextCase kTextCases[] = {
    {"BALANCESTATEMENTSHSZ", "REPORTDATE=2020-12-31,DATETYPE=1,SORT=0", "",
     "BALANCESTATEMENTSHSZ,REPORTDATE=2020-12-31,DATETYPE=0,SORT=1,STARTDATE=2020-12-31,ENDDATE=2020-12-31,"
     "STATISTICS=1,LISTSTATE=1,secucode=",
     "BALANCESTATEMENTSHSZ", 0},
    {"INCOMESTATEMENTHK", "secucode=300015.SZ, reportdate=2020-12-31", "300015.SZ",
     "INCOMESTATEMENTHK,SECUCODE=300015.SZ,REPORTDATE=2020-12-31,STARTDATE=2020-12-31,ENDDATE=2020-12-31,"
     "DATETYPE=0,STATISTICS=1,SORT=1,LISTSTATE=0,1",
     "INCOMESTATEMENTHK", 0},
    {"CASHFLOWSTATEMENTUS", "SECUCODE=999999.SH,REPORTDATE=2020-12-31", "999999.SH",
     "CASHFLOWSTATEMENTUS,SECUCODE=999999.SH,REPORTDATE=2020-12-31,STARTDATE=2020-12-31,ENDDATE=2020-12-31,"
     "DATETYPE=0,STATISTICS=1,SORT=1,LISTSTATE=1",
     "CASHFLOWSTATEMENTUS", TK_ERR_NO_DATA},
    {"INSTHOLDERINFO", "REPORTDATE=2021-03-31,ORGTYPE=4", "",
     "INSTHOLDERINFO,Year=2021,ReportType=一季报,REPORTDATE=2021-03-31,OrgType=QFII,secucode=",
     "INSTHOLDERINFO", 0},
    {"INSTHOLDERDETAILINFO", "REPORTDATE=2021-09-30,ORGTYPE=12", "",
     "INSTHOLDERDETAILINFO,Year=2021,ReportType=三季报,REPORTDATE=2021-09-30,OrgType=信托公司,secucode=",
     "INSTHOLDERDETAILINFO", 0},
    {"INSTHOLDERTYPEINFO", "REPORTDATE=2021-12-31,ORGTYPE=19", "",
     "INSTHOLDERTYPEINFO,Year=2021,ReportType=年报,REPORTDATE=2021-12-31,OrgType=-,secucode=",
     "INSTHOLDERTYPEINFO", 0},
    {"INSTHOLDERTYPEINFO", "ORGTYPE=X,STARTREPORTDATE=2020-03-31,REPORTDATE=2020-06-30", "",
     "INSTHOLDERTYPEINFO,OrgType=-,STARTREPORTDATE=2020-03-31,Year=2020,ReportType=半年报,REPORTDATE=2020-06-"
     "30,"
     "secucode=",
     "INSTHOLDERTYPEINFO", 0},
    {"INSTSTATISTICSINFO", "REPORTDATE=2021-06-30,ORGTYPE=4", "",
     "INSTSTATISTICSINFO,Year=2021,ReportType=半年报,REPORTDATE=2021-06-30,ORGTYPE=4,secucode=",
     "INSTSTATISTICSINFO", 0},
    {"ADDITIONPLANINFO", nullptr, "", "ADDITIONPLANINFO,IsList=-,,secucode=", "ADDITIONPLANINFO", 0},
    {"ADDIMPLEMENTINFO", "ISLIST=", "", "ADDIMPLEMENTINFO,IsList=-,ISLIST=,secucode=", "ADDIMPLEMENTINFO", 0},
    {"ADDIMPLEMENTINFO", "ISLIST=1", "", "ADDIMPLEMENTINFO,ISLIST=1,secucode=", "ADDIMPLEMENTINFO", 0},
    {"ISSUEALDETAILINFO", "SECURITYTYPE=0", "",
     "ISSUEALDETAILINFO,OBJECTCOMPCODE=,SECURITYTYPE=-,secucode=", "ISSUEALDETAILINFO", 0},
    {"ISSUEALSTATICSINFO", "SECURITYTYPE=2,OBJECTCOMPCODE=", "",
     "ISSUEALSTATICSINFO,SECURITYTYPE=2,OBJECTCOMPCODE=,secucode=", "ISSUEALSTATICSINFO", 0},
    {"HOLDTRADEDETAILINFO", "HOLDTYPE=2,SECUCODE=000001.SZ", "000001.SZ",
     "HOLDTRADEDETAILINFO,HoldType=高管,SECUCODE=000001.SZ", "HOLDTRADEDETAILINFO", 0},
    {"HOLDTRADEDETAILINFO", "HOLDTYPE=7,X=1", "",
     "HOLDTRADEDETAILINFO,HoldType=-,X=1,secucode=", "HOLDTRADEDETAILINFO", 0},
    {"HOLDTRADEDETAILINFO", "A=1,,B=2,", "", "HOLDTRADEDETAILINFO,A=1,B=2,secucode=", "HOLDTRADEDETAILINFO",
     0},
    {"HOLDDECREASEINFO", "A=1,,B=2,", "", "HOLDDECREASEINFO,A=1,,B=2,,secucode=", "HOLDDECREASEINFO", 0},
    {"STOCKINFO", "OLDID=12345", "", "STOCKINFO,OLDID=ERR,secucode=", "STOCKINFO", TK_ERR_NO_DATA},
    {"RELATEDSEATSINFO", "SALESCODE=X9123", "",
     "RELATEDSEATSINFO,SALESCODE=111,secucode=", "RELATEDSEATSINFO", TK_ERR_NO_DATA},
    {"BLOCKTRADEDETAILINFO", "STARTDATE=2020-01-01,ENDDATE=2020-01-05,TRADEDATE=2020-01-10,X=1", "",
     "BLOCKTRADEDETAILINFO,X=1,STARTDATE=2020-01-10,ENDDATE=2020-01-10,TRADEDATE=2020-01-10,secucode=",
     "BLOCKTRADEDETAILINFO", 0},
    {"BLOCKTRADEWINPROBINFO", "HOLDDAYS=5|10|20", "",
     "BLOCKTRADEWINPROBINFO,N=5,10,20,secucode=", "BLOCKTRADEWINPROBINFO", 0},
    {"BLOCKTRADEWINPROBINFO", "HOLDDAYS=", "",
     "BLOCKTRADEWINPROBINFO,HOLDDAYS=,secucode=", "BLOCKTRADEWINPROBINFO", 0},
    {"BONDBIGTRADEDETAILINFO", nullptr, "", "BondBigTradeDetailInfo2,,secucode=", "BondBigTradeDetailInfo2",
     0},
    {"BONDBIGTRADEDETAILINFO", "BONDTYPE=0,X=1", "",
     "BondBigTradeDetailInfo2,X=1,secucode=", "BondBigTradeDetailInfo2", 0},
    {"bond big trade detail info", "BONDTYPE=1", "",
     "bondbigtradedetailinfo,BONDTYPE=1,secucode=", "bondbigtradedetailinfo", 0},
    {"BONDBIGTRADEDETAILINFO", "BONDTYPE=", "",
     "BONDBIGTRADEDETAILINFO,BONDTYPE=,secucode=", "BONDBIGTRADEDETAILINFO", 0},
    {"SECUMATCH", "secuname=Ping An , x=1", "", "SECUMATCH,SECUNAME=PingAn,X=1,secucode=", "SECUMATCH", 0},
    {"stockinfo", nullptr, "", "stockinfo,,secucode=", "stockinfo", 0},
    {" STOCK INFO ", "", "", "STOCKINFO,,secucode=", "STOCKINFO", 0},
    {"MARGINSECTORINFO", "SECUCODE=600000.SH", "600000.SH", "MARGINSECTORINFO,SECUCODE=600000.SH",
     "MARGINSECTORINFO", 0},
    {"ABC", "X=1", "", "ABC,X=1,secucode=", "ABC", TK_ERR_PARAMETER},
    {"   ", nullptr, "", ",,secucode=", "", TK_ERR_PARAMETER},
};

// The text check is a member so that it can reach the fixture's protected simulator and log
// helpers; two tests run it under different code pages.
class ReportKinds : public ReportSimTest {
protected:
    static void ExpectTextCases(const std::string& token);
};

// Options that each kind needs to be answered; every one asks for the rows of one code.
std::string MinimalOptions(const std::string& kind) {
    const std::string code = "SECUCODE=600000.SH";
    // These kinds need a report date, and for the INST ones it has to be a quarter end: 2021-04-30
    // is refused in the refusal test below. The rfind with position 0 tests for a prefix only.
    if (kind.find("STATEMENT") != std::string::npos || kind.rfind("INST", 0) == 0)
        return code + ",REPORTDATE=2023-12-31";
    // Both of these are required options; without them the builder refuses the call and nothing is
    // sent.
    if (kind.rfind("ISSUEAL", 0) == 0) return code + ",SECURITYTYPE=1";
    if (kind == "BLOCKTRADEDETAILINFO") return code + ",TRADEDATE=2023-12-29";
    return code;
}

// The count is fixed at 45, so adding or removing a kind means changing this test too. ctr
// normalises a name before the lookup, which is why stockinfo works as a call but is not found in
// the registry directly.
TEST_F(ReportKinds, RegistryHoldsTheFortyFiveKindsAndLooksNamesUpNormalised) {
    ASSERT_EQ(tavrin::ReportKinds().size(), 45u);
    EXPECT_EQ(tavrin::GetReportRegistry().Size(), 45u);
    for (const tavrin::ReportKind& kind : tavrin::ReportKinds()) {
        EXPECT_NE(tavrin::GetReportRegistry().Find(kind.name), nullptr) << kind.name;
    }
    EXPECT_EQ(tavrin::GetReportRegistry().Find("stockinfo"), nullptr);  // the registry compares bytes
    EXPECT_EQ(tavrin::GetReportRegistry().Find("ABC"), nullptr);
}

// Derives the expected columns for every kind as the service's columns less the special ones, then
// checks the single row against the market. A new kind is picked up by itself, but may need an
// entry in MinimalOptions.
TEST_F(ReportKinds, EveryKindReturnsItsTableWithoutItsSpecialColumns) {
    const tavrin_sim::Security* security = TheMarket().Find("600000.SH");
    ASSERT_NE(security, nullptr);
    for (const tavrin::ReportKind& kind : tavrin::ReportKinds()) {
        SCOPED_TRACE(kind.name);
        const std::string options = MinimalOptions(kind.name);
        TableGuard guard;
        ASSERT_EQ(ctr(kind.name, nullptr, options.c_str(), &guard.table), 0);
        ASSERT_NE(guard.table, nullptr);
        const _tagTKCtrData& table = *guard.table;

        // A second request object, built by the kind's own factory, is used only to learn which
        // columns the kind hides; it is never sent.
        std::unique_ptr<tavrin::cctr> request = kind.factory();
        request->AddSpecialColumns();
        std::vector<std::string> expected;
        // With no BONDTYPE in the options this kind asks for the second variant of its report, so
        // the column list has to be that one's.
        const std::string answered =
            std::string(kind.name) == "BONDBIGTRADEDETAILINFO" ? "BONDBIGTRADEDETAILINFO2" : kind.name;
        for (const tavrin_sim::ReportColumn& column : tavrin_sim::ServiceReportColumns(answered)) {
            if (request->SpecialColumns().count(column.name) == 0) expected.push_back(column.name);
        }
        ASSERT_EQ(ColumnNames(table), expected);
        ASSERT_EQ(table.rowCount, 1);
        // With a single row the number of values equals the number of columns.
        ASSERT_EQ(table.valueCount, table.columnCount);

        // The date the service works from depends on the options: the trade date, the report date,
        // or 20240628 when neither is given.
        const int reportDate = kind.name == std::string("BLOCKTRADEDETAILINFO")  ? 20231229
                               : options.find("REPORTDATE") != std::string::npos ? 20231231
                                                                                 : 20240628;
        // Gives the date the simulator puts on the row for that request date. The market must have
        // a close for it, since the result of Close is dereferenced below.
        const int day = tavrin_sim::ReportRowDate(TheMarket(), "600000.SH", reportDate);
        EXPECT_EQ(CellText(Cell(table, 0, 0)), "600000.SH");
        char dateText[16];
        // Splits the integer date into its parts: 20231229 gives 2023, then 202312 % 100 = 12,
        // then 29.
        std::snprintf(dateText, sizeof dateText, "%04d-%02d-%02d", day / 10000, day / 100 % 100, day % 100);
        EXPECT_EQ(CellText(Cell(table, 0, 2)), dateText);  // cut at the blank before the time
        // The positions used from here on hold for every kind after the special columns are
        // removed, so a new column placed before the seventh would shift them.
        ASSERT_EQ(Cell(table, 0, 3).vtype, TKVT_DOUBLE);
        EXPECT_DOUBLE_EQ(Cell(table, 0, 3).value.doubleValue, *TheMarket().Close("600000.SH", day));
        EXPECT_EQ(Cell(table, 0, 4).vtype, TKVT_INT64);
        EXPECT_EQ(Cell(table, 0, 5).vtype, TKVT_DOUBLE);  // the decimal
        EXPECT_EQ(Cell(table, 0, 6).vtype, TKVT_INT);

        // The two id families hand their id out as encoded digit text.
        const std::vector<std::string> names = ColumnNames(table);
        // Checks both directions: the cell equals the encoded id, and decoding the cell gives the
        // plain id back.
        for (size_t c = 0; c < names.size(); ++c) {
            if (names[c] != "OLDID" && names[c] != "SALESCODE") continue;
            const std::string id = names[c] == "OLDID" ? std::to_string(security->securityId)
                                                       : tavrin_sim::SalesCodeOf(security->securityId);
            EXPECT_EQ(CellText(Cell(table, 0, static_cast<int>(c))), tavrin::EncodeDigitText(id));
            EXPECT_EQ(tavrin::DecodeDigitText(CellText(Cell(table, 0, static_cast<int>(c)))), id);
        }
    }
}

// Names are trimmed, matched without regard to case, kept in the order asked for and listed once,
// so four entries come down to two: CASH is special and the second Close is a repeat.
TEST_F(ReportKinds, IndicatorsPickAndOrderTheColumnsAndNeverBringBackASpecialOne) {
    TableGuard guard;
    ASSERT_EQ(ctr("MERGERLISTEDINFO", "close, cash ,secuname,Close", "SECUCODE=600000.SH", &guard.table), 0);
    EXPECT_EQ(ColumnNames(*guard.table), (std::vector<std::string>{"CLOSE", "SECUNAME"}));

    TableGuard onlySpecial;
    // When no usable name is left, the call falls back to all columns the kind lets through
    // instead of failing. The bar separates names as the comma does.
    ASSERT_EQ(ctr("MERGERLISTEDINFO", "CASH|NOSUCH", "SECUCODE=600000.SH", &onlySpecial.table), 0);
    const std::vector<std::string> names = ColumnNames(*onlySpecial.table);
    EXPECT_EQ(names.size(), 7u);  // every column the kind lets through
    EXPECT_EQ(std::count(names.begin(), names.end(), "CASH"), 0);
}

// Takes an id as a caller would receive it and passes it back as a filter. An id that is not in
// the encoded form is sent as ERR, as the OLDID=12345 text case shows.
TEST_F(ReportKinds, AnEncodedIdGoesBackToTheServiceAsItsDigits) {
    TableGuard all;
    ASSERT_EQ(ctr("STOCKINFO", "SECUCODE,OLDID", "", &all.table), 0);
    ASSERT_GE(all.table->rowCount, 2);
    // The second row is used so that an answer ignoring the filter, and starting with the first
    // row, would not pass.
    const std::string second = CellText(Cell(*all.table, 1, 1));
    ASSERT_EQ(second.rfind("X9", 0), 0u) << second;

    sim_->Log().Clear();
    TableGuard one;
    ASSERT_EQ(ctr("stockinfo", "SECUCODE", ("oldid=" + second).c_str(), &one.table), 0);
    ASSERT_EQ(one.table->rowCount, 1);
    EXPECT_EQ(CellText(Cell(*one.table, 0, 0)), CellText(Cell(*all.table, 1, 0)));
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The commas on both sides make sure the whole value is the decoded digits and not just a part
    // of a longer one.
    EXPECT_NE(sent[0].find(",OLDID=" + tavrin::DecodeDigitText(second) + ","), std::string::npos) << sent[0];
}

// Runs every text case and compares the complete request, with the token passed in because each
// login issues its own. A failed ASSERT leaves only this helper, so the caller's lines after it
// still run.
void ReportKinds::ExpectTextCases(const std::string& token) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(std::string(c.name) + " | " + (c.options ? c.options : "(null)"));
        sim_->Log().Clear();
        TableGuard guard;
        EXPECT_EQ(ctr(c.name, nullptr, c.options, &guard.table), c.code);
        EXPECT_EQ(guard.table != nullptr, c.code == 0);
        const std::vector<std::string> sent = Sent();
        // Holds for failing cases as well: each row of the table sends one request.
        ASSERT_EQ(sent.size(), 1u);
        const std::string expected = std::string("$-api\r\n$name=zr_ctr\r\n$secucode=") + c.codesLine +
                                     "\r\n$subfname=" + c.fields + ",token=" + token +
                                     ",datacodes=" + c.dataCodes;
        EXPECT_EQ(sent[0], expected);
    }
}

TEST_F(ReportKinds, RequestTextsReachTheServiceByteForByte) {
    ExpectTextCases(tavrin::GetLoginInfoMgr().GetToken());
}

// Under a GBK code page the words are GBK inside the library and still reach the service as UTF-8.
TEST_F(ReportKinds, WordsReachTheServiceAsUtf8UnderEitherCodePage) {
    // Set only for this run of the cases and removed afterwards, because the variable belongs to
    // the process and would reach later tests.
    setenv("TAVRIN_ANSI_CODEPAGE", "936", 1);
    ExpectTextCases(tavrin::GetLoginInfoMgr().GetToken());
    unsetenv("TAVRIN_ANSI_CODEPAGE");
}

// The name may be null, but the options may not: they are added to a string in the trace text as
// they are.
struct RefusalCase {
    const char* name;
    const char* options;
    int code;
};

TEST_F(ReportKinds, BuilderRefusalsSendNothing) {
    // A missing or empty required option is a parameter error, while a value that is no usable
    // date is a date format error; 2021-04-30 is a real day but not a quarter end. STARTREPORTDATE
    // does not stand in for REPORTDATE, and SECURITYTYPE is compared as text, so 01 is not 1.
    const RefusalCase cases[] = {
        {nullptr, "", TK_ERR_IN_PARAM_NULL},
        {"", "", TK_ERR_IN_PARAM_NULL},
        {"BALANCESTATEMENTSHSZ", "SECUCODE=600000.SH", TK_ERR_PARAMETER},
        {"INCOMESTATEMENTUS", "REPORTDATE=", TK_ERR_PARAMETER},
        {"BALANCESTATEMENTSHSZ", "REPORTDATE=2020-02-30", TK_ERR_DATE_FORMAT},
        {"INSTSTATISTICSINFO", "REPORTDATE=2021-04-30", TK_ERR_DATE_FORMAT},
        {"INSTHOLDERTYPEINFO", "STARTREPORTDATE=2020-03-31", TK_ERR_PARAMETER},
        {"ISSUEALDETAILINFO", "SECURITYTYPE=3", TK_ERR_PARAMETER},
        {"ISSUEALSTATICSINFO", "SECURITYTYPE=01", TK_ERR_PARAMETER},
        {"ISSUEALSTATICSINFO", "", TK_ERR_PARAMETER},
        {"BLOCKTRADEDETAILINFO", "X=1", TK_ERR_PARAMETER},
        {"BLOCKTRADEDETAILINFO", "TRADEDATE=2020-13-01", TK_ERR_DATE_FORMAT},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " | " + c.options);
        sim_->Log().Clear();
        _tagTKCtrData* table = reinterpret_cast<_tagTKCtrData*>(&sim_);  // must be overwritten
        EXPECT_EQ(ctr(c.name, "", c.options, &table), c.code);
        EXPECT_EQ(table, nullptr);
        EXPECT_TRUE(Sent().empty());
    }
    // The library's log is not cleared in the loop, so this counts over all cases: the call
    // without TRADEDATE writes the line, the one with a bad TRADEDATE does not. The wording must
    // match the logged text exactly.
    EXPECT_EQ(LinesWith("BLOCKTRADEDETAILINFO must introduct TRADEDATE="), 1);
    EXPECT_EQ(ctr("STOCKINFO", "", "", nullptr), TK_ERR_OUT_PARAM_NULL);
}

TEST_F(ReportKinds, WithoutALoginNothingIsBuiltNorLogged) {
    tavrin::GetLoginInfoMgr().Reset();
    // Removes the lines written during SetUp, as the last check wants the log to be empty.
    tavrin_test::LogCapture::Clear();
    TableGuard guard;
    EXPECT_EQ(ctr("STOCKINFO", "", "", &guard.table), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(guard.table, nullptr);
    EXPECT_TRUE(Sent().empty());
    // Differs from other failures: not even the fail line with the code is written.
    EXPECT_TRUE(tavrin_test::LogCapture::Lines().empty());
}

}  // namespace
}  // namespace report_test

namespace report_test {
namespace {

using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

// Spelled as it goes over the wire. The encoded table, the scripted rule and the log lookups all
// use this name, so they have to agree with the library's request.
constexpr const char* kSectorMembersName = "ZR_AB_PUBLISHHISTORYMRMBERS";

// Covers the one kind that can make two requests: with SECUCODE=0 it first asks for a sector's
// members and then sends the report request for them. The tests script the first answer and read
// both requests from the log.
class CorrelationStatistics : public ReportSimTest {
protected:
    // The next sector request is answered with these members of sector 001004.
    static void ScriptMembers(const std::vector<std::string>& codes) {
        TableEncoder table(kSectorMembersName);
        table.AddColumn("TRADEDATE", WireType::Utf8)
            .AddColumn("SECUCODE", WireType::Utf8)
            .AddColumn("SECURITYSHORTNAME", WireType::Utf8);
        for (const std::string& code : codes) {
            // Rows are dated today because the sector request asks for today's members. An empty
            // list gives a table with columns and no rows.
            table.AddRow(
                {CellValue::Text(tavrin::GetLocalDateString()), CellValue::Text(code), CellValue::Text("n")});
        }
        // The base fixture's AddFault is tied to the report server and zr_ctr, so the sector
        // request on server type 3 needs its own rule.
        tavrin_sim::FaultRule rule;
        rule.serverType = 3;
        rule.name = kSectorMembersName;
        rule.fault.kind = tavrin_sim::FaultKind::Answer;
        rule.fault.text = tavrin_sim::EncodeAnswerBody({table});
        sim_->Faults().Add(rule);
    }
};

// The zero is replaced by the member codes, joined by commas in the order of the sector answer,
// and SECUCODE=0 itself disappears from the fields wherever it stood. With no other option the
// fields end in a bare comma after the name.
TEST_F(CorrelationStatistics, SecucodeZeroSendsTheConstituentsOfTheAllCompaniesSector) {
    const std::string token = tavrin::GetLoginInfoMgr().GetToken();
    struct Case {
        const char* options;
        const char* fields;  // after "$subfname=" up to ",token="
    };
    const Case cases[] = {
        {"SECUCODE=0,X=1", "FINREPCORRSTATISTICINFO,X=1"},
        {"X=1, secucode=0", "FINREPCORRSTATISTICINFO,X=1"},
        {"SECUCODE=0", "FINREPCORRSTATISTICINFO,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        sim_->Log().Clear();
        // Scripted anew for each case, as one script answers one sector request.
        ScriptMembers({"600000.SH", "000001.SZ", "300750.SZ"});
        TableGuard guard;
        ASSERT_EQ(ctr("FINREPCORRSTATISTICINFO", "", c.options, &guard.table), 0);
        EXPECT_EQ(guard.table->rowCount, 3);

        const auto sectorRequests = sim_->Log().Find("business", kSectorMembersName);
        ASSERT_EQ(sectorRequests.size(), 1u);
        EXPECT_NE(
            sectorRequests[0].text.find("$publishCode=001004,tradeDate=" + tavrin::GetLocalDateString()),
            std::string::npos)
            << sectorRequests[0].text;
        const std::vector<std::string> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        // No secucode= is added at the end of the fields here, unlike the other kinds when the
        // caller gives no code.
        EXPECT_EQ(
            sent[0],
            std::string("$-api\r\n$name=zr_ctr\r\n$secucode=600000.SH,000001.SZ,300750.SZ\r\n$subfname=") +
                c.fields + ",token=" + token + ",datacodes=FINREPCORRSTATISTICINFO");
    }
}

// Only the value 0 leads to the sector request; a real code stays in the fields and goes on the
// code line directly. The comparison stops at the token, which differs from login to login.
TEST_F(CorrelationStatistics, AnyOtherCodeIsSentAsTheFrameSendsIt) {
    TableGuard guard;
    ASSERT_EQ(ctr("FINREPCORRSTATISTICINFO", "", "SECUCODE=600000.SH", &guard.table), 0);
    EXPECT_EQ(sim_->Log().Count("business", kSectorMembersName), 0u);
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("$-api\r\n$name=zr_ctr\r\n$secucode=600000.SH\r\n"
                            "$subfname=FINREPCORRSTATISTICINFO,SECUCODE=600000.SH,token=",
                            0),
              0u)
        << sent[0];
}

// The sector call's own code is returned unchanged and the report request is not sent. The second
// half relies on the first rule being used up by the first call, or it would see the timeout
// again.
TEST_F(CorrelationStatistics, AFailedSectorRequestEndsTheCallWithItsCode) {
    tavrin_sim::FaultRule rule;
    rule.serverType = 3;
    rule.name = kSectorMembersName;
    rule.fault.kind = tavrin_sim::FaultKind::ErrorReply;
    rule.fault.errorKind = 'f';
    rule.fault.text = "slow";
    sim_->Faults().Add(rule);
    TableGuard guard;
    EXPECT_EQ(ctr("FINREPCORRSTATISTICINFO", "", "SECUCODE=0", &guard.table), TK_ERR_SERVICE_TIMEOUT);
    EXPECT_EQ(guard.table, nullptr);
    EXPECT_TRUE(Sent().empty());

    // A sector without members on the day is no data for the sector call, and so for the report.
    ScriptMembers({});
    TableGuard empty;
    EXPECT_EQ(ctr("FINREPCORRSTATISTICINFO", "", "SECUCODE=0,X=1", &empty.table), TK_ERR_NO_DATA);
    EXPECT_EQ(empty.table, nullptr);
    EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace report_test
