// Screening (cps): the request text from codes, conditions, expression and options, the filter
// rewriting rules, the answer decoding, the metering with "ZR_CPS" and the masked token in
// "Command.txt", against the simulator's screening service.
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/log_writer.h"
#include "core/settings.h"
#include "interface/request_record.h"
#include "requests/screening_request.h"
#include "sim/table_encoder.h"
#include "tests/requests/metered_fixture.h"

namespace metered_test {
namespace {

using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

std::string Token() { return tavrin::GetSetting(tavrin::Setting::ScreeningToken); }

// One row serves two tests: the direct call compares `out` alone, while the round trip through the
// service also needs `accepted`. A row added to the table therefore has to hold for both.
struct RewriteCase {
    const char* in;
    const char* out;
    bool accepted;  // the service takes the rewritten expression
};

// Expressions under code page 65001 and what the rewriting makes of them.
const std::vector<RewriteCase>& RewriteCases() {
    // The first argument of ANY and CONTAINANY stays bare; later ones are quoted with their blanks
    // dropped. A quoted value after `=` runs to the next lower-case connective, so `A=x AND B=y`
    // yields the single value `x AND B=y`. Date parts are padded: 2021-1-5 becomes #2021-01-05#.
    // In the last row the brackets and comma are full-width characters in UTF-8; its literal is
    // split because a hex escape would otherwise take the following B or c as another digit.
    static const std::vector<RewriteCase> cases = {
        {"CONTAINANY(IND, a, b) and CONTAINANY(IND,c)", "CONTAINANY(IND,'a','b') and CONTAINANY(IND,'c')", true},
        {"CASE(X)", "CASE(X)", true},
        {"x or any(A, b)", "x or any(A,'b')", true},
        {"x,Any(A, b) or y", "x,Any(A,'b') or y", true},
        {"COMPANY(A,b)", "COMPANY(A,b)", true},  // "ANY(" inside a name is no call
        {"ANY(A,b) or ANY(A,b)", "ANY(A,'b') or ANY(A,'b')", true},  // the same call twice, quoted once each
        {"ANY(A,b", "ANY(A,b", true},
        {"NAME= abc and PE>=10", "NAME='abc' and PE>=10", true},
        {"A=x AND B=y", "A='x AND B=y'", true},
        {"A=1.5 or B=-3 not C=10", "A='1.5' or B='-3' not C=10", true},
        {"A='q'", "A=''q''", true},
        {"d(2021/1/5)<T", "#2021-01-05#<T", true},
        {"T>D(2021-1-5) and U<D(2021-1-5)", "T>#2021-01-05# and U<#2021-01-05#", true},
        {"T=D(x1)", "T=#x1#", true},
        // A "D(" inside a word is no date call; a "D(" without ")" leaves the rest as written.
        {"and(X) or T=D(2020-2-3)", "and(X) or T=#2020-02-03#", true},
        {"T>D(2020-2-3 and U>D(2020-2-4", "T>D(2020-2-3 and U>D(2020-2-4", false},
        {"F(D(2020-1-2),D(x)", "F(#2020-01-02#,#x#", true},
        {"A\xEF\xBC\x88" "B\xEF\xBC\x8C" "c\xEF\xBC\x89", "A(B,c)", true},
    };
    return cases;
}

TEST(ScreeningExpression, RewritesFunctionsDatesAndComparedValues) {
    setenv("TAVRIN_ANSI_CODEPAGE", "65001", 1);
    for (const RewriteCase& c : RewriteCases()) EXPECT_EQ(tavrin::RewriteFilterExpression(c.in), c.out) << c.in;
    setenv("TAVRIN_ANSI_CODEPAGE", "936", 1);
    // In code page 936 each of these full-width marks is two bytes. They have to become ASCII
    // before the function name and its arguments can be told apart, hence ANY(X,'y').
    EXPECT_EQ(tavrin::RewriteFilterExpression("ANY\xA3\xA8X\xA3\xAC y\xA3\xA9"), "ANY(X,'y')");
    // The variable belongs to the whole process; left at 936 it could change how later tests read
    // the same bytes.
    unsetenv("TAVRIN_ANSI_CODEPAGE");
}

TEST(ScreeningOptions, ClausesEndAtTheNextOfTheThreeKeysOnly) {
    using tavrin::ExtractOptionClause;
    EXPECT_EQ(ExtractOptionClause("TOP=10,ORDERBY=PE", "TOP="), "TOP=10");
    EXPECT_EQ(ExtractOptionClause("TOP=10,ORDERBY=PE", "ORDERBY="), "ORDERBY=PE");
    // RECVTIMEOUT= is not one of the keys that end a clause, so it stays inside with its comma,
    // just as DESC does in the next check. There the cut falls before SECTORDATE= and the comma in
    // front of it is dropped.
    EXPECT_EQ(ExtractOptionClause("ORDERBY=PE,RECVTIMEOUT=90", "ORDERBY="), "ORDERBY=PE,RECVTIMEOUT=90");
    EXPECT_EQ(ExtractOptionClause("ORDERBY=PE,DESC,SECTORDATE=2021-1-1,TOP=3", "ORDERBY="), "ORDERBY=PE,DESC");
    EXPECT_EQ(ExtractOptionClause("ORDERBY=PE", "TOP="), "");
}

TEST(ScreeningRequest, TextsOfCodesConditionsExpressionAndOptions) {
    struct Case {
        const char* codes;
        const char* conditions;
        const char* expression;
        const char* options;
        int code;
        std::string text;  // without the token line
    };
    // The output order is fixed: ORDERBY precedes TOP although the options give TOP first. Empty
    // pieces between semicolons in the conditions are skipped, but the lone field `PE` is a
    // parameter error. A valid SECTORDATE is packed and joined to the block code, 2021-2-26 giving
    // @20210226; the impossible 2021-02-30 is left out without an error, and so is a key in lower
    // case.
    const Case cases[] = {
        {"600000.sh, 000001.SZ", "", "", "", 0, "$--filter\r\n$secucode=600000.SH,000001.SZ"},
        {"600000.SH", ";;PE,PETTM,2020-01-02;", "PE>10", "TOP=10,ORDERBY=PE", 0,
         "$--filter\r\n$secucode=600000.SH\r\n$#PE=zr_css('PETTM','2020-01-02')\r\n$filterExpression=PE>10"
         "\r\n$ORDERBY=PE\r\n$TOP=10"},
        {"b_001004", "", "", "SECTORDATE=2021-2-26", 0, "$--filter\r\n$secucode=B_001004@20210226"},
        {"B_001004", "", "", "SECTORDATE=2021-02-30", 0, "$--filter\r\n$secucode=B_001004"},
        {"B_001004", "", "", "TOP=5", 0, "$--filter\r\n$secucode=B_001004\r\n$TOP=5"},
        {"600000.SH", "", "", "sectordate=2021-2-26", 0, "$--filter\r\n$secucode=600000.SH"},
        {"600000", "", "", "", TK_ERR_INVALID_CODE, ""},
        {"B_1.SH", "", "", "", TK_ERR_INVALID_CODE, ""},
        {"", "", "", "", TK_ERR_IN_PARAM_NULL, ""},
        {"600000.SH", "PE", "", "", TK_ERR_PARAMETER, ""},
    };
    for (const Case& c : cases) {
        tavrin::ccps request;
        std::string text;
        void* record = nullptr;
        EXPECT_EQ(request.BuildRequest(&record, text, c.codes, c.conditions, c.expression, nullptr, c.options,
                                       nullptr, 0),
                  c.code)
            << c.codes << " " << c.conditions;
        EXPECT_EQ(record, nullptr);
        if (c.code == 0) {
            EXPECT_EQ(text, c.text + "\r\n$token=" + Token()) << c.codes;
        }
    }
}

// Answers come from two sources: the simulator's own market, whose figures Value recomputes so
// that they need not be written down here, and tables from Table, scripted as the reply where the
// shape of the answer is what counts.
class Screening : public MeteredTest<Screening> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-cps-";

protected:
    static double Value(const std::string& code, const char* indicator, const char* date) {
        return tavrin_sim::ScreeningValue(sim_->market(), code, indicator, date);
    }
    // Row r holds the code 60000r.SH and the PE r, so a cell shows which row it came from. Keep to
    // ten rows at most: row 10 would give 6000010.SH, one digit too long.
    static TableEncoder Table(int rows) {
        TableEncoder table("filter");
        table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("PE", WireType::Double);
        for (int r = 0; r < rows; ++r) table.AddRow({CellValue::Text("60000" + std::to_string(r) + ".SH"), CellValue::Real(r)});
        return table;
    }
};

TEST_F(Screening, TheServiceFiltersSortsAndCutsAndEachTableIsCounted) {
    const std::vector<std::string> universe = {"600000.SH", "000001.SZ", "600519.SH", "600036.SH"};
    int passing = 0;
    for (const std::string& code : universe) passing += Value(code, "PETTM", "2020-01-02") > 20 ? 1 : 0;
    // If no value passed 20, the row loop below would run zero times and check nothing.
    ASSERT_GE(passing, 1);

    RecordGuard guard;
    // The NAME part is there to be rewritten on its way to the service; the row count expected
    // below depends only on PE>20 and the cut at three.
    ASSERT_EQ(cps("600000.SH,000001.SZ,600519.SH,600036.SH", "PE,PETTM,2020-01-02;CL,CLOSE,2024-03-05",
                  "PE>20 and NAME= x", "ORDERBY=PE,TOP=3", &guard.record),
              0);
    const _tagTKDATA* record = guard.record;
    EXPECT_EQ(Texts(record->indicatorArray), (std::vector<std::string>{"SECUCODE", "SECURITYSHORTNAME", "PE", "CL"}));
    EXPECT_EQ(Texts(record->dateArray), std::vector<std::string>{tavrin::GetLocalDateString()});
    const int rows = record->codeArray.size;
    EXPECT_EQ(rows, std::min(passing, 3));
    // Values lie row by row in four columns (code, name, PE, CL), so CL of row 2 is at 4 * 2 + 3 =
    // 11. Starting from -1, below the PE bound of 20, lets the ascending check hold for the first
    // row.
    double previous = -1;
    for (int r = 0; r < rows; ++r) {
        const std::string code = Texts(record->codeArray)[r];
        EXPECT_EQ(CellText(&record->valueArray[4 * r]), code);
        EXPECT_EQ(CellText(&record->valueArray[4 * r + 1]), InAnsi(sim_->market().Find(code)->name));
        const double pe = record->valueArray[4 * r + 2].value.doubleValue;
        EXPECT_DOUBLE_EQ(pe, Value(code, "PETTM", "2020-01-02"));
        EXPECT_GT(pe, 20);
        EXPECT_GE(pe, previous);
        previous = pe;
        EXPECT_DOUBLE_EQ(record->valueArray[4 * r + 3].value.doubleValue, *sim_->market().Close(code, 20240305));
    }
    const auto sent = Requests("business", "");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text,
              "$--filter\r\n$secucode=600000.SH,000001.SZ,600519.SH,600036.SH\r\n$#PE=zr_css('PETTM','2020-01-02')"
              "\r\n$#CL=zr_css('CLOSE','2024-03-05')\r\n$filterExpression=PE>20 and NAME='x'\r\n$ORDERBY=PE\r\n"
              "$TOP=3\r\n$token=" +
                  Token());
    EXPECT_EQ(Auths("ZR_CPS"), 2u);
    EXPECT_EQ(Counted("ZR_CPS"), 1);
}

TEST_F(Screening, TheServiceReceivesEachExpressionAsRewritten) {
    for (const RewriteCase& c : RewriteCases()) {
        RecordGuard guard;
        const int code = cps("600000.SH", "", c.in, "", &guard.record);
        if (!c.accepted) {
            EXPECT_EQ(code, TK_ERR_SERVICE) << c.in;  // a date call left is refused
            continue;
        }
        EXPECT_EQ(code, 0) << c.in;
        EXPECT_EQ(Requests("business", "").back().text,
                  std::string("$--filter\r\n$secucode=600000.SH\r\n$filterExpression=") + c.out + "\r\n$token=" +
                      Token())
            << c.in;
    }
}

// The block code is raised to upper case and its date packed to eight digits before sending. With
// no expression and no TOP the answer is the full membership on that date, so it can be compared
// with the market directly.
TEST_F(Screening, ABlockOnItsDateListsItsMembers) {
    RecordGuard guard;
    ASSERT_EQ(cps("b_0001", "", "", "SECTORDATE=2024-3-5", &guard.record), 0);
    EXPECT_EQ(Texts(guard.record->codeArray), sim_->market().SectorMembers("0001", 20240305));
    EXPECT_EQ(Requests("business", "").back().text, "$--filter\r\n$secucode=B_0001@20240305\r\n$token=" + Token());
}

TEST_F(Screening, AnotherTokenSettingIsRefusedByTheService) {
    setenv(tavrin::SettingVariable(tavrin::Setting::ScreeningToken), "1111222233334444", 1);
    RecordGuard guard;
    EXPECT_EQ(cps("600000.SH", "", "", "", &guard.record), TK_ERR_INSUFFICIENT_ACCESS);
    unsetenv(tavrin::SettingVariable(tavrin::Setting::ScreeningToken));
    EXPECT_EQ(guard.record, nullptr);
    EXPECT_EQ(Counted("ZR_CPS"), 0);
}

TEST_F(Screening, TheRecordedTextHidesTheScreeningToken) {
    std::ofstream(*folder_ + tavrin::kRecordMarkerName).put('\n');
    tavrin::SetRecordCommandSwitch(1);
    RecordGuard guard;
    const int code = cps("600000.SH", "", "", "", &guard.record);
    // Switch and marker are undone before the ASSERT, which leaves the test on failure and would
    // otherwise leave both in place for the tests that follow.
    tavrin::SetRecordCommandSwitch(0);
    std::remove((*folder_ + tavrin::kRecordMarkerName).c_str());
    ASSERT_EQ(code, 0);
    std::stringstream recorded;
    recorded << std::ifstream(*folder_ + tavrin::kRecordFileName).rdbuf();
    std::remove((*folder_ + tavrin::kRecordFileName).c_str());
    EXPECT_NE(recorded.str().find("Function[cps]"), std::string::npos);
    EXPECT_NE(recorded.str().find("$token=" + std::string(16, '*')), std::string::npos);
    EXPECT_EQ(recorded.str().find(Token()), std::string::npos);
}

TEST_F(Screening, AnswerShapesGiveTheirCodes) {
    struct Case {
        const char* name;
        std::string body;
        int code;
        int64_t counted;
    };
    const std::string twoTables = tavrin_sim::EncodeAnswerBody({Table(3), Table(2)});
    const std::string withoutRows = tavrin_sim::EncodeAnswerBody({Table(0)});
    // A block of no columns whose values area holds three bytes.
    std::string noColumns(8, '\0');
    // The length 12 covers what is appended next: the name with its length byte (7), two zero
    // bytes and three value bytes. Changing any of these means changing the 12. The name literal
    // is split because the f of "filter" would otherwise be read as part of the hex escape.
    tavrin_sim::PutLittleEndian(noColumns, 12, 8);
    noColumns += std::string("\x06" "filter") + std::string(2, '\0') + "\x01\x01\x01";
    // Metering happens table by table while decoding. Cutting three bytes off the end damages only
    // the second table, so the first has already been counted when the parse error comes, and its
    // record must still not reach the caller. The other shapes fail before a table with rows is
    // complete and count nothing.
    const Case cases[] = {
        {"shorter than the head", std::string(5, '\0'), TK_ERR_PARSE_DATA, 0},
        {"the head alone", std::string(8, '\0'), TK_ERR_NO_DATA, 0},
        {"a table without rows", withoutRows, TK_ERR_NO_DATA, 0},
        {"a table cut short", twoTables.substr(0, twoTables.size() - 3), TK_ERR_PARSE_DATA, 1},
        {"no columns but bytes", noColumns, TK_ERR_PARSE_DATA, 0},
    };
    for (const Case& c : cases) {
        sim_->Account()->ResetCounts();
        ScriptBody(tavrin_sim::kScreeningServerType, "", c.body);
        RecordGuard guard;
        EXPECT_EQ(cps("600000.SH", "", "", "", &guard.record), c.code) << c.name;
        EXPECT_EQ(guard.record, nullptr) << c.name;
        EXPECT_EQ(Counted("ZR_CPS"), c.counted) << c.name;
    }

    // Every table is counted; the last one is the record.
    sim_->Account()->ResetCounts();
    ScriptBody(tavrin_sim::kScreeningServerType, "", twoTables);
    RecordGuard guard;
    ASSERT_EQ(cps("600000.SH", "", "", "", &guard.record), 0);
    EXPECT_EQ(Texts(guard.record->codeArray), (std::vector<std::string>{"600000.SH", "600001.SH"}));
    // Two columns per row make index 3 the PE of row 1: 2 * 1 + 1.
    EXPECT_DOUBLE_EQ(guard.record->valueArray[3].value.doubleValue, 1.0);
    EXPECT_EQ(Counted("ZR_CPS"), 2);
}

// Both refusals return the same code; the number of business requests tells them apart. A refused
// count comes after the answer was fetched, so one request is logged and the record must not be
// handed out. A refused authorisation stops the call before sending, so the number stays at one.
TEST_F(Screening, ARefusedCountFreesTheRecord) {
    sim_->Account()->Refuse("/api/count", 701, "screening quota used up", "ZR_CPS");
    RecordGuard guard;
    EXPECT_EQ(cps("600000.SH", "", "", "", &guard.record), TK_ERR_INSUFFICIENT_ACCESS);
    EXPECT_EQ(guard.record, nullptr);
    EXPECT_EQ(Requests("business", "").size(), 1u);

    sim_->Account()->Refuse("/api/auth", 702, "no screening rights", "ZR_CPS");
    EXPECT_EQ(cps("600000.SH", "", "", "", &guard.record), TK_ERR_INSUFFICIENT_ACCESS);
    EXPECT_EQ(Requests("business", "").size(), 1u);
}

}  // namespace
}  // namespace metered_test
