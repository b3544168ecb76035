// preport against the simulator: the eleven report texts as the service receives them, the
// records they give, the "record" kind's trade date, and the failures (none leaves a record).
#include "reports/portfolio_report.h"

#include <cstring>

#include "core/dates.h"
#include "sim/calendar_handlers.h"
#include "tests/reports/portfolio_fixture.h"

namespace portfolio_test {
namespace {

using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

// Runs preport in-process against the simulator and checks both ends of a call: the request text
// in the simulator's log and the record or error code handed back. The tests share sim_ and its
// log, so a test that counts requests per call clears the log before each one.
class PortfolioReports : public IssuedSessionTest<PortfolioReports> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-preport-";

protected:
    static std::string Today() { return tavrin::GetLocalDateString(); }
    // The start date expected when the options give none. The date goes through its yyyymmdd
    // integer form, so 2024-06-28 becomes 20240628, then 20230628, then 2023-06-28.
    static std::string YearAgo() {
        return tavrin::FormatDateInt(tavrin::AddYears(tavrin::ParseDateText(Today()), -1), "%04d-%02d-%02d");
    }
    // Drops the dashes by way of the integer form, 2024-03-15 to 20240315, which is how the
    // transfer report writes its dates.
    static std::string Compact(const std::string& date) {
        return std::to_string(tavrin::ParseDateText(date));
    }
};

TEST_F(PortfolioReports, EveryKindSendsItsOwnTextAndGivesARowPerAnswerRow) {
    struct Case {
        const char* kind;
        const char* code;
        const char* options;
        const char* reportName;
        std::string fields;  // the third line after "$"
        int rows;            // -1: any positive number
    };
    const std::string u = Today(), y = YearAgo();
    // Kind names match in either case, and 2024/3/15 is sent as 2024-03-15. The portfolio decides
    // the account fields: GROWTH01 goes out as ACC5001 with level 1, VALUE02 as 5002 with level 0,
    // POP03 as 5003 with level 2 and combinStyle 2. Odd spellings in the report names are part of
    // the wire text and must stay as they are.
    const Case cases[] = {
        {"HOLD", "GROWTH01.PF", "TRADEDATE=2024-03-15", "GROUP_POSITIONDETAILHIS",
         "combinStyle=1,groupId=,accountId=ACC5001,date=2024-03-15,Level=1,RequestServiceType=1", 3},
        {"hold", "VALUE02.PF", "TRADEDATE=2024/3/15", "GROUP_POSITIONDETAILHIS",
         "combinStyle=1,groupId=5002,accountId=,date=2024-03-15,Level=0,RequestServiceType=1", 1},
        {"record", "GROWTH01.PF", "STARTDATE=2023-01-01,ENDDATE=2023-01-31", "GROUP_OPHOSTORYDETIAL",
         "combinStyle=1,GroupID=,accountId=ACC5001,StartDate=20230101,EndDate=20230131,opType=0,"
         "RequestServiceType=1",
         3},
        {"contri", "GROWTH01.PF", "ENDDATE=2024-03-15", "GROUP_SOLD_MEMBER",
         "combinStyle=1,AccountId=ACC5001,EndDate=2024-03-15,Level=1,RequestServiceType=1", 3},
        {"stageperf", "VALUE02.PF", "", "GROUP_PERFORMANCE_STAGE_AT",
         "combinStyle=1,accountId=5002,EndDate=" + u + ",Criteria=3,Level=0,RequestServiceType=1", 4},
        {"lineperf", "GROWTH01.PF", "", "GROUP_PERFORMANCE_DATE_AT",
         "combinStyle=1,accountId=ACC5001,StartDate=" + y + ",EndDate=" + u +
             ",Criteria=3,level=1,RequestServiceType=1",
         -1},
        {"profana", "GROWTH01.PF", "PERIOD=2,CRITERIA=4", "GROUP_PROFITLOSS_ANALYSIS_AT",
         "combinStyle=1,accountId=ACC5001,StartDate=" + y + ",EndDate=" + u +
             ",Period=2,Criteria=4,Level=1,RequestServiceType=1",
         1},
        {"riskana", "POP03.PF", "CRITERIA=5", "GROUP_RISKANALYSTS_AT",
         "combinStyle=2,accountId=5003,StartDate=" + y + ",EndDate=" + u +
             ",Period=1,TargetIndex=5,Criteria=5,Level=2,RequestServiceType=1",
         1},
        {"varana", "GROWTH01.PF", "CONFIDENCELEVEL=2", "GROUP_VARANALYSTS_AT",
         "combinStyle=1,accountId=ACC5001,EndDate=" + u +
             ",ConfidenceLevel=2,Period=1,Level=1,RequestServiceType=1",
         1},
        {"gdaily", "GROWTH01.PF", "STARTDATE=2024-03-01,ENDDATE=2024-03-08", "GROUP_DAILY_AT",
         "combinStyle=1,accountId=ACC5001,StartDate=2024-03-01,EndDate=2024-03-08,AssetUnit=1,Level=1,"
         "RequestServiceType=1",
         6},
        {"tdaily", "VALUE02.PF", "STARTDATE=2023-06-01,ENDDATE=2023-06-30", "GROUP_DAILYTRANCEACTIONS_AT",
         "combinStyle=1,accountId=5002,StartDate=2023-06-01,EndDate=2023-06-30,Level=0,RequestServiceType=1",
         1},
        {"CTransferRecord", "GROWTH01.PF", "STARTDATE=2022-12-01", "GROUP_CHANGECASHOHISTORY",
         "combinStyle=1,accountId=ACC5001,startDate=20221201,endDate=" + Compact(u) + ",RequestServiceType=1",
         1},
    };
    int64_t reports = 0;
    for (const Case& c : cases) {
        // Without this the texts of earlier cases would still be in the log;
        // GROUP_POSITIONDETAILHIS, for one, is requested by two cases.
        sim_->Log().Clear();
        RecordGuard guard;
        ASSERT_EQ(preport(c.code, c.kind, c.options, &guard.record), 0) << c.kind << " " << c.code;
        ++reports;
        const auto sent = Received(c.reportName);
        ASSERT_EQ(sent.size(), 1u) << c.kind;
        // The first line of the text depends on the report. The 11-character comparison covers
        // both GROUP_DAILY_AT and GROUP_DAILYTRANCEACTIONS_AT, while the GROUP_PERFORMANCE names
        // match none of the tests and take $-rpt.
        const std::string head = std::strncmp(c.reportName, "GROUP_POS", 9) == 0 ||
                                         std::strcmp(c.reportName, "GROUP_OPHOSTORYDETIAL") == 0 ||
                                         std::strncmp(c.reportName, "GROUP_DAILY", 11) == 0 ||
                                         std::strcmp(c.reportName, "GROUP_CHANGECASHOHISTORY") == 0
                                     ? "$-grp"
                                     : "$-rpt";
        EXPECT_EQ(sent[0], head + "\r\n$name=" + c.reportName + "\r\n$" + c.fields) << c.kind;

        const _tagTKDATA* record = guard.record;
        const int rows = record->codeArray.size;
        // The year-long series ends today, so its exact row count moves with the calendar; a floor
        // of 200 rows is checked in its place.
        if (c.rows >= 0) {
            EXPECT_EQ(rows, c.rows) << c.kind;
        } else {
            EXPECT_GT(rows, 200) << c.kind;
        }
        // Rows are keyed by their number counted from 1, not by a security code, so three rows
        // carry the codes 1, 2 and 3.
        for (int r = 0; r < rows; ++r) EXPECT_EQ(Texts(record->codeArray)[r], std::to_string(r + 1));
        EXPECT_EQ(record->valueCount, rows * record->indicatorArray.size);
        ASSERT_EQ(record->dateArray.size, 1);
        // The record kind can take its date from TRADEDATE, which has a test of its own below.
        if (std::strcmp(c.kind, "record") != 0) {
            EXPECT_EQ(std::string(record->dateArray.entries[0].pChar), Today());
        }
    }
    // Each successful call is counted once and authorised twice, so the twelve cases leave 12
    // counts and 24 authorisations.
    EXPECT_EQ(Counted("PREPORT"), reports);
    EXPECT_EQ(Auths("PREPORT"), static_cast<size_t>(2 * reports));
}

// Expected values come from a book built on the simulator's own market, so the test follows the
// scenario data and holds no copied volumes or prices.
TEST_F(PortfolioReports, HoldingsAreTheBooksVolumesAtTheDaysClose) {
    RecordGuard guard;
    ASSERT_EQ(preport("GROWTH01.PF", "hold", "TRADEDATE=2024-03-15", &guard.record), 0);
    const tavrin_sim::PortfolioBook book(sim_->market());
    const tavrin_sim::SimPortfolio& portfolio = *book.ByCode("GROWTH01", false);
    EXPECT_EQ(Texts(guard.record->indicatorArray),
              (std::vector<std::string>{"SECUCODE", "SECUNAME", "VOLUME", "PRICE", "MARKETVALUE"}));
    for (size_t r = 0; r < portfolio.holdings.size(); ++r) {
        const int row = static_cast<int>(r);
        // Cells are addressed by row, indicator and date; indicators 0, 2 and 3 are SECUCODE,
        // VOLUME and PRICE in the order checked above.
        EXPECT_EQ(CellText(tavrin::GetDataCell(guard.record, row, 0, 0)), portfolio.holdings[r].code);
        EXPECT_DOUBLE_EQ(tavrin::GetDataCell(guard.record, row, 2, 0)->value.doubleValue,
                         portfolio.holdings[r].volume);
        // 20240315 is the TRADEDATE option in integer form; the two must change together, or the
        // price is compared with another day's close.
        EXPECT_DOUBLE_EQ(tavrin::GetDataCell(guard.record, row, 3, 0)->value.doubleValue,
                         *sim_->market().Close(portfolio.holdings[r].code, 20240315));
    }
}

TEST_F(PortfolioReports, RecordTakesTheTradeDateIntoItsOwnMemoryAndRenamesTheComponentDate) {
    struct Case {
        const char* options;
        std::string date;
    };
    // The option's text is cut to ten characters and otherwise kept: the long value ends up as
    // 2023-01-03 and the eight-digit one stays as it is. With no TRADEDATE the record carries
    // today.
    const Case cases[] = {
        {"STARTDATE=2023-01-01,TRADEDATE=2023-01-03", "2023-01-03"},
        {"STARTDATE=2023-01-01,TRADEDATE=20230103", "20230103"},  // taken as given, not checked
        {"STARTDATE=2023-01-01,TRADEDATE=2023-01-03-AND-MUCH-MORE-TEXT", "2023-01-03"},
        {"STARTDATE=2023-01-01", Today()},
    };
    for (const Case& c : cases) {
        RecordGuard guard;
        ASSERT_EQ(preport("GROWTH01.PF", "record", c.options, &guard.record), 0) << c.options;
        const TKString& date = guard.record->dateArray.entries[0];
        EXPECT_EQ(std::string(date.pChar), c.date) << c.options;
        // The stored length includes the terminating null, so 2023-01-03 has length 11 and
        // 20230103 has length 9.
        EXPECT_EQ(date.length, static_cast<int>(c.date.size()) + 1);
        EXPECT_EQ(Texts(guard.record->indicatorArray).front(), "TRADEDATE");
        // The cell holds the date of the transaction itself, so it is the same in all cases
        // whatever TRADEDATE says.
        EXPECT_EQ(CellText(tavrin::GetDataCell(guard.record, 0, 0, 0)), "2023-01-03");
        // The date lies in the record's own arena, between its header and its end.
        const char* base = reinterpret_cast<const char*>(guard.record);
        EXPECT_TRUE(date.pChar > base && date.pChar < base + 1024 * 1024);
    }
}

TEST_F(PortfolioReports, FailuresLeaveNoRecordAndSendOnlyWhatTheyMust) {
    struct Case {
        const char* name;
        const char* code;
        const char* kind;
        const char* options;
        int expected;
        bool lookedUp;  // the lookup ran
        bool reported;  // the report request was sent
    };
    // The cases fix the order of the checks. A null, empty or double code fails before the lookup;
    // the kind and the dates are judged after it, so even a null kind costs one lookup. With both
    // dates bad, the start date's code wins.
    const Case cases[] = {
        {"null code", nullptr, "hold", "", TK_ERR_IN_PARAM_NULL, false, false},
        {"empty code", "", "hold", "", TK_ERR_IN_PARAM_NULL, false, false},
        {"two codes", "A.PF,B.PF", "hold", "", TK_ERR_PARAMETER, false, false},
        {"unknown portfolio", "NOSUCH.PF", "hold", "", TK_ERR_NO_DATA, true, false},
        {"null kind", "GROWTH01.PF", nullptr, "", TK_ERR_IN_PARAM_NULL, true, false},
        {"unknown kind", "GROWTH01.PF", "holding", "", TK_ERR_PARAMETER, true, false},
        {"bad trade date", "GROWTH01.PF", "hold", "TRADEDATE=2024-02-30", TK_ERR_DATE_FORMAT, true, false},
        {"bad start", "GROWTH01.PF", "lineperf", "STARTDATE=2024-13-01,ENDDATE=x", TK_ERR_START_DATE_FORMAT,
         true, false},
        {"bad end", "GROWTH01.PF", "contri", "ENDDATE=someday", TK_ERR_END_DATE_FORMAT, true, false},
        {"POP transfers", "POP03.PF", "ctransferrecord", "", TK_ERR_POP_GROUP, true, false},
        {"no rows", "GROWTH01.PF", "record", "STARTDATE=2024-01-01", TK_ERR_NO_DATA, true, true},
    };
    for (const Case& c : cases) {
        sim_->Log().Clear();
        _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(&record);  // not null: must come back null
        EXPECT_EQ(preport(c.code, c.kind, c.options, &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr) << c.name;
        EXPECT_EQ(Received("GROUP_GetGroupInfo").size(), c.lookedUp ? 1u : 0u) << c.name;
        size_t reports = 0;
        // The lookup also starts with $-grp, so it is left out by name; any other $-grp or $-rpt
        // text counts as a report request.
        for (const auto& request : sim_->Log().Find("business", "")) {
            if (request.text.find("$-rpt") == 0 ||
                (request.text.find("$-grp") == 0 &&
                 request.text.find("GROUP_GetGroupInfo") == std::string::npos))
                ++reports;
        }
        EXPECT_EQ(reports, c.reported ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(preport("GROWTH01.PF", "hold", "", nullptr), TK_ERR_OUT_PARAM_NULL);
    // Covers all the failures above, including the case where the service was asked and had no
    // rows: a call that fails is not counted.
    EXPECT_EQ(Counted("PREPORT"), 0);
}

TEST_F(PortfolioReports, AnswersThatDoNotDecodeGiveTheirCodes) {
    TableEncoder noRows("hold");
    noRows.AddColumn("SECUCODE", WireType::Utf8);
    TableEncoder oneRow("hold");
    oneRow.AddColumn("SECUCODE", WireType::Utf8);
    oneRow.AddRow({CellValue::Text("600000.SH")});
    struct Case {
        const char* name;
        std::string body;
        int expected;
    };
    // An answer that is well formed but holds no rows is no data, whether it has no block at all
    // or a block with columns only. Cutting at 30 bytes keeps the 8-byte head and 22 bytes of the
    // block, which is a parse error.
    const Case cases[] = {
        {"head alone", std::string(8, '\0'), TK_ERR_NO_DATA},
        {"table without rows", tavrin_sim::EncodeAnswerBody({noRows}), TK_ERR_NO_DATA},
        {"cut block", tavrin_sim::EncodeAnswerBody({oneRow}).substr(0, 30), TK_ERR_PARSE_DATA},
    };
    for (const Case& c : cases) {
        ScriptBody(kPortfolioServerType, "GROUP_POSITIONDETAILHIS", c.body);
        _tagTKDATA* record = nullptr;
        EXPECT_EQ(preport("GROWTH01.PF", "hold", "", &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr);
    }
    // No body is scripted here, so the refused count is what makes the call fail. The test asks
    // for some error and no record, without fixing the code.
    sim_->Account()->Refuse("/api/count", 503, "report quota used up", "PREPORT");
    _tagTKDATA* record = nullptr;
    EXPECT_NE(preport("GROWTH01.PF", "hold", "", &record), 0);
    EXPECT_EQ(record, nullptr);
}

}  // namespace
}  // namespace portfolio_test
