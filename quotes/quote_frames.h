#pragma once
// The quote servers' framing: every frame sent starts with the 14-byte QuoteReqHead, every frame
// received with the 17-byte QuoteRspHead (little-endian, packed). Here live the heads, the frames
// the client sends (login, heartbeat, cancel, subscription) and QuoteFrameReader, the pure reader
// that cuts a received byte stream into frames. The bar-data and chq families speak the same
// framing and reuse all of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

constexpr int kQuoteReqHeadBytes = 14;
constexpr int kQuoteRspHeadBytes = 17;

enum QuoteMsgType : uint16_t {
    kQuoteCancel = 0,
    kQuoteMarketNotice = 16000,  // body: int16 market whose source logged in again
    kQuotePullNotice = 16001,    // body: int16 request id; only logged
    kQuoteHeartbeat = 16055,
    kQuoteFields = 16064,
    kQuoteCapitalFlow = 16091,
    kQuoteDdx = 16094,
    kQuoteLogin = 16156,
    kQuoteBars = 17260,
};

// Request kinds of a QuoteSubscribeBody.
constexpr uint16_t kSubscribeKind = 256;
constexpr uint16_t kSnapshotKind = 512;
// A frame lists its codes with a 16-bit count taken as signed.
constexpr int kMaxCodesPerFrame = 32767;
// Longest user id of a login frame (a one-byte length).
constexpr size_t kMaxLoginUserIdBytes = 255;
// A received body above this is drained, never stored.
constexpr int64_t kMaxQuoteBodyBytes = 64LL * 1024 * 1024;

// 16064, 16091, 16094; inline, as every received frame asks.
inline bool IsQuoteDataType(uint16_t msgType) {
    return msgType == kQuoteFields || msgType == kQuoteCapitalFlow || msgType == kQuoteDdx;
}

struct QuoteReqHead {
    int32_t bodyLength = 0;
    uint16_t msgType = 0;
    int32_t reserved = 0;
    int32_t serialId = 0;

    void WriteTo(char* out) const;
    static QuoteReqHead ReadFrom(const char* in);
};

struct QuoteRspHead {
    int32_t bodyLength = 0;
    uint16_t msgType = 0;
    int32_t reserved = 0;
    uint8_t dataFlag = 0;
    uint8_t reservedByte = 0;
    uint8_t compressFlag = 0;
    int32_t serialId = 0;

    void WriteTo(char* out) const;
    static QuoteRspHead ReadFrom(const char* in);
    // Reads the head into this one, field by field: a head built elsewhere and copied in whole
    // would be read back in wider pieces than it was written, which stalls on every frame.
    void Read(const char* in);
};

// The login frame (type 16156, serial id 1): user id, int32 2, then the login text. The caller
// has checked that the user id fits its length byte.
std::string BuildQuoteLoginFrame(const std::string& userId, const std::string& loginText);
// The bare heartbeat frame (14 bytes, serial id 0).
std::string BuildQuoteHeartbeatFrame();
// The 20-byte cancel frame of one subscription.
std::string BuildQuoteCancelFrame(int32_t serialId);
// A subscription or snapshot frame: head, kind, the codes' keys, 1, the field ids. The caller
// keeps keys.size() within kMaxCodesPerFrame and ids within 255.
std::string BuildQuoteSubscribeFrame(uint16_t msgType, int32_t serialId, uint16_t kind,
                                     const std::vector<int64_t>& keys, const std::vector<int16_t>& ids);

// One received frame as the reader hands it over.
struct QuoteFrame {
    QuoteRspHead head;
    // The body: in the place the sink chose for a data frame, in the reader's scratch for a
    // notice or heartbeat (at most kNoticeBytes of it), null when it was drained.
    const char* body = nullptr;
    int32_t bodyLength = 0;  // bytes at `body` (0 when drained or bodiless)
    bool drained = false;    // the body was read and dropped (unclaimed or over the cap)
};

// What the reader asks of its owner. For a data frame with a body, ClaimBody names where its
// BodyLength bytes go (null: drain them); OnFrame then hands over the complete frame. Return false
// from OnFrame to stop the reader at once.
class QuoteFrameSink {
public:
    virtual char* ClaimBody(const QuoteRspHead& head) = 0;
    virtual bool OnFrame(const QuoteFrame& frame) = 0;

protected:
    ~QuoteFrameSink() = default;
};

// Cuts a byte stream into frames; keeps only the partial head and the claimed body's progress
// between calls, so the stream may arrive in pieces of any size. No I/O, no lock: one owner.
class QuoteFrameReader {
public:
    static constexpr int kNoticeBytes = 16;

    // Consumes all `size` bytes unless the sink stops it; returns the bytes consumed.
    size_t Feed(const char* data, size_t size, QuoteFrameSink& sink);
    // Forgets a partial frame (after a reconnect). A claimed body is given up by the owner.
    void Reset();
    bool InFrame() const { return state_ != State::Head || headFill_ != 0; }

private:
    enum class State { Head, Body };
    bool StartBody(QuoteFrameSink& sink, bool& stop);
    bool Finish(QuoteFrameSink& sink);

    State state_ = State::Head;
    char headBytes_[kQuoteRspHeadBytes] = {};
    int headFill_ = 0;
    QuoteRspHead head_;
    char* target_ = nullptr;  // claimed body, or null while draining / keeping a notice
    bool notice_ = false;
    int64_t bodyFill_ = 0;
    char noticeBytes_[kNoticeBytes] = {};
};

}  // namespace tavrin
