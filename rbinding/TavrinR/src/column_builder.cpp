/*
 * Turns the typed cells of a result record into R vectors and joins them into a data frame.
 * BuildColumns sweeps the cells once, settles each column's type as it goes and rebuilds a column
 * when a wider cell turns up. MakeDataFrame then puts the prefix columns in front and sets names,
 * row names and class. Between the two calls the caller must protect the returned holder, or R's
 * garbage collector may reclaim the columns.
 */
#include "column_builder.h"

#include <Rcpp.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "option_args.h"
#include "r_texts.h"

namespace tavrin_r {
namespace {

SEXPTYPE VectorType(CellKind kind) {
    switch (kind) {
        case CellKind::Logical: return LGLSXP;
        case CellKind::Double: return REALSXP;
        case CellKind::Character: return STRSXP;
        default: return INTSXP;  // integer cells, and the all-NA column
    }
}

double NumberOf(const _tagTKVARIENT& cell) {
    switch (cell.vtype) {
        case TKVT_BOOL: return cell.value.boolValue != 0 ? 1 : 0;
        case TKVT_SHORT: return cell.value.shortValue;
        case TKVT_USHORT: return cell.value.ushortValue;
        case TKVT_INT: return cell.value.intValue;
        case TKVT_UINT: return cell.value.uintValue;
        // A double holds whole numbers exactly only up to 2^53, so 9007199254740993 reads as
        // 9007199254740992.
        case TKVT_INT64: return static_cast<double>(cell.value.int64Value);
        case TKVT_UINT64: return static_cast<double>(cell.value.uint64Value);
        case TKVT_FLOAT: return cell.value.floatValue;
        default: return cell.value.doubleValue;
    }
}

// The text of a cell in a character column. Numbers and logicals take R's own text for them
// (as.character), so a widened column reads as R would print it.
SEXP TextOf(const _tagTKVARIENT& cell, CellKind kind, LibraryCharCache& texts) {
    switch (kind) {
        case CellKind::Character:
            if (cell.vtype == TKVT_CHAR) {
                // This cell type carries its single character in the value, not in a text buffer,
                // so a terminated string is made here.
                const char one[2] = {static_cast<char>(cell.value.charValue), '\0'};
                return LibraryChar(one, texts.CodePage());
            }
            return texts.Get(cell.buffer.pChar);
        case CellKind::Logical: return Rf_mkChar(cell.value.boolValue != 0 ? "TRUE" : "FALSE");
        case CellKind::Integer: return Rf_mkChar(to_str(static_cast<int>(NumberOf(cell))).c_str());
        case CellKind::Double: {
            // The coercion allocates, so the number needs protection meanwhile. The string
            // returned is no longer protected once the shields end; PutCell stores it in the
            // column at once.
            Rcpp::Shield<SEXP> number(Rf_ScalarReal(NumberOf(cell)));
            Rcpp::Shield<SEXP> text(Rf_coerceVector(number, STRSXP));
            return STRING_ELT(text, 0);
        }
        default: return NA_STRING;
    }
}

// Writes one cell in the column's type, which must be at least as wide as the cell's: TRUE becomes
// 1 in a double column and "TRUE" in a character column. A null, empty or skipped cell becomes the
// NA of the column's type.
void PutCell(SEXP column, CellKind columnKind, R_xlen_t row, const _tagTKVARIENT* cell, LibraryCharCache& texts) {
    const CellKind kind = cell == nullptr ? CellKind::Empty : KindOfType(cell->vtype);
    const bool missing = kind == CellKind::Empty || kind == CellKind::Skip;
    switch (columnKind) {
        case CellKind::Logical:
            LOGICAL(column)[row] = missing ? NA_LOGICAL : (cell->value.boolValue != 0);
            break;
        case CellKind::Double:
            REAL(column)[row] = missing ? NA_REAL : NumberOf(*cell);
            break;
        case CellKind::Character:
            SET_STRING_ELT(column, row, missing ? NA_STRING : TextOf(*cell, kind, texts));
            break;
        case CellKind::Integer:
            INTEGER(column)[row] = missing ? NA_INTEGER : static_cast<int>(NumberOf(*cell));
            break;
        default:
            INTEGER(column)[row] = NA_INTEGER;
    }
}

std::string ColumnName(const TKStringArray& names, int column) {
    if (names.entries != nullptr && column < names.size) {
        const char* text = names.entries[column].pChar;
        if (text != nullptr && text[0] != '\0') return text;
    }
    // The index counts from 0, so a third column without a text is named "Na_2".
    return "Na_" + to_str(column);
}

// A character vector of names: texts of the library's code page marked UTF-8.
SEXP NameVector(const std::vector<std::string>& names) {
    Rcpp::Shield<SEXP> out(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(names.size())));
    for (size_t k = 0; k < names.size(); ++k) SET_STRING_ELT(out, static_cast<R_xlen_t>(k), LibraryChar(names[k].c_str()));
    return out;
}

}  // namespace

CellKind KindOfType(int vtype) {
    switch (vtype) {
        case TKVT_EMPTY: return CellKind::Empty;
        case TKVT_CHAR:
        case TKVT_TEXT:
        case TKVT_TEXT2: return CellKind::Character;
        case TKVT_BOOL: return CellKind::Logical;
        case TKVT_SHORT:
        case TKVT_USHORT:
        case TKVT_INT: return CellKind::Integer;
        // R's integer is signed and 32 bits wide; an unsigned 4000000000 would not fit, so this
        // type and the 64-bit ones become doubles.
        case TKVT_UINT:
        case TKVT_INT64:
        case TKVT_UINT64:
        case TKVT_FLOAT:
        case TKVT_DOUBLE: return CellKind::Double;
        // Skip is below Empty in the enum's order, so such a cell can never widen a column.
        default: return CellKind::Skip;
    }
}

FrameColumns BuildColumns(const FrameCells& cells, const TKStringArray& names, LibraryCharCache& texts) {
    const int columnCount = cells.columnCount;
    const R_xlen_t rows = static_cast<R_xlen_t>(cells.Rows());
    // A column is made at its first non-empty cell, in that cell's kind; a wider cell later makes
    // it again in the wider kind and fills in the rows visited so far (rare: mixed cell types).
    struct Column {
        CellKind kind = CellKind::Empty;
        bool skipped = false;
        SEXP vector = nullptr;  // kept in `holder` once made
        double* reals = nullptr;  // the numbers of a double column
    };
    std::vector<Column> columns(columnCount);
    Rcpp::Shield<SEXP> holder(Rf_allocVector(VECSXP, columnCount));
    auto make = [&](int k, CellKind kind) {
        Column& column = columns[k];
        column.kind = kind;
        // R leaves the numbers of a new vector unset, so each row must be written: the earlier
        // ones by the refill in putOther, the rest by the sweep.
        column.vector = Rf_allocVector(VectorType(kind), rows);
        // Storing the vector in the protected list keeps it alive; a narrower one it replaces is
        // released, so no pointer to that one may be used afterwards.
        SET_VECTOR_ELT(holder, k, column.vector);
        column.reals = kind == CellKind::Double ? REAL(column.vector) : nullptr;
    };
    // Calls visit(row, first cell) for the first `count` visits.
    auto forVisits = [&cells](size_t count, auto visit) {
        // With innerCount 4 and a count of 6, the first outer step makes 4 visits and the second
        // the remaining 2.
        for (size_t outer = 0; outer < cells.outerCount && count > 0; ++outer) {
            const size_t inners = std::min(cells.innerCount, count);
            for (size_t inner = 0; inner < inners; ++inner) {
                visit(static_cast<R_xlen_t>(outer * cells.rowOuter + inner * cells.rowInner),
                      cells.values + outer * cells.cellOuter + inner * cells.cellInner);
            }
            count -= inners;
        }
    };
    // A cell the fast paths below do not take: it may widen, leave out or make its column.
    auto putOther = [&](int k, R_xlen_t row, const _tagTKVARIENT* cell, size_t visited) {
        Column& column = columns[k];
        const CellKind kind = KindOfType(cell->vtype);
        if (kind == CellKind::Skip) {
            column.skipped = true;
        } else if (kind > column.kind) {
            // The refill reads the record again, not the narrower vector, so no original type is
            // lost: cells TRUE, 2 and "x" end as "TRUE", "2" and "x", although TRUE had been
            // stored as 1 in between. The current row is not among the visited ones and is written
            // after the refill.
            make(k, kind);
            forVisits(visited, [&](R_xlen_t before, const _tagTKVARIENT* first) {
                PutCell(column.vector, kind, before, first + k * cells.columnStride, texts);
            });
        }
        // While the column has no vector, empty and skipped cells write nothing; a later refill
        // turns them into NA.
        if (column.vector != nullptr) PutCell(column.vector, column.kind, row, cell, texts);
    };
    // One sweep over the cells in record order; doubles and texts, the common cells, go straight
    // into columns of their own kind.
    if (cells.values != nullptr) {
        size_t visited = 0;
        forVisits(cells.Rows(), [&](R_xlen_t row, const _tagTKVARIENT* first) {
            const _tagTKVARIENT* cell = first;
            for (int k = 0; k < columnCount; ++k, cell += cells.columnStride) {
                Column& column = columns[k];
                // The test of the column's kind matters as much as that of the cell: before the
                // first double, reals is null, and in a character column the number has to become
                // text.
                if (cell->vtype == TKVT_DOUBLE && column.kind == CellKind::Double) {
                    column.reals[row] = cell->value.doubleValue;
                } else if ((cell->vtype == TKVT_TEXT || cell->vtype == TKVT_TEXT2) && column.kind == CellKind::Character) {
                    SET_STRING_ELT(column.vector, row, texts.Get(cell->buffer.pChar));
                } else {
                    putOther(k, row, cell, visited);
                }
            }
            // Counted only after all columns of the row are done, so a refill never covers the row
            // in progress.
            ++visited;
        });
    }

    FrameColumns out;
    for (int k = 0; k < columnCount; ++k) {
        Column& column = columns[k];
        // No vector means that no cell was wider than Empty, or that there were no cells to sweep.
        if (column.vector == nullptr) {
            if (column.skipped) continue;  // byte strings only: no column
            make(k, CellKind::Empty);
            std::fill_n(INTEGER(column.vector), rows, NA_INTEGER);
        }
        out.columns.push_back(column.vector);
        // Named by its place in the record, so a left-out column does not shift the names of those
        // after it.
        out.names.push_back(ColumnName(names, k));
    }
    out.holder = holder;
    return out;
}

void CheckRowNames(SEXP rowNames) {
    std::unordered_set<SEXP> seen;
    const R_xlen_t count = XLENGTH(rowNames);
    seen.reserve(static_cast<size_t>(count));
    for (R_xlen_t k = 0; k < count; ++k) {
        SEXP name = STRING_ELT(rowNames, k);
        if (name == NA_STRING) throw std::runtime_error("missing values in 'row.names' are not allowed");
        // Comparing pointers is enough because R keeps one shared object for equal strings of the
        // same encoding; "A", "B", "A" fails at the third.
        if (!seen.insert(name).second) throw std::runtime_error("duplicate 'row.names' are not allowed");
    }
}

SEXP ColumnNames::Repaired(const std::vector<std::string>& names) {
    // The null test covers the first call, when an empty list of names would equal the initial
    // last_.
    if (repaired_.isNULL() || names != last_) {
        Rcpp::Shield<SEXP> raw(NameVector(names));
        repaired_ = RepairedNames(raw);
        // Set only after the repair has succeeded, so an error there cannot leave new names paired
        // with an old result.
        last_ = names;
    }
    return repaired_;
}

SEXP MakeDataFrame(const std::vector<SEXP>& prefix, const std::vector<std::string>& prefixNames,
                   const FrameColumns& columns, SEXP rowNames, int rows, ColumnNames& repair) {
    const R_xlen_t count = static_cast<R_xlen_t>(prefix.size() + columns.columns.size());
    Rcpp::Shield<SEXP> frame(Rf_allocVector(VECSXP, count));
    std::vector<std::string> names(prefixNames);
    names.insert(names.end(), columns.names.begin(), columns.names.end());
    R_xlen_t at = 0;
    for (SEXP column : prefix) SET_VECTOR_ELT(frame, at++, column);
    for (SEXP column : columns.columns) SET_VECTOR_ELT(frame, at++, column);
    // Prefix and record names are repaired together, so a name occurring in both is made unique as
    // well.
    Rf_setAttrib(frame, R_NamesSymbol, repair.Repaired(names));

    if (rowNames != R_NilValue) {
        Rf_setAttrib(frame, R_RowNamesSymbol, rowNames);
    } else {
        // R's short form for automatic row names is NA followed by the negative count, here NA and
        // -3 for three rows; a frame without rows takes an empty integer vector.
        Rcpp::Shield<SEXP> compact(Rf_allocVector(INTSXP, rows > 0 ? 2 : 0));
        if (rows > 0) {
            INTEGER(compact)[0] = NA_INTEGER;
            INTEGER(compact)[1] = -rows;
        }
        Rf_setAttrib(frame, R_RowNamesSymbol, compact);
    }
    Rf_setAttrib(frame, R_ClassSymbol, Rf_mkString("data.frame"));
    return frame;
}

}  // namespace tavrin_r
