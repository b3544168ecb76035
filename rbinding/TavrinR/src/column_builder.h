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
#include "r_texts.h"

namespace tavrin_r {

enum class CellKind { Skip = -1, Empty = 0, Logical = 1, Integer = 2, Double = 3, Character = 4 };

CellKind KindOfType(int vtype);

// A frame's cells, visited in the order they lie in the record: visit (outer, inner) fills row
// outer * rowOuter + inner * rowInner from the cells values[outer * cellOuter + inner * cellInner +
// column * columnStride]. The columns are the record's indicators (or table columns), each named
// by its text or "Na_<index>".
struct FrameCells {
    const _tagTKVARIENT* values = nullptr;  // null: the record is malformed, every column NA
    size_t outerCount = 0, innerCount = 0;  // rows: outerCount * innerCount
    size_t rowOuter = 0, rowInner = 1;
    size_t cellOuter = 0, cellInner = 0;
    size_t columnStride = 1;
    int columnCount = 0;

    size_t Rows() const { return outerCount * innerCount; }
};

// The columns of a frame, in column order, with their names (before repair); left-out columns are
// missing from both.
struct FrameColumns {
    std::vector<SEXP> columns;  // protected by `holder`
    std::vector<std::string> names;
    SEXP holder = R_NilValue;   // a list owning the columns; protect it while in use
};

// Builds the columns; `names` gives each column's text, `texts` makes the text cells' strings. The
// returned holder is unprotected.
FrameColumns BuildColumns(const FrameCells& cells, const TKStringArray& names, LibraryCharCache& texts);

// Column names repaired as R's data frames repair them (make.names, unique), asked of R once for
// every run of frames with the same names.
class ColumnNames {
public:
    SEXP Repaired(const std::vector<std::string>& names);

private:
    std::vector<std::string> last_;
    Rcpp::RObject repaired_;
};

// Raises R's error for row names that are missing or repeated.
void CheckRowNames(SEXP rowNames);

// Returns a data frame of `columns` with `rowNames` (a character vector the caller has passed
// through CheckRowNames) or, when null, the compact row names 1..rows. `prefix` columns go first.
SEXP MakeDataFrame(const std::vector<SEXP>& prefix, const std::vector<std::string>& prefixNames,
                   const FrameColumns& columns, SEXP rowNames, int rows, ColumnNames& names);

}  // namespace tavrin_r
