/*
 * Decodes the typed cells of a pack body into a scratch cell or a result value, checking each cell
 * against `end`. Numbers take the inline path first; what it refuses goes to ReadTextCell, which
 * accepts only wire type 7, so an unknown type or a number cut short fails there and is logged. A
 * decoded text lives in the scratch slot, which the next text reuses, or in an arena slot of its
 * own. CopyCellToValue carries table cells into results and chooses by pack and push type whether
 * a text is copied or shared.
 */
#include "quotes/cell_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/log_writer.h"
#include "core/result_arena.h"

namespace tavrin {
namespace {

template <typename T>
bool ReadValue(const char* body, int& pos, int end, T& value) {
    // The sum is made in 64 bits, so a position near INT32_MAX cannot wrap and pass the check.
    if (pos < 0 || static_cast<int64_t>(pos) + static_cast<int64_t>(sizeof(T)) > end) return false;
    std::memcpy(&value, body + pos, sizeof(T));
    pos += static_cast<int>(sizeof(T));
    return true;
}

int Fail(int code) {
    LogError("decode2celldataex fail %d.\n", code);
    return code;
}

}  // namespace

int ReadPackHead(const char* body, int64_t length, PackHead& head) {
    // The upper bound lets the length fit the int that positions in the body use.
    if (length < kPackHeadBytes || length > INT32_MAX) return TK_ERR_PARSE_DATA;
    head.length = static_cast<int>(length);
    head.beginPack = static_cast<uint8_t>(body[5]) == 1;
    head.records = ReadPackValue<int32_t>(body + 6);
    // The count is signed: a byte of 0xFF reads as -1 and is refused as below 1, while 65 reaches
    // the logged limit check.
    head.fields = static_cast<int8_t>(body[10]);
    if (head.fields < 1 || head.records < 1) return TK_ERR_PARSE_DATA;
    if (head.fields > kMaxPackFields) {
        LogError("parse stock data err. stock.ChangeFlag is err.\n");
        return TK_ERR_PARSE_DATA;
    }
    return TK_SUCCESS;
}

bool FundValuationWireType(int16_t id, int32_t& type) {
    switch (id) {
        case 8533: case 8534: type = 3; return true;  // DATE, TIME
        case 8531: type = 5; return true;              // PRICE
        default: return false;
    }
}

double VariantNumber(const _tagTKVARIENT& v) {
    switch (v.vtype) {
        case TKVT_CHAR: return v.value.charValue;
        case TKVT_SHORT: return v.value.shortValue;
        case TKVT_INT: return v.value.intValue;
        case TKVT_INT64: return static_cast<double>(v.value.int64Value);
        case TKVT_FLOAT: return v.value.floatValue;
        case TKVT_DOUBLE: return v.value.doubleValue;
        default: return 0;
    }
}

int64_t VariantInteger(const _tagTKVARIENT& v) {
    switch (v.vtype) {
        case TKVT_INT: return v.value.intValue;
        // Taken directly because a double holds only 53 significant bits: 9007199254740993 would
        // come back from VariantNumber as 9007199254740992.
        case TKVT_INT64: return v.value.int64Value;
        // The cast drops the fraction, so 3.9 gives 3 and -3.9 gives -3.
        default: return static_cast<int64_t>(VariantNumber(v));
    }
}

int ReadTextCell(const char* body, int& pos, int wireType, int end, const char*& text, int& length) {
    uint8_t bytes = 0;
    // Works on a copy, so a failed cell leaves `pos` where it was. With `pos` 10 and a length byte
    // of 5, the text is bytes 11 to 15 and `pos` becomes 16.
    int at = pos;
    if (wireType != 7 || !ReadValue(body, at, end, bytes) || at + static_cast<int>(bytes) > end) {
        return Fail(TK_ERR_PARSE_DATA);
    }
    text = body + at;
    length = bytes;
    pos = at + bytes;
    return TK_SUCCESS;
}

int decode2celldataex(const char* body, int& pos, int wireType, int end, QuoteScratchCell& scratch) {
    _tagTKVARIENT& value = scratch.cell.value;
    // Stays 0 on success too; this function never marks the cell as filled.
    scratch.cell.filled = 0;
    NumberCell number;
    if (ReadNumberCell(body, pos, wireType, end, number)) {
        number.StoreTo(value);
        return TK_SUCCESS;
    }
    // Emptied before the text is read, so that a failure or an empty text leaves no earlier value
    // behind.
    value = _tagTKVARIENT{};
    const char* text = nullptr;
    int length = 0;
    const int code = ReadTextCell(body, pos, wireType, end, text, length);
    if (code != TK_SUCCESS) return code;
    if (!scratch.text) {
        scratch.text.reset(new (std::nothrow) char[kCellTextBytes]);
        if (!scratch.text) return Fail(TK_ERR_OUT_OF_MEMORY);
    }
    if (length == 0) return TK_SUCCESS;  // an empty value
    // The length byte allows at most 255 bytes, so at least one zero always ends the text in its
    // 256-byte slot.
    std::memset(scratch.text.get(), 0, kCellTextBytes);
    std::memcpy(scratch.text.get(), text, static_cast<size_t>(length));
    value.vtype = TKVT_TEXT;
    // The value only borrows the slot: the next non-empty text decoded with this scratch
    // overwrites it, so the text must be copied out before then.
    value.buffer.pChar = scratch.text.get();
    value.buffer.length = kCellTextBytes;
    return TK_SUCCESS;
}

int DecodeTextToValue(clistchunkwraper& arena, const char* body, int& pos, int wireType, int end,
                      _tagTKVARIENT& value) {
    const char* text = nullptr;
    int length = 0;
    const int code = ReadTextCell(body, pos, wireType, end, text, length);
    if (code != TK_SUCCESS) return code;
    value.vtype = TKVT_EMPTY;
    value.value.int64Value = 0;
    value.buffer = TKString{};
    if (length == 0) return TK_SUCCESS;  // an empty value
    char* slot = nullptr;
    // When this fails, `pos` is already past the cell and the value is empty.
    if (!arena.AllocBytesForWrite(&slot, kCellTextBytes)) return TK_ERR_OUT_OF_MEMORY;
    std::memcpy(slot, text, static_cast<size_t>(length));
    // Only the tail is cleared: a 5-byte text gets 251 zeros and a shown length of 6.
    std::memset(slot + length, 0, static_cast<size_t>(kCellTextBytes - length));
    value.vtype = TKVT_TEXT;
    value.buffer.pChar = slot;
    value.buffer.length = length + 1;  // the text and its NUL; the slot stays whole (a push cell shows 256)
    return TK_SUCCESS;
}

int CopyCellToValue(clistchunkwraper& arena, const tablecell& cell, _tagTKVARIENT& value, bool beginPack,
                    int pushType) {
    if (pushType == 0 && cell.filled == 0) {
        value = _tagTKVARIENT{};
        return TK_SUCCESS;
    }
    // This also copies the text pointer, which refers to the cell's own slot until a branch below
    // clears or replaces it.
    value = cell.value;
    if (value.vtype != TKVT_TEXT && value.vtype != TKVT_TEXT2) {
        value.buffer = TKString{};  // an empty cell may keep its text slot; the value does not show it
        return TK_SUCCESS;
    }
    if (!beginPack && pushType == 1) {
        // The shared text stays valid only while the cell keeps its slot, and later writes to that
        // slot show through the value.
        return cell.value.buffer.pChar != nullptr && cell.value.buffer.length == kCellTextBytes ? TK_SUCCESS
                                                                                                 : TK_ERR_INTERNAL;
    }
    char* copy = nullptr;
    if (!arena.AllocBytes(&copy, kCellTextBytes)) return TK_ERR_OUT_OF_MEMORY;
    if (cell.value.buffer.pChar != nullptr) {
        std::memcpy(copy, cell.value.buffer.pChar,
                    static_cast<size_t>(std::min(cell.value.buffer.length, kCellTextBytes)));
    }
    value.buffer.pChar = copy;
    value.buffer.length = kCellTextBytes;
    return TK_SUCCESS;
}

}  // namespace tavrin
