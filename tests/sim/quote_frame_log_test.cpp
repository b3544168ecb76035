// The quote server's request log keeps every frame's bytes in hexadecimal beside the business
// texts: the real client's csq subscription and cancel frames read there exactly as the quote
// framing lays them out, written down here byte by byte rather than built by either side's code.
#include <gtest/gtest.h>

#include <string>

#include "interface/session_calls_fixture.h"
#include "quotes/quote_sim_net.h"
#include "sim/request_log.h"

namespace {

using session_calls_test::WaitUntil;

int IgnorePushes(const _tagTKMSG*, void*) { return 0; }

// An int32 as the wire carries it, in the log's hexadecimal form.
std::string Int32Hex(int32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xff);
    return tavrin_sim::HexBytes(bytes);
}

using QuoteFrameLogTest = session_calls_test::SessionSimTest;

TEST_F(QuoteFrameLogTest, CsqFramesAreLoggedInHexAsTheFramingLaysThemOut) {
    tavrin_test::UseFirstQuoteNet();
    ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    int err = -1;
    const int serial = csq("600000.SH,000001.SZ", "NOW,VOLUME", "", IgnorePushes, nullptr, &err);
    ASSERT_EQ(err, 0);
    ASSERT_GT(serial, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "subscribe") >= 1; }));

    // Head: body length 8n + 2k + 6 = 26, message type 16064, reserved 0, the serial id.
    // Body: kind 256, n = 2, the quote keys 11060000000000 (600000 on market index 1) and
    // 10000000000001 (000001 on index 0), the byte 1, k = 2, the field ids of NOW (8002) and
    // VOLUME (8006).
    const std::string subscription = "1a 00 00 00 c0 3e 00 00 00 00 " + Int32Hex(serial) +
                                     " 00 01 02 00"
                                     " 00 08 5f 1b 0f 0a 00 00"
                                     " 01 a0 72 4e 18 09 00 00"
                                     " 01 02 42 1f 46 1f";
    const auto subscribes = sim_->Log().Find("quote", "subscribe");
    ASSERT_EQ(subscribes.size(), 1u);
    EXPECT_EQ(subscribes[0].refusal, "");
    EXPECT_EQ(subscribes[0].text, subscription);

    // The login: message type 16156 and serial id 1; its token text stays masked in the hex too.
    const auto logins = sim_->Log().Find("quote", "login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].text.substr(12, 29), "1c 3f 00 00 00 00 01 00 00 00");
    EXPECT_EQ(logins[0].text, tavrin_sim::HexBytes(logins[0].bytes));
    EXPECT_EQ(logins[0].text.substr(logins[0].text.size() - 5), "2a 2a");

    // The cancel: body length 6, message type 0, the serial id, then int32 0 and uint16 1.
    EXPECT_EQ(csqcancel(serial), TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "cancel") >= 1; }));
    EXPECT_EQ(sim_->Log().Find("quote", "cancel")[0].text,
              "06 00 00 00 00 00 00 00 00 00 " + Int32Hex(serial) + " 00 00 00 00 01 00");
}

}  // namespace
