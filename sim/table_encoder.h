#pragma once
// The simulator's encoder of answer bodies: an 8-byte head, then one block per table with its
// name, column descriptors and the values row after row, each value in its column's wire type.
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin_sim {

enum class WireType : uint8_t {
    Bool = 0,
    UInt8 = 1,
    Bytes = 2,     // signed 32-bit length, raw bytes
    Int8 = 3,
    Text = 4,      // varint length, UTF-8
    DateText = 5,  // as Text; readers keep the part before the first blank
    Decimal = 6,   // 16 bytes: 96-bit magnitude, scale, sign
    Double = 7,
    Float = 8,
    Int32 = 9,
    Int64 = 10,
    Int16 = 11,
    Utf8 = 12,     // varint length, UTF-8
    UInt32 = 13,
    UInt64 = 14,
    UInt16 = 15,
    None = 16,     // one byte that carries nothing
};

// A 96-bit decimal magnitude with its scale and sign.
struct Decimal96 {
    uint64_t low = 0;
    uint32_t high = 0;
    uint8_t scale = 0;
    bool negative = false;

    // Rounds |value| × 10^scale to an integer magnitude (below 2^64).
    static Decimal96 FromDouble(double value, uint8_t scale);
};

// One cell before it is encoded. A number goes into any numeric column and is converted to the
// column's type; an empty value encodes as the column type's "no value" (its limit value, or an
// empty text).
class CellValue {
public:
    enum class Kind { Empty, Signed, Unsigned, Real, Text, Decimal };

    CellValue() = default;
    static CellValue Empty() { return CellValue(); }
    static CellValue Int(int64_t v);
    static CellValue UInt(uint64_t v);
    static CellValue Real(double v);
    static CellValue Text(std::string v);  // also the bytes of a Bytes column
    static CellValue Dec(Decimal96 v);

    Kind kind() const { return kind_; }
    int64_t AsSigned() const;
    uint64_t AsUnsigned() const;
    double AsReal() const;
    const std::string& text() const { return text_; }
    const Decimal96& decimal() const { return decimal_; }

private:
    Kind kind_ = Kind::Empty;
    int64_t signed_ = 0;
    uint64_t unsigned_ = 0;
    double real_ = 0;
    std::string text_;
    Decimal96 decimal_;
};

class TableEncoder {
public:
    explicit TableEncoder(std::string name) : name_(std::move(name)) {}

    TableEncoder& AddColumn(const std::string& name, WireType type);
    // Appends one row; throws std::invalid_argument when the row does not fit the columns
    // (a handler's programming error, answered by the server as a service error).
    TableEncoder& AddRow(const std::vector<CellValue>& row);

    size_t ColumnCount() const { return types_.size(); }
    size_t RowCount() const { return rows_; }
    // The whole block: 8-byte block length, name, descriptors, values.
    std::string Block() const;

private:
    std::string name_;
    std::string descriptors_;
    std::vector<WireType> types_;
    std::string values_;
    size_t rows_ = 0;
};

// A whole answer body: the head and the blocks of the given tables.
std::string EncodeAnswerBody(const std::vector<TableEncoder>& tables, const std::string& head8 = std::string(8, '\0'));

// Encoders of single values, for tests and hand-made bodies.
std::string EncodeVarint(uint32_t value);
std::string EncodeVarintText(const std::string& text);
std::string EncodeDecimal(const Decimal96& value);
// Appends `value` as wire type `type`; throws std::invalid_argument on a kind that does not fit.
void EncodeCell(std::string& out, WireType type, const CellValue& value);

}  // namespace tavrin_sim
