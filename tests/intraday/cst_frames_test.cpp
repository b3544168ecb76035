// Request frames of the intraday series servers: layout, the 1 MB bound, and what the simulator
// reads back from them; the package reader over a stream cut at any point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "intraday/cst_frames.h"

namespace {

TEST(CstFrames, LayoutAndTheOneMegabyteBound) {
    tavrin::CstRequestRecord request;
    request.codes = {"600000.SH"};
    request.indicatorIds = {2, 6};
    request.serialId = 7;
    request.startTime = 20240603093000;
    request.endTime = 20240603100000;
    request.kind = 1;
    ASSERT_EQ(tavrin::CstFrameLength(request), 49);
    std::vector<char> frame(49);
    ASSERT_TRUE(tavrin::WriteCstRequestFrame(request, frame.data(), frame.size()));
    int32_t length = 0, serial = 0, codes = 0, id = 0;
    int64_t start = 0;
    std::memcpy(&length, &frame[0], 4);
    std::memcpy(&serial, &frame[5], 4);
    std::memcpy(&codes, &frame[9], 4);
    std::memcpy(&start, &frame[23], 8);
    std::memcpy(&id, &frame[45], 4);
    EXPECT_EQ(length, 49);
    EXPECT_EQ(frame[4], 1);
    EXPECT_EQ(serial, 7);
    EXPECT_EQ(codes, 1);
    EXPECT_EQ(frame[13], 9);
    EXPECT_EQ(std::string(&frame[14], 9), "600000.SH");
    EXPECT_EQ(start, 20240603093000);
    EXPECT_EQ(id, 6);

    // Grown with codes to exactly 1,048,576 bytes: written; one byte more: refused.
    request.indicatorIds.clear();
    request.codes.assign(1, std::string(255, 'C'));
    int64_t left = tavrin::kCstMaxFrameBytes - tavrin::CstFrameLength(request);
    while (left >= 256) {
        request.codes.push_back(std::string(255, 'C'));
        left -= 256;
    }
    request.codes.push_back(std::string(static_cast<size_t>(left - 1), 'D'));
    ASSERT_EQ(tavrin::CstFrameLength(request), tavrin::kCstMaxFrameBytes);
    std::vector<char> big(static_cast<size_t>(tavrin::kCstMaxFrameBytes));
    EXPECT_TRUE(tavrin::WriteCstRequestFrame(request, big.data(), big.size()));
    request.codes.back() += "E";
    EXPECT_FALSE(tavrin::WriteCstRequestFrame(request, big.data(), big.size()));
    // A code text longer than its one length byte can say.
    request.codes = {std::string(256, 'C')};
    EXPECT_FALSE(tavrin::WriteCstRequestFrame(request, big.data(), big.size()));
}

TEST(CstFrames, KeepAliveAndHeader) {
    const std::string keepAlive = tavrin::BuildCstKeepAlive();
    EXPECT_EQ(keepAlive, std::string("\x09\0\0\0\0\0\0\0\0", 9));
    const char head[15] = {15, 0, 0, 0, 2, 9, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0};
    const tavrin::CstPackage package = tavrin::CstPackage::ReadHead(head);
    EXPECT_TRUE(package.IsEnd());
    EXPECT_EQ(package.serialId, 9);
    EXPECT_EQ(package.BodyLength(), 0);
}

// A package as the server sends it: the 15-byte head, then the body.
std::string Package(uint8_t kind, int32_t serialId, const std::string& body, int32_t rawSize = 0) {
    std::string bytes(15, '\0');
    const int32_t length = static_cast<int32_t>(15 + body.size());
    std::memcpy(&bytes[0], &length, 4);
    bytes[4] = static_cast<char>(kind);
    std::memcpy(&bytes[5], &serialId, 4);
    std::memcpy(&bytes[11], &rawSize, 4);
    return bytes + body;
}

// Records what the reader hands over; bodies of serial id `drainSerial` are left unclaimed, and a
// head of length `refuseLength` is refused.
class RecordingSink : public tavrin::CstPackageSink {
public:
    struct Got {
        int32_t serialId;
        uint8_t kind;
        std::string body;
        bool drained;
        bool operator==(const Got& o) const {
            return serialId == o.serialId && kind == o.kind && body == o.body && drained == o.drained;
        }
    };

    int OnHead(const tavrin::CstPackage& head, char*& body) override {
        if (head.length == refuseLength) return 10000013;
        if (head.BodyLength() > 0 && head.serialId != drainSerial) {
            bodies.emplace_back(static_cast<size_t>(head.BodyLength()), '\0');
            body = &bodies.back()[0];
        }
        return 0;
    }
    void OnPackage(const tavrin::CstPackage& package, bool drained) override {
        got.push_back({package.serialId, package.kind,
                       package.body ? std::string(package.body, static_cast<size_t>(package.BodyLength())) : "", drained});
    }

    int32_t drainSerial = -1;
    int32_t refuseLength = -1;
    std::vector<std::string> bodies;  // a list keeps claimed bodies in place
    std::vector<Got> got;
};

TEST(CstPackageReader, CutsAStreamDeliveredInPiecesOfAnySize) {
    const std::string stream = Package(1, 5, "first body") + Package(2, 5, "") + Package(1, 6, "dropped body") +
                               Package(0, 7, "") + Package(1, 7, std::string(3000, 'x'));
    const std::vector<RecordingSink::Got> expected = {{5, 1, "first body", false},
                                                      {5, 2, "", false},
                                                      {6, 1, "", true},
                                                      {7, 0, "", false},
                                                      {7, 1, std::string(3000, 'x'), false}};
    for (size_t piece : {size_t(1), size_t(7), size_t(15), size_t(16), size_t(1000), stream.size()}) {
        SCOPED_TRACE(piece);
        tavrin::CstPackageReader reader;
        RecordingSink sink;
        sink.drainSerial = 6;
        for (size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_EQ(reader.Feed(stream.data() + at, std::min(piece, stream.size() - at), sink), 0);
        }
        EXPECT_FALSE(reader.InFrame());
        EXPECT_TRUE(sink.got == expected);
    }
}

TEST(CstPackageReader, PartialPackageAndRefusedHead) {
    const std::string package = Package(1, 9, "0123456789");
    tavrin::CstPackageReader reader;
    RecordingSink sink;
    // Cut inside the head, then inside the body: the reader holds what it has and says how much.
    ASSERT_EQ(reader.Feed(package.data(), 4, sink), 0);
    EXPECT_TRUE(reader.InFrame());
    EXPECT_EQ(reader.BytesRead(), 4);
    EXPECT_EQ(reader.Partial().body, nullptr);
    ASSERT_EQ(reader.Feed(package.data() + 4, 18, sink), 0);
    EXPECT_EQ(reader.BytesRead(), 22);
    EXPECT_EQ(reader.Partial().serialId, 9);
    EXPECT_NE(reader.Partial().body, nullptr);
    EXPECT_TRUE(sink.got.empty());
    reader.Reset();
    EXPECT_FALSE(reader.InFrame());

    // A head the sink refuses stops the reader at once with the sink's code; what follows is not read.
    sink.refuseLength = 3;
    const std::string refused = Package(1, 2, "").replace(0, 1, 1, '\x03') + Package(2, 2, "");
    EXPECT_EQ(reader.Feed(refused.data(), refused.size(), sink), 10000013);
    EXPECT_TRUE(sink.got.empty());
    EXPECT_FALSE(reader.InFrame());
}

}  // namespace
