#pragma once
// The frames of the information server (type 17): a request frame is the 14-byte head with frame
// kind 0xFA01, the message id and class 4, then the request's JSON in UTF-8; an answer is the
// 13-byte reply head (compress type at byte 7, message id at bytes 10-11) and a JSON body, plain
// or gzip. Both connections of the news service use these; nothing here touches a socket.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "interface/frame_heads.h"
#include "interface/frame_reader.h"

namespace tavrin {

class CInfoBase;

constexpr int kInfoServerType = 17;
constexpr uint8_t kInfoRequestClass = 4;
// A reply head may announce at most this much in all; more (or a frame without body) is refused
// before anything is allocated: the bound of every answer body the library takes.
constexpr int64_t kMaxInfoFrameBytes = kMaxAnswerBodyBytes + kReplyHeadBytes;

// One request frame; the heart frame is kept by its connection, every other one is freed once sent.
struct InfoFrame {
    std::unique_ptr<char[]> bytes;
    int64_t length = 0;
    uint16_t messageId = 0;
};

// One received frame as the connection threads hand it to the workers.
struct InfoReply {
    replyhead head;
    WarmBytes body;
    int64_t bodyLength = 0;
    int result = 0;  // 0, or the error met while receiving
};

// Cuts the information server's byte stream into replies; the stream may arrive in pieces of any
// size. A head announcing a length the connections refuse (InfoFrameLengthAccepted) becomes a
// reply without body and with result 10000013, and reading goes on after its 13 bytes. No I/O, no
// lock: one owner.
class InfoFrameReader {
public:
    using FrameSink = std::function<void(std::unique_ptr<InfoReply>)>;
    // Hands every completed reply to `sink`. 0, or 10000003 when a body's block cannot be had
    // (the stream cannot be followed any further; the reply's head is left for TakePartial).
    int Feed(const char* data, size_t size, const FrameSink& sink);
    void Reset();
    // The head of a reply whose body is still being read (its body given up); null when none.
    std::unique_ptr<InfoReply> TakePartial();
    bool InFrame() const { return headFill_ != 0 || reply_ != nullptr; }

private:
    char head_[kReplyHeadBytes] = {};
    int headFill_ = 0;
    std::unique_ptr<InfoReply> reply_;  // the reply whose body is being read
    int64_t bodyFill_ = 0;
};

// The process-wide message id: 1 to 65535 and round again; 0 (the heart) is never drawn. Any thread.
uint16_t NextInfoMessageId();
// Test hook: the counter's next draw follows `value`.
void SetInfoMessageIdCounter(uint16_t value);

// Stores `messageId` in the request and frames its body. 0; 10000003 when the frame cannot be
// had; 10000007 for a null request.
int BuildInfoFrame(uint16_t messageId, CInfoBase* request, InfoFrame& frame);

// Whether a reply head announces a frame the connections accept (14 bytes up to the bound).
bool InfoFrameLengthAccepted(const replyhead& head);

// The reply's result and text: a receive error stays; no body gives 10000007; compress type 2 is
// inflated (its code on failure), 0 taken as it is, any other type gives 10000013; 10000003 when
// the text finds no memory. The body is freed in every case.
int UnpackInfoReply(InfoReply& reply, std::string& text, uint16_t& messageId);

}  // namespace tavrin
