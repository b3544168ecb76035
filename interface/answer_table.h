#pragma once
// Whole answer tables as ParseAnswerTables (answer_decoder.h) reads them: request kinds that want
// columns by name pick, drop and reorder them here, then turn the cells into result values carved
// from the result's arena. Also the number-to-text family shared by decoders and request builders.
//
// A table is used by one thread at a time; nothing here is shared.
#include <gmp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result_arena.h"
#include "interface/TavrinAPI.h"

namespace tavrin {

// A column type that no wire carries: SelectColumns gives it to a requested column that the table
// lacks, and such a column converts to empty values.
constexpr int kAbsentColumnType = 17;

// One cell. Its meaning comes from its column's wire type: a fixed-size number in the low bytes of
// `value` (zero elsewhere), a double for decimal and double columns, or a text already in the ANSI
// code page.
struct AnswerCell {
    union {
        int8_t charValue;
        uint8_t byteValue;
        int16_t shortValue;
        uint16_t ushortValue;
        int32_t intValue;
        uint32_t uintValue;
        int64_t int64Value;
        uint64_t uint64Value;
        float floatValue;
        double doubleValue;
        unsigned char raw[8];
    } value{};
    std::string text;

    // Fills a result value by the column's wire type. 10000007 without an arena, 10000003 when
    // the arena has no room for the text.
    TKErrorCode ToVariant(int columnWireType, _tagTKVARIENT& variant, clistchunkwraper* arena) const;
};
static_assert(sizeof(AnswerCell::value) == 8, "an answer cell's value is 8 bytes");

class AnswerTable {
public:
    std::string name;                      // bytes as they arrived
    std::vector<std::string> columnNames;  // bytes as they arrived
    std::vector<int> columnTypes;          // wire types; decimal columns carry 7 once parsed
    std::vector<AnswerCell> cells;         // row after row

    int ColumnCount() const { return static_cast<int>(columnNames.size()); }
    int64_t RowCount() const;

    // First column whose name equals `columnName` without regard to ASCII case; -1 when none.
    int FindColumn(std::string_view columnName) const;

    // One pointer per row to the column's cell; returns the index, or -1 (list left empty) for an
    // index outside the columns.
    int GetColumn(int index, std::vector<AnswerCell*>& column);

    // `out` gets exactly the named columns in the given order; a name the table lacks gives a
    // column of type kAbsentColumnType whose cells are empty.
    void SelectColumns(const std::vector<std::string>& names, AnswerTable& out) const;

    // `out` gets every column whose name matches none of `names` (ASCII case ignored), in order.
    void DropColumns(const std::vector<std::string>& names, AnswerTable& out) const;

    // Moves one column (name, type and its cell in every row) from one index to another, the
    // columns between shifting one place toward `from`. Out-of-range or equal indices do nothing.
    void MoveColumn(int from, int to);

    // Every cell, row after row, into consecutive values. 10000008 (and nothing written) when
    // `capacity` is below the number of cells; else the first failing conversion's code, or 0.
    TKErrorCode ToVariants(_tagTKVARIENT* values, int64_t capacity, clistchunkwraper* arena) const;
};

// The tables of one answer body, in block order, with the body's head.
struct AnswerTableList {
    TKErrorCode code = 0;
    int64_t bodyLength = 0;
    unsigned char head[8] = {};
    std::vector<std::unique_ptr<AnswerTable>> tables;
};

// Deletes every table of the list and empties it.
void ClearAnswerTables(AnswerTableList& list);

// ---- Number texts, as a default-formatted output stream writes them -----------------------
// Integers in decimal with a minus sign when negative; floats and doubles with at most six
// significant digits, in exponent form for very large or small magnitudes. Locale-independent.

std::string UInt64ToString(uint64_t value);
std::string UIntToString(uint32_t value);
std::string ShortToString(int16_t value);
std::string DoubleToString(double value);
std::string FloatToString(float value);

// The decimal text of a GMP integer, written without GMP's allocator (GMP ends the process when an
// allocation of its own fails); a failed allocation throws std::bad_alloc.
std::string MpzToText(mpz_srcptr value);

}  // namespace tavrin
