// cec against the simulator: both return types with their request texts, the marks and full
// codes, the metering with "ZR_CEC", argument errors, answers of other shapes, and callers on
// several threads sharing the process-wide objects.
#include <thread>

#include "requests/category_codes.h"
#include "sim/table_encoder.h"
#include "tests/requests/metered_fixture.h"

namespace metered_test {
namespace {

using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

constexpr int kCodeServerType = 3;

class CategoryCodes : public MeteredTest<CategoryCodes> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-cec-";

protected:
    // Columns 1 to 3 of a result row. marked is false both for a mark of 0 and for an empty cell,
    // so a test that must tell them apart reads the cell itself.
    struct Row {
        std::string code;
        bool marked;
        std::string fullCode;
    };

    // Checks what every result shares while reading it: column 0 is an integer counting the rows
    // from 1, and column 2 is a boolean or empty.
    static std::vector<Row> Rows(const _tagTKCtrData& table) {
        std::vector<Row> rows;
        for (int r = 0; r < table.rowCount; ++r) {
            EXPECT_EQ(TableCell(table, r, 0).vtype, TKVT_INT);
            EXPECT_EQ(TableCell(table, r, 0).value.intValue, r + 1);
            const _tagTKVARIENT& mark = TableCell(table, r, 2);
            EXPECT_TRUE(mark.vtype == TKVT_BOOL || mark.vtype == TKVT_EMPTY);
            // The type is tested before the value, so an empty cell counts as unmarked whatever
            // its value field holds.
            rows.push_back({TableText(table, r, 1), mark.vtype == TKVT_BOOL && mark.value.boolValue == 1,
                            TableText(table, r, 3)});
        }
        return rows;
    }

    static std::vector<std::string> Names(const _tagTKCtrData& table) {
        return Texts(table.columnNames);
    }
};

TEST_F(CategoryCodes, TypeZeroMarksTheCodesTheServiceKnows) {
    TableGuard guard;
    // Lower case and blanks around the commas are deliberate: the request text below shows the
    // codes upper-cased and trimmed, with the unknown and the repeated one kept.
    ASSERT_EQ(cec("600000.sh , 000001.sz,999999.SH,600000.SH", "", &guard.table), 0);
    const _tagTKCtrData& table = *guard.table;
    EXPECT_EQ(Names(table), (std::vector<std::string>{"INDEX", "CODE", "T/F", "FULLCODES"}));
    // Stops here on a wrong row count, since the rows are indexed directly below.
    ASSERT_EQ(table.rowCount, 4);
    EXPECT_EQ(table.columnCount, 4);
    EXPECT_EQ(table.valueCount, 16);
    const std::vector<Row> rows = Rows(table);
    EXPECT_EQ(rows[0].code, "600000.SH");
    EXPECT_TRUE(rows[0].marked);
    EXPECT_EQ(rows[0].fullCode, "600000.SH");
    EXPECT_EQ(rows[1].fullCode, "000001.SZ");
    EXPECT_FALSE(rows[2].marked);  // the market has no 999999.SH
    // An unknown code keeps its row, but its full code is empty instead of repeating the input.
    EXPECT_EQ(TableCell(table, 2, 3).vtype, TKVT_EMPTY);
    EXPECT_EQ(rows[3].code, "600000.SH");  // a code given twice gives two rows

    const auto sent = Requests("business", "Code_Type");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "$-rpt\r\n$name=Code_Type\r\n$secucode=600000.SH,000001.SZ,999999.SH,600000.SH\r\n$type=0");
    EXPECT_EQ(Auths("ZR_CEC"), 2u);
    // The metering counts calls, not codes: four codes in one call count once.
    EXPECT_EQ(Counted("ZR_CEC"), 1);
}

TEST_F(CategoryCodes, TypeOneTakesTheFullCodeOfTheCategoryAndMarket) {
    TableGuard stocks;
    // Only the return type is given, so category and market both go out as 1, as the request text
    // below shows. The option name is read in any case: lower here, upper in the second call.
    ASSERT_EQ(cec("000001,600000.SH,399001", "returntype=1", &stocks.table), 0);
    std::vector<Row> rows = Rows(*stocks.table);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].marked);
    EXPECT_EQ(rows[0].fullCode, "000001.SZ");
    EXPECT_FALSE(rows[1].marked);  // paired with itself
    EXPECT_EQ(rows[1].fullCode, "");
    EXPECT_FALSE(rows[2].marked);  // an index, not a stock
    // Both calls send a request of this name, so the last one is the request of the call just
    // made.
    EXPECT_EQ(Requests("business", "100000000031553").back().text,
              "$-fun\r\n$name=100000000031553\r\n$secucode=000001,600000.SH,399001\r\n$SecuType=1,SecuMarket=1");

    TableGuard indices;
    // The same bare 000001 that gave 000001.SZ above gives 000001.SH under category 2 and market
    // 2.
    ASSERT_EQ(cec("000001,399001", "RETURNTYPE=1,SECUTYPE=2,SECUMARKET=2", &indices.table), 0);
    rows = Rows(*indices.table);
    EXPECT_EQ(rows[0].fullCode, "000001.SH");
    EXPECT_FALSE(rows[1].marked);  // on Shenzhen
    EXPECT_EQ(Requests("business", "100000000031553").back().text,
              "$-fun\r\n$name=100000000031553\r\n$secucode=000001,399001\r\n$SecuType=2,SecuMarket=2");
    // The count adds up over the test: one for each of the two calls.
    EXPECT_EQ(Counted("ZR_CEC"), 2);
}

TEST_F(CategoryCodes, ArgumentsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* codes;
        const char* options;
        int code;
        const char* logLine;
    };
    // A list of commas and blanks is not empty, so it passes the first check, but no code is left
    // after splitting. It therefore ends in TK_ERR_NO_DATA under both return types.
    const Case cases[] = {
        {"", "", TK_ERR_IN_PARAM_NULL, "codes is null or empty."},
        {nullptr, "", TK_ERR_IN_PARAM_NULL, "codes is null or empty."},
        {"600000.SH", "RETURNTYPE=2", TK_ERR_PARAMETER, "ReturnType only support 0 or 1 now."},
        {" , ,", "", TK_ERR_NO_DATA, nullptr},
        {" , ,", "RETURNTYPE=1", TK_ERR_NO_DATA, nullptr},
    };
    for (const Case& c : cases) {
        TableGuard guard;
        EXPECT_EQ(cec(c.codes, c.options, &guard.table), c.code) << c.options;
        EXPECT_EQ(guard.table, nullptr);
        if (c.logLine != nullptr) {
            EXPECT_GE(LinesWith(c.logLine), 1) << c.logLine;
        }
    }
    // Checked after all the refused calls and before the accepted one below, which does send a
    // request.
    EXPECT_EQ(sim_->Log().Count("business"), 0u);
    EXPECT_EQ(sim_->Log().Count("account"), 0u);
    // RETURNTYPE=X reads as 0.
    TableGuard guard;
    EXPECT_EQ(cec("600000.SH", "RETURNTYPE=X", &guard.table), 0);
    // The request name shows which path ran: return type 0 asks for Code_Type, while 1 asks for
    // 100000000031553.
    EXPECT_EQ(Requests("business", "Code_Type").size(), 1u);
}

// The answer needs three columns of type Utf8, whatever their names. Each case scripts one body
// and makes one call, and a body that cannot be read must give an error, no table and no count.
TEST_F(CategoryCodes, AnswerShapes) {
    TableEncoder four("Code_Type");
    four.AddColumn("A", WireType::Utf8).AddColumn("B", WireType::Utf8).AddColumn("C", WireType::Utf8).AddColumn(
        "D", WireType::Utf8);
    TableEncoder nonText("Code_Type");
    nonText.AddColumn("A", WireType::Utf8).AddColumn("B", WireType::Utf8).AddColumn("C", WireType::Text);
    // Names of 128 bytes and more take two varint bytes.
    const std::string longName(200, 'N');
    TableEncoder longNames(longName);
    longNames.AddColumn(longName, WireType::Utf8).AddColumn("B", WireType::Utf8).AddColumn("C", WireType::Utf8);
    longNames.AddRow({CellValue::Text("000001.SZ"), CellValue::Text("1"), CellValue::Text("2")});
    TableEncoder first("Code_Type");
    first.AddColumn("A", WireType::Utf8).AddColumn("B", WireType::Utf8).AddColumn("C", WireType::Utf8);
    first.AddRow({CellValue::Text("600000.SH"), CellValue::Text("1"), CellValue::Text("2")});

    struct Case {
        const char* name;
        std::string body;
        int code;
        // The expected marks in the order of the requested codes, 600000.SH and then 000001.SZ.
        // Empty where the call fails, as the loop leaves before reading them.
        std::vector<bool> marks;
    };
    // Dropping the last byte of this body later leaves the final cell of its only row incomplete.
    const std::string cut = tavrin_sim::EncodeAnswerBody({first});
    const Case cases[] = {
        {"head alone", std::string(8, '\0'), 0, {false, false}},
        {"shorter than the head", std::string(5, '\0'), TK_ERR_PARSE_DATA, {}},
        {"four columns", tavrin_sim::EncodeAnswerBody({four}), TK_ERR_PARSE_DATA, {}},
        {"a column that is no text", tavrin_sim::EncodeAnswerBody({nonText}), TK_ERR_PARSE_DATA, {}},
        {"a row cut short", cut.substr(0, cut.size() - 1), TK_ERR_PARSE_DATA, {}},
        {"long names", tavrin_sim::EncodeAnswerBody({longNames}), 0, {false, true}},
        {"the last table decides", tavrin_sim::EncodeAnswerBody({first, longNames}), 0, {false, true}},
    };
    for (const Case& c : cases) {
        // Without the reset the counts of earlier cases would add up, and the check for exactly 1
        // or 0 would fail.
        sim_->Account()->ResetCounts();
        ScriptBody(kCodeServerType, "Code_Type", c.body);
        TableGuard guard;
        ASSERT_EQ(cec("600000.SH,000001.SZ", "", &guard.table), c.code) << c.name;
        // An answer that fails to parse is not counted.
        EXPECT_EQ(Counted("ZR_CEC"), c.code == 0 ? 1 : 0) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(guard.table, nullptr) << c.name;
            continue;
        }
        for (int r = 0; r < 2; ++r) {
            const _tagTKVARIENT& mark = TableCell(*guard.table, r, 2);
            // Only the head-alone body is 8 bytes long. With no table in the answer the mark cells
            // stay empty, which is stricter than the false its marks list would ask for.
            if (c.body.size() == 8) {
                EXPECT_EQ(mark.vtype, TKVT_EMPTY) << c.name;  // nothing was marked
            } else {
                EXPECT_EQ(mark.value.boolValue == 1, c.marks[static_cast<size_t>(r)]) << c.name << r;
            }
        }
    }
}

// The count comes after the answer: the business request has gone out once, yet the refusal must
// leave the caller with an error and a null table.
TEST_F(CategoryCodes, ARefusedCountFreesTheTable) {
    sim_->Account()->Refuse("/api/count", 801, "cec quota used up", "ZR_CEC");
    TableGuard guard;
    EXPECT_EQ(cec("600000.SH", "", &guard.table), TK_ERR_INSUFFICIENT_ACCESS);
    EXPECT_EQ(guard.table, nullptr);
    EXPECT_EQ(Requests("business", "Code_Type").size(), 1u);
}

// Even callers use return type 0 and odd ones type 1, so both paths overlap. An answer that
// reached the wrong caller would show up as the wrong full code.
TEST_F(CategoryCodes, ConcurrentCallersShareTheObjectsOneAtATime) {
    std::vector<std::thread> callers;
    // Sized before the threads start and never resized: each thread writes only its own element,
    // so no lock is needed.
    std::vector<int> codes(6, -1);
    std::vector<std::string> fullCodes(6);
    for (int i = 0; i < 6; ++i) {
        // i is captured by value because the loop changes it while the threads run. The vectors
        // are captured by reference and outlive the threads, which are joined below.
        callers.emplace_back([i, &codes, &fullCodes] {
            _tagTKCtrData* table = nullptr;
            codes[static_cast<size_t>(i)] =
                cec(i % 2 == 0 ? "600036.SH" : "000001", i % 2 == 0 ? "" : "RETURNTYPE=1", &table);
            // The text is copied out before the table is released.
            if (table != nullptr) fullCodes[static_cast<size_t>(i)] = TableText(*table, 0, 3);
            releasedata(table);
        });
    }
    for (std::thread& caller : callers) caller.join();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(codes[static_cast<size_t>(i)], 0) << i;
        EXPECT_EQ(fullCodes[static_cast<size_t>(i)], i % 2 == 0 ? "600036.SH" : "000001.SZ") << i;
    }
    EXPECT_EQ(Counted("ZR_CEC"), 6);
}

}  // namespace
}  // namespace metered_test
