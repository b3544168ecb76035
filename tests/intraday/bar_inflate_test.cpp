// Bar replies in the shared decode buffer: the inflated body is lent in the buffer's block and the
// block comes back when the body is dropped; bodies held at the same time keep blocks of their own;
// a body that fills the buffer to its last byte is copied out; the receive block is kept too.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "intraday/bar_business.h"

namespace {

using tavrin::BarReplyBody;

// `plain` deflated as gzip (flag 1) or zlib (flag 2).
std::string Deflate(const std::string& plain, int compressFlag) {
    z_stream stream{};
    const int windowBits = compressFlag == 1 ? 15 + 16 : 15;
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return rc == Z_STREAM_END ? out : std::string();
}

// A received body (with the zero byte after it) inflated through the shared buffer.
int Inflate(const std::string& plain, int compressFlag, BarReplyBody& body) {
    const std::string compressed = Deflate(plain, compressFlag);
    std::unique_ptr<char[]> received(new char[compressed.size() + 1]);
    std::memcpy(received.get(), compressed.data(), compressed.size());
    received[compressed.size()] = '\0';
    body.Assign(std::move(received), static_cast<int64_t>(compressed.size()));
    return tavrin::InflateBarReply(compressFlag, body);
}

std::string Text(const BarReplyBody& body) { return std::string(body.Data(), static_cast<size_t>(body.Length())); }

std::string Pattern(size_t bytes, char seed) {
    std::string text(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>(seed + i % 251);
    return text;
}

TEST(BarInflateTest, BodiesAreLentAndTheirBlocksComeBack) {
    for (int flag : {1, 2}) {
        SCOPED_TRACE(flag == 1 ? "gzip" : "zlib");
        const std::string first = Pattern(300000, 'a');
        const std::string second = Pattern(200000, 'k');
        BarReplyBody one;
        ASSERT_EQ(Inflate(first, flag, one), TK_SUCCESS);
        // 10 MiB at first; a larger reply of an earlier test in the same process may have grown it.
        const int64_t bufferBytes = tavrin::CscDecodeBufferBytes();
        EXPECT_GE(bufferBytes, 10485760);
        EXPECT_EQ(Text(one), first);
        EXPECT_EQ(one.Data()[one.Length()], '\0');
        const char* firstBlock = one.Data();

        // A second reply while the first body is held: a block of its own, the first untouched.
        BarReplyBody two;
        ASSERT_EQ(Inflate(second, flag, two), TK_SUCCESS);
        EXPECT_NE(two.Data(), firstBlock);
        EXPECT_EQ(Text(two), second);
        EXPECT_EQ(Text(one), first);
        EXPECT_EQ(tavrin::CscDecodeBufferBytes(), bufferBytes);

        // Dropped, the first block is the one the next reply inflates into.
        one.Reset();
        BarReplyBody three;
        ASSERT_EQ(Inflate(second, flag, three), TK_SUCCESS);
        EXPECT_EQ(three.Data(), firstBlock);
        EXPECT_EQ(Text(three), second);
        EXPECT_EQ(three.Data()[three.Length()], '\0');
    }
}

TEST(BarInflateTest, ABodyFillingTheBufferIsCopiedWithItsZeroByte) {
    BarReplyBody warmUp;
    ASSERT_EQ(Inflate("x", 2, warmUp), TK_SUCCESS);
    const int64_t bufferBytes = tavrin::CscDecodeBufferBytes();
    warmUp.Reset();
    const std::string full = Pattern(static_cast<size_t>(bufferBytes), 'c');
    BarReplyBody body;
    ASSERT_EQ(Inflate(full, 2, body), TK_SUCCESS);
    ASSERT_EQ(body.Length(), bufferBytes);
    EXPECT_EQ(body.Data()[body.Length()], '\0');
    EXPECT_TRUE(std::memcmp(body.Data(), full.data(), full.size()) == 0);
    EXPECT_EQ(tavrin::CscDecodeBufferBytes(), bufferBytes);
}

TEST(BarInflateTest, TheReceiveBlockIsKeptForTheNextReply) {
    std::unique_ptr<tavrin::cchunk> block = tavrin::TakeReceiveBlock(300000);
    ASSERT_TRUE(block);
    ASSERT_GE(block->Capacity(), 300000);
    const char* kept = block->Block();
    BarReplyBody body;
    body.Lend(std::move(block), BarReplyBody::Block::Received, 299999);
    body.Reset();
    std::unique_ptr<tavrin::cchunk> smaller = tavrin::TakeReceiveBlock(1000);
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->Block(), kept);
    // Taken, the kept block is not handed out twice.
    std::unique_ptr<tavrin::cchunk> other = tavrin::TakeReceiveBlock(1000);
    ASSERT_TRUE(other);
    EXPECT_NE(other->Block(), kept);
}

}  // namespace
