// The binding's result lists with R embedded: records that the client library never hands out
// (cell counts that do not match, cell types mixed within a column, repeated names), and zrcsd in
// its three layouts against the values of the C call csd on the same request.
#include <gtest/gtest.h>

#include <Rinternals.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "embedded_r.h"
#include "interface/session_calls_fixture.h"
#include "result_lists.h"

// The binding's entry, as R calls it.
SEXP zrcsd(SEXP codes, SEXP indicators, SEXP startdate, SEXP enddate, SEXP options);

namespace {

// A _tagTKDATA or _tagTKCtrData made by hand: texts and cells held in vectors.
struct HandRecord {
    std::vector<std::string> codes, indicators, dates;
    std::vector<_tagTKVARIENT> cells;
    std::vector<TKString> entries[3];
    std::vector<std::string> texts;  // texts of text cells, reserved so that pointers hold

    // A push_back beyond this capacity would move the strings and leave the pointers in earlier
    // text cells dangling, so a test with more than 64 texts must reserve more first.
    HandRecord() { texts.reserve(64); }

    // The record borrows all its arrays from this object. Build it once the vectors are filled,
    // and keep the object alive and unchanged while the record is in use.
    _tagTKDATA Data() {
        _tagTKDATA data{};
        data.codeArray = Entries(codes, entries[0]);
        data.indicatorArray = Entries(indicators, entries[1]);
        data.dateArray = Entries(dates, entries[2]);
        data.valueArray = cells.data();
        data.valueCount = static_cast<int>(cells.size());
        return data;
    }
    // The row count is taken as given and not compared with the cells, which lets a test describe
    // a table whose cells fall short.
    _tagTKCtrData Table(int rows) {
        _tagTKCtrData table{};
        table.rowCount = rows;
        table.columnCount = static_cast<int>(indicators.size());
        table.columnNames = Entries(indicators, entries[1]);
        table.valueArray = cells.data();
        table.valueCount = static_cast<int>(cells.size());
        return table;
    }
    // The buffer points into texts, not at the argument, which may be a temporary. The length
    // leaves out the closing NUL.
    _tagTKVARIENT Text(const std::string& text) {
        texts.push_back(text);
        _tagTKVARIENT cell{};
        cell.vtype = TKVT_TEXT;
        cell.buffer = {texts.back().data(), static_cast<int>(text.size())};
        return cell;
    }
    // The entries point into the strings of the first vector, so changing that vector afterwards
    // breaks them. A second call for the same axis rebuilds its entries.
    static TKStringArray Entries(std::vector<std::string>& from, std::vector<TKString>& to) {
        to.clear();
        for (std::string& text : from) to.push_back({text.data(), static_cast<int>(text.size())});
        return {to.data(), static_cast<int>(to.size())};
    }
};

// Writes the value into the member that the type names and leaves the rest of the cell zero. Types
// without a case of their own, such as TKVT_EMPTY or 99, fall through to the double.
_tagTKVARIENT Cell(int type, double value) {
    _tagTKVARIENT cell{};
    cell.vtype = type;
    switch (type) {
        case TKVT_CHAR: cell.value.charValue = static_cast<int8_t>(value); break;
        case TKVT_BOOL: cell.value.boolValue = static_cast<uint8_t>(value); break;
        case TKVT_SHORT: cell.value.shortValue = static_cast<int16_t>(value); break;
        case TKVT_USHORT: cell.value.ushortValue = static_cast<uint16_t>(value); break;
        case TKVT_INT: cell.value.intValue = static_cast<int32_t>(value); break;
        case TKVT_UINT: cell.value.uintValue = static_cast<uint32_t>(value); break;
        case TKVT_INT64: cell.value.int64Value = static_cast<int64_t>(value); break;
        case TKVT_UINT64: cell.value.uint64Value = static_cast<uint64_t>(value); break;
        case TKVT_FLOAT: cell.value.floatValue = static_cast<float>(value); break;
        default: cell.value.doubleValue = value;
    }
    return cell;
}

// Gives the first element of that name, or R's NULL when there is none. A list that has elements
// must also have names.
SEXP Element(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t k = 0; k < XLENGTH(list); ++k) {
        if (std::string(CHAR(STRING_ELT(names, k))) == name) return VECTOR_ELT(list, k);
    }
    return R_NilValue;
}

std::vector<std::string> Names(SEXP object) {
    std::vector<std::string> out;
    SEXP names = Rf_getAttrib(object, R_NamesSymbol);
    if (names == R_NilValue) return out;
    for (R_xlen_t k = 0; k < XLENGTH(names); ++k) out.push_back(CHAR(STRING_ELT(names, k)));
    return out;
}

// R's deparse of an object, one text: compares whole columns with their types.
std::string Deparsed(SEXP object) {
    // The global variable lets the R expression see the object and keeps it reachable during the
    // evaluation; the next call rebinds the name.
    Rf_defineVar(Rf_install(".probe"), object, R_GlobalEnv);
    // keepInteger marks integers with L and keepNA gives a lone NA its type, so an integer column
    // and a double column with equal values differ as text.
    SEXP text = tavrin_r::EvalR(
        "paste(deparse(.probe, control = c('keepNA', 'keepInteger', 'niceNames', 'showAttributes', 'digits17')), "
        "collapse = '')");
    return CHAR(STRING_ELT(text, 0));
}

// The row names of a data frame as stored: c(NA, -n) for the compact 1..n.
std::string StoredRowNames(SEXP frame) {
    Rf_defineVar(Rf_install(".probe"), frame, R_GlobalEnv);
    return Deparsed(tavrin_r::EvalR(".row_names_info(.probe, 0L)"));
}

class ResultListsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tavrin_r::StartEmbeddedR(); }
};

TEST_F(ResultListsTest, CountsThatDoNotMatchGiveNaIntegerColumnsOfTheFrameLength) {
    HandRecord hand;
    hand.codes = {"A.SH", "B.SZ"};
    hand.indicators = {"OPEN", "NAME"};
    hand.dates = {"2024-01-02"};
    // The cells are OPEN and NAME of A.SH, then OPEN of B.SZ. Both OPEN values are present, yet
    // the mismatch voids the whole record, so OPEN turns into NA as well.
    hand.cells = {Cell(TKVT_DOUBLE, 1.5), hand.Text("x"), Cell(TKVT_DOUBLE, 2.5)};  // 3 of 4 cells
    _tagTKDATA data = hand.Data();
    for (int oneFrame : {0, 1}) {
        // After the record come the layout, the one-frame switch and the news switch. With
        // separate frames, layout 0 gives a frame per date with a row per code, and layout 1 a
        // frame per code with a row per date.
        SEXP list = PROTECT(tavrin_r::createlistbytkdata(0, &data, 0, oneFrame, 0));
        SEXP frame = oneFrame ? Element(list, "data") : VECTOR_ELT(Element(list, "data"), 0);
        // A single frame has two columns ahead of its indicators.
        const size_t first = oneFrame ? 2 : 0;
        ASSERT_EQ(static_cast<size_t>(XLENGTH(frame)), first + 2);
        for (size_t k = first; k < first + 2; ++k) {
            EXPECT_EQ(Deparsed(VECTOR_ELT(frame, static_cast<R_xlen_t>(k))), "c(NA_integer_, NA_integer_)");
        }
        UNPROTECT(1);
    }
    // A record whose cells are missing altogether, and a report table short of one cell.
    data.valueArray = nullptr;
    // A count of 4 fits 2 codes by 2 indicators by 1 date, so the null pointer alone has to lead
    // to the NA columns.
    data.valueCount = 4;
    SEXP none = PROTECT(tavrin_r::createlistbytkdata(0, &data, 1, 0, 0));
    EXPECT_EQ(Deparsed(VECTOR_ELT(VECTOR_ELT(Element(none, "data"), 1), 1)), "NA_integer_");
    UNPROTECT(1);
    // Two rows by two columns need 4 cells, and the vector holds 3.
    _tagTKCtrData table = hand.Table(2);
    SEXP report = PROTECT(tavrin_r::createlistbytkctrdata(0, &table));
    EXPECT_EQ(Deparsed(Element(report, "data")),
              "structure(list(OPEN = c(NA_integer_, NA_integer_), NAME = c(NA_integer_, NA_integer_)), "
              "row.names = c(NA, -2L), class = \"data.frame\")");
    UNPROTECT(1);
}

TEST_F(ResultListsTest, CellTypesAndMixedColumnsTakeTheWidestRType) {
    HandRecord hand;
    hand.codes = {"A.SH", "B.SZ"};
    hand.dates = {"2024-01-02"};
    struct Column {
        const char* name;
        _tagTKVARIENT first, second;
        const char* column;  // deparsed; nullptr: no column
    };
    // The wider R type of the two cells wins. An unsigned 4000000000 exceeds R's integer limit of
    // 2147483647 and makes the column double; a logical beside an integer becomes 1L; a number
    // beside a text is written out as text.
    const Column columns[] = {
        {"CHAR", Cell(TKVT_CHAR, 'A'), Cell(TKVT_EMPTY, 0), "c(\"A\", NA)"},
        {"BOOL", Cell(TKVT_BOOL, 1), Cell(TKVT_BOOL, 0), "c(TRUE, FALSE)"},
        {"SHORTS", Cell(TKVT_SHORT, -5), Cell(TKVT_USHORT, 65000), "c(-5L, 65000L)"},
        {"INT", Cell(TKVT_INT, 7), Cell(TKVT_EMPTY, 0), "c(7L, NA)"},
        {"WIDE", Cell(TKVT_UINT, 4000000000.0), Cell(TKVT_INT64, -3), "c(4000000000, -3)"},
        {"REAL", Cell(TKVT_UINT64, 12), Cell(TKVT_FLOAT, 0.25), "c(12, 0.25)"},
        {"TEXT", hand.Text("x"), Cell(TKVT_DOUBLE, 2.5), "c(\"x\", \"2.5\")"},
        {"LOGINT", Cell(TKVT_BOOL, 1), Cell(TKVT_INT, 5), "c(1L, 5L)"},
        {"INTREAL", Cell(TKVT_INT, 3), Cell(TKVT_DOUBLE, 0.5), "c(3, 0.5)"},
        {"NONE", Cell(TKVT_EMPTY, 0), Cell(TKVT_EMPTY, 0), "c(NA_integer_, NA_integer_)"},
        {"BYTES", Cell(TKVT_BYTES, 0), Cell(TKVT_BYTE, 1), nullptr},
        {"ODD", Cell(99, 0), Cell(TKVT_EMPTY, 0), nullptr},
        {"", Cell(TKVT_DOUBLE, 1), Cell(TKVT_DOUBLE, 2), "c(1, 2)"},
    };
    const size_t count = sizeof columns / sizeof columns[0];
    hand.cells.resize(2 * count);
    for (size_t k = 0; k < count; ++k) {
        hand.indicators.push_back(columns[k].name);
        hand.cells[k] = columns[k].first;
        // With 13 columns, the first code has cells 0 to 12 and the second 13 to 25.
        hand.cells[k + count] = columns[k].second;
    }
    _tagTKDATA data = hand.Data();
    SEXP list = PROTECT(tavrin_r::createlistbytkdata(0, &data, 0, 0, 0));
    SEXP frame = VECTOR_ELT(Element(list, "data"), 0);
    std::vector<std::string> expectedNames;
    for (const Column& column : columns) {
        if (column.column == nullptr) continue;
        // An empty name becomes Na_ with the indicator's position counted from 0. That is 12 here,
        // because BYTES and ODD count although they give no column.
        const std::string name = *column.name ? column.name : "Na_12";
        expectedNames.push_back(name);
        SEXP built = Element(frame, name.c_str());
        ASSERT_NE(built, R_NilValue) << name;
        EXPECT_EQ(Deparsed(built), column.column) << name;
    }
    EXPECT_EQ(Names(frame), expectedNames);
    EXPECT_EQ(StoredRowNames(frame), "c(\"A.SH\", \"B.SZ\")");
    UNPROTECT(1);
}

TEST_F(ResultListsTest, RepeatedNamesFollowRsRules) {
    HandRecord hand;
    hand.codes = {"A.SH"};
    hand.indicators = {"X", "X", "1st"};
    hand.dates = {"2024-01-02", "2024-01-02"};
    // One code, three indicators and two dates: the first frame holds 0, 1, 2 and the second 3, 4,
    // 5.
    for (int k = 0; k < 6; ++k) hand.cells.push_back(Cell(TKVT_INT, k));
    _tagTKDATA data = hand.Data();
    // Equal frame names keep both frames; equal column names are made unique as R makes them.
    SEXP list = PROTECT(tavrin_r::createlistbytkdata(0, &data, 0, 0, 0));
    SEXP frames = Element(list, "data");
    EXPECT_EQ(Names(frames), (std::vector<std::string>{"2024-01-02", "2024-01-02"}));
    // A name that starts with a digit is not valid in R and gets an X in front; the second X gets
    // a numbered suffix.
    EXPECT_EQ(Names(VECTOR_ELT(frames, 1)), (std::vector<std::string>{"X", "X.1", "X1st"}));
    EXPECT_EQ(Deparsed(VECTOR_ELT(VECTOR_ELT(frames, 1), 1)), "4L");
    UNPROTECT(1);
    // Rows named by the repeated date are refused as R refuses them; news rows are numbered.
    EXPECT_THROW(tavrin_r::createlistbytkdata(0, &data, 1, 0, 0), std::exception);
    SEXP news = PROTECT(tavrin_r::createlistbytkdata(0, &data, 1, 0, 1));
    EXPECT_EQ(StoredRowNames(VECTOR_ELT(Element(news, "data"), 0)), "c(NA, -2L)");
    UNPROTECT(1);
}

// One frame by code visits the record date by date, so a cell that widens its column late must
// refill the rows visited before it at their own positions, not in visit order.
TEST_F(ResultListsTest, OneFrameWidensLateColumnsAtEveryRowsPlace) {
    HandRecord hand;
    hand.codes = {"A.SH", "B.SZ"};
    hand.indicators = {"NUM", "TEXT"};
    hand.dates = {"d1", "d2", "d3"};
    // Cell (code c, date d): NUM an integer 10 * c + d, a double at the very last cell; TEXT empty
    // on the first date, then a text that repeats across codes and dates.
    for (int d = 0; d < 3; ++d) {
        for (int c = 0; c < 2; ++c) {
            // In record order NUM runs 0, 10, 1, 11, 2, 0.5, so it looks like an integer column
            // for five cells and turns double at the sixth.
            hand.cells.push_back(d == 2 && c == 1 ? Cell(TKVT_DOUBLE, 0.5) : Cell(TKVT_INT, 10 * c + d));
            hand.cells.push_back(d == 0 ? Cell(TKVT_EMPTY, 0) : hand.Text(d == 1 ? "k\xc3\xa9" : "k"));
        }
    }
    _tagTKDATA data = hand.Data();
    // Layout 0 puts rows by code, then date: the third NUM visited, 1, belongs in row 1, counted
    // from 0. Layout 1 keeps the order of the record.
    const struct {
        int by;
        const char* num;
        const char* text;
    } layouts[] = {
        {0, "c(0, 1, 2, 10, 11, 0.5)", "c(NA, \"k\xc3\xa9\", \"k\", NA, \"k\xc3\xa9\", \"k\")"},
        {1, "c(0, 10, 1, 11, 2, 0.5)", "c(NA, NA, \"k\xc3\xa9\", \"k\xc3\xa9\", \"k\", \"k\")"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.by);
        SEXP list = PROTECT(tavrin_r::createlistbytkdata(0, &data, layout.by, 1, 0));
        SEXP frame = Element(list, "data");
        EXPECT_EQ(Deparsed(Element(frame, "NUM")), layout.num);
        SEXP text = Element(frame, "TEXT");
        EXPECT_EQ(Deparsed(text), layout.text);
        for (R_xlen_t row = 0; row < XLENGTH(text); ++row) {
            SEXP cell = STRING_ELT(text, row);
            if (cell != NA_STRING) {
                // A second byte means the accented text, which must carry the UTF-8 mark; the
                // plain k must not.
                EXPECT_EQ(Rf_getCharCE(cell) == CE_UTF8, CHAR(cell)[1] != '\0') << row;
            }
        }
        UNPROTECT(1);
    }
}

// Texts are made once per distinct text; tables of few and of all-distinct texts (past the point
// where the cache of texts steps aside) keep every cell's own text, in UTF-8 and in GBK.
TEST_F(ResultListsTest, EveryTextCellKeepsItsOwnText) {
    struct CodePageCase {
        const char* codePage;
        std::string suffix;  // a non-ASCII character in the code page, and in UTF-8
        std::string suffixUtf8;
    };
    const CodePageCase codePages[] = {{"65001", "\xe4\xb8\xad", "\xe4\xb8\xad"}, {"936", "\xd6\xd0", "\xe4\xb8\xad"}};
    for (const CodePageCase& codePage : codePages) {
        // The setting decides how text bytes are read, so it must be in place before the list is
        // built. It is removed after the loops so that later tests run without it.
        setenv("TAVRIN_ANSI_CODEPAGE", codePage.codePage, 1);
        // The record has 6000 text cells: 3 uses each text 2000 times, 300 uses each 20 times, and
        // with 100000 no text occurs twice.
        for (int distinct : {3, 300, 100000}) {
            SCOPED_TRACE(std::string(codePage.codePage) + " " + std::to_string(distinct));
            HandRecord hand;
            hand.codes = {"A.SH", "B.SZ"};
            hand.indicators = {"NAME"};
            constexpr int kDates = 3000;
            // Must come before the first Text call, as 6000 texts exceed the 64 that the
            // constructor reserves.
            hand.texts.reserve(2 * kDates);
            std::vector<std::string> expected;  // by code, then date
            for (int d = 0; d < kDates; ++d) hand.dates.push_back(std::to_string(d));
            for (int d = 0; d < kDates; ++d) {
                for (int c = 0; c < 2; ++c) {
                    // Numbers the cells in record order: date 5 and code 1 give 11, and 11 % 3 =
                    // 2. Odd numbers take the non-ASCII suffix, so both kinds share a column.
                    const int n = (d * 2 + c) % distinct;
                    hand.cells.push_back(hand.Text("t" + std::to_string(n) + (n % 2 ? codePage.suffix : "")));
                }
            }
            // The loops are swapped against those above, because the frame is ordered by code
            // while the cells were laid down date by date.
            for (int c = 0; c < 2; ++c) {
                for (int d = 0; d < kDates; ++d) {
                    const int n = (d * 2 + c) % distinct;
                    expected.push_back("t" + std::to_string(n) + (n % 2 ? codePage.suffixUtf8 : ""));
                }
            }
            _tagTKDATA data = hand.Data();
            SEXP list = PROTECT(tavrin_r::createlistbytkdata(0, &data, 0, 1, 0));
            // The collection that follows would free a string that nothing holds, before the texts
            // are compared.
            Rf_defineVar(Rf_install(".probe"), list, R_GlobalEnv);
            tavrin_r::EvalR("gc()");  // the texts stay alive in their column
            SEXP names = Element(Element(list, "data"), "NAME");
            ASSERT_EQ(static_cast<size_t>(XLENGTH(names)), expected.size());
            for (R_xlen_t row = 0; row < XLENGTH(names); ++row) {
                ASSERT_EQ(CHAR(STRING_ELT(names, row)), expected[row]) << row;
                const bool ascii = expected[row].find('\xe4') == std::string::npos;
                ASSERT_EQ(Rf_getCharCE(STRING_ELT(names, row)) == CE_UTF8, !ascii) << row;
            }
            UNPROTECT(1);
        }
    }
    unsetenv("TAVRIN_ANSI_CODEPAGE");
}

// zrcsd against the library and the simulator in this process.
class ZrcsdSimTest : public session_calls_test::SessionSimTest {
protected:
    static void SetUpTestSuite() { tavrin_r::StartEmbeddedR(); }
};

// The double that R should show for a C cell, with R's NA for an empty one. An unexpected type
// marks the test as failed but lets the comparison go on.
double NumberOf(const _tagTKVARIENT& cell) {
    switch (cell.vtype) {
        case TKVT_EMPTY: return NA_REAL;
        case TKVT_INT: return cell.value.intValue;
        case TKVT_INT64: return static_cast<double>(cell.value.int64Value);
        case TKVT_FLOAT: return cell.value.floatValue;
        case TKVT_DOUBLE: return cell.value.doubleValue;
        default: ADD_FAILURE() << "csd cell of type " << cell.vtype; return 0;
    }
}

// R stores a missing integer as a reserved int value, which has to become NA_REAL here or it would
// pass for a large negative number. A column that is not integer is read as double.
double NumberAt(SEXP column, R_xlen_t row) {
    if (TYPEOF(column) == INTSXP) return INTEGER(column)[row] == NA_INTEGER ? NA_REAL : INTEGER(column)[row];
    return REAL(column)[row];
}

TEST_F(ZrcsdSimTest, ThreeLayoutsHoldTheValuesOfCsd) {
    ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    const char* codes = "600000.SH,000001.SZ";
    const char* indicators = "CLOSE,PCTCHG,VOLUME";
    _tagTKDATA* record = nullptr;
    ASSERT_EQ(csd(codes, indicators, "2024-01-01", "2024-03-31", "", &record), TK_SUCCESS);
    const R_xlen_t C = record->codeArray.size, I = record->indicatorArray.size, D = record->dateArray.size;
    ASSERT_TRUE(C == 2 && I == 3 && D > 50);

    for (const char* options : {"", "ORGANIZDATABY=DATE", "TOONEDATAFRAME=1", "TOONEDATAFRAME=1,ORGANIZDATABY=DATE"}) {
        SCOPED_TRACE(options);
        SEXP list = PROTECT(zrcsd(Rf_mkString(codes), Rf_mkString(indicators), Rf_mkString("2024-01-01"),
                                  Rf_mkString("2024-03-31"), Rf_mkString(options)));
        ASSERT_EQ(INTEGER(Element(list, "errcode"))[0], 0);
        SEXP data = Element(list, "data");
        const bool oneFrame = std::string(options).find("TOONEDATAFRAME=1") != std::string::npos;
        const bool byDate = std::string(options).find("ORGANIZDATABY=DATE") != std::string::npos;
        int compared = 0;
        for (R_xlen_t d = 0; d < D; ++d) {
            for (R_xlen_t c = 0; c < C; ++c) {
                for (R_xlen_t i = 0; i < I; ++i) {
                    // For i = 2, c = 1 and d = 3 this is 2 + 3 * (1 + 2 * 3) = 23.
                    const double expected = NumberOf(record->valueArray[i + I * (c + C * d)]);
                    double actual;
                    if (oneFrame) {
                        // The offset of 2 skips the columns ahead of the indicators. For c = 1 and
                        // d = 3 the row is 3 * 2 + 1 = 7 by date, and D + 3 by code.
                        actual = NumberAt(VECTOR_ELT(data, i + 2), byDate ? d * C + c : c * D + d);
                    } else if (byDate) {
                        // By date with separate frames means a frame per code whose rows are the
                        // dates; the default below swaps the two.
                        actual = NumberAt(VECTOR_ELT(VECTOR_ELT(data, c), i), d);
                    } else {
                        actual = NumberAt(VECTOR_ELT(VECTOR_ELT(data, d), i), c);
                    }
                    if (std::isnan(expected)) {
                        // ISNA accepts R's own NA, not just any NaN.
                        EXPECT_TRUE(ISNA(actual)) << c << " " << i << " " << d;
                    } else {
                        EXPECT_EQ(actual, expected) << c << " " << i << " " << d;
                        ++compared;
                    }
                }
            }
        }
        // More than half of the cells must have been numbers; otherwise a record of empty cells
        // would pass without one value compared.
        EXPECT_GT(compared, C * I * D / 2);
        UNPROTECT(1);
    }
    releasedata(record);
}

}  // namespace
