/*
 * Computes MD5 digests as 32 lowercase hex digits, for a block of memory or a whole file. Both
 * helpers feed one Cm_d5: Update gathers input into 64-byte blocks, Transform mixes each full
 * block into the four state words, and Final pads, mixes the rest and writes the text that
 * HexDigest is then asked for. Input must all be in before Final, which overwrites the block and
 * state.
 */
#include "core/md5.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace tavrin {
namespace {

constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr uint8_t kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr size_t kFileReadPiece = 2048;

// n must stay within 1 to 31, since a shift by 32 is undefined; kShifts runs from 4 to 23.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Cm_d5::Cm_d5() : a_(0x67452301), b_(0xefcdab89), c_(0x98badcfe), d_(0x10325476) {}

void Cm_d5::Update(const void* bytes, unsigned count) {
    const uint8_t* input = static_cast<const uint8_t*>(bytes);
    messageBytes_ += count;
    while (count > 0) {
        // Fewer than 64 bytes wait between calls, so take is at least 1 and the loop ends. With 60
        // waiting and 10 new, 4 complete the block and 6 stay.
        unsigned take = 64 - waiting_;
        if (take > count) take = count;
        std::memcpy(block_ + waiting_, input, take);
        waiting_ += take;
        input += take;
        count -= take;
        if (waiting_ == 64) {
            Transform();
            waiting_ = 0;
        }
    }
}

void Cm_d5::Final() {
    if (!digestText_.empty()) return;  // already finished; the state no longer holds the message
    const uint64_t bitCount = messageBytes_ * 8;
    block_[waiting_++] = 0x80;
    // The last 8 bytes of the final block hold the length. A 55-byte tail plus the marker just
    // fits; a 60-byte tail needs a second block.
    if (waiting_ > 56) {
        std::memset(block_ + waiting_, 0, 64 - waiting_);
        Transform();
        waiting_ = 0;
    }
    std::memset(block_ + waiting_, 0, 56 - waiting_);
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bitCount >> (8 * i));
    Transform();
    waiting_ = 0;

    static const char kHex[] = "0123456789abcdef";
    for (uint32_t word : {a_, b_, c_, d_}) {
        for (int i = 0; i < 4; ++i) {
            // Low byte first: a word 0x67452301 prints as "01234567".
            uint8_t byte = static_cast<uint8_t>(word >> (8 * i));
            digestText_ += kHex[byte >> 4];
            digestText_ += kHex[byte & 0xf];
        }
    }
}

void Cm_d5::Transform() {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Assembled byte by byte, so the result doesn't depend on the host's byte order.
        x[i] = uint32_t{block_[4 * i]} | (uint32_t{block_[4 * i + 1]} << 8) |
               (uint32_t{block_[4 * i + 2]} << 16) | (uint32_t{block_[4 * i + 3]} << 24);
    }
    uint32_t a = a_, b = b_, c = c_, d = d_;
    // One step: add the round's mix, the sine constant and the message word, rotate, rotate roles.
    auto step = [&](uint32_t mixed, int index, int wordIndex, int shift) {
        // Taken before the roles move, because it needs the old a; the sum wraps modulo 2^32 as
        // the algorithm requires.
        const uint32_t rotated = RotateLeft(a + mixed + kSines[index] + x[wordIndex], shift);
        a = d;
        d = c;
        c = b;
        b += rotated;
    };
    // Four rounds of sixteen steps, each round with its own mixing function and word order.
    for (int i = 0; i < 16; ++i) step((b & c) | (~b & d), i, i, kShifts[0][i % 4]);
    // Word order here starts 1, 6, 11, 0: step 17 gives 86 % 16 = 6.
    for (int i = 16; i < 32; ++i) step((d & b) | (~d & c), i, (5 * i + 1) % 16, kShifts[1][i % 4]);
    for (int i = 32; i < 48; ++i) step(b ^ c ^ d, i, (3 * i + 5) % 16, kShifts[2][i % 4]);
    for (int i = 48; i < 64; ++i) step(c ^ (b | ~d), i, (7 * i) % 16, kShifts[3][i % 4]);
    a_ += a;
    b_ += b;
    c_ += c;
    d_ += d;
}

std::string Md5Hex(const void* bytes, int length) {
    // A null pointer with length 0 is valid and yields the digest of the empty message; an empty
    // string means bad arguments.
    if (length < 0 || (bytes == nullptr && length > 0)) return std::string();
    Cm_d5 digest;
    if (length > 0) digest.Update(bytes, static_cast<unsigned>(length));
    digest.Final();
    return digest.HexDigest();
}

std::string Md5FileHex(const std::string& path) {
    if (path.empty()) return std::string();
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::string();
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return std::string();
    long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return std::string();

    Cm_d5 digest;
    uint8_t piece[kFileReadPiece];
    // Reading is bounded by the size measured above, even if the file grows meanwhile.
    unsigned long remaining = static_cast<unsigned long>(size);
    while (remaining > 0) {
        size_t want = remaining < kFileReadPiece ? remaining : kFileReadPiece;
        size_t got = std::fread(piece, 1, want, file.get());
        if (got == 0) break;
        digest.Update(piece, static_cast<unsigned>(got));
        remaining -= got;
    }
    digest.Final();
    return digest.HexDigest();
}

}  // namespace tavrin
