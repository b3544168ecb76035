#pragma once
// Data frame columns from the typed cells of a result record, built directly (no R call per frame).
//
// A column's R type is the widest of its non-empty cells, logical < integer < double < character
// (a text cell of a numeric column would otherwise leave it short); a column with no non-empty
// cell is integer NA; a column whose non-empty cells are all byte strings (or of unknown types)
// is left out.
#include <Rcpp.h>

#include <string>
#include <vector>

#include "TavrinAPI.h"

namespace tavrin_r {

enum class CellKind { Skip = -1, Empty = 0, Logical = 1, Integer = 2, Double = 3, Character = 4 };

CellKind KindOfType(int vtype);

// A frame's cells: row r holds the cells values[rowBase[r] + column * columnStride]; the columns
// are the record's indicators (or table columns), each named by its text or "Na_<index>".
struct FrameCells {
    const _tagTKVARIENT* values = nullptr;  // null: the record is malformed, every column NA
    std::vector<size_t> rowBase;
    // The rows in the order their cells lie in the record, when that is not row order (one frame
    // by code: codes outer in the frame, dates outer in the record); empty: row order.
    std::vector<size_t> visit;
    size_t columnStride = 1;
    int columnCount = 0;
};

// The columns of a frame, in column order, with their names (before repair); left-out columns are
// missing from both.
struct FrameColumns {
    std::vector<SEXP> columns;  // protected by `holder`
    std::vector<std::string> names;
    SEXP holder = R_NilValue;   // a list owning the columns; protect it while in use
};

// Builds the columns; `names` gives each column's text. The returned holder is unprotected.
FrameColumns BuildColumns(const FrameCells& cells, const TKStringArray& names);

// Column names repaired as R's data frames repair them (make.names, unique), asked of R once for
// every run of frames with the same names.
class ColumnNames {
public:
    SEXP Repaired(const std::vector<std::string>& names);

private:
    std::vector<std::string> last_;
    Rcpp::RObject repaired_;
};

// Returns a data frame of `columns` with `rowNames` (a character vector; duplicates raise an
// error) or, when null, the compact row names 1..rows. `prefix` columns go first.
SEXP MakeDataFrame(const std::vector<SEXP>& prefix, const std::vector<std::string>& prefixNames,
                   const FrameColumns& columns, SEXP rowNames, int rows, ColumnNames& names);

}  // namespace tavrin_r
