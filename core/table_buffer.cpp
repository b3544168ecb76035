#include "core/table_buffer.h"

#include <climits>
#include <cstring>

namespace tavrin {

TKErrorCode CTableBuffer::Prepare(int64_t rows, int64_t columns) {
    arena_.FreeAll();
    cells_ = nullptr;
    rows_ = columns_ = cellCount_ = 0;
    if (rows <= 0 || columns <= 0) {
        return TK_ERR_PARAMETER;
    }
    // Row and column counts come from requests; their product must stay a valid int count.
    if (rows > INT_MAX / columns) {
        return TK_ERR_OUT_OF_MEMORY;
    }
    int64_t count = rows * columns;
    if (count > cchunk::kMaxBytes / kArenaBytesPerCell || !arena_.Init(count * kArenaBytesPerCell) ||
        !arena_.AllocCells(&cells_, count)) {
        arena_.FreeAll();
        cells_ = nullptr;
        return TK_ERR_OUT_OF_MEMORY;
    }
    rows_ = static_cast<int>(rows);
    columns_ = static_cast<int>(columns);
    cellCount_ = static_cast<int>(count);
    return TK_SUCCESS;
}

TKErrorCode CTableBuffer::Reset() {
    if (cells_ == nullptr) {
        return TK_ERR_INTERNAL;
    }
    arena_.Reset();
    cells_ = nullptr;
    if (!arena_.AllocCells(&cells_, cellCount_)) {
        rows_ = columns_ = cellCount_ = 0;
        return TK_ERR_OUT_OF_MEMORY;
    }
    return TK_SUCCESS;
}

namespace {

// Empties cells in place; each keeps its text slot.
void EmptyCells(tablecell* first, tablecell* end) {
    // Member by member: a begin pack empties rows many times a second, and the padding that a
    // whole-cell assignment would also clear is never read.
    for (tablecell* cell = first; cell != end; ++cell) {
        cell->filled = 0;
        cell->value.vtype = TKVT_EMPTY;
        cell->value.value.int64Value = 0;
        if (cell->value.buffer.pChar == nullptr) cell->value.buffer.length = 0;
    }
}

}  // namespace

TKErrorCode CTableBuffer::ClearCells() {
    if (cells_ == nullptr) {
        return TK_ERR_INTERNAL;
    }
    EmptyCells(cells_, cells_ + cellCount_);
    return TK_SUCCESS;
}

TKErrorCode CTableBuffer::ClearRow(int row) {
    if (cells_ == nullptr) {
        return TK_ERR_INTERNAL;
    }
    if (row < 0 || row >= rows_) {
        return TK_ERR_OUT_OF_BOUNDS;
    }
    tablecell* const first = cells_ + static_cast<int64_t>(row) * columns_;
    EmptyCells(first, first + columns_);
    return TK_SUCCESS;
}

TKErrorCode CTableBuffer::SetCell(int row, int column, const tablecell& cell) {
    if (cells_ == nullptr || cellCount_ == 0) {
        return TK_ERR_INTERNAL;
    }
    tablecell* stored = Cell(row, column);
    if (stored == nullptr) {
        return TK_ERR_OUT_OF_BOUNDS;
    }
    // A cell keeps the text slot it was first given: a subscription rewrites its cells for as
    // long as it lives, and a new slot per text would grow the arena without end.
    char* const slot = stored->value.buffer.pChar;
    const int slotBytes = slot != nullptr ? stored->value.buffer.length : 0;
    *stored = cell;
    const TKString& text = cell.value.buffer;
    if (text.pChar != nullptr) {
        char* copy = nullptr;
        if (text.length == 0) {
            // An empty byte string has nothing to copy; it must not point into the caller's memory.
            stored->value.buffer.pChar = nullptr;
        } else if (slot != nullptr && slotBytes >= text.length) {
            std::memmove(slot, text.pChar, static_cast<size_t>(text.length));
            stored->value.buffer.pChar = slot;
        } else if (!arena_.AllocBytes(&copy, text.length)) {
            stored->value.buffer = TKString{};
            return TK_ERR_OUT_OF_MEMORY;
        } else {
            std::memcpy(copy, text.pChar, static_cast<size_t>(text.length));
            stored->value.buffer.pChar = copy;
        }
    }
    if (text.pChar == nullptr && slot != nullptr && cell.value.vtype == TKVT_EMPTY) {
        stored->value.buffer = TKString{slot, slotBytes};  // an empty text keeps its slot for the next
    }
    stored->filled = 1;
    return TK_SUCCESS;
}

// The cell at row x columns + column, or null when that index falls outside the cells.
tablecell* CTableBuffer::Cell(int row, int column) const {
    if (cells_ == nullptr) {
        return nullptr;
    }
    int64_t index = static_cast<int64_t>(row) * columns_ + column;
    if (index < 0 || index >= cellCount_) {
        return nullptr;
    }
    return cells_ + index;
}

}  // namespace tavrin
