/*
 * Builds the frames sent to the quote servers and cuts the received byte stream back into frames.
 * The builders share one pattern: the body is sized first, since the head in front of it carries
 * that length. On the receiving side, Feed alternates between a head state and a body state:
 * StartBody decides from a finished head where the body goes, and Finish hands the completed frame
 * to the sink. All progress lives in the reader's members, so a frame may be split at any byte
 * between two calls.
 */
#include "quotes/quote_frames.h"

#include <algorithm>
#include <cstring>

namespace tavrin {
namespace {

// The copy works at any address, which the packed heads need: they place 4-byte fields at offsets
// such as 6 and 13. The type T alone sets how many bytes are written, so a field must be passed
// with its wire type.
template <typename T>
void Put(char* out, T value) {
    std::memcpy(out, &value, sizeof(T));  // the hosts are little-endian, as the wire is
}

template <typename T>
T Get(const char* in) {
    T value;
    std::memcpy(&value, in, sizeof(T));
    return value;
}

// Callers name T explicitly because a plain literal would be an int: Append<uint16_t>(frame, 1)
// adds two bytes, not four.
template <typename T>
void Append(std::string& out, T value) {
    char bytes[sizeof(T)];
    Put(bytes, value);
    out.append(bytes, sizeof(T));
}

// bodyLength counts only the bytes after the head, so it must equal what the caller appends;
// otherwise the receiver would take the next head from the wrong place.
std::string HeadOnly(uint16_t msgType, int32_t serialId, size_t bodyLength) {
    QuoteReqHead head;
    head.bodyLength = static_cast<int32_t>(bodyLength);
    head.msgType = msgType;
    head.serialId = serialId;
    std::string frame(kQuoteReqHeadBytes, '\0');
    head.WriteTo(&frame[0]);
    return frame;
}

}  // namespace

// Fields are written one by one because the struct in memory may hold padding after msgType, while
// the wire has none: 4 + 2 + 4 + 4 = 14 bytes.
void QuoteReqHead::WriteTo(char* out) const {
    Put(out, bodyLength);
    Put(out + 4, msgType);
    Put(out + 6, reserved);
    Put(out + 10, serialId);
}

QuoteReqHead QuoteReqHead::ReadFrom(const char* in) {
    QuoteReqHead head;
    head.bodyLength = Get<int32_t>(in);
    head.msgType = Get<uint16_t>(in + 4);
    head.reserved = Get<int32_t>(in + 6);
    head.serialId = Get<int32_t>(in + 10);
    return head;
}

// The packed widths are 4 + 2 + 4 + 1 + 1 + 1 + 4 = 17 bytes; these offsets must stay the same as
// those in Read.
void QuoteRspHead::WriteTo(char* out) const {
    Put(out, bodyLength);
    Put(out + 4, msgType);
    Put(out + 6, reserved);
    Put(out + 10, dataFlag);
    Put(out + 11, reservedByte);
    Put(out + 12, compressFlag);
    Put(out + 13, serialId);
}

QuoteRspHead QuoteRspHead::ReadFrom(const char* in) {
    QuoteRspHead head;
    head.Read(in);
    return head;
}

void QuoteRspHead::Read(const char* in) {
    bodyLength = Get<int32_t>(in);
    msgType = Get<uint16_t>(in + 4);
    reserved = Get<int32_t>(in + 6);
    dataFlag = Get<uint8_t>(in + 10);
    reservedByte = Get<uint8_t>(in + 11);
    compressFlag = Get<uint8_t>(in + 12);
    serialId = Get<int32_t>(in + 13);
}

// Both strings go out behind their own lengths, one byte for the user id and two for the text. A
// 3-byte id with a 10-byte text gives a body of 1 + 3 + 4 + 2 + 10 = 20 bytes.
std::string BuildQuoteLoginFrame(const std::string& userId, const std::string& loginText) {
    std::string body;
    body.push_back(static_cast<char>(static_cast<uint8_t>(userId.size())));
    body += userId;
    Append<int32_t>(body, 2);
    Append<uint16_t>(body, static_cast<uint16_t>(loginText.size()));
    body += loginText;
    return HeadOnly(kQuoteLogin, 1, body.size()) + body;
}

std::string BuildQuoteHeartbeatFrame() { return HeadOnly(kQuoteHeartbeat, 0, 0); }

std::string BuildQuoteCancelFrame(int32_t serialId) {
    // The 6 announces the int32 and the uint16 appended below.
    std::string frame = HeadOnly(kQuoteCancel, serialId, 6);
    Append<int32_t>(frame, 0);
    Append<uint16_t>(frame, 1);
    return frame;
}

std::string BuildQuoteSubscribeFrame(uint16_t msgType, int32_t serialId, uint16_t kind,
                                     const std::vector<int64_t>& keys, const std::vector<int16_t>& ids) {
    std::string body;
    // The fixed 6 bytes are kind, key count, the single 1 and the id count. With 2 keys and 3 ids
    // the body is 6 + 16 + 6 = 28 bytes.
    body.reserve(6 + keys.size() * 8 + ids.size() * 2);
    Append<uint16_t>(body, kind);
    Append<uint16_t>(body, static_cast<uint16_t>(keys.size()));
    for (int64_t key : keys) Append<int64_t>(body, key);
    body.push_back('\x01');
    body.push_back(static_cast<char>(static_cast<uint8_t>(ids.size())));
    for (int16_t id : ids) Append<int16_t>(body, id);
    return HeadOnly(msgType, serialId, body.size()) + body;
}

size_t QuoteFrameReader::Feed(const char* data, size_t size, QuoteFrameSink& sink) {
    size_t used = 0;
    while (used < size) {
        if (state_ == State::Head) {
            // The shortcut needs headFill_ to be 0: once part of a head is stored, the rest must
            // join it in headBytes_.
            if (headFill_ == 0 && size - used >= static_cast<size_t>(kQuoteRspHeadBytes)) {
                // A whole head in the data: read where it lies, without assembling it first.
                head_.Read(data + used);
                used += kQuoteRspHeadBytes;
                bool stop = false;
                if (!StartBody(sink, stop)) {
                    if (stop) return used;
                    continue;
                }
                if (target_ != nullptr && static_cast<int64_t>(size - used) >= head_.bodyLength) {
                    // The claimed body lies whole in the data as well (the usual frame): it is
                    // copied and handed over without a pass through the body state.
                    std::memcpy(target_, data + used, static_cast<size_t>(head_.bodyLength));
                    used += static_cast<size_t>(head_.bodyLength);
                    state_ = State::Head;
                    if (!Finish(sink)) return used;
                }
                // Reached after a frame was finished above, or with state_ at Body when the body
                // is incomplete, unclaimed or a notice; the body branch then takes over.
                continue;
            }
            // Takes only what the head still lacks: with 10 bytes stored, at most 7 more. If the
            // data ends first, headFill_ keeps the count for the next call.
            const size_t take = std::min(size - used, static_cast<size_t>(kQuoteRspHeadBytes - headFill_));
            std::memcpy(headBytes_ + headFill_, data + used, take);
            headFill_ += static_cast<int>(take);
            used += take;
            if (headFill_ < kQuoteRspHeadBytes) break;
            headFill_ = 0;
            head_.Read(headBytes_);
            bool stop = false;
            if (!StartBody(sink, stop)) {
                if (stop) return used;
                continue;  // bodiless frame handed over
            }
            continue;
        }
        // At least 1 here, as a body shorter than one byte never enters this state, so each pass
        // makes progress. With a 100-byte body, 60 bytes filled and 25 left in the data, 25 are
        // taken and 15 remain.
        const int64_t want = head_.bodyLength - bodyFill_;
        const size_t take = static_cast<size_t>(std::min<int64_t>(want, static_cast<int64_t>(size - used)));
        if (target_ != nullptr) {
            std::memcpy(target_ + bodyFill_, data + used, take);
        } else if (notice_ && bodyFill_ < kNoticeBytes) {
            // A 20-byte notice keeps its first 16 bytes; the other 4 are counted in bodyFill_ and
            // dropped, which keeps the stream aligned on the next head.
            const size_t keep = std::min<size_t>(take, static_cast<size_t>(kNoticeBytes - bodyFill_));
            std::memcpy(noticeBytes_ + bodyFill_, data + used, keep);
        }
        bodyFill_ += static_cast<int64_t>(take);
        used += take;
        if (bodyFill_ == head_.bodyLength) {
            // Set before the sink is called, so that InFrame is already false in OnFrame and a
            // stopped reader resumes at a head.
            state_ = State::Head;
            if (!Finish(sink)) return used;
        }
    }
    return used;
}

// After a head: true when a body follows; false when the frame was complete (handed over, with
// `stop` telling whether the sink stopped the reader). Inline, as Finish: once each per frame, and
// the calls weighed on a stream of small frames.
inline bool QuoteFrameReader::StartBody(QuoteFrameSink& sink, bool& stop) {
    target_ = nullptr;
    notice_ = false;
    bodyFill_ = 0;
    // A negative length also counts as no body. The sink then gets a null body and length 0,
    // without a ClaimBody call.
    if (head_.bodyLength < 1) {
        QuoteFrame frame;
        frame.head = head_;
        stop = !sink.OnFrame(frame);
        return false;
    }
    const uint16_t type = head_.msgType;
    if (type == kQuoteMarketNotice || type == kQuotePullNotice || type == kQuoteHeartbeat) {
        // Notices are never offered to ClaimBody. A data body over the cap is not offered either;
        // its target stays null, so it is read through and reported as drained.
        notice_ = true;
    } else if (head_.bodyLength <= kMaxQuoteBodyBytes) {
        target_ = sink.ClaimBody(head_);
    }
    state_ = State::Body;
    return true;
}

inline bool QuoteFrameReader::Finish(QuoteFrameSink& sink) {
    QuoteFrame frame;
    frame.head = head_;
    if (target_ != nullptr) {
        frame.body = target_;
        frame.bodyLength = head_.bodyLength;
    } else if (notice_) {
        frame.body = noticeBytes_;
        frame.bodyLength = static_cast<int32_t>(std::min<int64_t>(head_.bodyLength, kNoticeBytes));
    } else {
        frame.drained = true;
    }
    // The frame already holds the pointer, so the claim can be forgotten before the sink runs. A
    // notice body points into noticeBytes_, which a later notice overwrites; the sink must use it
    // before returning.
    target_ = nullptr;
    notice_ = false;
    bodyFill_ = 0;
    return sink.OnFrame(frame);
}

// Only the pointer to a claimed body is dropped here; nothing is freed.
void QuoteFrameReader::Reset() {
    state_ = State::Head;
    headFill_ = 0;
    target_ = nullptr;
    notice_ = false;
    bodyFill_ = 0;
}

}  // namespace tavrin
