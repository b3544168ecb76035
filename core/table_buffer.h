#pragma once
// The table of cells that a subscription decoder fills, by row and column, before it builds a
// result record. Cells and the bytes of their strings live in the table's own arena.
#include <cstdint>

#include "core/result_arena.h"
#include "interface/TavrinAPI.h"

namespace tavrin {

// One cell: set to 1 once a value has been stored (the owner clears it when delivered).
struct tablecell {
    char filled;
    _tagTKVARIENT value;
};
static_assert(sizeof(tablecell) == 40, "a table cell is 40 bytes");

class CTableBuffer {
public:
    // Arena bytes reserved per cell: the cell and room for its string bytes.
    static constexpr int64_t kArenaBytesPerCell = 60;

    CTableBuffer() = default;
    virtual ~CTableBuffer() = default;
    CTableBuffer(const CTableBuffer&) = delete;
    CTableBuffer& operator=(const CTableBuffer&) = delete;

    // The owner's preparation: rows x columns empty cells. 10003003 when there is no cell,
    // 10000003 when the memory cannot be had; a previous table is dropped either way.
    TKErrorCode Prepare(int64_t rows, int64_t columns);

    // Empties every cell of the prepared table, keeping its memory for reuse. 10000007 without cells.
    TKErrorCode Reset();
    // Empties every cell in place, each keeping its text slot: for tables refilled again and again
    // (a subscription's begin packs), whose text bytes then never grow. 10000007 without cells.
    TKErrorCode ClearCells();
    // ClearCells for one row. 10000007 without cells, 10000008 for a row outside the table.
    TKErrorCode ClearRow(int row);

    // Copies the cell, and its string bytes, to (row, column) and marks it filled.
    // 10000007 without cells, 10000008 outside the table, 10000003 when the bytes find no room.
    TKErrorCode SetCell(int row, int column, const tablecell& cell);

    int Rows() const { return rows_; }
    int Columns() const { return columns_; }
    int CellCount() const { return cellCount_; }
    tablecell* Cells() const { return cells_; }
    tablecell* Cell(int row, int column) const;

private:
    int rows_ = 0;
    int columns_ = 0;
    clistchunkwraper arena_;
    tablecell* cells_ = nullptr;
    int cellCount_ = 0;
};

}  // namespace tavrin
