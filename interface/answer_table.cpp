/*
 * Converts parsed answer tables into result values, with column picking, dropping and moving on
 * the way. Cells lie row after row in one vector, so cell (row, column) sits at row * columns +
 * column, and any change to the columns must touch every row. A request usually finds or selects
 * columns by name first and then calls ToVariants, which walks the cells once and takes each
 * cell's meaning from its column's wire type. The number texts at the end all go through one
 * stream helper, except GMP integers, which are written into a buffer of their own.
 */
#include "interface/answer_table.h"

#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>

#include "interface/answer_decoder.h"

namespace tavrin {
namespace {

constexpr TKErrorCode kOutOfBounds = TK_ERR_OUT_OF_BOUNDS;

bool EqualsNoCase(std::string_view a, std::string_view b);

template <typename T>
std::string StreamText(T value) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());  // a host's global locale must not group digits
    stream << value;
    return stream.str();
}

}  // namespace

// ---- Cells ---------------------------------------------------------------------------------

TKErrorCode AnswerCell::ToVariant(int columnWireType, _tagTKVARIENT& variant, clistchunkwraper* arena) const {
    // Checked before the type is looked at, so even a number cell, which takes nothing from the
    // arena, fails without one.
    if (arena == nullptr) return kInternal;
    std::memcpy(variant.value.raw, value.raw, sizeof value.raw);
    if (IsTextWire(columnWireType)) {
        // An empty text becomes an empty value and costs no arena space.
        if (text.empty()) {
            variant.vtype = TKVT_EMPTY;
            return kOk;
        }
        if (TKErrorCode code = CopyTextToEntry(*arena, text, variant.buffer)) return code;
        variant.vtype = TKVT_TEXT;
        return kOk;
    }
    const int vtype = VariantTypeOfWire(columnWireType);
    // A number that stands for "no value" in its wire type is zeroed as well as marked empty, so
    // the marker's bits do not reach the caller.
    if (vtype == TKVT_EMPTY || IsEmptyLimitValue(columnWireType, value.raw)) {
        variant.vtype = TKVT_EMPTY;
        variant.value.uint64Value = 0;
        return kOk;
    }
    variant.vtype = vtype;
    return kOk;
}

// ---- Tables --------------------------------------------------------------------------------

int64_t AnswerTable::RowCount() const {
    // Without columns the division would be by zero; such a table counts as having no rows.
    return columnNames.empty() ? 0 : static_cast<int64_t>(cells.size() / columnNames.size());
}

int AnswerTable::FindColumn(std::string_view columnName) const {
    for (size_t i = 0; i < columnNames.size(); ++i) {
        if (EqualsNoCase(columnNames[i], columnName)) return static_cast<int>(i);
    }
    return -1;
}

// The pointers lead into `cells`, so they hold only until that vector is resized, reassigned or
// destroyed.
int AnswerTable::GetColumn(int index, std::vector<AnswerCell*>& column) {
    column.clear();
    if (index < 0 || index >= ColumnCount()) return -1;
    const int64_t rows = RowCount();
    column.reserve(static_cast<size_t>(rows));
    for (int64_t row = 0; row < rows; ++row) column.push_back(&cells[static_cast<size_t>(row * ColumnCount() + index)]);
    return index;
}

// `out` must be another table, since its cells are overwritten while this one's are still read.
// With columns A, B, C and names {C, X} the sources are 2 and -1: row 1 copies cell 1*3+2 = 5 to
// cell 1*2+0 = 2, and X keeps its default cells and kAbsentColumnType.
void AnswerTable::SelectColumns(const std::vector<std::string>& names, AnswerTable& out) const {
    std::vector<int> sources;
    for (const std::string& wanted : names) sources.push_back(FindColumn(wanted));

    const int64_t rows = RowCount();
    out.name = name;
    out.columnNames = names;
    out.columnTypes.assign(names.size(), kAbsentColumnType);
    out.cells.assign(static_cast<size_t>(rows) * names.size(), AnswerCell());
    for (size_t k = 0; k < sources.size(); ++k) {
        if (sources[k] < 0) continue;
        out.columnTypes[k] = columnTypes[static_cast<size_t>(sources[k])];
        for (int64_t row = 0; row < rows; ++row) {
            out.cells[static_cast<size_t>(row) * names.size() + k] =
                cells[static_cast<size_t>(row * ColumnCount() + sources[k])];
        }
    }
}

void AnswerTable::DropColumns(const std::vector<std::string>& names, AnswerTable& out) const {
    std::vector<size_t> kept;
    for (size_t i = 0; i < columnNames.size(); ++i) {
        const bool dropped = std::any_of(names.begin(), names.end(), [&](const std::string& drop) {
            return EqualsNoCase(columnNames[i], drop);
        });
        if (!dropped) kept.push_back(i);
    }

    out.name = name;
    out.columnNames.clear();
    out.columnTypes.clear();
    for (size_t i : kept) {
        out.columnNames.push_back(columnNames[i]);
        out.columnTypes.push_back(columnTypes[i]);
    }
    // Nothing was dropped, so the cells are copied whole instead of being picked one by one.
    if (kept.size() == columnNames.size()) {
        out.cells = cells;
        return;
    }
    const int64_t rows = RowCount();
    out.cells.clear();
    out.cells.reserve(static_cast<size_t>(rows) * kept.size());
    for (int64_t row = 0; row < rows; ++row) {
        for (size_t i : kept) out.cells.push_back(cells[static_cast<size_t>(row) * columnNames.size() + i]);
    }
}

void AnswerTable::MoveColumn(int from, int to) {
    const int columns = ColumnCount();
    if (from == to || from < 0 || to < 0 || from >= columns || to >= columns) return;
    // Rotating [low, high] by one place moves the column and shifts those between it.
    auto move = [from, to](auto first) {
        // With columns A B C D, moving 1 to 3 gives A C D B, and moving 3 to 1 gives A D B C.
        if (from < to) {
            std::rotate(first + from, first + from + 1, first + to + 1);
        } else {
            std::rotate(first + to, first + from, first + from + 1);
        }
    };
    move(columnNames.begin());
    move(columnTypes.begin());
    const int64_t rows = RowCount();
    for (int64_t row = 0; row < rows; ++row) move(cells.begin() + row * columns);
}

// A failing cell stops the walk; the values converted before it stay written.
TKErrorCode AnswerTable::ToVariants(_tagTKVARIENT* values, int64_t capacity, clistchunkwraper* arena) const {
    if (capacity < static_cast<int64_t>(cells.size())) return kOutOfBounds;
    const size_t columns = columnTypes.size();
    // Cells without column types would make the modulo below divide by zero.
    if (columns == 0 && !cells.empty()) return kInternal;
    for (size_t i = 0; i < cells.size(); ++i) {
        // With 3 columns, cell 7 is row 2, column 1, and takes the type of column 1.
        if (TKErrorCode code = cells[i].ToVariant(columnTypes[i % columns], values[i], arena)) return code;
    }
    return kOk;
}

void ClearAnswerTables(AnswerTableList& list) { list.tables.clear(); }

// ---- Number texts --------------------------------------------------------------------------

std::string UInt64ToString(uint64_t value) { return StreamText(value); }
std::string UIntToString(uint32_t value) { return StreamText(value); }
std::string ShortToString(int16_t value) { return StreamText(value); }
// Default stream precision is six digits: 1234567.0 becomes "1.23457e+06".
std::string DoubleToString(double value) { return StreamText(value); }
std::string FloatToString(float value) { return StreamText(value); }

std::string MpzToText(mpz_srcptr value) {
    // Written into a text of ours: GMP ends the process when an allocation of its own fails.
    std::string text(mpz_sizeinbase(value, 10) + 2, '\0');
    mpz_get_str(&text[0], 10, value);
    // mpz_sizeinbase may count one digit too many, and the two extra bytes are for a sign and the
    // terminator, so the text is cut to what was really written.
    text.resize(std::strlen(text.c_str()));
    return text;
}

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    // Sizes are compared first because std::equal reads as many characters of `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
           });
}

}  // namespace
}  // namespace tavrin
