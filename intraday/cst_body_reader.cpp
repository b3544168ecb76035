/*
 * Out-of-line parts of the body reader: stop-bit text, the moves of the cursor's window and the
 * fixed-width count. A cursor call that fails leaves position and limit as they were.
 */
#include "intraday/cst_body_reader.h"

#include <cstring>

namespace tavrin {

size_t ReadStopBitText(const uint8_t* data, size_t available, std::string& text) {
    const size_t scan = available < kCstMaxTextBytes ? available : kCstMaxTextBytes;
    for (size_t i = 0; i < scan; ++i) {
        if ((data[i] & 0x80) == 0) continue;
        // 0x41 0xC2 gives "AB" with 2 bytes used; a lone 0x80 gives one zero character.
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
    // A seek beyond the limit takes the limit along, so Left() cannot wrap below zero.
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
