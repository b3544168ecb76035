#pragma once
// The number encodings of an inflated intraday body, read through a cursor that never passes its
// limit: the end of the block or section being read, itself never past the end of the data.
//
// Stop-bit numbers: 7 bits a byte, most significant group first; the byte with bit 7 set ends the
// number. The first group is sign-extended from its bit 6 (0x81 is 1, 0xFF is -1, 0x01 0x80 is 128).
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace tavrin {

// A text is at most this long; a longer one is a bad body.
constexpr size_t kCstMaxTextBytes = 1023;

namespace cst_detail {

// Groups into an unsigned accumulator; the caller decides on the sign of the first group.
template <typename U>
inline size_t ReadGroups(const uint8_t* data, size_t available, U& bits, bool signExtend) {
    if (available == 0) return 0;
    const uint8_t first = data[0];
    bits = static_cast<U>(signExtend && (first & 0x40) != 0 ? ~U(0) : U(0));
    for (size_t i = 0; i < available; ++i) {
        const uint8_t byte = data[i];
        bits = static_cast<U>((bits << 7) | (byte & 0x7F));
        if ((byte & 0x80) != 0) return i + 1;
    }
    return 0;
}

// The longest number read without a bound check per byte: ten groups hold any int64.
constexpr size_t kUncheckedNumberBytes = 10;

// ReadGroups for a caller with at least kUncheckedNumberBytes readable at `data`: the same result,
// with no bound test per byte. 0 when the number is longer (the caller then reads it with
// ReadGroups, which also decides whether it ends within the limit). A group before the last has
// bit 7 clear, so each is added as it stands and the stop bit taken off once at the end.
template <typename U>
inline __attribute__((always_inline)) size_t ReadGroupsUnchecked(const uint8_t* data, U& bits,
                                                                 bool signExtend) {
    const uint8_t first = data[0];
    U value = signExtend ? static_cast<U>(static_cast<int64_t>(static_cast<int8_t>(first << 1)) >> 1)
                         : static_cast<U>(first & 0x7F);
    if ((first & 0x80) != 0) {
        bits = value;
        return 1;
    }
#pragma GCC unroll 9
    for (size_t i = 1; i < kUncheckedNumberBytes; ++i) {
        const uint8_t byte = data[i];
        value = static_cast<U>((value << 7) + byte);
        if ((byte & 0x80) != 0) {
            bits = static_cast<U>(value - 0x80);
            return i + 1;
        }
    }
    return 0;
}

}  // namespace cst_detail

// Each reads at `data` (at most `available` bytes) and returns the bytes used; 0 when the number
// or text does not end within them (nothing is written then). The numbers are inline: a body
// reads several per row.
inline size_t ReadVarInt32(const uint8_t* data, size_t available, int32_t& value) {
    uint32_t bits = 0;
    const size_t used = cst_detail::ReadGroups(data, available, bits, true);
    if (used != 0) value = static_cast<int32_t>(bits);
    return used;
}
inline size_t ReadVarInt64(const uint8_t* data, size_t available, int64_t& value) {
    uint64_t bits = 0;
    const size_t used = cst_detail::ReadGroups(data, available, bits, true);
    if (used != 0) value = static_cast<int64_t>(bits);
    return used;
}
// The row mode: the same groups combined from 0 without sign extension, into 8 bits.
inline size_t ReadRowMode(const uint8_t* data, size_t available, uint8_t& value) {
    uint8_t bits = 0;
    const size_t used = cst_detail::ReadGroups(data, available, bits, false);
    if (used != 0) value = bits;
    return used;
}
// The bytes up to and including the first with bit 7 set, that bit cleared. Also 0 for a text
// longer than kCstMaxTextBytes.
size_t ReadStopBitText(const uint8_t* data, size_t available, std::string& text);

class CstBodyCursor {
public:
    CstBodyCursor(const uint8_t* data, size_t size) : data_(data), size_(size), limit_(size) {}

    size_t Position() const { return position_; }
    size_t Limit() const { return limit_; }
    size_t Size() const { return size_; }
    // Narrows reads to `length` bytes from here; false (limit unchanged) when that passes the
    // current limit or the length is negative.
    bool Narrow(int64_t length);
    // Reads up to `end` again (never past the data).
    void Widen(size_t end) { limit_ = end < size_ ? end : size_; }
    // Moves to `position` (within the data).
    bool Seek(size_t position);
    // Reads from `start` up to `end` (both within the data).
    bool Window(size_t start, size_t end);
    size_t Left() const { return limit_ - position_; }

    // Inline in the row loops; far from the data's end a number is read without a bound test per
    // byte, then checked against the limit once.
    __attribute__((always_inline)) bool Int32(int32_t& value) { return Signed(value); }
    __attribute__((always_inline)) bool Int64(int64_t& value) { return Signed(value); }
    __attribute__((always_inline)) bool RowMode(uint8_t& value) {
        if (Unchecked(value, false)) return true;
        return Step(ReadRowMode(Here(), Left(), value));
    }
    bool Text(std::string& text) { return Step(ReadStopBitText(Here(), Left(), text)); }

    // A row of at most `numbers` numbers whose bytes lie at least ten a number before the data's
    // end may be read with the Unbounded calls: no bound test at all, false for a number longer
    // than ten bytes, and the row's end checked against the limit once (WithinLimit). A row that
    // fails either way is read again with the bounded calls, which decide how it fails.
    bool FitsUnbounded(size_t numbers) const {
        return size_ - position_ >= numbers * cst_detail::kUncheckedNumberBytes;
    }
    bool WithinLimit() const { return position_ <= limit_; }
    __attribute__((always_inline)) bool UnboundedInt32(int32_t& value) { return UnboundedSigned(value); }
    __attribute__((always_inline)) bool UnboundedInt64(int64_t& value) { return UnboundedSigned(value); }
    __attribute__((always_inline)) bool UnboundedRowMode(uint8_t& value) { return Unbounded(value, false); }
    // A little-endian int32 (the block count at the start of a body).
    bool Fixed32(int32_t& value);

private:
    const uint8_t* Here() const { return data_ + position_; }
    template <typename U>
    __attribute__((always_inline)) bool Unchecked(U& bits, bool signExtend) {
        if (size_ - position_ < cst_detail::kUncheckedNumberBytes) return false;
        U read = 0;
        const size_t used = cst_detail::ReadGroupsUnchecked(Here(), read, signExtend);
        if (used == 0 || used > Left()) return false;
        bits = read;
        position_ += used;
        return true;
    }
    template <typename T>
    __attribute__((always_inline)) bool Signed(T& value) {
        std::make_unsigned_t<T> bits = 0;
        if (!Unchecked(bits, true) && !Step(cst_detail::ReadGroups(Here(), Left(), bits, true))) return false;
        value = static_cast<T>(bits);
        return true;
    }
    template <typename T>
    __attribute__((always_inline)) bool UnboundedSigned(T& value) {
        std::make_unsigned_t<T> bits = 0;
        if (!Unbounded(bits, true)) return false;
        value = static_cast<T>(bits);
        return true;
    }
    template <typename U>
    __attribute__((always_inline)) bool Unbounded(U& bits, bool signExtend) {
        const size_t used = cst_detail::ReadGroupsUnchecked(Here(), bits, signExtend);
        position_ += used;
        return used != 0;
    }
    bool Step(size_t used) {
        position_ += used;
        return used != 0;
    }

    const uint8_t* data_;
    size_t size_;
    size_t limit_;
    size_t position_ = 0;
};

}  // namespace tavrin
