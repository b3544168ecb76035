/*
 * Turns typed cells into the little-endian bytes of an answer body. Columns are added first, then
 * rows; AddRow encodes each cell at once by its column's type, so a table holds finished bytes
 * rather than cells. Block puts the lengths, name and descriptors in front of those bytes, and
 * EncodeAnswerBody joins the blocks behind the head. Cells of an unfitting kind throw
 * std::invalid_argument, while empty cells take the reserved value of their type.
 */
#include "sim/table_encoder.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tavrin_sim {
namespace {

// Callers name T explicitly, because it fixes how many bytes go out: PutRaw<int16_t> of 0x0102
// appends 02 01.
template <typename T>
void PutRaw(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // the host is little-endian, as the wire is
    out.append(bytes, sizeof(T));
}

bool IsNumber(const CellValue& v) {
    return v.kind() == CellValue::Kind::Signed || v.kind() == CellValue::Kind::Unsigned ||
           v.kind() == CellValue::Kind::Real;
}

// The As... conversions return 0 for a text or a decimal, so without this check a cell of the
// wrong kind would be sent as a plausible zero.
void RequireNumber(const CellValue& v, WireType type) {
    if (!IsNumber(v))
        throw std::invalid_argument("wire type " + std::to_string(static_cast<int>(type)) + " needs a number");
}

// The value each fixed-size type reserves for "no value".
void PutEmpty(std::string& out, WireType type) {
    switch (type) {
        // One-byte types have no spare value: an empty Bool reads as false and an empty UInt8 as
        // 0.
        case WireType::Bool:
        case WireType::UInt8:
        case WireType::Int8:
        case WireType::None: out.push_back('\0'); break;
        case WireType::Bytes: PutRaw<int32_t>(out, 0); break;
        case WireType::Text:
        case WireType::DateText:
        case WireType::Utf8: out += EncodeVarint(0); break;
        case WireType::Decimal: {
            // 2^96 - 1 reads back as 2^96 in double precision, the first value out of range.
            Decimal96 beyond;
            beyond.low = std::numeric_limits<uint64_t>::max();
            beyond.high = std::numeric_limits<uint32_t>::max();
            out += EncodeDecimal(beyond);
            break;
        }
        case WireType::Double: PutRaw<double>(out, DBL_MAX); break;
        case WireType::Float: PutRaw<float>(out, FLT_MAX); break;
        // From here on the type's largest value stands for "no value", so a real cell holding
        // 2147483647 in an Int32 column cannot be told from an empty one.
        case WireType::Int32: PutRaw<int32_t>(out, std::numeric_limits<int32_t>::max()); break;
        case WireType::Int64: PutRaw<int64_t>(out, std::numeric_limits<int64_t>::max()); break;
        case WireType::Int16: PutRaw<int16_t>(out, std::numeric_limits<int16_t>::max()); break;
        case WireType::UInt32: PutRaw<uint32_t>(out, std::numeric_limits<uint32_t>::max()); break;
        case WireType::UInt64: PutRaw<uint64_t>(out, std::numeric_limits<uint64_t>::max()); break;
        case WireType::UInt16: PutRaw<uint16_t>(out, std::numeric_limits<uint16_t>::max()); break;
    }
}

}  // namespace

// The sign is kept apart from the magnitude: -0.5 at scale 4 becomes 5000 with negative set. Only
// the low 64 bits are filled; high stays 0.
Decimal96 Decimal96::FromDouble(double value, uint8_t scale) {
    Decimal96 d;
    d.scale = scale;
    d.negative = value < 0;
    long double magnitude = std::fabs(static_cast<long double>(value)) * std::pow(10.0L, scale);
    d.low = static_cast<uint64_t>(std::llround(static_cast<double>(magnitude)));
    return d;
}

// Each factory sets the kind and the one member that belongs to it; the others keep their
// defaults, so readers must go by kind().
CellValue CellValue::Int(int64_t v) {
    CellValue c;
    c.kind_ = Kind::Signed;
    c.signed_ = v;
    return c;
}

CellValue CellValue::UInt(uint64_t v) {
    CellValue c;
    c.kind_ = Kind::Unsigned;
    c.unsigned_ = v;
    return c;
}

CellValue CellValue::Real(double v) {
    CellValue c;
    c.kind_ = Kind::Real;
    c.real_ = v;
    return c;
}

CellValue CellValue::Text(std::string v) {
    CellValue c;
    c.kind_ = Kind::Text;
    c.text_ = std::move(v);
    return c;
}

CellValue CellValue::Dec(Decimal96 v) {
    CellValue c;
    c.kind_ = Kind::Decimal;
    c.decimal_ = v;
    return c;
}

// Reals round to the nearest integer with halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
// Kinds that are not numbers give 0, which EncodeCell prevents by calling RequireNumber first.
int64_t CellValue::AsSigned() const {
    switch (kind_) {
        case Kind::Signed: return signed_;
        case Kind::Unsigned: return static_cast<int64_t>(unsigned_);
        case Kind::Real: return static_cast<int64_t>(std::llround(real_));
        default: return 0;
    }
}

// A negative signed value wraps modulo 2^64, so -1 becomes 2^64 - 1.
uint64_t CellValue::AsUnsigned() const {
    switch (kind_) {
        case Kind::Signed: return static_cast<uint64_t>(signed_);
        case Kind::Unsigned: return unsigned_;
        case Kind::Real: return static_cast<uint64_t>(std::llround(real_));
        default: return 0;
    }
}

// Integers beyond 2^53 may lose their lowest digits here, which is why the integer columns use
// AsSigned and AsUnsigned instead.
double CellValue::AsReal() const {
    switch (kind_) {
        case Kind::Signed: return static_cast<double>(signed_);
        case Kind::Unsigned: return static_cast<double>(unsigned_);
        case Kind::Real: return real_;
        default: return 0;
    }
}

// A descriptor is the varint length of the name, the name and one type byte: "id" as Int32 gives
// 02 69 64 09. Columns are closed once a row exists, since rows already encoded would lack the new
// cell.
TableEncoder& TableEncoder::AddColumn(const std::string& name, WireType type) {
    if (rows_ > 0) throw std::invalid_argument("columns must be added before rows");
    descriptors_ += EncodeVarintText(name);
    descriptors_.push_back(static_cast<char>(type));
    types_.push_back(type);
    return *this;
}

TableEncoder& TableEncoder::AddRow(const std::vector<CellValue>& row) {
    if (row.size() != types_.size()) throw std::invalid_argument("row of " + name_ + " has the wrong width");
    // The row is built aside, so a cell that throws halfway leaves values_ and rows_ as they were.
    std::string encoded;
    for (size_t i = 0; i < row.size(); ++i) EncodeCell(encoded, types_[i], row[i]);
    values_ += encoded;
    ++rows_;
    return *this;
}

// The leading length counts what follows it, not itself. Table "T" with one Int32 column "id" and
// one row has 2 bytes of name, 2 of descriptor size, 4 of descriptors and 4 of values: the length
// says 12 and the block takes 20 bytes. The row count is not written.
std::string TableEncoder::Block() const {
    // The descriptor size travels as a signed 16-bit number, so the limit is 32767 bytes of
    // descriptors, not a number of columns.
    if (descriptors_.size() > 0x7FFF) throw std::invalid_argument("too many columns in " + name_);
    std::string inner = EncodeVarintText(name_);
    PutRaw<int16_t>(inner, static_cast<int16_t>(descriptors_.size()));
    inner += descriptors_;
    inner += values_;
    std::string block;
    PutRaw<int64_t>(block, static_cast<int64_t>(inner.size()));
    return block + inner;
}

std::string EncodeAnswerBody(const std::vector<TableEncoder>& tables, const std::string& head8) {
    std::string body = head8;
    // Pads a short head with zeros and cuts a long one, so the first block starts at offset 8.
    body.resize(8, '\0');
    for (const TableEncoder& table : tables) body += table.Block();
    return body;
}

// Seven bits per byte, lowest group first, with the high bit set while more follow: 300 gives AC
// 02. The loop body runs before its test so that 0 still yields one byte.
std::string EncodeVarint(uint32_t value) {
    std::string out;
    do {
        uint8_t group = value & 0x7F;
        value >>= 7;
        if (value != 0) group |= 0x80;
        out.push_back(static_cast<char>(group));
    } while (value != 0);
    return out;
}

// The length counts bytes, not characters, so a two-byte UTF-8 letter counts as 2.
std::string EncodeVarintText(const std::string& text) {
    return EncodeVarint(static_cast<uint32_t>(text.size())) + text;
}

// Adds up to 16 bytes: 8 low, 4 high, 2 zero, the scale, and a sign byte of 0x80 for negative.
std::string EncodeDecimal(const Decimal96& value) {
    std::string out;
    PutRaw<uint64_t>(out, value.low);
    PutRaw<uint32_t>(out, value.high);
    out.push_back('\0');
    out.push_back('\0');
    out.push_back(static_cast<char>(value.scale));
    out.push_back(static_cast<char>(value.negative ? 0x80 : 0));
    return out;
}

// Empty cells are dealt with before the switch, so the kind checks below do not reject them. Each
// check comes before its write, so a cell that throws has appended nothing to out.
void EncodeCell(std::string& out, WireType type, const CellValue& value) {
    if (value.kind() == CellValue::Kind::Empty) {
        PutEmpty(out, type);
        return;
    }
    switch (type) {
        // Goes through the rounding of AsSigned, so a real 0.4 is false and 0.6 is true.
        case WireType::Bool: RequireNumber(value, type); out.push_back(value.AsSigned() != 0 ? 1 : 0); break;
        case WireType::UInt8:
        // Keeps only the low eight bits: 300 is written as 44.
        case WireType::Int8: RequireNumber(value, type); out.push_back(static_cast<char>(value.AsSigned())); break;
        case WireType::Bytes:
            if (value.kind() != CellValue::Kind::Text) throw std::invalid_argument("a byte string needs bytes");
            PutRaw<int32_t>(out, static_cast<int32_t>(value.text().size()));
            out += value.text();
            break;
        case WireType::Text:
        case WireType::DateText:
        case WireType::Utf8:
            if (value.kind() != CellValue::Kind::Text) throw std::invalid_argument("a text column needs a text");
            out += EncodeVarintText(value.text());
            break;
        case WireType::Decimal:
            // A decimal cell keeps its own scale, while any other number is given scale 4: 1.5 is
            // sent as magnitude 15000.
            if (value.kind() == CellValue::Kind::Decimal) {
                out += EncodeDecimal(value.decimal());
            } else {
                RequireNumber(value, type);
                out += EncodeDecimal(Decimal96::FromDouble(value.AsReal(), 4));
            }
            break;
        case WireType::Double: RequireNumber(value, type); PutRaw<double>(out, value.AsReal()); break;
        case WireType::Float: RequireNumber(value, type); PutRaw<float>(out, static_cast<float>(value.AsReal())); break;
        case WireType::Int32: RequireNumber(value, type); PutRaw<int32_t>(out, static_cast<int32_t>(value.AsSigned())); break;
        case WireType::Int64: RequireNumber(value, type); PutRaw<int64_t>(out, value.AsSigned()); break;
        case WireType::Int16: RequireNumber(value, type); PutRaw<int16_t>(out, static_cast<int16_t>(value.AsSigned())); break;
        case WireType::UInt32: RequireNumber(value, type); PutRaw<uint32_t>(out, static_cast<uint32_t>(value.AsUnsigned())); break;
        case WireType::UInt64: RequireNumber(value, type); PutRaw<uint64_t>(out, value.AsUnsigned()); break;
        case WireType::UInt16: RequireNumber(value, type); PutRaw<uint16_t>(out, static_cast<uint16_t>(value.AsUnsigned())); break;
        // Takes a cell of any kind and drops its value, but the byte must still be written to keep
        // later cells in place.
        case WireType::None: out.push_back('\0'); break;
    }
}

}  // namespace tavrin_sim
