#pragma once
// Typed wire cells of quote pushes and snapshot answers (little-endian, unaligned):
//   1 char, 2 int16, 3 int32, 4 int64, 5 float, 6 double, 7 a length byte and that many text bytes.
// The push decoders read each value into a scratch cell, keep it in their table buffer and copy
// table cells into result values. Stateless functions; the callers own every buffer.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/table_buffer.h"

namespace tavrin {

class clistchunkwraper;

// Every text of a push cell travels in a 256-byte slot.
constexpr int kCellTextBytes = 256;

// The layout of a push pack or snapshot answer: an 11-byte head (begin flag at 5, int32 record
// count at 6, int8 field count at 10), the int16 field ids, then records of an int64 change mask,
// an int64 quote key and the cells of the fields whose mask bits are set.
constexpr int kPackHeadBytes = 11;
constexpr int kPackRecordHeadBytes = 16;
constexpr int kMaxPackFields = 64;

template <typename T>
T ReadPackValue(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

// The head of a pack: 10000004 for a body shorter than the head or above 2 GiB, counts below 1 or
// more than kMaxPackFields fields (logged).
struct PackHead {
    bool beginPack = false;
    int32_t records = 0;
    int fields = 0;
    int length = 0;  // the body's length
};
int ReadPackHead(const char* body, int64_t length, PackHead& head);

// The wire types of the fund-valuation fields DATE (8533), TIME (8534) and PRICE (8531).
bool FundValuationWireType(int16_t id, int32_t& type);
// A numeric value as a double (0 for texts and empty values) or as a 64-bit integer.
double VariantNumber(const _tagTKVARIENT& value);
int64_t VariantInteger(const _tagTKVARIENT& value);
// The zero rule of CHANGE and PCTCHANGE.
inline bool NearZero(float x) { return x > -0.00001f && x < 0.00001f; }

// The scratch cell of one decoder: a table cell and the text slot it reuses for every text.
struct QuoteScratchCell {
    tablecell cell{};
    std::unique_ptr<char[]> text;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "numeric cells are read as little-endian unions");

// A numeric cell (wire types 1 to 6) as its value type and the 8 bytes of the value union, as a
// copy of the wire bytes into a zeroed union leaves them. Held in registers, so the decoder stores
// it whole wherever it goes and never reads back a value it has just written in pieces.
struct NumberCell {
    int vtype = TKVT_EMPTY;
    int64_t bits = 0;

    void StoreTo(_tagTKVARIENT& value) const {
        value.vtype = vtype;
        value.value.int64Value = bits;
        value.buffer = TKString{};
    }
};

// The size and value type of a numeric wire type (1 to 6); false for texts and unknown types.
inline bool NumberWireLayout(int wireType, int& bytes, int& vtype) {
    static constexpr int kBytes[7] = {0, 1, 2, 4, 8, 4, 8};
    static constexpr int kTypes[7] = {0, TKVT_CHAR, TKVT_SHORT, TKVT_INT, TKVT_INT64, TKVT_FLOAT, TKVT_DOUBLE};
    if (wireType < 1 || wireType > 6) return false;
    bytes = kBytes[wireType];
    vtype = kTypes[wireType];
    return true;
}

// The `bytes` (1, 2, 4 or 8) bytes of a number, zero-extended: a copy of a fixed size per case, so
// that no call and no byte-wise store stands between the wire and the register.
inline uint64_t LoadNumberBits(const char* at, int bytes) {
    switch (bytes) {
        case 1: return static_cast<uint8_t>(*at);
        case 2: return ReadPackValue<uint16_t>(at);
        case 4: return ReadPackValue<uint32_t>(at);
        default: return ReadPackValue<uint64_t>(at);
    }
}

// Reads a numeric value at `pos` and advances `pos` past it. False, with nothing read, for a text
// or unknown type or a value past `end`: those take decode2celldataex, which also logs.
inline bool ReadNumberCell(const char* body, int& pos, int wireType, int end, NumberCell& number) {
    int bytes = 0;
    int vtype = TKVT_EMPTY;
    if (!NumberWireLayout(wireType, bytes, vtype) || pos < 0 || static_cast<int64_t>(pos) + bytes > end) return false;
    number = {vtype, static_cast<int64_t>(LoadNumberBits(body + pos, bytes))};
    pos += bytes;
    return true;
}

// A text cell (wire type 7) at `pos`: its bytes and length (0 for an empty text), `pos` advanced
// past it. 10000004 (logged) for any other type or a text past `end`.
int ReadTextCell(const char* body, int& pos, int wireType, int end, const char*& text, int& length);

// Reads one value of `wireType` at `pos` (advanced past it) without passing `end`. 10000004 for
// an unknown type or a value past `end`, 10000003 when the text slot cannot be had; logged.
int decode2celldataex(const char* body, int& pos, int wireType, int end, QuoteScratchCell& scratch);

// A text cell straight into a snapshot's result value: the text in a 256-byte slot of `arena`
// (its bytes, then zeros) with a length that counts its NUL (a push value shows the slot's 256),
// an empty text as an empty value. For numbers take ReadNumberCell first. The codes of ReadTextCell,
// 10000003 when the arena has no room.
int DecodeTextToValue(clistchunkwraper& arena, const char* body, int& pos, int wireType, int end,
                      _tagTKVARIENT& value);

// Copies a table cell into a result value. With push type 0 an unchanged cell (filled 0) gives an
// empty value. Texts are copied into 256 arena bytes, except on a following pack of push type 1,
// where the value keeps pointing at the cell's own slot (10000007 when that slot is missing).
int CopyCellToValue(clistchunkwraper& arena, const tablecell& cell, _tagTKVARIENT& value, bool beginPack,
                    int pushType);

}  // namespace tavrin
