// Bar replies against the simulator: refused and empty replies, short reads, damaged bodies, the
// three compress types, the decode buffer's growth up to its limit, failover after three network
// failures, and concurrent calls that each keep their own receive time-out.
#include <gmock/gmock.h>

#include <random>
#include <thread>

#include "tests/intraday/bar_sim_fixture.h"

namespace bar_sim_test {
namespace {

using tavrin_sim::FaultKind;

constexpr int kHistory = tavrin_sim::kBarHistoryServerType;
constexpr int kReal = tavrin_sim::kBarRealServerType;

std::string MbText(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", bytes / 1048576.0);
    return text;
}

int CallFor(const char* code, const char* options, _tagTKDATA** out) {
    return csc(code, "DATE,TIME,CLOSE,VOLUME", "2024-03-18", "2024-03-18", options, out);
}

TEST_F(BarSimTest, RepliesAndTheirCodes) {
    struct Case {
        const char* what;
        FaultKind kind;
        uint8_t compressType;
        size_t keepBytes;
        std::vector<int> codes;
        const char* line;
    };
    const std::vector<int> network = {TK_ERR_NET_CLOSED_ON_RECV, TK_ERR_NET_RECV, TK_ERR_NET_RECV_TIMEOUT};
    const Case cases[] = {
        {"result byte 0", FaultKind::ErrorReply, 0, 0, {TK_ERR_SERVICE}, "csc isResult is [0],body len is [24]"},
        {"length 0", FaultKind::HeaderOnly, 0, 0, {TK_ERR_NO_DATA}, "csc body len is [0]"},
        {"closed before the head", FaultKind::Drop, 0, 0, network, nullptr},
        {"head and part of the body", FaultKind::Truncate, 0, 100, network, nullptr},
        {"head cut short", FaultKind::Truncate, 0, 0, network, nullptr},
        {"corrupt gzip", FaultKind::CorruptGzip, 1, 0, {TK_ERR_GZIP}, nullptr},
        {"corrupt zlib", FaultKind::CorruptGzip, 2, 0, {TK_ERR_GZIP}, nullptr},
        {"count off by one", FaultKind::CorruptBody, 0, 0, {TK_ERR_PARSE_DATA}, nullptr},
        {"gzip body", FaultKind::BadCompress, 1, 0, {TK_SUCCESS}, nullptr},
        {"compress type 3 is plain", FaultKind::BadCompress, 3, 0, {TK_SUCCESS}, nullptr},
        {"body of 2 GiB announced", FaultKind::Oversized, 0, 0, {TK_ERR_NET_RECV},
         "csc body len is [2147483647], above the limit of 209715200 bytes."},
    };
    const size_t expectedBars = SimBars("600000.SH", 20240318, 20240318, 1).size();
    for (const Case& c : cases) {
        tavrin_test::LogCapture::Clear();
        tavrin_sim::Fault fault = MakeFault(c.kind);
        fault.compressType = c.compressType;
        fault.keepBytes = c.keepBytes;
        AddFault(kHistory, "bars", fault);
        tavrin::GetServerListMgr().SwitchToNet(kHistory, 1);
        _tagTKDATA* out = nullptr;
        const int code = CallFor("600000.SH", "", &out);
        EXPECT_THAT(c.codes, ::testing::Contains(code)) << c.what;
        if (code == TK_SUCCESS) {
            EXPECT_EQ(out->dateArray.size, static_cast<int>(expectedBars)) << c.what;
        } else {
            EXPECT_EQ(out, nullptr) << c.what;
            EXPECT_EQ(LinesWith("[csc] fail: [" + std::to_string(code) + "]"), 1) << c.what;
        }
        if (c.line != nullptr) {
            EXPECT_EQ(LinesWith(c.line), 1) << c.what << tavrin_test::LogCapture::All();
        }
        releasedata(out);
    }
}

// A zlib reply of about 2 MB that inflates to 12 MB: the 10 MB buffer is full once, grows to
// 20 MB, and the second inflation succeeds.
TEST_F(BarSimTest, ALargeZlibReplyGrowsTheBufferOnce) {
    const int32_t n = (12 * 1048576 - 14) / 60;
    std::string body(10, '\0');
    tavrin_sim::Append<int32_t>(body, n);
    std::mt19937 random(7);
    for (int32_t i = 0; i < n; ++i) {
        tavrin_sim::Append<int32_t>(body, 20240318);
        tavrin_sim::Append<int32_t>(body, 93100);
        for (int b = 0; b < 52; ++b) body.push_back(i < 38240 ? static_cast<char>(random()) : '\0');
    }
    tavrin_sim::Fault fault = MakeFault(FaultKind::Answer);
    fault.text = body;
    fault.compressType = 2;
    AddFault(kHistory, "bars", fault);
    const int64_t compressed = static_cast<int64_t>(tavrin_sim::BuildQuoteReply(17260, 1, body, 2).size()) - 17;
    ASSERT_GE(compressed, 1310720);  // within the step that gives 20 MB
    ASSERT_LT(compressed, 2621440);

    RecordGuard guard;
    ASSERT_EQ(CallFor("600000.SH", "", &guard.record), TK_SUCCESS) << tavrin_test::LogCapture::All();
    EXPECT_EQ(guard.record->dateArray.size, n);
    EXPECT_EQ(tavrin::CscDecodeBufferBytes(), 20971520);
    EXPECT_EQ(LinesWith("your data size [" + MbText(compressed) +
                        " MB], gzip decode buffer size [10.00 MB] not enough."),
              1)
        << tavrin_test::LogCapture::All();
    EXPECT_EQ(LinesWith("not enough"), 1);
    EXPECT_EQ(LinesWith("gzip decode buffer create 20.00 MB success."), 1);
    EXPECT_EQ(MbText(compressed), "2.00");
}

// A reply that inflates beyond 200 MB from a small compressed body: the size its length gives
// stays at 10 MB, so the buffer doubles each round up to the limit and then gives up.
// Slow: it inflates 200 MB several times over (about 30 s under load).
TEST_F(BarSimTest, AReplyBeyondTheLimitEndsAtTwoHundredMegabytes) {
    const int32_t n = (209715200 - 14) / 60 + 1;
    std::string body(14 + 60 * static_cast<size_t>(n), '\0');
    std::memcpy(&body[10], &n, sizeof n);
    tavrin_sim::Fault fault = MakeFault(FaultKind::Answer);
    fault.text = std::move(body);
    fault.compressType = 2;
    AddFault(kHistory, "bars", fault);

    // From 10 MB (or what an earlier reply left) the buffer doubles: 20, 40, 80, 160, 200.
    int64_t size = std::max<int64_t>(tavrin::CscDecodeBufferBytes(), 10485760);
    std::vector<std::string> grownTo;
    while (size < 209715200) {
        size = std::min<int64_t>(209715200, 2 * size);
        grownTo.push_back(MbText(size));
    }
    _tagTKDATA* out = nullptr;
    EXPECT_EQ(CallFor("600000.SH", "", &out), TK_ERR_GZIP);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(LinesWith("not enough"), static_cast<int>(grownTo.size()) + 1) << tavrin_test::LogCapture::All();
    EXPECT_EQ(LinesWith("MB success."), static_cast<int>(grownTo.size()));
    for (const std::string& mb : grownTo)
        EXPECT_EQ(LinesWith("gzip decode buffer create " + mb + " MB success."), 1) << mb;
    EXPECT_EQ(LinesWith("gzip decode buffer is max size 200 MB, drop this data."), 1);
    EXPECT_EQ(tavrin::CscDecodeBufferBytes(), 209715200);
}

// Three network failures in a row move the server type to its next net, whether the reply was
// dropped or no net of the type could be connected at all.
TEST_F(BarSimTest, ThreeNetworkFailuresMoveTheServerType) {
    struct Case {
        const char* what;
        bool refuseNets;
        int code;  // 0: any failure
    };
    const Case cases[] = {
        {"reply dropped", false, 0},
        {"every net refuses the connect", true, TK_ERR_NET_CONNECT},
    };
    for (const Case& c : cases) {
        tavrin_test::LogCapture::Clear();
        tavrin::GetServerListMgr().SwitchToNet(kHistory, 1);
        if (c.refuseNets) {
            sim_->RefuseNet(kHistory, 1);
            sim_->RefuseNet(kHistory, 2);
        } else {
            AddFault(kHistory, "bars", MakeFault(FaultKind::Drop), 3);
        }
        for (int i = 0; i < 3; ++i) {
            tavrin::servernetgroup group;
            ASSERT_TRUE(tavrin::GetServerListMgr().GetServerGroup(kHistory, group));
            EXPECT_EQ(group.CurrentIndex(), 0u) << c.what << i;
            _tagTKDATA* out = nullptr;
            const int code = CallFor("600000.SH", "", &out);
            EXPECT_NE(code, TK_SUCCESS) << c.what;
            if (c.code != 0) {
                EXPECT_EQ(code, c.code) << c.what;
            }
            EXPECT_EQ(out, nullptr);
        }
        sim_->AcceptNet(kHistory, 1);
        sim_->AcceptNet(kHistory, 2);
        tavrin::servernetgroup group;
        ASSERT_TRUE(tavrin::GetServerListMgr().GetServerGroup(kHistory, group));
        EXPECT_EQ(group.CurrentIndex(), 1u) << c.what;
        EXPECT_EQ(LinesWith("Continue fail 3 times, ServerType:10 has 2 nets"), 1) << c.what;
        RecordGuard guard;
        EXPECT_EQ(CallFor("600000.SH", "", &guard.record), TK_SUCCESS) << c.what;
    }
}

// Calls with different receive time-outs at once: each exchange waits as long as its own call
// says, whatever the others set.
TEST_F(BarSimTest, ConcurrentCallsKeepTheirOwnTimeOuts) {
    tavrin_sim::Fault slow = MakeFault(FaultKind::Delay);
    slow.delayMs = 2500;
    AddFault(kReal, "600000.SH", slow);
    slow.delayMs = 1500;
    AddFault(kReal, "000001.SZ", slow);
    AddFault(kReal, "600036.SH", slow);
    int impatient = -1, unlimited = -1, patient = -1;
    _tagTKDATA* records[3] = {};
    std::thread a([&] { impatient = CallFor("600000.SH", "ISHISTORY=0,RECVTIMEOUT=1", &records[0]); });
    std::thread b([&] { unlimited = CallFor("000001.SZ", "ISHISTORY=0,RECVTIMEOUT=0", &records[1]); });
    std::thread c([&] { patient = CallFor("600036.SH", "ISHISTORY=0,RECVTIMEOUT=5", &records[2]); });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(impatient, TK_ERR_NET_RECV_TIMEOUT);
    EXPECT_EQ(records[0], nullptr);
    EXPECT_EQ(unlimited, TK_SUCCESS);
    EXPECT_EQ(patient, TK_SUCCESS);
    for (_tagTKDATA* record : records) releasedata(record);
}

}  // namespace
}  // namespace bar_sim_test
