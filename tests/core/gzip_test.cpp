/*
 * Checks GzipDecompress by round trip: zlib packs generated text in memory, the function unpacks
 * it, and the return code, the reported size and the bytes are compared with the original. One
 * helper packs, one produces repeatable text, and one owns the output buffer and folds the in-out
 * capacity and the bytes into a single value. The cases cover exact and short room, cut, damaged
 * and foreign streams, null pointers, and a caller that doubles its room until the body fits.
 */
#include "core/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// Compresses with zlib; windowBits 31 gives a gzip stream, 15 a zlib stream, -15 raw deflate.
std::string Deflate(const std::string& plain, int windowBits = 31, int level = Z_DEFAULT_COMPRESSION) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is the worst case for a single Z_FINISH call, which is why one deflate call may
    // be expected to reach Z_STREAM_END.
    std::string out(deflateBound(&stream, plain.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Drops the unused padding, so that offsets counted back from gz.size() land in the real
    // trailer.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Text that compresses but is not trivially repetitive.
std::string SampleText(size_t size) {
    std::string text;
    text.reserve(size);
    // A fixed seed gives the same text on each run, so cut positions and flipped bytes hit the
    // same places; the unsigned arithmetic may wrap.
    uint32_t state = 12345;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += "600" + std::to_string(state % 1000) + ".SH," + std::to_string(state >> 20) + ";";
    }
    // The last record can run past the wanted size and is cut to fit.
    text.resize(size);
    return text;
}

struct Result {
    int code;
    // The capacity after the call: bytes written on success, the unchanged room when the output
    // was full.
    size_t produced;
    std::string bytes;
};

Result Inflate(const std::string& gz, size_t room) {
    std::string out(room, '\0');
    size_t capacity = room;
    // A room of 0 is passed as a null pointer, which is valid together with zero capacity.
    const int code = GzipDecompress(room ? &out[0] : nullptr, capacity, gz.data(), gz.size());
    out.resize(code == 0 ? capacity : 0);
    return {code, capacity, out};
}

TEST(Gzip, IntactStreamInflatesWhenTheRoomSuffices) {
    const std::string plain = SampleText(10000);
    const std::string gz = Deflate(plain);
    for (size_t room : {plain.size(), plain.size() + 1, plain.size() * 3}) {
        const Result r = Inflate(gz, room);
        EXPECT_EQ(r.code, 0) << room;
        EXPECT_EQ(r.bytes, plain) << room;
    }
    for (size_t room : {size_t{0}, size_t{1}, plain.size() / 2, plain.size() - 1}) {
        const Result r = Inflate(gz, room);
        EXPECT_EQ(r.code, kGzipOutputFull) << room;
        EXPECT_EQ(r.produced, room) << "capacity left unchanged on failure";
    }
}

TEST(Gzip, TruncatedStreamIsAnErrorNotASuccess) {
    const std::string plain = SampleText(10000);
    const std::string gz = Deflate(plain);
    // Inside the header, inside the deflate data, before the trailer, inside the trailer.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{9}, size_t{12}, gz.size() / 2, gz.size() - 8, gz.size() - 1}) {
        // Twice the needed room rules out a full output as the cause of the error.
        const Result r = Inflate(gz.substr(0, cut), plain.size() * 2);
        EXPECT_EQ(r.code, Z_DATA_ERROR) << "cut at " << cut << " of " << gz.size();
    }
}

TEST(Gzip, DamagedOrForeignDataIsRefused) {
    const std::string plain = SampleText(4000);
    const std::string gz = Deflate(plain);
    std::string badCrc = gz;
    // The trailer is a 4-byte CRC followed by a 4-byte length, so size - 6 lies in the CRC and
    // size - 2 in the length.
    badCrc[gz.size() - 6] ^= 0x01;
    std::string badLength = gz;
    badLength[gz.size() - 2] ^= 0x01;
    std::string badMagic = gz;
    badMagic[0] = 0x1e;
    std::string badBody = gz;
    // The header zlib writes here is 10 bytes long, so bytes 20 to 39 are deflate data.
    for (size_t i = 20; i < 40; ++i) badBody[i] = static_cast<char>(~badBody[i]);
    const std::pair<const char*, std::string> cases[] = {
        {"crc", badCrc},
        {"length", badLength},
        {"magic", badMagic},
        {"body", badBody},
        {"zlib wrapper", Deflate(plain, 15)},
        {"raw deflate", Deflate(plain, -15)},
        {"plain text", plain},
    };
    for (const auto& [what, data] : cases) EXPECT_EQ(Inflate(data, plain.size() * 2).code, Z_DATA_ERROR) << what;
}

TEST(Gzip, EmptyPayloadTrailingBytesAndNullArguments) {
    const std::string gzEmpty = Deflate("");
    const Result empty = Inflate(gzEmpty, 0);
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.produced, 0u);

    // Bytes after the end of the stream are ignored.
    const Result trailing = Inflate(Deflate("abc") + "garbage", 10);
    EXPECT_EQ(trailing.code, 0);
    EXPECT_EQ(trailing.bytes, "abc");

    size_t capacity = 10;
    char out[10];
    EXPECT_EQ(GzipDecompress(out, capacity, nullptr, 5), Z_STREAM_ERROR);
    EXPECT_EQ(GzipDecompress(nullptr, capacity, gzEmpty.data(), gzEmpty.size()), Z_STREAM_ERROR);
    capacity = 10;
    // Null data of length 0 counts as an empty, hence truncated, stream; null data of length 5 is
    // an argument error.
    EXPECT_EQ(GzipDecompress(out, capacity, nullptr, 0), Z_DATA_ERROR);
}

TEST(Gzip, LargeBodyInflatesInOneCall) {
    const std::string plain = SampleText(8 * 1024 * 1024 + 3);
    const Result r = Inflate(Deflate(plain, 31, Z_BEST_SPEED), plain.size() + 1);
    ASSERT_EQ(r.code, 0);
    // A plain truth test keeps a failure from printing megabytes of text.
    EXPECT_TRUE(r.bytes == plain);
}

TEST(Gzip, GrowingTheRoomOnOutputFullReachesTheWholeBody) {
    // The answer path's protocol: start small, grow while the result is "output full".
    const std::string plain = SampleText(200000);
    const std::string gz = Deflate(plain);
    size_t room = gz.size();
    Result r = Inflate(gz, room);
    int attempts = 1;
    // The cap on attempts ends the test if the code stays "output full" whatever the room.
    while (r.code == kGzipOutputFull && attempts < 20) {
        room *= 2;
        r = Inflate(gz, room);
        ++attempts;
    }
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(r.bytes == plain);
    // A truncated body must not keep that loop growing.
    EXPECT_EQ(Inflate(gz.substr(0, gz.size() / 2), plain.size() * 4).code, Z_DATA_ERROR);
}

}  // namespace
}  // namespace tavrin
