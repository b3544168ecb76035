#include "intraday/cst_body_reader.h"

#include <cstring>

namespace tavrin {
namespace {

// Groups into an unsigned accumulator; the caller decides on the sign of the first group.
template <typename U>
size_t ReadGroups(const uint8_t* data, size_t available, U& bits, bool signExtend) {
    for (size_t i = 0; i < available; ++i) {
        const uint8_t byte = data[i];
        if (i == 0) {
            bits = signExtend && (byte & 0x40) != 0 ? ~U(0) : U(0);
        }
        bits = static_cast<U>((bits << 7) | (byte & 0x7F));
        if ((byte & 0x80) != 0) return i + 1;
    }
    return 0;
}

}  // namespace

size_t ReadVarInt32(const uint8_t* data, size_t available, int32_t& value) {
    uint32_t bits = 0;
    const size_t used = ReadGroups(data, available, bits, true);
    if (used != 0) value = static_cast<int32_t>(bits);
    return used;
}

size_t ReadVarInt64(const uint8_t* data, size_t available, int64_t& value) {
    uint64_t bits = 0;
    const size_t used = ReadGroups(data, available, bits, true);
    if (used != 0) value = static_cast<int64_t>(bits);
    return used;
}

size_t ReadRowMode(const uint8_t* data, size_t available, uint8_t& value) {
    uint8_t bits = 0;
    const size_t used = ReadGroups(data, available, bits, false);
    if (used != 0) value = bits;
    return used;
}

size_t ReadStopBitText(const uint8_t* data, size_t available, std::string& text) {
    const size_t scan = available < kCstMaxTextBytes ? available : kCstMaxTextBytes;
    for (size_t i = 0; i < scan; ++i) {
        if ((data[i] & 0x80) == 0) continue;
        text.assign(reinterpret_cast<const char*>(data), i + 1);
        text.back() = static_cast<char>(data[i] & 0x7F);
        return i + 1;
    }
    return 0;
}

bool CstBodyCursor::Narrow(int64_t length) {
    if (length < 0 || static_cast<uint64_t>(length) > limit_ - position_) return false;
    limit_ = position_ + static_cast<size_t>(length);
    return true;
}

bool CstBodyCursor::Seek(size_t position) {
    if (position > size_) return false;
    position_ = position;
    if (limit_ < position_) limit_ = position_;
    return true;
}

bool CstBodyCursor::Window(size_t start, size_t end) {
    if (start > end || end > size_) return false;
    position_ = start;
    limit_ = end;
    return true;
}

bool CstBodyCursor::Fixed32(int32_t& value) {
    if (Left() < 4) return false;
    std::memcpy(&value, Here(), 4);
    position_ += 4;
    return true;
}

}  // namespace tavrin
