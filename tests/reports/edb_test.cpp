// edb and edbquery against the simulator's economic database: values on the union of dates,
// publish dates, period ends, latest values, id checks, the details with their column names,
// the metering, and answers that do not decode.
#include <cmath>
#include <limits>

#include "reports/edb_query.h"
#include "reports/edb_request.h"
#include "sim/edb_handlers.h"
#include "tests/reports/portfolio_fixture.h"

namespace portfolio_test {
namespace {

using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

class EconomicDatabase : public IssuedSessionTest<EconomicDatabase> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-edb-";

protected:
    // The lookup result is dereferenced unchecked, so pass only ids that the simulated market
    // holds.
    static const tavrin_sim::EdbIndicator& Indicator(const std::string& id) {
        return *tavrin_sim::FindEdbIndicator(sim_->market(), id);
    }
    // Turns the simulator's integer dates into the record's text form: 20180315 gives
    // "2018/03/15".
    static std::string Slash(int date) {
        char text[16];
        std::snprintf(text, sizeof text, "%04d/%02d/%02d", date / 10000, date / 100 % 100, date % 100);
        return text;
    }
    // The shape a value answer must have: a text date column followed by a double column, under
    // the id as the table's name. Tests that need a misfit start from this and change one thing.
    static TableEncoder SeriesTable(const std::string& id) {
        TableEncoder table(id);
        table.AddColumn("DATADATE", WireType::Utf8).AddColumn("VALUE", WireType::Double);
        return table;
    }
};

TEST_F(EconomicDatabase, ValuesOfSeveralIdsLieOnTheUnionOfTheirDatesNewestFirst) {
    RecordGuard guard;
    // The lower-case id and the unpadded, slashed start date are deliberate: the request checked
    // below must carry ZRM00000002 and 2017-11-01.
    ASSERT_EQ(edb("zrm00000002,ZRI00000001", "STARTDATE=2017/11/1,ENDDATE=2018-03-31", &guard.record), 0);
    const _tagTKDATA* record = guard.record;
    EXPECT_EQ(Texts(record->codeArray), (std::vector<std::string>{"ZRM00000002", "ZRI00000001"}));
    EXPECT_EQ(Texts(record->indicatorArray), std::vector<std::string>{"RESULT"});
    // M2 starts in 2018 (monthly, the 15th); GDP is dated mid-quarter.
    EXPECT_EQ(Texts(record->dateArray),
              (std::vector<std::string>{"2018/03/15", "2018/02/15", "2018/01/15", "2017/11/15"}));
    for (int c = 0; c < 2; ++c) {
        const tavrin_sim::EdbIndicator& indicator = Indicator(Texts(record->codeArray)[c]);
        for (int d = 0; d < record->dateArray.size; ++d) {
            // Cells are addressed by code, indicator and date, in that order.
            const _tagTKVARIENT* cell = tavrin::GetDataCell(record, c, 0, d);
            bool found = false;
            for (const auto& o : indicator.observations) {
                if (Slash(o.date) != Texts(record->dateArray)[d]) continue;
                found = true;
                ASSERT_EQ(cell->vtype, TKVT_DOUBLE);
                EXPECT_DOUBLE_EQ(cell->value.doubleValue, o.value);
            }
            // A date that only the other id has must leave an empty cell here, not a zero that
            // could pass for a value.
            if (!found) {
                EXPECT_EQ(cell->vtype, TKVT_EMPTY) << c << " " << d;
            }
        }
    }
    const auto sent = sim_->Log().Find("business", "indicate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "$-edb\r\n$indicate(userid=" + TheAccount().uniqueIdN +
                                "|name=ZRM00000002,ZRI00000001|startDate=2017-11-01|enddate=2018-03-31)");
    EXPECT_EQ(Auths("ZR_EDB"), 2u);
    EXPECT_EQ(Counted("ZR_EDB"), 2);  // both ids had values
}

TEST_F(EconomicDatabase, PublishDatesComeAsIntegersOnTheValuesDatesButNeverForBondIds) {
    RecordGuard guard;
    ASSERT_EQ(edb("ZRM00000001", "STARTDATE=2020-01-01,ENDDATE=2020-03-31,ISPUBLISHDATE=1", &guard.record),
              0);
    EXPECT_EQ(Texts(guard.record->indicatorArray), (std::vector<std::string>{"RESULT", "PUBLISHDATE"}));
    ASSERT_EQ(guard.record->dateArray.size, 3);
    // Indicator 1 is PUBLISHDATE and date 0 the newest, the March value.
    const _tagTKVARIENT* published = tavrin::GetDataCell(guard.record, 0, 1, 0);
    ASSERT_EQ(published->vtype, TKVT_INT);
    EXPECT_EQ(published->value.intValue, 20200327);  // 15 March and twelve days
    // Publish dates cost a request of their own, sent before the one for the values; the first
    // logged text therefore has the EDBDATE head.
    ASSERT_EQ(sim_->Log().Find("business", "indicate").size(), 2u);
    EXPECT_EQ(sim_->Log().Find("business", "indicate")[0].text.rfind("$-EDBDATE\r\n$indicate(userid=", 0),
              0u);
    EXPECT_EQ(Counted("ZR_EDB"), 1);  // the publish dates are not metered

    RecordGuard bond;
    // For a bond id the publish date option is dropped without an error, so RESULT stands alone.
    // The range holds six weekdays, 1 March and 4 to 8 March.
    ASSERT_EQ(edb("e1234567", "STARTDATE=2024-03-01,ENDDATE=2024-03-08,ISPUBLISHDATE=1", &bond.record), 0);
    EXPECT_EQ(Texts(bond.record->indicatorArray), std::vector<std::string>{"RESULT"});
    EXPECT_EQ(bond.record->dateArray.size, 6);
    EXPECT_EQ(sim_->Log().Find("business", "indicate").back().text.rfind("$-bond\r\n$indicate(", 0), 0u);
}

// A publish date that no int holds is no date: its cell stays empty (it used to read -2147483648).
TEST_F(EconomicDatabase, PublishDatesBeyondAnIntLeaveTheirCellsEmpty) {
    // The outer two numbers lie beyond either end of an int, which stops at 2147483647 and
    // -2147483648. The good one between them shows that a refused cell does not spoil its
    // neighbours.
    TableEncoder published = SeriesTable("ZRM00000001");
    published.AddRow({CellValue::Text("2020/3/15"), CellValue::Real(1e12)});
    published.AddRow({CellValue::Text("2020/2/15"), CellValue::Real(20200227)});
    published.AddRow({CellValue::Text("2020/1/15"), CellValue::Real(-3e9)});
    ScriptTables(kEconomicServerType, "indicate", {published});  // the publish dates are asked first
    RecordGuard guard;
    ASSERT_EQ(edb("ZRM00000001", "STARTDATE=2020-01-01,ENDDATE=2020-03-31,ISPUBLISHDATE=1", &guard.record),
              0);
    // All three dates stay, although two publish dates are refused: the values on those dates are
    // still there.
    ASSERT_EQ(Texts(guard.record->dateArray),
              (std::vector<std::string>{"2020/03/15", "2020/02/15", "2020/01/15"}));
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 0, 1, 0)->vtype, TKVT_EMPTY);
    const _tagTKVARIENT* inRange = tavrin::GetDataCell(guard.record, 0, 1, 1);
    ASSERT_EQ(inRange->vtype, TKVT_INT);
    EXPECT_EQ(inRange->value.intValue, 20200227);
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 0, 1, 2)->vtype, TKVT_EMPTY);
    EXPECT_EQ(LinesWith("[edb] publish date 1e+12 of ZRM00000001 on 2020/03/15 is out of range."), 1);
    EXPECT_EQ(LinesWith("[edb] publish date -3e+09 of ZRM00000001 on 2020/01/15 is out of range."), 1);
}

TEST_F(EconomicDatabase, FixDateMovesValuesToTheirPeriodEndsAndTheFirstRowOfAPeriodWins) {
    RecordGuard guard;
    ASSERT_EQ(
        edb("ZRI00000001,ZRW00000001", "STARTDATE=2024-01-01,ENDDATE=2024-03-31,FIXDATE=1", &guard.record),
        0);
    // The two ids share the end of March: the quarterly value moves there, and so does the last
    // value of the other id, so nine dates are enough for both.
    EXPECT_EQ(Texts(guard.record->dateArray),
              (std::vector<std::string>{"2024/03/31", "2024/03/20", "2024/03/10", "2024/02/29", "2024/02/20",
                                        "2024/02/10", "2024/01/31", "2024/01/20", "2024/01/10"}));
    // Moving dates needs each id's update frequency, which is fetched for both ids in a single
    // extra request.
    const auto periods = sim_->Log().Find("business", "indicatedetaile");
    ASSERT_EQ(periods.size(), 1u);
    EXPECT_EQ(
        periods[0].text,
        "$-edb\r\n$$indicatedetaile(name=ZRI00000001,ZRW00000001|columns=STR_MACROID,STR_UPDATEFREQUENCY)");

    // The service answers newest first, so the quarter keeps the row read first.
    const auto& gdp = Indicator("ZRI00000001").observations;
    // The quarterly value is dated 15 February 2024 at the source and is expected in the cell for
    // 2024/03/31, the newest date.
    double february = 0;
    for (const auto& o : gdp) {
        if (o.date == 20240215) february = o.value;
    }
    EXPECT_DOUBLE_EQ(tavrin::GetDataCell(guard.record, 0, 0, 0)->value.doubleValue, february);

    // The second argument is the update frequency as the details give it. A January date moves to
    // the end of March with 6, and 16 February to the leap day with 4. For 1 July, 7 and 8 both
    // give the end of December, while 2 leaves the date as it is.
    EXPECT_EQ(tavrin::MoveToPeriodEnd("2020/01/15", 6), "2020/03/31");
    EXPECT_EQ(tavrin::MoveToPeriodEnd("2024/02/16", 4), "2024/02/29");
    EXPECT_EQ(tavrin::MoveToPeriodEnd("2023/07/01", 7), "2023/12/31");
    EXPECT_EQ(tavrin::MoveToPeriodEnd("2023/07/01", 8), "2023/12/31");
    EXPECT_EQ(tavrin::MoveToPeriodEnd("2023/07/01", 2), "2023/07/01");
    // A text that is not a full date with slashes comes back unchanged.
    EXPECT_EQ(tavrin::MoveToPeriodEnd("2023-07", 5), "2023-07");
}

TEST_F(EconomicDatabase, LatestAsksForOneValuePerIdWithoutDates) {
    RecordGuard guard;
    // The 2001 range is there to be ignored: the dates returned are from 2024, and the request
    // text has no date fields. Each id brings its own latest date, so two ids can give two dates.
    ASSERT_EQ(
        edb("ZRG00000001,ZRM00000001", "ISLATEST=1,STARTDATE=2001-01-01,ENDDATE=2001-12-31", &guard.record),
        0);
    EXPECT_EQ(Texts(guard.record->dateArray), (std::vector<std::string>{"2024/12/15", "2024/06/30"}));
    const auto sent = sim_->Log().Find("business", "latestindicate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text,
              "$-edb\r\n$latestindicate(userid=" + TheAccount().uniqueIdN + "|name=ZRG00000001,ZRM00000001)");

    RecordGuard bond;
    ASSERT_EQ(edb("E1234567", "ISLATEST=1", &bond.record), 0);
    // For bond ids both the head and the function name are in capitals, unlike the plain request
    // above, so the log has to be searched with that spelling.
    EXPECT_EQ(sim_->Log().Find("business", "LATESTINDICATE").back().text,
              "$-BOND\r\n$LATESTINDICATE(userid=" + TheAccount().uniqueIdN + "|name=E1234567)");
}

TEST_F(EconomicDatabase, IdListsAreCheckedBeforeAnythingIsSent) {
    // Counting from 1001 to 1100 keeps the number at four digits without padding, so each id has
    // the full eleven characters and only the length of the list is under test.
    std::string hundred;
    for (int i = 1; i <= 100; ++i)
        hundred += (i > 1 ? "," : "") + std::string("ZRM0000") + std::to_string(1000 + i);
    struct Case {
        const char* name;
        std::string ids;
        int expected;
        const char* logLine;
    };
    const Case cases[] = {
        {"empty", "", TK_ERR_IN_PARAM_NULL, nullptr},
        {"commas only", ",,", TK_ERR_IN_PARAM_NULL, nullptr},
        {"mixed kinds", "ZRI00000001,E1234567", TK_ERR_PARAMETER, "[edb] edbids can't be mixed."},
        {"blank after a comma", "ZRI00000001, ZRI00000002", TK_ERR_PARAMETER,
         "[edb] edbids format not support."},
        {"too short", "ZRI0000001", TK_ERR_PARAMETER, "[edb] edbids format not support."},
        {"101 ids", hundred + ",ZRM00000001", TK_ERR_PARAMETER,
         "[edb] edbids limit count is 100, now is 101"},
        {"bad start", "ZRM00000001", TK_ERR_DATE_FORMAT, nullptr},
    };
    for (const Case& c : cases) {
        tavrin_test::LogCapture::Clear();
        // The pointer starts as a non-null dummy, its own address, so that the null check below
        // proves edb cleared it on failure. It must not be read through.
        _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(&record);
        // Both choices are string literals, so the pointer outlives the temporary string made for
        // the comparison.
        const char* options =
            std::string(c.name) == "bad start" ? "STARTDATE=2020-02-30,ENDDATE=2020-03-31" : "";
        EXPECT_EQ(edb(c.ids.c_str(), options, &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_EQ(LinesWith(c.logLine), 1) << c.name;
        }
    }
    // Every case above, the bad start date included, has to be turned down before a business
    // request goes out.
    EXPECT_TRUE(sim_->Log().Find("business", "").empty());
    _tagTKDATA* record = nullptr;
    EXPECT_EQ(edb(nullptr, "", &record), TK_ERR_IN_PARAM_NULL);
    EXPECT_EQ(edb("ZRM00000001", "", nullptr), TK_ERR_OUT_PARAM_NULL);

    // Exactly 100 ids pass the checks; the database knows none of these and answers the head alone.
    EXPECT_EQ(edb(hundred.c_str(), "", &record), TK_ERR_NO_DATA);
    EXPECT_NE(sim_->Log().Find("business", "indicate").at(0).text.find("|name=" + hundred + ")"),
              std::string::npos);
    RecordGuard twice;
    // Empty pieces between commas are dropped, but a repeated id is kept: after upper-casing the
    // same id fills two places in the record.
    ASSERT_EQ(edb("ZRM00000001,,zrm00000001", "STARTDATE=2024-01-01,ENDDATE=2024-02-29", &twice.record), 0);
    EXPECT_EQ(Texts(twice.record->codeArray), (std::vector<std::string>{"ZRM00000001", "ZRM00000001"}));
}

TEST_F(EconomicDatabase, ValueAnswersThatDoNotFitTheRequestFail) {
    // The largest double of either sign means no value, so those cells must be empty. The rows
    // also spell their dates in three ways, with dashes, with a time behind and with digits only,
    // and all come back in the slashed form.
    TableEncoder limits = SeriesTable("ZRM00000001");
    limits.AddRow({CellValue::Text("2020-1-31"), CellValue::Real(std::numeric_limits<double>::max())});
    limits.AddRow(
        {CellValue::Text("2020/2/29 0:00:00"), CellValue::Real(-std::numeric_limits<double>::max())});
    limits.AddRow({CellValue::Text("20200331"), CellValue::Real(4.5)});
    ScriptTables(kEconomicServerType, "indicate", {limits});
    RecordGuard guard;
    ASSERT_EQ(edb("ZRM00000001", "", &guard.record), 0);
    EXPECT_EQ(Texts(guard.record->dateArray),
              (std::vector<std::string>{"2020/03/31", "2020/02/29", "2020/01/31"}));
    // The rows were added oldest first but the record runs newest first, so index 0 is the last
    // row, with 4.5.
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 0, 0, 0)->vtype, TKVT_DOUBLE);
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 0, 0, 1)->vtype, TKVT_EMPTY);
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 0, 0, 2)->vtype, TKVT_EMPTY);

    // Each of these tables breaks one expectation: the id, the number of columns, the type of the
    // value column, or having rows at all.
    TableEncoder stranger = SeriesTable("ZRM00000009");
    TableEncoder threeColumns = SeriesTable("ZRM00000001");
    threeColumns.AddColumn("MORE", WireType::Double);
    TableEncoder textValues("ZRM00000001");
    textValues.AddColumn("DATADATE", WireType::Utf8).AddColumn("VALUE", WireType::Utf8);
    TableEncoder empty = SeriesTable("ZRM00000001");
    struct Case {
        const char* name;
        const char* ids;
        std::string body;
        int expected;
    };
    // An answer that is well formed but holds nothing gives "no data"; one that contradicts the
    // request or breaks off gives a parse error. Two ids answered with one block belong to the
    // second kind, a block without rows to the first.
    const Case cases[] = {
        {"head alone", "ZRM00000001", std::string(8, '\0'), TK_ERR_NO_DATA},
        {"id not asked for", "ZRM00000001", tavrin_sim::EncodeAnswerBody({stranger}), TK_ERR_PARSE_DATA},
        {"three columns", "ZRM00000001", tavrin_sim::EncodeAnswerBody({threeColumns}), TK_ERR_PARSE_DATA},
        {"text values", "ZRM00000001", tavrin_sim::EncodeAnswerBody({textValues}), TK_ERR_PARSE_DATA},
        {"no block for an id", "ZRM00000001,ZRM00000002", tavrin_sim::EncodeAnswerBody({limits}),
         TK_ERR_PARSE_DATA},
        {"a block without values", "ZRM00000001", tavrin_sim::EncodeAnswerBody({empty}), TK_ERR_NO_DATA},
        {"cut row", "ZRM00000001", tavrin_sim::EncodeAnswerBody({limits}).substr(0, 60), TK_ERR_PARSE_DATA},
    };
    for (const Case& c : cases) {
        ScriptBody(kEconomicServerType, "indicate", c.body);
        _tagTKDATA* record = nullptr;
        EXPECT_EQ(edb(c.ids, "", &record), c.expected) << c.name;
        // A failed call must hand back no partly filled record.
        EXPECT_EQ(record, nullptr);
    }
}

TEST_F(EconomicDatabase, DetailsUseTheLibrarysColumnNames) {
    RecordGuard all;
    // A null column list asks for all nine columns, in the library's own order.
    ASSERT_EQ(edbquery("ZRM00000002,zri00000001", nullptr, "", &all.record), 0);
    EXPECT_EQ(Texts(all.record->indicatorArray),
              (std::vector<std::string>{"ID", "NAME", "UNIT", "SOURCE", "REGION", "FREQUENCY", "STARTDATE",
                                        "ENDDATE", "UPDATETIME"}));
    // Details have no date of their own, so the record gets a single one, today's.
    EXPECT_EQ(Texts(all.record->dateArray), std::vector<std::string>{tavrin::GetLocalDateString()});
    EXPECT_EQ(CellText(tavrin::GetDataCell(all.record, 1, 0, 0)), "ZRI00000001");
    // This is the frequency that MoveToPeriodEnd takes: 6 is what moved this id's February value
    // to the end of March in the test with FIXDATE.
    EXPECT_EQ(CellText(tavrin::GetDataCell(all.record, 1, 5, 0)), "6");
    EXPECT_EQ(CellText(tavrin::GetDataCell(all.record, 0, 6, 0)), "2018-01-15");
    // The request uses the service's column names in the order of the record's columns; they
    // cannot be derived from one another, as UPDATETIME standing for STR_GXDATE shows.
    EXPECT_EQ(sim_->Log().Find("business", "indicatedetaile").at(0).text,
              "$-edb\r\n$indicatedetaile(userid=" + TheAccount().uniqueIdN +
                  "|name=ZRM00000002,ZRI00000001|columns=STR_MACROID,STR_MACRONAME,STR_UNIT,STR_DATASOURCE,"
                  "STR_REGION,STR_UPDATEFREQUENCY,STR_STARTDATE,STR_ENDDATE,STR_GXDATE)");
    EXPECT_EQ(Auths("ZR_EDBQUERY"), 2u);
    EXPECT_EQ(Counted("ZR_EDBQUERY"), 2);

    sim_->Log().Clear();
    RecordGuard some;
    // Column names may be in lower case and have blanks around them, unlike the ids, where a blank
    // after a comma is an error. STR_MACROID is requested although ID was not asked for, because
    // rows are matched to ids by it; it does not appear in the record.
    ASSERT_EQ(edbquery("E7654321", "name, unit", "", &some.record), 0);
    EXPECT_EQ(Texts(some.record->indicatorArray), (std::vector<std::string>{"NAME", "UNIT"}));
    EXPECT_EQ(CellText(tavrin::GetDataCell(some.record, 0, 0, 0)), "1Y yield");
    EXPECT_EQ(sim_->Log().Find("business", "BONDINDICATEDETAILE").at(0).text,
              "$-BOND\r\n$BONDINDICATEDETAILE(userid=" + TheAccount().uniqueIdN +
                  "|name=E7654321|columns=STR_MACROID,STR_MACRONAME,STR_UNIT)");

    struct Case {
        const char* columns;
        int expected;
    };
    // The repeat is found after upper-casing, so "NAME,name" counts as one column twice. A list
    // with only blanks and a comma names no column and gives "no data", while an unknown name is a
    // parameter error.
    const Case cases[] = {
        {"NAME,name", TK_ERR_INDICATOR_REPEAT}, {"SECTOR", TK_ERR_PARAMETER}, {" , ", TK_ERR_NO_DATA}};
    for (const Case& c : cases) {
        _tagTKDATA* record = nullptr;
        EXPECT_EQ(edbquery("ZRM00000001", c.columns, "", &record), c.expected) << c.columns;
        EXPECT_EQ(record, nullptr);
    }
}

TEST_F(EconomicDatabase, DetailAnswersThatDoNotFitFail) {
    // Encodes one table of text columns as a complete answer body; each row needs its cells in the
    // order of the columns.
    auto block = [](const std::vector<std::string>& columns,
                    const std::vector<std::vector<std::string>>& rows) {
        TableEncoder table("details");
        for (const std::string& column : columns) table.AddColumn(column, WireType::Utf8);
        for (const auto& row : rows) {
            std::vector<CellValue> cells;
            for (const std::string& text : row) cells.push_back(CellValue::Text(text));
            table.AddRow(cells);
        }
        return tavrin_sim::EncodeAnswerBody({table});
    };
    // A block that declares no column but carries row bytes: its rows would consume nothing.
    std::string noColumns = block({}, {});
    const std::string rowBytes = tavrin_sim::EncodeVarintText("ZRM00000001");
    noColumns += rowBytes;
    // The block's length is stored in eight bytes from offset 8, lowest byte first. It must grow
    // by the bytes appended, or they would lie outside the block and the case would test something
    // else. A length of 300, for example, is stored as 44, 1 and six zeros.
    uint64_t blockLength = 0;
    for (int i = 0; i < 8; ++i)
        blockLength |= static_cast<uint64_t>(static_cast<uint8_t>(noColumns[8 + i])) << (8 * i);
    blockLength += rowBytes.size();
    for (int i = 0; i < 8; ++i) noColumns[8 + i] = static_cast<char>((blockLength >> (8 * i)) & 0xFF);

    // No row is added: the declared type of the id column alone has to make the answer fail.
    TableEncoder numeric("details");
    numeric.AddColumn("STR_MACROID", WireType::Int32);
    struct Case {
        const char* name;
        std::string body;
        int expected;
    };
    // The request is for NAME of one id, so a fitting answer has exactly the id and name columns
    // and a row for that id. Each case departs from this in one point.
    const Case cases[] = {
        {"no columns but rows", noColumns, TK_ERR_PARSE_DATA},
        {"unknown column", block({"STR_MACROID", "STR_COLOUR"}, {{"ZRM00000001", "red"}}), TK_ERR_PARSE_DATA},
        {"id not asked for", block({"STR_MACROID", "STR_MACRONAME"}, {{"ZRM00000009", "x"}}),
         TK_ERR_PARSE_DATA},
        {"id without a row", block({"STR_MACROID", "STR_MACRONAME"}, {}), TK_ERR_PARSE_DATA},
        {"asked column missing", block({"STR_MACROID"}, {{"ZRM00000001"}}), TK_ERR_PARSE_DATA},
        {"numeric column", tavrin_sim::EncodeAnswerBody({numeric}), TK_ERR_PARSE_DATA},
        {"head alone", std::string(8, '\0'), TK_ERR_NO_DATA},
    };
    for (const Case& c : cases) {
        ScriptBody(kEconomicServerType, "indicatedetaile", c.body);
        _tagTKDATA* record = nullptr;
        EXPECT_EQ(edbquery("ZRM00000001", "NAME", "", &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr);
    }
    // The id column may stand anywhere; the row is found by it.
    ScriptBody(
        kEconomicServerType, "indicatedetaile",
        block({"STR_MACRONAME", "STR_MACROID"}, {{"first", "ZRM00000001"}, {"second", "ZRM00000001"}}));
    RecordGuard guard;
    ASSERT_EQ(edbquery("ZRM00000001", "NAME", "", &guard.record), 0);
    // When an id has two rows the later one wins here, the reverse of the FIXDATE rule, where the
    // first row of a period is kept.
    EXPECT_EQ(CellText(tavrin::GetDataCell(guard.record, 0, 0, 0)), "second");
}

}  // namespace
}  // namespace portfolio_test
