/*
 * Builds request frames and turns the received byte stream back into reply texts. BuildInfoFrame
 * puts a message id into both the request and its frame, and a reply's head carries an id for
 * matching it. InfoFrameReader keeps its place between calls of Feed and hands finished replies to
 * the sink; UnpackInfoReply then empties such a reply into text.
 */
#include "news/info_frames.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "core/log_writer.h"
#include "core/warm_blocks.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_inflater.h"
#include "news/info_requests.h"

namespace tavrin {
namespace {

constexpr uint64_t kInfoFrameKind = 0xFA01;

std::atomic<uint16_t>& MessageIdCounter() {
    static std::atomic<uint16_t> counter{0};
    return counter;
}

}  // namespace

// The old value comes back from fetch_add, so a counter of 41 gives 42; at 65535 the exchange
// first puts back 0 and the draw gives 1. If two threads pass the exchange at 65534, one gets
// 65535 and the other 0, which draws again and gets 1.
uint16_t NextInfoMessageId() {
    std::atomic<uint16_t>& counter = MessageIdCounter();
    uint16_t full = 65535;
    counter.compare_exchange_strong(full, 0);
    uint16_t next = static_cast<uint16_t>(counter.fetch_add(1) + 1);
    // Two threads past the compare-exchange at once can still wrap the counter to 0.
    while (next == 0) next = static_cast<uint16_t>(counter.fetch_add(1) + 1);
    return next;
}

void SetInfoMessageIdCounter(uint16_t value) { MessageIdCounter().store(value); }

int BuildInfoFrame(uint16_t messageId, CInfoBase* request, InfoFrame& frame) {
    if (request == nullptr) {
        LogError("assert false, pInfoBase is null\n");
        return TK_ERR_INTERNAL;
    }
    request->SetMessageId(messageId);
    const std::string& body = request->Body();
    // The fields sit side by side, with 8 bits for each kind: second kind 2, first kind 3 and
    // message id 5 give 0x50302FA01.
    const uint64_t kind = kInfoFrameKind | (static_cast<uint64_t>(request->SecondKind()) << 16) |
                          (static_cast<uint64_t>(request->FirstKind()) << 24) |
                          (static_cast<uint64_t>(messageId) << 32);
    frame.messageId = messageId;
    return PackFrame(kind, kInfoRequestClass, body.data(), static_cast<int64_t>(body.size()), frame.bytes,
                     frame.length);
}

bool InfoFrameLengthAccepted(const replyhead& head) {
    return head.totalLength > kReplyHeadBytes && static_cast<int64_t>(head.totalLength) <= kMaxInfoFrameBytes;
}

int UnpackInfoReply(InfoReply& reply, std::string& text, uint16_t& messageId) {
    messageId = reply.head.messageId;
    text.clear();
    // Taken out first, so each return below frees the body. The message id is already set, which
    // lets the caller match a failure to its request too.
    WarmBytes body = std::move(reply.body);
    const int64_t length = reply.bodyLength;
    reply.bodyLength = 0;
    if (reply.result != TK_SUCCESS) return reply.result;
    if (!body || length <= 0) {
        LogError("assert false, nError is 0 msgid:%d, but buffer is null or bufferlen is 0\n", messageId);
        return TK_ERR_INTERNAL;
    }
    try {
        if (reply.head.compressType == kCompressGzip) {
            WarmBytes inflated;
            int64_t inflatedLength = 0;
            const int code = GunzipAnswer(body, length, inflated, inflatedLength);
            if (code != TK_SUCCESS) return code;
            text.assign(inflated.get(), static_cast<size_t>(inflatedLength));
            return TK_SUCCESS;
        }
        if (reply.head.compressType == kCompressPlain) {
            text.assign(body.get(), static_cast<size_t>(length));
            return TK_SUCCESS;
        }
    } catch (const std::bad_alloc&) {
        LogError("info reply msgid:%d: out of memory for its text.\n", messageId);
        return TK_ERR_OUT_OF_MEMORY;
    }
    LogError("not support compress type %d.\n", reply.head.compressType);
    return TK_ERR_SERVICE;
}

// A null reply_ means the head is being collected, otherwise the body is. Fed 5 bytes and then 20,
// the first call stores 5 head bytes; the second takes the missing 8 and, for a body that long,
// puts the other 12 into it.
int InfoFrameReader::Feed(const char* data, size_t size, const FrameSink& sink) {
    size_t used = 0;
    while (used < size) {
        if (!reply_) {
            const size_t take = std::min(size - used, static_cast<size_t>(kReplyHeadBytes - headFill_));
            std::memcpy(head_ + headFill_, data + used, take);
            headFill_ += static_cast<int>(take);
            used += take;
            if (headFill_ < kReplyHeadBytes) break;
            headFill_ = 0;
            auto reply = std::make_unique<InfoReply>();
            reply->head = replyhead::ReadFrom(head_);
            if (!InfoFrameLengthAccepted(reply->head)) {
                reply->result = TK_ERR_SERVICE;
                sink(std::move(reply));
                continue;
            }
            const int64_t length = reply->head.totalLength - kReplyHeadBytes;
            reply->body = TakeWarmBlock(static_cast<size_t>(length) + 1);
            if (!reply->body) {
                LogError("new memory %lld byte fail.\n", static_cast<long long>(length));
                reply_ = std::move(reply);  // its head stays for TakePartial
                return TK_ERR_OUT_OF_MEMORY;
            }
            reply->body[length] = 0;
            reply->bodyLength = length;
            reply_ = std::move(reply);
            bodyFill_ = 0;
        }
        // Capped at what the body still lacks, since the rest of the data may belong to the next
        // reply.
        const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size - used),
                                                                  reply_->bodyLength - bodyFill_));
        std::memcpy(reply_->body.get() + bodyFill_, data + used, take);
        bodyFill_ += static_cast<int64_t>(take);
        used += take;
        // The move leaves reply_ null, which sends the loop back to reading a head.
        if (bodyFill_ == reply_->bodyLength) sink(std::move(reply_));
    }
    return TK_SUCCESS;
}

std::unique_ptr<InfoReply> InfoFrameReader::TakePartial() {
    std::unique_ptr<InfoReply> partial = std::move(reply_);
    // Has to follow the move, as Reset would free the reply. A head read only in part is discarded
    // here, and the result is null.
    Reset();
    if (partial) {
        partial->body.reset();
        partial->bodyLength = 0;
    }
    return partial;
}

void InfoFrameReader::Reset() {
    headFill_ = 0;
    reply_.reset();
    bodyFill_ = 0;
}

}  // namespace tavrin
