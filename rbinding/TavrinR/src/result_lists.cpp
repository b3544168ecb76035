/*
 * Turns the client library's result records into named R lists that start with the status. Each
 * converter fills a NamedList, and those with a table describe the record's flat value array as
 * FrameCells, sizes and steps only, so no cell is copied here. BuildColumns makes the columns from
 * that description and MakeDataFrame joins them into a data frame. A record whose cell count does
 * not fit its dimensions passes null cells on, which keeps the steps from running past the array.
 * Fresh R objects are shielded or stored in a protected list before the next allocation.
 */
#include "result_lists.h"

#include <Rcpp.h>

#include <string>
#include <utility>
#include <vector>

#include "column_builder.h"
#include "r_texts.h"

namespace tavrin_r {
namespace {

// A named list of at most eight elements, built element by element; the elements stay protected
// inside it until Finish.
class NamedList {
public:
    // The value is reachable from the protected list as soon as it is stored, so a caller may pass
    // one it has just allocated. Only the name's pointer is kept: it must outlive Finish, as the
    // string literals passed here do.
    void Add(const char* name, SEXP value) {
        SET_VECTOR_ELT(values_, count_, value);
        names_[count_++] = name;
    }
    // Copies the filled slots into a list of exactly that length, so a status alone gives two
    // elements and not eight. The result is unprotected on return: the caller returns it to R at
    // once or shields it.
    SEXP Finish() const {
        Rcpp::Shield<SEXP> out(Rf_lengthgets(values_, count_));
        Rcpp::Shield<SEXP> names(Rf_allocVector(STRSXP, count_));
        for (R_xlen_t k = 0; k < count_; ++k) SET_STRING_ELT(names, k, Rf_mkChar(names_[k]));
        Rf_setAttrib(out, R_NamesSymbol, names);
        return out;
    }

private:
    // A Shield pops the top of R's protect stack when it ends, so a NamedList has to be a local
    // variable that dies in reverse order of creation with the other Shields.
    Rcpp::Shield<SEXP> values_{Rf_allocVector(VECSXP, 8)};
    const char* names_[8] = {};
    R_xlen_t count_ = 0;
};

// Has to run before any other Add, since every list promises errcode and errmsg as its first two
// elements.
void AddStatus(NamedList& list, int code) {
    list.Add("errcode", Rf_ScalarInteger(code));
    Rcpp::Shield<SEXP> text(Rf_allocVector(STRSXP, 1));
    SET_STRING_ELT(text, 0, LibraryChar(geterrstring(code, 1)));
    list.Add("errmsg", text);
}

// The count must match exactly: 2 codes, 3 indicators and 4 dates need 24 cells. One more or less
// and the whole array is left unread, because the position of a cell could no longer be trusted.
bool UsableCells(const _tagTKDATA& data, size_t codes, size_t indicators, size_t dates) {
    return data.valueArray != nullptr && data.valueCount != 0 &&
           static_cast<size_t>(data.valueCount) == codes * indicators * dates;
}

// Follows the same rule as LibraryTexts, a missing array or negative size counting as zero, so the
// dimensions agree with the lengths of the text vectors made from the same arrays.
size_t Count(const TKStringArray& texts) { return texts.entries == nullptr || texts.size < 0 ? 0 : texts.size; }

// A named list of data frames: one per date (rows by code) or one per code (rows by date). Equal
// names keep every frame.
SEXP FramesPerKey(const _tagTKDATA& data, int by, int news, SEXP codeTexts, SEXP dateTexts) {
    const size_t codes = Count(data.codeArray), indicators = Count(data.indicatorArray), dates = Count(data.dateArray);
    const bool usable = UsableCells(data, codes, indicators, dates);
    const size_t frames = by == 0 ? dates : codes;
    const size_t rows = by == 0 ? codes : dates;
    SEXP frameNames = by == 0 ? dateTexts : codeTexts;
    SEXP rowNames = news ? R_NilValue : (by == 0 ? codeTexts : dateTexts);
    if (frames > 0 && rowNames != R_NilValue) CheckRowNames(rowNames);  // the same for every frame

    Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(frames)));
    // A frame's rows lie one after the other in the record: its cells start at the frame's first
    // cell and step over a row's cells (by code) or over a date's cells (by date).
    FrameCells cells;
    cells.columnCount = static_cast<int>(indicators);
    cells.outerCount = 1;
    cells.innerCount = rows;
    cells.cellInner = by == 0 ? indicators : indicators * codes;
    // With 2 codes, 3 indicators and 4 dates, by code a row steps 6 cells and a frame 3: code 1 on
    // date 2 starts at 3 + 2 * 6 = 15. By date the two steps change places, and the same cell is 2
    // * 6 + 1 * 3 = 15.
    const size_t frameStep = by == 0 ? indicators * codes : indicators;
    ColumnNames names;
    LibraryCharCache texts;
    for (size_t f = 0; f < frames; ++f) {
        cells.values = usable ? data.valueArray + f * frameStep : nullptr;
        FrameColumns columns = BuildColumns(cells, data.indicatorArray, texts);
        // Keeps the new columns alive until their frame is stored in the shielded outer list; it
        // is released again at the end of each round.
        Rcpp::Shield<SEXP> holder(columns.holder);
        SET_VECTOR_ELT(out, static_cast<R_xlen_t>(f),
                       MakeDataFrame({}, {}, columns, rowNames, static_cast<int>(rows), names));
    }
    Rf_setAttrib(out, R_NamesSymbol, frameNames);
    return out;
}

// A column of `rows` repeating each of `texts` `repeat` times in a row, the whole `cycles` times.
SEXP KeyColumn(SEXP texts, size_t rows, size_t repeat, size_t cycles) {
    // The number of rows must equal texts * repeat * cycles, as the loops write that many
    // elements. For A and B, repeat 2 and one cycle give A A B B; repeat 1 and two cycles give A B
    // A B.
    Rcpp::Shield<SEXP> column(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(rows)));
    const R_xlen_t count = XLENGTH(texts);
    R_xlen_t n = 0;
    for (size_t cycle = 0; cycle < cycles; ++cycle) {
        for (R_xlen_t k = 0; k < count; ++k) {
            SEXP text = STRING_ELT(texts, k);
            for (size_t r = 0; r < repeat; ++r) SET_STRING_ELT(column, n++, text);
        }
    }
    return column;
}

// One data frame for the whole table: CODES and DATES (or DATES and CODES) first, rows 1..N.
SEXP OneFrame(const _tagTKDATA& data, int by, SEXP codeTexts, SEXP dateTexts) {
    const size_t codes = Count(data.codeArray), indicators = Count(data.indicatorArray), dates = Count(data.dateArray);
    const size_t rows = codes * dates;
    // Rows by code (by 0: row code * dates + date) or by date (row date * codes + code); the
    // cells are visited dates outer, codes inner, as they lie in the record.
    FrameCells cells;
    cells.values = UsableCells(data, codes, indicators, dates) ? data.valueArray : nullptr;
    cells.columnCount = static_cast<int>(indicators);
    cells.outerCount = dates;
    cells.innerCount = codes;
    // With 2 codes and 4 dates, code 1 on date 2 lands in row 2 * 1 + 1 * 4 = 6 by code, and in
    // row 2 * 2 + 1 * 1 = 5 by date.
    cells.rowOuter = by == 0 ? 1 : codes;
    cells.rowInner = by == 0 ? dates : 1;
    cells.cellOuter = indicators * codes;
    cells.cellInner = indicators;
    // The key columns must follow the row steps above: the outer key repeats in runs, the inner
    // one cycles. Changing one without the other would label values with the wrong code or date.
    Rcpp::Shield<SEXP> codeColumn(by == 0 ? KeyColumn(codeTexts, rows, dates, 1) : KeyColumn(codeTexts, rows, 1, dates));
    Rcpp::Shield<SEXP> dateColumn(by == 0 ? KeyColumn(dateTexts, rows, 1, codes) : KeyColumn(dateTexts, rows, codes, 1));
    LibraryCharCache texts;
    FrameColumns columns = BuildColumns(cells, data.indicatorArray, texts);
    Rcpp::Shield<SEXP> holder(columns.holder);
    ColumnNames names;
    if (by == 0) {
        return MakeDataFrame({codeColumn, dateColumn}, {"CODES", "DATES"}, columns, R_NilValue, static_cast<int>(rows), names);
    }
    return MakeDataFrame({dateColumn, codeColumn}, {"DATES", "CODES"}, columns, R_NilValue, static_cast<int>(rows), names);
}

SEXP EmptyTexts(R_xlen_t count) {
    Rcpp::Shield<SEXP> out(Rf_allocVector(STRSXP, count));
    for (R_xlen_t k = 0; k < count; ++k) SET_STRING_ELT(out, k, R_BlankString);
    return out;
}

}  // namespace

SEXP createlist(int code) {
    NamedList list;
    AddStatus(list, code);
    return list.Finish();
}

SEXP createlistbytkdata(int code, const _tagTKDATA* data, int by, int oneFrame, int news) {
    NamedList list;
    AddStatus(list, code);
    // A failure keeps the three key elements as zero-length vectors but has no data element.
    if (code != 0 || data == nullptr) {
        list.Add("code", EmptyTexts(0));
        list.Add("indicator", EmptyTexts(0));
        list.Add("date", EmptyTexts(0));
        return list.Finish();
    }
    Rcpp::Shield<SEXP> codeTexts(LibraryTexts(data->codeArray));
    Rcpp::Shield<SEXP> dateTexts(LibraryTexts(data->dateArray));
    list.Add("code", codeTexts);
    if (oneFrame) {
        const size_t indicators = Count(data->indicatorArray);
        // These names repeat the column order of OneFrame, the two keys before the indicators, and
        // must change together with it.
        Rcpp::Shield<SEXP> names(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(indicators + 2)));
        SET_STRING_ELT(names, 0, Rf_mkChar(by == 0 ? "CODES" : "DATES"));
        SET_STRING_ELT(names, 1, Rf_mkChar(by == 0 ? "DATES" : "CODES"));
        for (size_t k = 0; k < indicators; ++k) {
            SET_STRING_ELT(names, static_cast<R_xlen_t>(k + 2), LibraryChar(data->indicatorArray.entries[k]));
        }
        list.Add("indicator", names);
    } else {
        list.Add("indicator", LibraryTexts(data->indicatorArray));
    }
    list.Add("date", dateTexts);
    // OneFrame takes no news flag, since its rows are numbered in either case.
    list.Add("data", oneFrame ? OneFrame(*data, by, codeTexts, dateTexts)
                              : FramesPerKey(*data, by, news, codeTexts, dateTexts));
    return list.Finish();
}

SEXP createlistbytkctrdata(int code, const _tagTKCtrData* table) {
    NamedList list;
    // The code does not decide about the data here: unlike the table list, a failed report still
    // gets a data element, built from whatever table came with it.
    AddStatus(list, code);
    FrameCells cells;
    TKStringArray names{nullptr, 0};
    if (table != nullptr && table->rowCount > 0 && table->columnCount > 0) {
        const size_t rows = static_cast<size_t>(table->rowCount), columns = static_cast<size_t>(table->columnCount);
        const bool usable = table->valueArray != nullptr && static_cast<size_t>(table->valueCount) == rows * columns;
        cells.values = usable ? table->valueArray : nullptr;
        cells.columnCount = table->columnCount;
        cells.outerCount = 1;
        cells.innerCount = rows;
        cells.cellInner = columns;
        names = table->columnNames;
    } else if (table != nullptr && table->columnCount > 0) {
        cells.columnCount = table->columnCount;  // no rows: the columns, empty
        names = table->columnNames;
    }
    LibraryCharCache texts;
    FrameColumns columns = BuildColumns(cells, names, texts);
    Rcpp::Shield<SEXP> holder(columns.holder);
    ColumnNames repair;
    list.Add("data", MakeDataFrame({}, {}, columns, R_NilValue, static_cast<int>(cells.Rows()), repair));
    return list.Finish();
}

SEXP createlistbytkmsg(const _tagTKMSG* message) {
    const int code = message != nullptr ? message->err : TK_ERR_INTERNAL;
    Rcpp::Shield<SEXP> table(createlistbytkdata(code, message != nullptr ? message->data : nullptr, 0, 0, 0));
    const char* tailNames[] = {"version", "msgtype", "requestid", "serialid"};
    const int tail[] = {message ? message->version : 0, message ? message->msgtype : 0,
                        message ? message->requestid : 0, message ? message->serialid : 0};
    // Six elements when the table list has data, five when it has none, so the four added below
    // shift by one; R code should read them by name.
    const R_xlen_t head = Rf_xlength(table);
    Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, head + 4));
    Rcpp::Shield<SEXP> names(Rf_allocVector(STRSXP, head + 4));
    // Needs no Shield: the names belong to the shielded table.
    SEXP headNames = Rf_getAttrib(table, R_NamesSymbol);
    for (R_xlen_t k = 0; k < head; ++k) {
        SET_VECTOR_ELT(out, k, VECTOR_ELT(table, k));
        SET_STRING_ELT(names, k, STRING_ELT(headNames, k));
    }
    for (R_xlen_t k = 0; k < 4; ++k) {
        SET_VECTOR_ELT(out, head + k, Rf_ScalarInteger(tail[k]));
        SET_STRING_ELT(names, head + k, Rf_mkChar(tailNames[k]));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    return out;
}

SEXP CountList(int code, int count) {
    NamedList list;
    AddStatus(list, code);
    list.Add("code", EmptyTexts(1));
    list.Add("indicator", EmptyTexts(1));
    list.Add("date", EmptyTexts(1));
    Rcpp::Shield<SEXP> data(Rf_allocVector(VECSXP, 1));
    // A failed call reports 0 whatever count was passed, and data is present either way.
    SET_VECTOR_ELT(data, 0, Rf_ScalarInteger(code == 0 ? count : 0));
    Rf_setAttrib(data, R_NamesSymbol, Rf_mkString("num"));
    list.Add("data", data);
    return list.Finish();
}

}  // namespace tavrin_r
