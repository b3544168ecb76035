/*
 * Converts between socket bytes and framed messages: requests are read and split into head and
 * text, and answers become a 13-byte head followed by a plain, gzip or error body. The Build and
 * Parse functions only work on strings, while ReadRequestFrame, DeliverAnswer and WaitWhileOpen
 * touch the socket. DeliverAnswer is where a scripted fault may replace, delay, damage or withhold
 * an answer, and its result tells the caller whether the connection may go on. Multi-byte integers
 * in the heads pass through the little-endian helpers at the end, so the wire format does not
 * depend on the host.
 */
#include "sim/frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <chrono>

#include <algorithm>
#include <climits>

namespace tavrin_sim {

// ReadExact adds to `frame.bytes`, so after both reads it holds head and text together, and the
// text is cut out from offset 14. A frame with total 20 therefore has 6 bytes of text. The total
// must be checked against 14 before the unsigned subtraction, which would otherwise wrap to a huge
// size.
FrameRead ReadRequestFrame(SimSocket& socket, RequestFrame& frame, size_t maxText, int timeoutMs) {
    frame = RequestFrame{};
    if (!socket.ReadExact(kRequestHeadSize, frame.bytes, timeoutMs)) return FrameRead::Closed;
    frame.head = ParseRequestHead(frame.bytes);
    if (frame.head.lead != 0 || frame.head.total < kRequestHeadSize) return FrameRead::BadHead;
    size_t textSize = frame.head.total - kRequestHeadSize;
    if (textSize > maxText) return FrameRead::TooLarge;
    if (textSize > 0 && !socket.ReadExact(textSize, frame.bytes, timeoutMs)) return FrameRead::Closed;
    frame.text = frame.bytes.substr(kRequestHeadSize);
    return FrameRead::Ok;
}

// Layout: lead at 0, total at 1 to 4, type at 5 to 12, class at 13. Input that is too short gives
// a default head whose total of 0 ReadRequestFrame would refuse as BadHead.
RequestHead ParseRequestHead(const std::string& head14) {
    RequestHead head;
    if (head14.size() < kRequestHeadSize) return head;
    head.lead = static_cast<uint8_t>(head14[0]);
    head.total = static_cast<uint32_t>(GetLittleEndian(head14, 1, 4));
    head.requestType = GetLittleEndian(head14, 5, 8);
    head.requestClass = static_cast<uint8_t>(head14[13]);
    return head;
}

// The leading zero byte is the one lead value ReadRequestFrame accepts. The total counts the head
// too: 6 bytes of text are announced as 20, on the wire 14 00 00 00 in hex.
std::string BuildRequestFrame(uint64_t requestType, uint8_t requestClass, const std::string& text) {
    std::string frame(1, '\0');
    PutLittleEndian(frame, kRequestHeadSize + text.size(), 4);
    PutLittleEndian(frame, requestType, 8);
    frame.push_back(static_cast<char>(requestClass));
    frame += text;
    return frame;
}

// Starts from 13 zero bytes, so positions 8, 10 and 11, which no field fills, stay zero. Byte 5 is
// a constant 1 that ParseReplyHead does not read back.
std::string BuildReplyHead(const ReplyHead& head) {
    std::string out(kReplyHeadSize, '\0');
    // PutLittleEndian can only append, so the total is built apart and laid over bytes 1 to 4; the
    // head keeps its length.
    std::string total;
    PutLittleEndian(total, static_cast<uint32_t>(head.total), 4);
    out.replace(1, 4, total);
    out[5] = 1;
    out[6] = static_cast<char>(head.messageType);
    out[7] = static_cast<char>(head.compressType);
    out[9] = static_cast<char>(head.answerKind);
    out[12] = static_cast<char>(head.subCode);
    return out;
}

// Input below 13 bytes yields the default head, which looks like a data reply without a body;
// check the length first where that difference matters.
ReplyHead ParseReplyHead(const std::string& head13) {
    ReplyHead head;
    if (head13.size() < kReplyHeadSize) return head;
    head.total = static_cast<int32_t>(GetLittleEndian(head13, 1, 4));
    head.messageType = static_cast<uint8_t>(head13[6]);
    head.compressType = static_cast<uint8_t>(head13[7]);
    head.answerKind = static_cast<uint8_t>(head13[9]);
    head.subCode = static_cast<uint8_t>(head13[12]);
    return head;
}

// The total is taken from the payload after compression, since it must match the bytes that
// follow: a plain body of 100 bytes gives 113.
std::string BuildDataReply(const std::string& body, bool gzip, uint8_t messageType) {
    std::string payload = gzip ? GzipCompress(body) : body;
    ReplyHead head;
    head.total = static_cast<int32_t>(kReplyHeadSize + payload.size());
    head.messageType = messageType;
    head.compressType = gzip ? kGzip : kPlain;
    return BuildReplyHead(head) + payload;
}

// The message type stays at the data default; the non-zero answer kind is what marks the reply as
// an error. The text is sent uncompressed.
std::string BuildErrorReply(char kind, const std::string& text) {
    ReplyHead head;
    head.total = static_cast<int32_t>(kReplyHeadSize + text.size());
    head.answerKind = static_cast<uint8_t>(kind);
    return BuildReplyHead(head) + text;
}

std::string NumberedErrorText(const std::string& message, int number) {
    return message + " [" + std::to_string(number) + "]";
}

// An empty result means failure: even empty input compresses to a gzip header and trailer, so a
// successful result has bytes.
std::string GzipCompress(const std::string& data) {
    z_stream stream{};
    // Window bits 31: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // The buffer is sized from deflateBound so that the single Z_FINISH call below can complete
    // the stream without an output loop.
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return rc == Z_STREAM_END ? out : std::string();
}

// Only reaching the end of the gzip stream counts as success. Input that stops early ends the loop
// with an error code, and `out` may then hold the part inflated so far. Bytes behind the first
// member are ignored.
bool GzipInflate(const std::string& data, std::string& out) {
    z_stream stream{};
    if (inflateInit2(&stream, 31) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    out.clear();
    char chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
        if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    inflateEnd(&stream);
    return rc == Z_STREAM_END;
}

Answer Answer::Data(std::string body, bool gzip) {
    Answer answer;
    answer.body = std::move(body);
    answer.gzip = gzip;
    return answer;
}

Answer Answer::Error(char kind, std::string text) {
    Answer answer;
    answer.isError = true;
    answer.errorKind = kind;
    answer.text = std::move(text);
    return answer;
}

bool DeliverAnswer(SimSocket& socket, const Answer& answer, const std::optional<Fault>& fault) {
    // Built on demand, so faults that send something else do not pay for compressing the real
    // answer.
    auto normal = [&] {
        return answer.isError ? BuildErrorReply(answer.errorKind, answer.text)
                              : BuildDataReply(answer.body, answer.gzip, answer.messageType);
    };
    if (!fault) return socket.WriteAll(normal());
    ReplyHead head;
    head.messageType = answer.messageType;
    switch (fault->kind) {
        case FaultKind::Answer:
            // The message type of the replaced answer is kept, even when the fault turns an error
            // into data.
            return socket.WriteAll(BuildDataReply(fault->text, fault->gzip, answer.messageType));
        case FaultKind::ErrorReply:
            return socket.WriteAll(BuildErrorReply(fault->errorKind, fault->text));
        case FaultKind::HeaderOnly:
            // A complete reply without a body, after which the connection may continue.
            head.total = kReplyHeadSize;
            return socket.WriteAll(BuildReplyHead(head));
        case FaultKind::ShortTotal:
            head.total = kReplyHeadSize - 1;
            return socket.WriteAll(BuildReplyHead(head));
        case FaultKind::Delay:
            // Returns false without writing when the peer leaves during the delay.
            return WaitWhileOpen(socket, fault->delayMs) && socket.WriteAll(normal());
        case FaultKind::Truncate: {
            std::string reply = normal();
            // The head still announces the full total, so the client waits for bytes that never
            // come. With keepBytes 5, at most 18 bytes go out.
            socket.WriteAll(reply.substr(0, std::min(reply.size(), kReplyHeadSize + fault->keepBytes)));
            return false;
        }
        case FaultKind::TruncatedError: {
            std::string reply = BuildErrorReply(fault->errorKind, fault->text);
            socket.WriteAll(reply.substr(0, std::min(reply.size(), kReplyHeadSize + fault->keepBytes)));
            return false;
        }
        case FaultKind::CorruptGzip: {
            // An error text is also sent as gzip data here, because `head` keeps answer kind 0.
            std::string damaged = GzipCompress(answer.isError ? answer.text : answer.body);
            // Keep the gzip header, damage the deflate data behind it.
            for (size_t i = 10; i < damaged.size(); ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
            head.total = static_cast<int32_t>(kReplyHeadSize + damaged.size());
            head.compressType = kGzip;
            return socket.WriteAll(BuildReplyHead(head) + damaged);
        }
        case FaultKind::BadCompress:
            head.total = static_cast<int32_t>(kReplyHeadSize + answer.body.size());
            // The body goes out unaltered under the fault's compress type; only the head is
            // misleading.
            head.compressType = fault->compressType;
            return socket.WriteAll(BuildReplyHead(head) + answer.body);
        case FaultKind::CorruptBody: {
            // An 8-byte head and a block that claims more bytes than follow it.
            std::string body(8, '\0');
            // After the 8 zero bytes comes a length of 1000, but only the 5 bytes of "\x04name"
            // follow. The frame itself is consistent, so the damage shows only when the body is
            // decoded.
            PutLittleEndian(body, 1000, 8);
            body += "\x04name";
            return socket.WriteAll(BuildDataReply(body, answer.gzip, answer.messageType));
        }
        case FaultKind::Drop:
            return false;
        case FaultKind::Silent:
        case FaultKind::Deaf:
            // Each true result just means another second passed; the loop ends when the peer
            // leaves or the socket is closed on this side.
            while (WaitWhileOpen(socket, 1000)) {
            }
            return false;
        case FaultKind::Burst:  // a fault of the intraday servers: others answer as usual
            return socket.WriteAll(normal());
        case FaultKind::Stall: {
            // At least the last byte stays out, so the answer is never whole.
            const std::string reply = normal();
            // For a reply of 113 bytes and keepBytes 500 this sends 112.
            socket.WriteAll(reply.substr(0, std::min(reply.size() - 1, kReplyHeadSize + fault->keepBytes)));
            while (WaitWhileOpen(socket, 1000)) {
            }
            return false;
        }
        case FaultKind::Oversized:
            head.total = INT32_MAX;
            socket.WriteAll(BuildReplyHead(head));
            return false;
    }
    return false;
}

// Waits in slices of at most 200 ms and reads the descriptor anew each round, so a socket closed
// by another thread is noticed soon. The descriptor is checked before the deadline: with `ms` 0 an
// open socket gives true without a look at the peer.
bool WaitWhileOpen(SimSocket& socket, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        int fd = socket.fd();
        if (fd < 0) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        // Rounded up, so the wait never ends before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (rc > 0) {
            char byte;
            // Peeking leaves request bytes for the next frame read; a result of 0 means the peer
            // has ended its side.
            ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
            if (n > 0) {
                // The peer sent more while we wait; it stays unread, so do not spin on it.
                poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 50)));
            }
        }
    }
}

// Lowest byte first: 1000 in 4 bytes becomes E8 03 00 00 in hex. Bits above the given width are
// dropped.
void PutLittleEndian(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Starts at the highest byte and shifts downwards, so E8 03 00 00 gives 1000 again. The caller
// must make sure that offset + bytes lies within `in`. The cast to uint8_t stops bytes from 0x80
// up from being sign-extended into the value.
uint64_t GetLittleEndian(const std::string& in, size_t offset, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(in[offset + i]);
    return value;
}

}  // namespace tavrin_sim
