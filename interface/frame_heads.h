#pragma once
// The two heads of the business servers' framing over TCP: a request frame is the 14-byte
// requesthead and the request text; an answer frame is the 13-byte replyhead and a body that is an
// error text or the data, plain or gzip. Pure byte layout: nothing here touches a socket.
#include <cstdint>
#include <memory>

namespace tavrin {

constexpr int kRequestHeadBytes = 14;
constexpr int kReplyHeadBytes = 13;

// Request types (bytes 5 to 12) and classes (byte 13) of the writers of a requesthead.
constexpr uint64_t kDataRequestType = 64001;  // 01 FA
constexpr uint8_t kDataRequestClass = 5;

// Compress types of a replyhead.
constexpr uint8_t kCompressPlain = 0;
constexpr uint8_t kCompressGzip = 2;

struct requesthead {
    uint8_t lead = 0;
    uint32_t totalLength = 0;  // head included
    uint64_t requestType = kDataRequestType;
    uint8_t requestClass = kDataRequestClass;

    // Writes the 14 bytes, integers little-endian.
    void WriteTo(char* out) const;
};

struct replyhead {
    int32_t totalLength = 0;  // head included; signed as the peer's field is
    uint8_t messageType = 0;
    uint8_t compressType = 0;
    uint8_t answerKind = 0;   // 'e', 'f', 'g', 'k': an error text follows
    uint8_t subCode = 0;
    uint16_t messageId = 0;   // bytes 10-11: the information server's message id

    // Reads the fields this library uses from 13 bytes.
    static replyhead ReadFrom(const char* in);
    bool IsErrorAnswer() const;
};

// A frame of a head and `length` bytes of text, with one spare zero byte after it that is not
// sent. `frameLength` is 14 + length. 0, or 10000003 (logged) when it cannot be allocated.
int PackFrame(uint64_t requestType, uint8_t requestClass, const char* text, int64_t length,
              std::unique_ptr<char[]>& frame, int64_t& frameLength);

}  // namespace tavrin
