// The information server's frame reader: the same stream fed whole, a byte at a time or in
// random pieces gives the same replies; a refused length gives a reply with 10000013 and reading
// goes on; a frame cut short is left for the connection to give up.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "news/info_frames.h"
#include "sim/info_server.h"

namespace {

using namespace tavrin;

// Runs byte streams built by the simulator through InfoFrameReader and compares the replies its
// sink receives. FeedInPieces cuts a stream into the given pieces and copies each reply into a
// Got, so that replies outlive the reader's objects and can be compared field by field. The reader
// keeps an unfinished frame between Feed calls. The first test therefore takes a fresh reader for
// each split, while the second carries one reader from a cut frame to a new one.
struct Got {
    uint16_t messageId;
    int result;
    std::string body;
};

// Offsets start at 0 on each call, so a caller that goes on with a stream passes the rest of it,
// and the pieces must not add up to more than its size. A reply without a body is recorded as an
// empty text; only the result tells a refusal from an empty body.
std::vector<Got> FeedInPieces(const std::string& stream, const std::vector<size_t>& pieces, InfoFrameReader& reader) {
    std::vector<Got> got;
    auto sink = [&](std::unique_ptr<InfoReply> reply) {
        got.push_back({reply->head.messageId, reply->result,
                       reply->body ? std::string(reply->body.get(), static_cast<size_t>(reply->bodyLength)) : ""});
    };
    size_t at = 0;
    for (size_t piece : pieces) {
        EXPECT_EQ(reader.Feed(stream.data() + at, piece, sink), TK_SUCCESS);
        at += piece;
    }
    return got;
}

TEST(InfoFrameReader, PiecesOfAnySizeGiveTheSameReplies) {
    const std::string stream = tavrin_sim::BuildInfoReply(7, "{\"msg\":\"true\"}") +
                               tavrin_sim::BuildInfoReply(0, "") +  // total 13: refused
                               tavrin_sim::BuildInfoReply(0, "{\"heart\":1}") +
                               tavrin_sim::BuildInfoReply(65535, std::string(70000, 'x'));
    const std::vector<Got> expected = {{7, TK_SUCCESS, "{\"msg\":\"true\"}"},
                                       {0, TK_ERR_SERVICE, ""},
                                       {0, TK_SUCCESS, "{\"heart\":1}"},
                                       {65535, TK_SUCCESS, std::string(70000, 'x')}};
    // The fixed seed makes every run use the same splits, so a failure can be repeated.
    std::mt19937 random(35);
    std::vector<std::vector<size_t>> splits = {{stream.size()}, std::vector<size_t>(stream.size(), 1)};
    for (int round = 0; round < 20; ++round) {
        std::vector<size_t> pieces;
        for (size_t left = stream.size(); left > 0;) {
            // Odd rounds take 1 to 40 bytes, which cuts inside heads; even rounds take multiples
            // of 997 up to 39880, so the 70000-byte body still spans pieces while several small
            // frames can share one.
            const size_t piece = std::min(left, static_cast<size_t>(random() % 40 + 1) * (round % 2 ? 1 : 997));
            pieces.push_back(piece);
            left -= piece;
        }
        splits.push_back(pieces);
    }
    for (const auto& pieces : splits) {
        InfoFrameReader reader;
        const std::vector<Got> got = FeedInPieces(stream, pieces, reader);
        ASSERT_EQ(got.size(), expected.size()) << pieces.size() << " pieces";
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].messageId, expected[i].messageId) << i;
            EXPECT_EQ(got[i].result, expected[i].result) << i;
            EXPECT_EQ(got[i].body, expected[i].body) << i;
        }
        EXPECT_FALSE(reader.InFrame());
    }
}

TEST(InfoFrameReader, AFrameCutShortIsHeldUntilGivenUp) {
    const std::string frame = tavrin_sim::BuildInfoReply(9, "{\"code\":200}");
    InfoFrameReader reader;
    EXPECT_TRUE(FeedInPieces(frame, {5}, reader).empty());
    EXPECT_TRUE(reader.InFrame());  // inside the head
    // After the first 5 bytes this feeds all but the last 2 of the frame: 5 + (size - 7) = size -
    // 2.
    EXPECT_TRUE(FeedInPieces(frame.substr(5), {frame.size() - 7}, reader).empty());
    // Giving up hands over the head that was read, so the message id is known, but reports no body
    // although part of it had arrived. It also takes the reader out of the frame; otherwise the
    // next frame's bytes would be read as the missing end of this one.
    std::unique_ptr<InfoReply> partial = reader.TakePartial();
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->head.messageId, 9);
    EXPECT_EQ(partial->bodyLength, 0);
    EXPECT_FALSE(reader.InFrame());
    // A fresh frame reads from its first byte again.
    const std::vector<Got> got = FeedInPieces(frame, {frame.size()}, reader);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "{\"code\":200}");
}

}  // namespace
