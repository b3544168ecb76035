// Request frames of the intraday series servers: layout, the 1 MB bound, and what the simulator
// reads back from them.
#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
