// Request frames, answer kinds and gzip answers of the request framework, against the simulator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/frames.h"
#include "tests/interface/framework_fixture.h"

namespace framework_test {
namespace {

using tavrin_sim::Fault;
using tavrin_sim::FaultKind;

// Frees the record when it is still live; true when it had already been freed with its arena.
bool ArenaWasFreed(void* record) {
    const char* marker = "is not a live result record";
    // The captured log keeps lines from earlier calls, so the marker is counted before and after
    // and only the difference speaks for this record.
    const int before = LinesWith(marker);
    tavrin::clistchunkwraper::ReleaseRecord(record);
    return LinesWith(marker) == before + 1;
}

// The frame is a 14-byte head followed by the text, so 100 characters give a length of 114. The
// buffer holds one byte more than that length, a zero that is not counted and so is not part of
// the frame.
TEST(FrameworkFrames, DataFrameIsHeadTextAndSpareZero) {
    EchoRequest request;
    const std::string text(100, 'x');
    std::unique_ptr<char[]> frame;
    int64_t frameLength = 0;
    ASSERT_EQ(request.PackRequest(text, frame, frameLength), 0);
    ASSERT_EQ(frameLength, 114);
    // Bytes 1 to 4 carry the total length with the low byte first, and the total includes the head
    // itself: 14 + 100 = 114.
    const unsigned char expectedHead[14] = {0x00, 114, 0, 0, 0, 0x01, 0xFA, 0, 0, 0, 0, 0, 0, 0x05};
    EXPECT_EQ(std::memcmp(frame.get(), expectedHead, sizeof expectedHead), 0);
    EXPECT_EQ(std::string(frame.get() + 14, 100), text);
    EXPECT_EQ(frame[114], '\0');
}

TEST(FrameworkFrames, ReplyHeadReadsTheFieldsAtTheirOffsets) {
    // Every byte the reader has to pass over is 0xEE, so a field read one place off shows up as a
    // wrong value. The length stands at offset 1 (10 27 00 00 is 0x2710, or 10000), the message
    // type at 6, the compress type at 7, the answer kind at 9 and the sub code at 12.
    const unsigned char bytes[13] = {0xEE, 0x10, 0x27, 0, 0, 0xEE, 0xFA, 2, 0xEE, 'g', 0xEE, 0xEE, 7};
    const tavrin::replyhead head = tavrin::replyhead::ReadFrom(reinterpret_cast<const char*>(bytes));
    EXPECT_EQ(head.totalLength, 10000);
    EXPECT_EQ(head.messageType, 0xFA);
    EXPECT_EQ(head.compressType, 2);
    EXPECT_EQ(head.answerKind, 'g');
    EXPECT_EQ(head.subCode, 7);
    EXPECT_TRUE(head.IsErrorAnswer());

    // The length is a signed 32-bit value: four 0xFF bytes must read as -1 and not as 4294967295,
    // or a bad length would look like a huge answer.
    const unsigned char negative[13] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(tavrin::replyhead::ReadFrom(reinterpret_cast<const char*>(negative)).totalLength, -1);
}

// One row of the reply table: the fault the simulator plays, the option string handed to Run and
// the code Run must return.
struct ReplyCase {
    const char* label;
    Fault fault;
    const char* options;
    int code;
    const char* logPart;  // a log line beside the failure line, or null
};

Fault ErrorReply(char kind, const char* text) {
    Fault fault;
    fault.kind = FaultKind::ErrorReply;
    fault.errorKind = kind;
    fault.text = text;
    return fault;
}

Fault Of(FaultKind kind) {
    Fault fault;
    fault.kind = kind;
    return fault;
}

Fault BadCompress(uint8_t type) {
    Fault fault = Of(FaultKind::BadCompress);
    fault.compressType = type;
    return fault;
}

Fault Truncated(size_t keep) {
    Fault fault = Of(FaultKind::Truncate);
    fault.keepBytes = keep;
    return fault;
}

// A 'k' answer that announces its whole text and breaks off after `keep` bytes of it.
Fault TruncatedError(size_t keep) {
    // ErrorReply fills in the answer kind and the text, then the fault kind is replaced, so the
    // assignment has to follow the call. An error answer that breaks off still ends in the service
    // code 10000013, while a data answer that breaks off ends in the network code 10002004.
    Fault fault = ErrorReply('k', "service down");
    fault.kind = FaultKind::TruncatedError;
    fault.keepBytes = keep;
    return fault;
}

Fault Delayed(int ms) {
    Fault fault = Of(FaultKind::Delay);
    fault.delayMs = ms;
    return fault;
}

class FrameworkReplyKinds : public FrameworkSimTest {};

TEST_F(FrameworkReplyKinds, EveryReplyKindMapsToItsCodeAndLeavesNoRecord) {
    // For a 'g' answer the number in brackets at the very end of the text picks the code:
    // "[10002]" gives 10000016, but "[10002] later" falls back to 10000013, as do letters, empty
    // brackets and unlisted numbers. The log prints the answer kind as its character code, 103 for
    // 'g' and 107 for 'k'. The last row sets a delay of 2500 ms against a time-out of 1 second.
    const ReplyCase cases[] = {
        {"e", ErrorReply('e', "busy"), nullptr, 10002003, nullptr},
        {"f", ErrorReply('f', "timeout"), nullptr, 10000015, nullptr},
        {"g 10000", ErrorReply('g', "no right [10000]"), nullptr, 10001012, nullptr},
        {"g 10001", ErrorReply('g', "no right [10001]"), nullptr, 10001012, nullptr},
        {"g 10002", ErrorReply('g', "\xE9\x99\x90\xE6\xB5\x81 [10002]"), nullptr, 10000016, nullptr},
        {"g 10003", ErrorReply('g', "indicator [10003]"), nullptr, 10003010, nullptr},
        {"g other number", ErrorReply('g', "what [10004]"), nullptr, 10000013,
         "[response 103] [error: 10000013, what [10004]]"},
        {"g letters", ErrorReply('g', "bad [abc]"), nullptr, 10000013, "[response 103] [error: 10000013, bad [abc]]"},
        {"g empty brackets", ErrorReply('g', "bad []"), nullptr, 10000013, "[response 103]"},
        {"g not at the end", ErrorReply('g', "[10002] later"), nullptr, 10000013, "[response 103]"},
        {"k", ErrorReply('k', "service down"), nullptr, 10000013, "[response 107] [error: 10000013, service down]"},
        {"k cut short", TruncatedError(4), nullptr, 10000013, nullptr},
        {"k head alone", TruncatedError(0), nullptr, 10000013, nullptr},
        {"header only", Of(FaultKind::HeaderOnly), nullptr, 10000009, nullptr},
        {"total 12", Of(FaultKind::ShortTotal), nullptr, 10002007, nullptr},
        {"compress type 1", BadCompress(1), nullptr, 10000013, "not support compress type 1."},
        {"damaged gzip", Of(FaultKind::CorruptGzip), nullptr, 10000005, nullptr},
        {"body cut short", Truncated(3), nullptr, 10002004, nullptr},
        {"dropped", Of(FaultKind::Drop), nullptr, 10002004, nullptr},
        {"answer too late", Delayed(2500), "RECVTIMEOUT=1", 10002008, nullptr},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.label);
        // The rule is added with a count of one, so it is used up by this row's request and the
        // next row meets only its own fault.
        AddFault(row.fault);
        // The line counts below are exact, so lines logged for the row before must be gone first.
        tavrin_test::LogCapture::Clear();
        EchoRequest request;
        void* record = nullptr;
        EXPECT_EQ(request.Run(&record, "v", nullptr, nullptr, nullptr, row.options, nullptr, 0), row.code);
        EXPECT_EQ(record, nullptr);
        // Run has set the caller's pointer to null, so the address is taken from the request,
        // which noted it while building. This proves that the arena was freed and not merely
        // dropped.
        EXPECT_TRUE(ArenaWasFreed(request.builtRecord));
        EXPECT_EQ(LinesWith("[frameworkecho] fail: [" + std::to_string(row.code) + "]"), 1);
        // A row whose logPart starts with "[response" expects exactly one such line, and all other
        // rows expect none. The compress type row has a logPart too but falls in the second group,
        // because its line starts differently.
        const bool responseLine = row.logPart != nullptr && std::string(row.logPart).find("[response") == 0;
        EXPECT_EQ(LinesWith("[response "), responseLine ? 1 : 0);
        if (row.logPart != nullptr) {
            EXPECT_EQ(LinesWith(row.logPart), 1);
        }
        // Keep failover out of the table: every row starts from net 1.
        tavrin::SwitchToNet(tavrin::GetServerListMgr(), kDataServerType, 1);
    }
}

// The values 0 and 204 both lie outside the accepted server types. The refusal must come before
// any traffic, which the simulator's empty business log confirms at the end, and it logs one
// assert line per type, two in all.
TEST_F(FrameworkReplyKinds, ServerTypeOutsideTheRangeIsRefusedBeforeConnecting) {
    for (int type : {0, 204}) {
        EchoRequest request;
        request.SetServerType(type);
        void* record = nullptr;
        EXPECT_EQ(request.Run(&record, "v", nullptr, nullptr, nullptr, nullptr, nullptr, 0), 10000007);
        EXPECT_EQ(record, nullptr);
    }
    EXPECT_EQ(LinesWith("assert false, please tell tavrinapi engineer."), 2);
    EXPECT_EQ(sim_->Log().Count("business"), 0u);
}

class FrameworkGzipAnswers : public FrameworkSimTest {};

TEST_F(FrameworkGzipAnswers, PlainAndGzipBodiesArriveIntactAndTerminated) {
    // Binary bytes, zeros included, larger than one receive call.
    std::string body(3 * 1024 * 1024 + 17, '\0');
    // The multiplication scatters the byte values over the whole range. Index 0 gives a zero, so
    // code that took the body for a C string would see an empty answer at once.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        Fault fault = Of(FaultKind::Answer);
        fault.text = body;
        fault.gzip = gzip;
        AddFault(fault);
        EchoRequest request;
        void* record = nullptr;
        ASSERT_EQ(request.Run(&record, "v", nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
        EXPECT_NE(record, nullptr);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of 3 MB each.
        EXPECT_TRUE(request.answerBody == body);
        EXPECT_TRUE(request.answerTerminated);
        tavrin::clistchunkwraper::ReleaseRecord(record);
    }
    // The log is not cleared between the two rounds, so this covers both: the 3 MB answer fits the
    // inflate buffer without making it grow.
    EXPECT_EQ(LinesWith("not enough"), 0);
}

// ---- Inflate buffer, with small sizes standing in for 100 MB steps ------------------------------

constexpr int64_t kMb = tavrin::CInflateBuffer::kMegabyte;

// Builds a gzip body that inflates to the given size. The data is nearly all 'a' with one byte
// changed every 4093, so several megabytes pack into little. The buffer has exactly the packed
// length and no terminator, so callers must pass the length along.
std::unique_ptr<char[]> Compressed(int64_t inflatedBytes, int64_t& length) {
    std::string data(static_cast<size_t>(inflatedBytes), 'a');
    for (size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>(i);
    const std::string packed = tavrin_sim::GzipCompress(data);
    std::unique_ptr<char[]> buffer(new char[packed.size()]);
    std::memcpy(buffer.get(), packed.data(), packed.size());
    length = static_cast<int64_t>(packed.size());
    return buffer;
}

// These tests call the buffer directly and send no request; what they use of the fixture is its
// log capture.
class FrameworkInflateBuffer : public FrameworkSimTest {};

TEST_F(FrameworkInflateBuffer, GrowsByWholeStepsAndKeepsItsSize) {
    // The start size and the step are both 1 MB and the last argument is the maximum. An answer of
    // 1.5 MB does not fit 1 MB, so one step takes the buffer to 2 MB, a whole step and not the
    // exact need.
    tavrin::CInflateBuffer buffer(kMb, kMb, 8 * kMb);
    EXPECT_EQ(buffer.Size(), kMb);
    int64_t length = 0;
    std::unique_ptr<char[]> compressed = Compressed(kMb + kMb / 2, length);
    std::unique_ptr<char[]> inflated;
    int64_t inflatedLength = 0;
    ASSERT_EQ(buffer.Inflate(compressed, length, inflated, inflatedLength), 0);
    // Inflate takes over the compressed bytes and frees them whether it succeeds or fails, so each
    // further call needs a newly built input.
    EXPECT_EQ(compressed, nullptr);
    EXPECT_EQ(inflatedLength, kMb + kMb / 2);
    EXPECT_EQ(inflated[inflatedLength], '\0');
    EXPECT_EQ(buffer.Size(), 2 * kMb);
    EXPECT_EQ(LinesWith("gzip decode buffer size [1.00 MB] not enough."), 1);
    EXPECT_EQ(LinesWith("gzip decode buffer create 2.00 MB success."), 1);

    compressed = Compressed(kMb + kMb / 2, length);
    ASSERT_EQ(buffer.Inflate(compressed, length, inflated, inflatedLength), 0);
    EXPECT_EQ(LinesWith("not enough"), 1);  // the grown buffer serves the next answer as it is
}

TEST_F(FrameworkInflateBuffer, OutputBeyondTheMaximumIsDropped) {
    tavrin::CInflateBuffer buffer(kMb, kMb, 4 * kMb);
    int64_t length = 0;
    std::unique_ptr<char[]> compressed = Compressed(5 * kMb, length);
    std::unique_ptr<char[]> inflated;
    int64_t inflatedLength = 0;
    EXPECT_EQ(buffer.Inflate(compressed, length, inflated, inflatedLength), 10000005);
    EXPECT_EQ(compressed, nullptr);
    EXPECT_EQ(inflated, nullptr);
    EXPECT_EQ(buffer.Size(), 4 * kMb);
    // The 5 MB output fails at 1, 2, 3 and 4 MB, which makes four lines. The last of them is at
    // the maximum, so no growth follows and the answer is dropped, while the buffer stays at 4 MB.
    EXPECT_EQ(LinesWith("not enough"), 4);
    EXPECT_EQ(LinesWith("gzip decode buffer is max size 4 MB, drop this data."), 1);
}

TEST_F(FrameworkInflateBuffer, EmptyOrDamagedBodiesFailAndAreFreed) {
    tavrin::CInflateBuffer buffer(kMb, kMb, 4 * kMb);
    std::unique_ptr<char[]> inflated;
    int64_t inflatedLength = 0;

    // The pointer is not null although the length is 0, so it is the length that makes this body
    // fail, and the allocation must still be freed.
    std::unique_ptr<char[]> empty(new char[1]());
    EXPECT_EQ(buffer.Inflate(empty, 0, inflated, inflatedLength), 10000005);
    EXPECT_EQ(empty, nullptr);

    int64_t length = 0;
    std::unique_ptr<char[]> damaged = Compressed(1000, length);
    // The first ten bytes, the fixed part of a gzip head, stay as they are, so the body still
    // passes for gzip and the failure comes from the data behind it. XOR with a nonzero value
    // changes each byte it touches.
    for (int64_t i = 10; i < length; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    EXPECT_EQ(buffer.Inflate(damaged, length, inflated, inflatedLength), 10000005);
    EXPECT_EQ(damaged, nullptr);
    EXPECT_EQ(inflated, nullptr);
    // Neither failure may grow the buffer: a damaged body is not mistaken for one that needs more
    // room.
    EXPECT_EQ(buffer.Size(), kMb);
}

}  // namespace
}  // namespace framework_test
