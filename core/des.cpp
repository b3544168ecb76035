/*
 * Enciphers and deciphers byte buffers with single or triple DES in CBC mode. DesCrypt copies the
 * input into a work buffer through DesPad, builds a DesChain of one to three DesKey objects, and
 * runs the blocks through it in order, since each one depends on the cipher block before it. A
 * DesKey derives its 16 subkeys when constructed and uses them in Run for both directions. The
 * lookup tables behind Run are built once, on first use, and shared by all keys.
 */
#include "core/des.h"

#include <cstring>
#include <new>
#include <vector>

namespace tavrin {
namespace {

constexpr int kDesBlock = 8;

// The standard's tables; positions count from 1 at the most significant bit.
constexpr uint8_t kInitialPermutation[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// The inverse of kInitialPermutation, so applying one after the other restores the block. Changing
// one table alone breaks decryption.
constexpr uint8_t kFinalPermutation[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                           38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                           36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                           34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kRoundPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                           2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Picks 56 of the 64 key bits. Positions 8, 16 and so on to 64 are absent, so the lowest bit of
// each key byte has no effect.
constexpr uint8_t kPermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPermutedChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, the width of a key half, so after round 16 both halves are back where
// they began.
constexpr uint8_t kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is stored as four rows of 16 values, addressed as row * 16 + column.
constexpr uint8_t kSubstitution[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Picks bits of a `width`-bit value by a 1-based table into a value of `count` bits.
uint64_t Permute(uint64_t value, int width, const uint8_t* table, int count) {
    uint64_t result = 0;
    // Table entry 1 shifts by width - 1 and picks the top bit; an entry equal to width picks the
    // lowest. Entries must lie in 1..width or the shift is invalid.
    for (int i = 0; i < count; ++i) result = (result << 1) | ((value >> (width - table[i])) & 1);
    return result;
}

// Substitution boxes with the round permutation folded in: one lookup per 6-bit group.
struct SpTables {
    uint32_t box[8][64];
    SpTables() {
        for (int b = 0; b < 8; ++b) {
            for (int six = 0; six < 64; ++six) {
                // The outer two of the six bits form the row and the middle four the column. For
                // 0x2b, binary 101011, that is row 3 and column 5, so entry 53.
                int row = ((six & 0x20) >> 4) | (six & 1);
                int column = (six >> 1) & 0xf;
                uint64_t nibble = kSubstitution[b][row * 16 + column];
                // The nibble is moved to its box's place, box 0 at the top and box 7 at the
                // bottom, and then permuted. The boxes fill separate bits, so Run can combine the
                // eight results with OR.
                box[b][six] =
                    static_cast<uint32_t>(Permute(nibble << (28 - 4 * b), 32, kRoundPermutation, 32));
            }
        }
    }
};

const SpTables& Sp() {
    // The language guarantees one construction even when several threads arrive first together.
    // Nothing writes to the tables afterwards.
    static const SpTables tables;
    return tables;
}

class DesKey {
public:
    // Reads exactly 8 bytes from key; the caller must make sure they are there.
    explicit DesKey(const uint8_t* key) {
        uint64_t permuted = Permute(LoadBlock(key), 64, kPermutedChoice1, 56);
        uint32_t c = static_cast<uint32_t>(permuted >> 28) & 0xfffffff;
        uint32_t d = static_cast<uint32_t>(permuted) & 0xfffffff;
        for (int round = 0; round < 16; ++round) {
            for (int s = 0; s < kKeyShifts[round]; ++s) {
                // Rotates within 28 bits: the top bit comes back at the bottom, and the mask drops
                // its copy in bit 28.
                c = ((c << 1) | (c >> 27)) & 0xfffffff;
                d = ((d << 1) | (d >> 27)) & 0xfffffff;
            }
            // The 48 bits are cut into eight groups of six, the highest first, one group per byte,
            // to match the box lookups in Run.
            uint64_t subkey = Permute((uint64_t{c} << 28) | d, 56, kPermutedChoice2, 48);
            for (int g = 0; g < 8; ++g)
                subkeys_[round][g] = static_cast<uint8_t>((subkey >> (42 - 6 * g)) & 0x3f);
        }
    }

    ~DesKey() {
        // Writing through a volatile pointer keeps the compiler from dropping the wipe as writes
        // to an object about to die.
        volatile uint8_t* p = &subkeys_[0][0];
        for (size_t i = 0; i < sizeof(subkeys_); ++i) p[i] = 0;
    }

    uint64_t Encrypt(uint64_t block) const { return Run(block, false); }
    uint64_t Decrypt(uint64_t block) const { return Run(block, true); }

    static uint64_t LoadBlock(const uint8_t* p) {
        // The first byte becomes the most significant, whatever the machine's byte order, as the
        // permutation tables expect. StoreBlock is the exact reverse.
        uint64_t v = 0;
        for (int i = 0; i < kDesBlock; ++i) v = (v << 8) | p[i];
        return v;
    }

    static void StoreBlock(uint64_t v, uint8_t* p) {
        for (int i = kDesBlock - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
    }

private:
    // Both directions run the same rounds; deciphering just takes the subkeys from last to first.
    uint64_t Run(uint64_t block, bool reverse) const {
        const SpTables& sp = Sp();
        uint64_t permuted = Permute(block, 64, kInitialPermutation, 64);
        uint32_t left = static_cast<uint32_t>(permuted >> 32);
        uint32_t right = static_cast<uint32_t>(permuted);
        for (int round = 0; round < 16; ++round) {
            const uint8_t* subkey = subkeys_[reverse ? 15 - round : round];
            // Expansion E as a 34-bit window: the last bit, all 32 bits, the first bit.
            uint64_t window = (uint64_t{right & 1} << 33) | (uint64_t{right} << 1) | (right >> 31);
            uint32_t f = 0;
            // Adjacent six-bit groups start four bits apart and so share two bits. Group 0 takes
            // bits 33 to 28 of the window, group 7 bits 5 to 0.
            for (int g = 0; g < 8; ++g) f |= sp.box[g][((window >> (28 - 4 * g)) & 0x3f) ^ subkey[g]];
            uint32_t next = left ^ f;
            left = right;
            right = next;
        }
        // The halves are joined with right first, which undoes the exchange of the last round.
        // Without it, reversed subkeys would not restore the block.
        return Permute((uint64_t{right} << 32) | left, 64, kFinalPermutation, 64);
    }

    uint8_t subkeys_[16][8];
};

// Single DES or the E-D-E / D-E-D composition of triple DES.
class DesChain {
public:
    DesChain(const uint8_t* key, int keyLength) {
        // Surplus key bytes are ignored: 16 to 23 bytes give two keys, 24 or more give three. A
        // length under 8 still reads 8 bytes, so DesCrypt refuses it beforehand.
        int count = keyLength >= 24 ? 3 : keyLength >= 16 ? 2 : 1;
        // Room for the largest count is taken first, so the keys are built in place and not copied
        // about by a growing vector.
        keys_.reserve(3);
        for (int i = 0; i < count; ++i) keys_.emplace_back(key + 8 * i);
    }

    uint64_t Encrypt(uint64_t block) const {
        if (keys_.size() == 1) return keys_[0].Encrypt(block);
        // With two keys the first one also serves as the third. If all keys are equal, the middle
        // step undoes the first and the result is that of single DES.
        const DesKey& third = keys_.size() == 3 ? keys_[2] : keys_[0];
        return third.Encrypt(keys_[1].Decrypt(keys_[0].Encrypt(block)));
    }

    uint64_t Decrypt(uint64_t block) const {
        if (keys_.size() == 1) return keys_[0].Decrypt(block);
        const DesKey& third = keys_.size() == 3 ? keys_[2] : keys_[0];
        // Undoes the steps of Encrypt in the opposite order, the third key first.
        return keys_[0].Decrypt(keys_[1].Encrypt(third.Decrypt(block)));
    }

private:
    std::vector<DesKey> keys_;
};

}  // namespace

bool DesPad(int operation, int kind, const uint8_t* in, int length, uint8_t* out, int* outLength) {
    if (kind < kDesPadZeros || kind > kDesPadPkcs5 || in == nullptr || out == nullptr ||
        outLength == nullptr || length < 0) {
        return false;
    }
    // memmove allows in and out to overlap. When enciphering, out needs room for length plus up to
    // 8 bytes; otherwise length bytes are enough.
    std::memmove(out, in, static_cast<size_t>(length));
    if (operation != kDesEncrypt) {
        *outLength = length;
        return true;
    }
    // Lies in 1..8: 13 bytes gain 3, and 16 bytes gain a whole block of 8, so there is padding
    // even for a length that already fits.
    int pad = kDesBlock - length % kDesBlock;
    uint8_t* tail = out + length;
    switch (kind) {
        case kDesPadZeros:
            std::memset(tail, 0, static_cast<size_t>(pad));
            break;
        case kDesPadOneZeros:
            // The marker byte takes one place of the padding; with a pad of 1 the memset below
            // writes nothing.
            tail[0] = 0x80;
            std::memset(tail + 1, 0, static_cast<size_t>(pad - 1));
            break;
        default:
            // Each added byte holds the pad's length, which lets DesCrypt read from the last byte
            // how much to remove.
            std::memset(tail, pad, static_cast<size_t>(pad));
            break;
    }
    *outLength = length + pad;
    return true;
}

bool DesCrypt(int operation, const uint8_t* iv, const uint8_t* in, int length, uint8_t* out, int* outLength,
              const uint8_t* key, int keyLength) {
    if (in == nullptr || out == nullptr || outLength == nullptr || key == nullptr || iv == nullptr ||
        length <= 0 || keyLength < 8) {
        return false;
    }
    std::vector<uint8_t> work;
    try {
        // One extra block covers the longest padding. Working on a copy also lets out overlap in,
        // because the input is read completely before the first output block is written.
        work.resize(static_cast<size_t>(length) + kDesBlock);
    } catch (const std::bad_alloc&) {
        return false;
    }
    int workLength = 0;
    if (!DesPad(operation, kDesPadPkcs5, in, length, work.data(), &workLength)) return false;

    const DesChain chain(key, keyLength);
    uint64_t previous = DesKey::LoadBlock(iv);
    // Enciphering has a padded, whole number of blocks. When deciphering, bytes after the last
    // full block are left out: 20 bytes give 2 blocks.
    const int blocks = workLength / kDesBlock;
    for (int i = 0; i < blocks; ++i) {
        uint64_t block = DesKey::LoadBlock(work.data() + i * kDesBlock);
        uint64_t result;
        if (operation == kDesEncrypt) {
            // The block is mixed with the previous cipher block, or with the vector for the first
            // one, so equal plain blocks give different cipher blocks.
            result = chain.Encrypt(block ^ previous);
            previous = result;
        } else {
            result = chain.Decrypt(block) ^ previous;
            // The chain continues with the cipher block just read, not with the plain result, to
            // mirror the encryption.
            previous = block;
        }
        DesKey::StoreBlock(result, out + i * kDesBlock);
    }
    int produced = blocks * kDesBlock;
    if (operation != kDesEncrypt && produced > 0) {
        int pad = out[produced - 1];
        // A count larger than the output is not applied, so the length cannot become negative. A
        // 16-byte result ending in 3 is cut to 13 bytes and the 3 removed bytes are zeroed.
        if (pad <= produced) {
            produced -= pad;
            std::memset(out + produced, 0, static_cast<size_t>(pad));
        }
    }
    *outLength = produced;
    return true;
}

}  // namespace tavrin
