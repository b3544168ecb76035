/*
 * Turns request heads into bytes and answer bytes into fields by shifting single bytes, so the
 * layout depends neither on the host's byte order nor on struct padding. PackFrame fills a
 * requesthead and has WriteTo put it before the text; ReadFrom picks an answer's fields from fixed
 * offsets.
 */
#include "interface/frame_heads.h"

#include <climits>
#include <cstring>
#include <new>

#include "core/log_writer.h"
#include "interface/TavrinAPI.h"

namespace tavrin {
namespace {

void PutLittleEndian(char* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

uint64_t GetLittleEndian(const char* in, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        // Without the cast, a byte from 0x80 up would sign-extend where char is signed and
        // overwrite the higher bits.
        value = (value << 8) | static_cast<uint8_t>(in[i]);
    }
    return value;
}

}  // namespace

void requesthead::WriteTo(char* out) const {
    out[0] = static_cast<char>(lead);
    PutLittleEndian(out + 1, totalLength, 4);
    PutLittleEndian(out + 5, requestType, 8);
    out[13] = static_cast<char>(requestClass);
}

replyhead replyhead::ReadFrom(const char* in) {
    replyhead head;
    // Four bytes of FF give -1, so users of the head must expect a negative total.
    head.totalLength = static_cast<int32_t>(static_cast<uint32_t>(GetLittleEndian(in + 1, 4)));
    head.messageType = static_cast<uint8_t>(in[6]);
    head.compressType = static_cast<uint8_t>(in[7]);
    head.answerKind = static_cast<uint8_t>(in[9]);
    head.subCode = static_cast<uint8_t>(in[12]);
    head.messageId = static_cast<uint16_t>(GetLittleEndian(in + 10, 2));
    return head;
}

bool replyhead::IsErrorAnswer() const {
    return answerKind == 'e' || answerKind == 'f' || answerKind == 'g' || answerKind == 'k';
}

int PackFrame(uint64_t requestType, uint8_t requestClass, const char* text, int64_t length,
              std::unique_ptr<char[]>& frame, int64_t& frameLength) {
    frame.reset();
    frameLength = 0;
    // For 10 bytes of text this is 25, while totalLength and frameLength are 24.
    const int64_t allocation = length + kRequestHeadBytes + 1;
    // A frame's total travels as 32 bits and the sends count in int.
    if (length < 0 || allocation > INT_MAX) {
        LogError("new memory %lld fail.\n", static_cast<long long>(allocation));
        return TK_ERR_OUT_OF_MEMORY;
    }
    // The trailing parentheses zero the block, which sets the spare last byte; nothrow makes a
    // failed allocation a null.
    frame.reset(new (std::nothrow) char[static_cast<size_t>(allocation)]());
    if (!frame) {
        LogError("new memory %d fail.\n", static_cast<int>(allocation));
        return TK_ERR_OUT_OF_MEMORY;
    }
    requesthead head;
    head.totalLength = static_cast<uint32_t>(length + kRequestHeadBytes);
    head.requestType = requestType;
    head.requestClass = requestClass;
    head.WriteTo(frame.get());
    if (length > 0) std::memcpy(frame.get() + kRequestHeadBytes, text, static_cast<size_t>(length));
    frameLength = length + kRequestHeadBytes;
    return TK_SUCCESS;
}

}  // namespace tavrin
