#pragma once
// Binary framing of the service's TCP connections, as the simulator speaks it: the 14-byte
// request head with its request text, and the 13-byte reply head with a plain or gzip body or an
// error text. Written from the protocol description, independently of the client's code.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sim/scenario.h"
#include "sim/tcp_listener.h"

namespace tavrin_sim {

constexpr size_t kRequestHeadSize = 14;
constexpr size_t kReplyHeadSize = 13;

// Request types (bytes 5 to 12 of the request head).
constexpr uint64_t kDataRequestType = 64001;       // 01 FA: data requests and the session message
constexpr uint64_t kLoginRequestType = 769;        // 01 03
constexpr uint64_t kUserBlockRequestType = 513;    // 01 02
constexpr uint64_t kHeartbeatRequestType = 25601;  // 01 64

// Message types written at byte 6 of a reply head.
constexpr uint8_t kDataMessageType = 0xFA;
constexpr uint8_t kLoginMessageType = 3;
constexpr uint8_t kHeartbeatMessageType = 100;

// Compress types at byte 7.
constexpr uint8_t kPlain = 0;
constexpr uint8_t kGzip = 2;

struct RequestHead {
    uint8_t lead = 0;
    uint32_t total = 0;  // head included
    uint64_t requestType = 0;
    uint8_t requestClass = 0;
};

struct RequestFrame {
    RequestHead head;
    std::string text;   // total - 14 bytes behind the head
    std::string bytes;  // the whole frame as received
};

enum class FrameRead { Ok, Closed, BadHead, TooLarge };

// Reads one request frame. Heads with a non-zero lead byte or a total below 14 are BadHead; a
// text longer than `maxText` is TooLarge and is not read.
FrameRead ReadRequestFrame(SimSocket& socket, RequestFrame& frame, size_t maxText, int timeoutMs);
RequestHead ParseRequestHead(const std::string& head14);
std::string BuildRequestFrame(uint64_t requestType, uint8_t requestClass, const std::string& text);

// Reply heads. `total` is written as given (a test may announce fewer than 13 bytes).
struct ReplyHead {
    int32_t total = kReplyHeadSize;
    uint8_t messageType = kDataMessageType;
    uint8_t compressType = kPlain;
    uint8_t answerKind = 0;  // 'e', 'f', 'g', 'k' for error answers; 0 for data
    uint8_t subCode = 0;
};
std::string BuildReplyHead(const ReplyHead& head);
ReplyHead ParseReplyHead(const std::string& head13);

// A data answer: head and body, the body gzip-compressed when `gzip` is set.
std::string BuildDataReply(const std::string& body, bool gzip, uint8_t messageType = kDataMessageType);
// An error answer of kind 'e', 'f', 'g' or 'k' whose body is the UTF-8 text.
std::string BuildErrorReply(char kind, const std::string& text);
// The text of a 'g' answer that carries a service number, "message [n]".
std::string NumberedErrorText(const std::string& message, int number);

// Little-endian fields of binary frames: appended to a frame, taken from a frame at an offset.
template <typename T>
void Append(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <typename T>
T Take(const std::string& in, size_t at) {
    T value{};
    std::memcpy(&value, in.data() + at, sizeof(T));
    return value;
}

std::string GzipCompress(const std::string& data);
// Inflates a gzip member; false when the data is damaged.
bool GzipInflate(const std::string& data, std::string& out);

// What a server means to answer: a data body, or an error text of kind 'e', 'f', 'g' or 'k'.
struct Answer {
    bool isError = false;
    char errorKind = 'k';
    std::string text;  // error text (UTF-8)
    std::string body;  // data body
    bool gzip = false;
    uint8_t messageType = kDataMessageType;

    static Answer Data(std::string body, bool gzip);
    static Answer Error(char kind, std::string text);
};

// Writes `answer`, or what `fault` turns it into. False when the connection must end afterwards
// (a dropped, truncated or silent answer, or a peer that went away).
bool DeliverAnswer(SimSocket& socket, const Answer& answer, const std::optional<Fault>& fault);

// Waits up to `ms` or until the peer closes the connection (or the service closes it).
// True when the connection is still open at the end.
bool WaitWhileOpen(SimSocket& socket, int ms);

// Little-endian helpers shared by the servers and tests.
void PutLittleEndian(std::string& out, uint64_t value, int bytes);
uint64_t GetLittleEndian(const std::string& in, size_t offset, int bytes);

}  // namespace tavrin_sim
