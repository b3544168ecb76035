// The keep-alive's answer reader alone: the answers it hands on do not depend on how the stream is
// cut, and a head it refuses stops the stream.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "interface/TavrinAPI.h"
#include "session/heartbeat_thread.h"
#include "sim/push_hub.h"

namespace {

using tavrin::KeepAliveAnswerReader;

// Message type, sub-code and first body byte of an answer.
using Seen = std::tuple<int, int, int>;

std::string Frame(uint8_t messageType, uint8_t subCode, std::string body) {
    tavrin_sim::PushFrame frame;
    frame.messageType = messageType;
    frame.subCode = subCode;
    frame.body = std::move(body);
    return tavrin_sim::BuildPushFrame(frame);
}

// Feeds `stream` in pieces of `piece` bytes (0: whole); `stopAfter` answers end the reading.
std::vector<Seen> Read(KeepAliveAnswerReader& reader, const std::string& stream, size_t piece, size_t stopAfter = 0) {
    std::vector<Seen> seen;
    auto sink = [&](const tavrin::replyhead& head, uint8_t first) {
        seen.emplace_back(head.messageType, head.subCode, first);
        return stopAfter == 0 || seen.size() < stopAfter;
    };
    const size_t step = piece == 0 ? stream.size() : piece;
    for (size_t at = 0; at < stream.size(); at += step) {
        EXPECT_EQ(reader.Feed(stream.data() + at, std::min(step, stream.size() - at), sink), TK_SUCCESS);
    }
    return seen;
}

TEST(KeepAliveAnswerReader, AnswersAreTheSameHoweverTheStreamIsCut) {
    const std::string stream = Frame(100, 0, std::string(1, '\0')) +
                               Frame(2, 4, "\x02" + std::string(3000, 'x')) +  // the mark, then a long tail
                               Frame(9, 4, std::string(1, '\x07')) + Frame(5, 4, std::string(1, '\x01'));
    const std::vector<Seen> expected{{100, 0, 0}, {2, 4, 2}, {9, 4, 7}, {5, 4, 1}};
    for (size_t piece : {0, 1, 7, 14, 1000}) {
        SCOPED_TRACE(piece);
        KeepAliveAnswerReader reader;
        EXPECT_EQ(Read(reader, stream, piece), expected);
        EXPECT_FALSE(reader.InFrame());
    }
}

TEST(KeepAliveAnswerReader, SinkThatEndsTheRunLeavesTheRestUnread) {
    const std::string stream = Frame(5, 4, std::string(1, '\0')) + Frame(100, 0, std::string(1, '\0'));
    KeepAliveAnswerReader reader;
    EXPECT_EQ(Read(reader, stream, 0, 1), (std::vector<Seen>{{5, 4, 0}}));
}

TEST(KeepAliveAnswerReader, HeadAnnouncingNoBodyOrTooMuchIsRefused) {
    std::string tooLong = Frame(100, 0, std::string(1, '\0'));
    const uint32_t total = 13 + KeepAliveAnswerReader::kMaxBodyBytes + 1;
    for (int i = 0; i < 4; ++i) tooLong[1 + i] = static_cast<char>((total >> (8 * i)) & 0xFF);
    for (const std::string& bad : {Frame(100, 0, std::string()), tooLong}) {
        KeepAliveAnswerReader reader;
        int answers = 0;
        EXPECT_EQ(reader.Feed(bad.data(), bad.size(), [&](const tavrin::replyhead&, uint8_t) { return ++answers > 0; }),
                  TK_ERR_INTERNAL);
        EXPECT_EQ(answers, 0);
    }
    // A head cut short is a frame begun; a reset forgets it.
    KeepAliveAnswerReader reader;
    const std::string answer = Frame(100, 0, std::string(1, '\0'));
    EXPECT_EQ(reader.Feed(answer.data(), 5, [](const tavrin::replyhead&, uint8_t) { return true; }), TK_SUCCESS);
    EXPECT_TRUE(reader.InFrame());
    EXPECT_EQ(reader.HeadBytes(), 5);
    reader.Reset();
    EXPECT_FALSE(reader.InFrame());
}

}  // namespace
