// Frames of the quote servers and the pure reader that cuts a received stream into frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quotes/quote_frames.h"

namespace tavrin {
namespace {

// Builds a response frame. With `announced` left at -1 the head carries the body's real size; any
// other value lets the head promise more bytes than follow.
std::string RspFrame(uint16_t type, int32_t serial, const std::string& body, int32_t announced = -1) {
    QuoteRspHead head;
    head.bodyLength = announced >= 0 ? announced : static_cast<int32_t>(body.size());
    head.msgType = type;
    head.dataFlag = 1;
    head.serialId = serial;
    std::string bytes(kQuoteRspHeadBytes, '\0');
    head.WriteTo(&bytes[0]);
    return bytes + body;
}

// Lends the reader a buffer for each body and records every frame delivered. The stored frames
// keep raw pointers into `bodies`, which can go stale as that vector grows, so the tests compare
// contents through `notice`, copied while the pointer is still good.
class Collector : public QuoteFrameSink {
public:
    char* ClaimBody(const QuoteRspHead& head) override {
        // Null refuses the body; the reader then drains it and still reports the frame.
        if (head.serialId == refuseSerial) return nullptr;
        bodies.emplace_back(static_cast<size_t>(head.bodyLength), '\0');
        return &bodies.back()[0];
    }
    bool OnFrame(const QuoteFrame& frame) override {
        frames.push_back(frame);
        // Drained and empty bodies add an empty string, keeping `notice` and `frames` on the same
        // index.
        notice.push_back(frame.body && !frame.drained ? std::string(frame.body, frame.bodyLength) : std::string());
        return true;
    }
    int refuseSerial = -1;
    std::vector<std::string> bodies;
    std::vector<QuoteFrame> frames;
    std::vector<std::string> notice;
};

TEST(QuoteFrames, SentFramesAreByteExact) {
    // 42 bytes are a 14-byte head and a 28-byte body: 4 bytes ending in the key count, two 8-byte
    // keys, 2 bytes ending in the field count, and three 2-byte ids. All are little-endian, so
    // 8002 (0x1F42) is sent as 42 1F.
    std::string frame = BuildQuoteSubscribeFrame(kQuoteFields, 7, kSubscribeKind, {11, 22}, {8002, 8006, 8044});
    ASSERT_EQ(frame.size(), 42u);
    QuoteReqHead head = QuoteReqHead::ReadFrom(frame.data());
    EXPECT_EQ(head.bodyLength, 28);
    EXPECT_EQ(head.msgType, kQuoteFields);
    EXPECT_EQ(head.serialId, 7);
    const unsigned char expectedBody[] = {0x00, 0x01, 0x02, 0x00, 11, 0, 0, 0, 0, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0,
                                          0x01, 0x03, 0x42, 0x1F, 0x46, 0x1F, 0x6C, 0x1F};
    EXPECT_EQ(0, std::memcmp(frame.data() + 14, expectedBody, sizeof expectedBody));

    // The cancelled serial, 9, travels in the last four bytes of the head; the six body bytes
    // don't repeat it.
    std::string cancel = BuildQuoteCancelFrame(9);
    const unsigned char expectedCancel[] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    ASSERT_EQ(cancel.size(), sizeof expectedCancel);
    EXPECT_EQ(0, std::memcmp(cancel.data(), expectedCancel, sizeof expectedCancel));

    // A heartbeat is a head alone, with body length 0.
    std::string beat = BuildQuoteHeartbeatFrame();
    const unsigned char expectedBeat[] = {0, 0, 0, 0, 0xB7, 0x3E, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(beat.size(), sizeof expectedBeat);
    EXPECT_EQ(0, std::memcmp(beat.data(), expectedBeat, sizeof expectedBeat));

    // 255 is the longest name its one-byte length, at offset 14, can express. The token closes the
    // frame.
    std::string login = BuildQuoteLoginFrame(std::string(255, 'u'), "tok");
    ASSERT_EQ(login.size(), 255u + 3 + 21);
    EXPECT_EQ(static_cast<uint8_t>(login[14]), 255);
    EXPECT_EQ(QuoteReqHead::ReadFrom(login.data()).serialId, 1);
    EXPECT_EQ(login.substr(login.size() - 3), "tok");
}

// The same five frames must come out wherever the stream is cut. One-byte pieces split every head,
// while 4096 exceeds even the 3000-byte body.
TEST(QuoteFrames, ReaderCutsAnyPieceSizes) {
    std::string stream = RspFrame(kQuoteFields, 3, "abcdef") + RspFrame(kQuoteHeartbeat, 0, std::string(3000, 'h')) +
                         RspFrame(kQuoteMarketNotice, 0, std::string("\x05\x00", 2)) + RspFrame(kQuoteFields, 4, "") +
                         RspFrame(kQuoteFields, 8, "xyz");
    for (size_t piece : {size_t(1), size_t(5), size_t(17), size_t(4096)}) {
        Collector sink;
        QuoteFrameReader reader;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t n = std::min(piece, stream.size() - at);
            // Feed takes the whole piece even when it ends in the middle of a head or body.
            ASSERT_EQ(reader.Feed(stream.data() + at, n, sink), n);
        }
        ASSERT_EQ(sink.frames.size(), 5u) << piece;
        EXPECT_EQ(sink.notice[0], "abcdef");
        EXPECT_EQ(sink.frames[1].head.bodyLength, 3000);  // the heartbeat's body is consumed whole
        EXPECT_EQ(sink.frames[2].head.msgType, kQuoteMarketNotice);
        // The explicit length keeps the zero byte, which a plain C string would drop.
        EXPECT_EQ(sink.notice[2], std::string("\x05\x00", 2));
        EXPECT_EQ(sink.frames[3].body, nullptr);  // no body at all
        EXPECT_EQ(sink.notice[4], "xyz");
        EXPECT_FALSE(reader.InFrame());
    }
}

// Skipping a body must not lose the frame boundary: the refused frame is still delivered, marked
// as drained, and "kept" after it is read intact.
TEST(QuoteFrames, UnclaimedAndOversizedBodiesAreDrained) {
    Collector sink;
    sink.refuseSerial = 2;
    QuoteFrameReader reader;
    std::string stream = RspFrame(kQuoteFields, 2, "dropped") + RspFrame(kQuoteFields, 5, "kept");
    reader.Feed(stream.data(), stream.size(), sink);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_TRUE(sink.frames[0].drained);
    EXPECT_EQ(sink.notice[1], "kept");

    // A head announcing more than the cap is never claimed; its bytes are drained as they come.
    Collector big;
    std::string head = RspFrame(kQuoteFields, 6, "", static_cast<int32_t>(kMaxQuoteBodyBytes + 1));
    // The reader can be reused because the last frame ended cleanly. Only the head arrives here,
    // so the reader stays inside the frame, waiting for the announced bytes.
    reader.Feed(head.data(), head.size(), big);
    // This collector would have accepted serial 6, so an empty list shows that it was never asked
    // for a buffer.
    EXPECT_TRUE(big.bodies.empty());
    EXPECT_TRUE(reader.InFrame());
}

}  // namespace
}  // namespace tavrin
