// The fixed road of cquantbusiness::Run against the simulator: the request on the wire, the
// encoding and receive time-out options, freeing on failure and the failover count.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/interface/framework_fixture.h"

namespace framework_test {
namespace {

// The frame as the Part lays it out, built here byte by byte.
std::string ExpectedFrame(const std::string& text) {
    // The total counts the 14 head bytes as well. For the value "hello" the text has 52 bytes, so
    // the total is 66 and the length bytes are 42 00 00 00.
    const uint32_t total = static_cast<uint32_t>(text.size() + 14);
    std::string frame(1, '\0');
    // Shifting writes the low byte first whatever the byte order of the host.
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((total >> (8 * i)) & 0xFF);
    // The length of 9 must be given, because the literal contains zeros and would otherwise end
    // after its second byte. With the leading zero and the four length bytes this makes up the
    // 14-byte head.
    frame += std::string("\x01\xFA\0\0\0\0\0\0\x05", 9);
    return frame + text;
}

class FrameworkRun : public FrameworkSimTest {};

TEST_F(FrameworkRun, RequestTravelsEndToEndAndTheRecordComesBackWithZero) {
    EchoRequest request;
    void* record = nullptr;
    ASSERT_EQ(request.Run(&record, "hello", nullptr, nullptr, nullptr, "RECVTIMEOUT=30", nullptr, 0), 0);
    // Run hands back the very record that BuildRequest made, and from here on the caller has to
    // release it.
    EXPECT_EQ(record, request.builtRecord);
    EXPECT_EQ(request.answerBody, kEchoPrefix + EchoText("hello"));
    EXPECT_TRUE(request.answerTerminated);

    const auto seen = sim_->Log().Find("business", kEchoName);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, EchoText("hello"));
    // Comparing the raw bytes as well as the text also pins the head as it went over the wire,
    // with nothing behind the text.
    EXPECT_EQ(seen[0].bytes, ExpectedFrame(EchoText("hello")));
    EXPECT_EQ(LinesWith("fail"), 0);
    tavrin::clistchunkwraper::ReleaseRecord(record);
}

// Texts are composed in the ANSI code page (GBK here) and reach the service as UTF-8. A caller
// that asks for its GBK text to go out unconverted gets the service's refusal of a text that is
// not UTF-8 ('k', 10000013).
TEST_F(FrameworkRun, EncodeOptionDecidesWhetherTheTextIsConverted) {
    ASSERT_EQ(setenv("TAVRIN_ANSI_CODEPAGE", "936", 1), 0);
    // The bytes C3 A9 show the choice best, since they are valid both as UTF-8 and as a GBK pair.
    // Without an option they count as UTF-8 and go out unchanged; with GBK or GB2312 asked for
    // they are converted and become E8 8C 85. The four-byte sequence is read as two GBK pairs and
    // so comes out as two characters of three bytes each.
    struct Case {
        const char* label;
        const char* options;
        std::string value;
        std::string onWire;
        // Rows that leave this out expect success.
        int code = TK_SUCCESS;
    } cases[] = {
        {"GBK text, no option", nullptr, "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"valid UTF-8, no option", nullptr, "\xC3\xA9", "\xC3\xA9"},
        {"valid UTF-8, gbk in lower case with blanks", "recvtimeout=30, encode = gbk", "\xC3\xA9", "\xE8\x8C\x85"},
        {"valid UTF-8, GB2312", "ENCODE=GB2312", "\xC3\xA9", "\xE8\x8C\x85"},
        {"GBK text sent as is under UTF-8", "ENCODE=UTF-8", "\xD6\xD0\xCE\xC4", "\xD6\xD0\xCE\xC4",
         TK_ERR_SERVICE},
        {"four-byte sequence is not taken as UTF-8", nullptr, "\xF0\x9F\x98\x80", "\xE9\xA6\x83\xE6\xA6\xBE"},
        {"unknown encoding acts as none", "ENCODE=LATIN1", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        sim_->Log().Clear();
        EchoRequest request;
        void* record = nullptr;
        EXPECT_EQ(request.Run(&record, row.value.c_str(), nullptr, nullptr, nullptr, row.options, nullptr, 0), row.code);
        tavrin::clistchunkwraper::ReleaseRecord(record);
        const auto seen = sim_->Log().Find("business", kEchoName);
        // This holds for the refused row too: the unconverted text does reach the service, and the
        // refusal is the service's answer.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].text, EchoText(row.onWire));
    }
    // The code page setting belongs to the process and would change the conversion in later tests.
    unsetenv("TAVRIN_ANSI_CODEPAGE");
}

TEST_F(FrameworkRun, ReceiveTimeoutOptionStaysInTheObject) {
    EchoRequest request;
    request.SetRecvTimeoutSec(300);
    // All steps run on the same request, so their order matters: each expected value is either set
    // by the step's own option or left over from an earlier one. After "RECVTIMEOUT=5" the value
    // stays 5 with no options and with an unrelated option, until the last step sets 7.
    const struct {
        const char* options;
        int expected;
    } steps[] = {{nullptr, 300}, {"RECVTIMEOUT=5", 5}, {nullptr, 5}, {"ISPANEL=1", 5}, {"recvtimeout = 7", 7}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.options ? step.options : "(none)");
        void* record = nullptr;
        EXPECT_EQ(request.Run(&record, "v", nullptr, nullptr, nullptr, step.options, nullptr, 0), 0);
        EXPECT_EQ(request.RecvTimeoutSec(), step.expected);
        tavrin::clistchunkwraper::ReleaseRecord(record);
    }
}

TEST_F(FrameworkRun, FailureBeforeTheExchangeFreesTheRecordAndLogsOnce) {
    struct Case {
        const char* label;
        const char* value;
        int flowCode;
        int parseCode;
        int expected;
        // A refusal by BuildRequest or CheckFlow comes before anything is sent, so the count is 0.
        // ParseAnswer needs an answer to refuse, so its row has one request.
        size_t requestsSent;
    } cases[] = {
        {"BuildRequest refuses after building its record", nullptr, 0, 0, 10003001, 0},
        {"CheckFlow refuses", "v", 10001022, 0, 10001022, 0},
        {"ParseAnswer refuses", "v", 0, 10000004, 10000004, 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        sim_->Log().Clear();
        tavrin_test::LogCapture::Clear();
        EchoRequest request;
        request.flowCode = row.flowCode;
        request.parseCode = row.parseCode;
        void* record = nullptr;
        EXPECT_EQ(request.Run(&record, row.value, nullptr, nullptr, nullptr, nullptr, nullptr, 0), row.expected);
        EXPECT_EQ(record, nullptr);
        // The record must really have been built, or the release below would prove nothing about
        // freeing.
        ASSERT_NE(request.builtRecord, nullptr);
        // A second release of a freed record is refused with its own line.
        tavrin::clistchunkwraper::ReleaseRecord(request.builtRecord);
        EXPECT_EQ(LinesWith("is not a live result record"), 1);
        EXPECT_EQ(LinesWith("[frameworkecho] fail: [" + std::to_string(row.expected) + "] "), 1);
        EXPECT_EQ(sim_->Log().Count("business", kEchoName), row.requestsSent);
    }
}

// Only network codes count towards failover; a success or a count of three resets the count.
TEST_F(FrameworkRun, ThreeNetworkFailuresInARowMoveTheTypeToItsNextAddress) {
    tavrin_sim::Fault drop;
    drop.kind = tavrin_sim::FaultKind::Drop;
    struct Case {
        const char* label;
        std::vector<const char*> outcomes;  // "net", "param" or "ok", in order
        // This index counts from 0 while SwitchToNet counts from 1, so 0 means the type is still
        // on net 1 and 1 means it has moved to the next address.
        size_t netAfter;
    } cases[] = {
        {"three drops", {"net", "net", "net"}, 1},
        {"two drops", {"net", "net"}, 0},
        {"a parameter error does not break the row", {"net", "net", "param", "net"}, 1},
        {"a success clears the row", {"net", "net", "ok", "net"}, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        // Every row starts on net 1, so an index of 1 at its end can only come from the failures
        // of that row.
        tavrin::SwitchToNet(tavrin::GetServerListMgr(), kDataServerType, 1);
        for (const char* outcome : row.outcomes) {
            const std::string kind = outcome;
            if (kind == "net") AddFault(drop);
            // Each outcome uses a new request object, so the count of failures cannot live in the
            // request. In the third row it goes 1, 2, stays 2 over the parameter error, and
            // reaches 3 with the last drop.
            EchoRequest request;
            void* record = nullptr;
            // A null first argument makes BuildRequest fail, so the "param" outcome sends nothing.
            const int code = request.Run(&record, kind == "param" ? nullptr : "v", nullptr, nullptr, nullptr, nullptr,
                                         nullptr, 0);
            EXPECT_EQ(code, kind == "net" ? 10002004 : kind == "param" ? 10003001 : 0);
            tavrin::clistchunkwraper::ReleaseRecord(record);
        }
        EXPECT_EQ(CurrentNetIndex(kDataServerType), row.netAfter);
    }
}

}  // namespace
}  // namespace framework_test
