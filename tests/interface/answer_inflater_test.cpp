// Whole gzip answers: inflated once into a block of their own, sized from the trailer, bounded,
// and refused without work when the trailer claims more than the bound or than deflate can give.
#include "interface/answer_inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interface/answer_inflater.h"
#include "sim/frames.h"
#include "tests/log_capture.h"

namespace {

constexpr int64_t kMb = tavrin::kInflateMegabyte;
constexpr int kGzipFault = 10000005;

std::string Varied(size_t size) {
    std::string data(size, '\0');
    uint32_t state = 7;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = static_cast<char>('0' + ((state >> 16) % 40));
    }
    return data;
}

void PutLittleEndian32(std::string& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A gzip member of `chunks` × `chunkBytes` zero bytes, built from one compressed chunk repeated:
// about a thousandth of its inflated size, as a hostile peer would send it.
std::string ZeroBomb(int chunks, size_t chunkBytes) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<unsigned char> zeros(chunkBytes, 0);
    std::vector<unsigned char> out(chunkBytes / 500 + 4096);
    stream.next_in = zeros.data();
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);  // no reference reaches back across chunks
    const std::string chunk(reinterpret_cast<char*>(out.data()), out.size() - stream.avail_out);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    const std::string tail(reinterpret_cast<char*>(out.data()), out.size() - stream.avail_out);
    deflateEnd(&stream);

    const uLong chunkCrc = crc32(0L, zeros.data(), static_cast<uInt>(zeros.size()));
    uLong crc = crc32(0L, Z_NULL, 0);
    std::string member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
    for (int i = 0; i < chunks; ++i) {
        member += chunk;
        crc = crc32_combine(crc, chunkCrc, static_cast<z_off_t>(chunkBytes));
    }
    member += tail;
    member += std::string(8, '\0');
    PutLittleEndian32(member, member.size() - 8, static_cast<uint32_t>(crc));
    PutLittleEndian32(member, member.size() - 4, static_cast<uint32_t>(chunks * chunkBytes));
    return member;
}

struct Inflation {
    int code = -1;
    int64_t passes = 0;
    tavrin::WarmBytes bytes;
    int64_t length = -1;
};

Inflation Inflate(const std::string& body, int64_t maxBytes = tavrin::kMaxInflatedAnswerBytes) {
    Inflation result;
    const int64_t before = tavrin::InflatePassCount();
    result.code = tavrin::InflateAnswerBody(body.data(), static_cast<int64_t>(body.size()), result.bytes,
                                            result.length, maxBytes);
    result.passes = tavrin::InflatePassCount() - before;
    return result;
}

class AnswerInflater : public ::testing::Test {
protected:
    tavrin_test::LogCapture capture_;
};

TEST_F(AnswerInflater, WholeBodiesInflateOnceWithAClosingZero) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{4093}, size_t{3 * kMb + 17}}) {
        SCOPED_TRACE(size);
        const std::string data = Varied(size);
        const Inflation result = Inflate(tavrin_sim::GzipCompress(data));
        ASSERT_EQ(result.code, 0);
        EXPECT_EQ(result.passes, 1);
        ASSERT_EQ(result.length, static_cast<int64_t>(size));
        EXPECT_EQ(std::memcmp(result.bytes.get(), data.data(), size), 0);
        EXPECT_EQ(result.bytes[size], '\0');
    }
}

TEST_F(AnswerInflater, DamagedTruncatedOrForeignBodiesFail) {
    const std::string good = tavrin_sim::GzipCompress(Varied(100000));
    std::string damaged = good;
    for (size_t i = 20; i < damaged.size() - 8; i += 7) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    std::string wrongCrc = good;
    wrongCrc[wrongCrc.size() - 6] ^= 1;
    const std::string zlibWrapped = [] {
        std::string data = Varied(1000);
        std::string out(compressBound(data.size()), '\0');
        uLongf length = out.size();
        compress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(data.data()), data.size());
        out.resize(length);
        return out;
    }();
    const std::vector<std::string> bodies = {
        std::string(), good.substr(0, 10), good.substr(0, good.size() / 2), good.substr(0, good.size() - 1),
        damaged, wrongCrc, zlibWrapped, std::string(64, 'x'),
    };
    for (size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(i);
        const Inflation result = Inflate(bodies[i]);
        EXPECT_EQ(result.code, kGzipFault);
        EXPECT_EQ(result.bytes, nullptr);
        EXPECT_EQ(result.length, 0);
        EXPECT_LE(result.passes, 1);  // never a second attempt
    }
    EXPECT_EQ(Inflate(std::string()).passes, 0);
}

// A 2 MB answer that inflates to 2 GiB: refused from its trailer, before anything is allocated.
TEST_F(AnswerInflater, GzipBombAboveTheBoundIsDroppedWithoutInflating) {
    const std::string bomb = ZeroBomb(128, 16 * kMb);
    ASSERT_LT(bomb.size(), size_t{3 * kMb});
    const Inflation result = Inflate(bomb);
    EXPECT_EQ(result.code, kGzipFault);
    EXPECT_EQ(result.passes, 0);
    EXPECT_EQ(result.bytes, nullptr);
    EXPECT_EQ(capture_.Count("gzip decode buffer is max size 2000 MB, drop this data."), 1);
}

TEST_F(AnswerInflater, TrailersThatLieCostAtMostOneBoundedPass) {
    const std::string bomb = ZeroBomb(16, 4 * kMb);  // 64 MiB of zeros
    // Within the bound it is an ordinary answer.
    const Inflation whole = Inflate(bomb);
    ASSERT_EQ(whole.code, 0);
    EXPECT_EQ(whole.passes, 1);
    EXPECT_EQ(whole.length, 64 * kMb);

    // Above a smaller bound: dropped at once.
    EXPECT_EQ(Inflate(bomb, 32 * kMb).passes, 0);

    // A trailer that claims 1 MiB: one pass that stops when the 1 MiB block is full.
    std::string claimsLess = bomb;
    PutLittleEndian32(claimsLess, claimsLess.size() - 4, static_cast<uint32_t>(kMb));
    const Inflation less = Inflate(claimsLess);
    EXPECT_EQ(less.code, kGzipFault);
    EXPECT_EQ(less.passes, 1);

    // A trailer that claims more than deflate can produce from these bytes: no pass at all.
    std::string small = tavrin_sim::GzipCompress(Varied(1000));
    PutLittleEndian32(small, small.size() - 4, static_cast<uint32_t>(100 * kMb));
    const Inflation more = Inflate(small);
    EXPECT_EQ(more.code, kGzipFault);
    EXPECT_EQ(more.passes, 0);
}

TEST_F(AnswerInflater, GunzipAnswerFreesTheCompressedBody) {
    const std::string data = Varied(5000);
    const std::string packed = tavrin_sim::GzipCompress(data);
    tavrin::WarmBytes compressed(new char[packed.size()]);
    std::memcpy(compressed.get(), packed.data(), packed.size());
    tavrin::WarmBytes inflated;
    int64_t length = 0;
    ASSERT_EQ(tavrin::GunzipAnswer(compressed, static_cast<int64_t>(packed.size()), inflated, length), 0);
    EXPECT_EQ(compressed, nullptr);
    EXPECT_EQ(std::string(inflated.get(), static_cast<size_t>(length)), data);
}

// A released answer's block is the next answer's of about that size on the same thread: its pages
// are warm. A larger answer gets a block of its own, still in one pass.
TEST_F(AnswerInflater, ReleasedAnswerBlocksServeTheThreadsNextAnswers) {
    tavrin::TrimWarmBlocks();
    const std::string first = Varied(2 * kMb);
    const std::string second = Varied(2 * kMb - 4000);
    Inflation one = Inflate(tavrin_sim::GzipCompress(first));
    ASSERT_EQ(one.code, 0);
    const char* block = one.bytes.get();
    one.bytes.reset();
    EXPECT_GE(tavrin::WarmBytesKept(), static_cast<size_t>(2 * kMb));

    const Inflation two = Inflate(tavrin_sim::GzipCompress(second));
    ASSERT_EQ(two.code, 0);
    EXPECT_EQ(two.bytes.get(), block);
    EXPECT_EQ(two.passes, 1);
    EXPECT_EQ(std::string(two.bytes.get(), static_cast<size_t>(two.length)), second);

    const std::string larger = Varied(5 * kMb);
    const Inflation three = Inflate(tavrin_sim::GzipCompress(larger));
    ASSERT_EQ(three.code, 0);
    EXPECT_NE(three.bytes.get(), block);
    EXPECT_EQ(three.passes, 1);
    EXPECT_EQ(std::string(three.bytes.get(), static_cast<size_t>(three.length)), larger);
}

// Answers inflate side by side: nothing is shared between the calls.
TEST_F(AnswerInflater, ConcurrentAnswersInflateSideBySide) {
    std::vector<std::string> data;
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) {
        data.push_back(Varied(200000 + 1000 * i));
        bodies.push_back(tavrin_sim::GzipCompress(data.back()));
    }
    std::vector<int> failures(bodies.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < bodies.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                tavrin::WarmBytes out;
                int64_t length = 0;
                const int code = tavrin::InflateAnswerBody(bodies[t].data(), static_cast<int64_t>(bodies[t].size()),
                                                           out, length);
                if (code != 0 || std::string(out.get(), static_cast<size_t>(length)) != data[t]) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int failed : failures) EXPECT_EQ(failed, 0);
}

}  // namespace
