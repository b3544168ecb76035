/*
 * Runs AES through word tables that merge byte substitution with column mixing, so a middle round
 * is just lookups and XORs. MakeKey must succeed first: it sets the chain block and has ExpandKey
 * fill both key schedules. Encrypt and Decrypt then pass CheckReady and work block by block
 * through EncryptRaw and DecryptRaw. In CBC and CFB both directions advance the same chain_, so
 * decrypting what an object has just encrypted needs another MakeKey with the original chain.
 */
#include "core/rijndael.h"

#include <cstdio>
#include <cstring>

namespace tavrin {
namespace {

// S-boxes and round tables, derived once from GF(2^8) arithmetic instead of typed-in constants.
struct AesTables {
    uint8_t sbox[256];
    uint8_t inverseSbox[256];
    uint32_t encrypt[4][256];  // SubBytes + MixColumns, one table per byte rotation
    uint32_t decrypt[4][256];  // InvSubBytes + InvMixColumns, likewise
    AesTables();
};

// Doubles in GF(2^8): when the shift pushes out bit 7, the XOR with 0x1b reduces by the AES
// polynomial 0x11b. So 0x57 becomes 0xae, and 0x80 becomes 0x1b.
uint8_t Times2(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add with XOR as the addition: a doubles on each pass and the bits of b choose which
// doublings count. For b = 13 (binary 1101) that is a ^ 4a ^ 8a.
uint8_t Multiply(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = Times2(a);
        b >>= 1;
    }
    return product;
}

uint8_t RotateByteLeft(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }
uint32_t RotateWordRight8(uint32_t w) { return (w >> 8) | (w << 24); }

uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | uint32_t{b3};
}

AesTables::AesTables() {
    // Powers of the generator 3 give every non-zero element and, from them, its inverse.
    uint8_t power[255];
    uint8_t logarithm[256] = {};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        power[i] = x;
        logarithm[x] = static_cast<uint8_t>(i);
        x = static_cast<uint8_t>(x ^ Times2(x));
    }
    for (int value = 0; value < 256; ++value) {
        // 3^(255 - log) is the inverse of 3^log because 3^255 is 1. The % 255 serves value 1,
        // whose logarithm 0 would otherwise index one past the end of power. Zero has no inverse
        // and maps to 0.
        uint8_t inverse = value == 0 ? 0 : power[(255 - logarithm[value]) % 255];
        // The affine step of the S-box. Value 0 gives 0x63; value 1 is its own inverse, its
        // rotations XOR to 0x1f, and 0x1f ^ 0x63 is 0x7c.
        uint8_t s = static_cast<uint8_t>(inverse ^ RotateByteLeft(inverse, 1) ^ RotateByteLeft(inverse, 2) ^
                                         RotateByteLeft(inverse, 3) ^ RotateByteLeft(inverse, 4) ^ 0x63);
        sbox[value] = s;
        inverseSbox[s] = static_cast<uint8_t>(value);
    }
    for (int value = 0; value < 256; ++value) {
        uint8_t s = sbox[value];
        uint8_t is = inverseSbox[value];
        // The column that a row 0 byte contributes, with MixColumns factors 2, 1, 1, 3 from the
        // top down. Bytes of rows 1 to 3 use the same factors moved down one place per row, hence
        // the rotated tables below.
        encrypt[0][value] = Word(Times2(s), s, s, static_cast<uint8_t>(Times2(s) ^ s));
        decrypt[0][value] = Word(Multiply(is, 14), Multiply(is, 9), Multiply(is, 13), Multiply(is, 11));
        for (int t = 1; t < 4; ++t) {
            encrypt[t][value] = RotateWordRight8(encrypt[t - 1][value]);
            decrypt[t][value] = RotateWordRight8(decrypt[t - 1][value]);
        }
    }
}

const AesTables& Tables() {
    static const AesTables tables;
    return tables;
}

uint32_t LoadBigEndian(const uint8_t* p) { return Word(p[0], p[1], p[2], p[3]); }

void StoreBigEndian(uint32_t w, uint8_t* p) {
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

uint32_t SubWord(const AesTables& t, uint32_t w) {
    return Word(t.sbox[w >> 24], t.sbox[(w >> 16) & 0xff], t.sbox[(w >> 8) & 0xff], t.sbox[w & 0xff]);
}

// InvMixColumns of one round-key word: the decrypt tables include InvSubBytes, so S-box first.
uint32_t InverseMixColumn(const AesTables& t, uint32_t w) {
    // The S-box cancels the inverse S-box inside the tables: decrypt[0][sbox[x]] holds x itself
    // times 14, 9, 13 and 11.
    return t.decrypt[0][t.sbox[w >> 24]] ^ t.decrypt[1][t.sbox[(w >> 16) & 0xff]] ^
           t.decrypt[2][t.sbox[(w >> 8) & 0xff]] ^ t.decrypt[3][t.sbox[w & 0xff]];
}

void XorBlock(uint8_t* target, const uint8_t* other) {
    for (int i = 0; i < CERijndael::kBlockSize; ++i) target[i] ^= other[i];
}

// The class reports misuse on standard output, as its callers have always seen it.
void Report(const char* message) {
    std::fputs(message, stdout);
    std::fflush(stdout);
}

}  // namespace

CERijndael::CERijndael() { Tables(); }

CERijndael::~CERijndael() {
    // Round keys are key material: do not leave them in freed stack or heap memory.
    volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(encryptKeys_);
    // Writing through a volatile pointer obliges the compiler to perform these stores; plain ones
    // to an object about to die could be dropped.
    for (size_t i = 0; i < sizeof(encryptKeys_); ++i) p[i] = 0;
    p = reinterpret_cast<volatile uint8_t*>(decryptKeys_);
    for (size_t i = 0; i < sizeof(decryptKeys_); ++i) p[i] = 0;
}

void CERijndael::MakeKey(const uint8_t* key, const uint8_t* chain, int keyLength) {
    // Cleared first so that a rejected call also retires any earlier key; set again only once both
    // schedules are complete.
    keySet_ = false;
    if (key == nullptr) {
        Report("Empty key");
        return;
    }
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) {
        Report("Incorrect key length");
        return;
    }
    keyLength_ = keyLength;
    // Keys of 16, 24 and 32 bytes give 10, 12 and 14 rounds. ExpandKey reads keyLength_ and
    // rounds_, so both are stored before it runs.
    rounds_ = keyLength / 4 + 6;
    if (chain != nullptr) {
        std::memcpy(initialChain_, chain, kBlockSize);
    } else {
        std::memset(initialChain_, 0, kBlockSize);
    }
    std::memcpy(chain_, initialChain_, kBlockSize);
    ExpandKey(key);
    keySet_ = true;
}

void CERijndael::EncryptBlock(const uint8_t* in, uint8_t* out) {
    if (!keySet_) {
        Report("Object not Initialized");
        return;
    }
    EncryptRaw(in, out);
}

void CERijndael::DecryptBlock(const uint8_t* in, uint8_t* out) {
    if (!keySet_) {
        Report("Object not Initialized");
        return;
    }
    DecryptRaw(in, out);
}

void CERijndael::Encrypt(const uint8_t* in, uint8_t* out, uint64_t length, CipherMode mode) {
    if (!CheckReady(length)) return;
    uint8_t block[kBlockSize];
    for (uint64_t offset = 0; offset < length; offset += kBlockSize) {
        const uint8_t* source = in + offset;
        uint8_t* target = out + offset;
        switch (mode) {
            case kCipherCbc:
                // C = E(P ^ chain). chain_ doubles as the work buffer and ends up holding the
                // cipher block that the next step needs. The source is read before the target is
                // written, which allows in-place use.
                XorBlock(chain_, source);
                EncryptRaw(chain_, chain_);
                std::memcpy(target, chain_, kBlockSize);
                break;
            case kCipherCfb:
                // The enciphered chain block is a keystream; XORed with the text it becomes both
                // the output and the next chain block.
                EncryptRaw(chain_, block);
                XorBlock(block, source);
                std::memcpy(chain_, block, kBlockSize);
                std::memcpy(target, block, kBlockSize);
                break;
            default:
                EncryptRaw(source, target);
                break;
        }
    }
}

void CERijndael::Decrypt(const uint8_t* in, uint8_t* out, uint64_t length, CipherMode mode) {
    if (!CheckReady(length)) return;
    uint8_t block[kBlockSize];
    uint8_t cipherBlock[kBlockSize];
    for (uint64_t offset = 0; offset < length; offset += kBlockSize) {
        const uint8_t* source = in + offset;
        uint8_t* target = out + offset;
        // Keep the cipher text: `out` may overwrite it before it becomes the next chain block.
        std::memcpy(cipherBlock, source, kBlockSize);
        switch (mode) {
            case kCipherCbc:
                DecryptRaw(cipherBlock, block);
                // P = D(C) ^ chain needs the previous cipher block, so chain_ is replaced only
                // after this XOR.
                XorBlock(block, chain_);
                std::memcpy(target, block, kBlockSize);
                std::memcpy(chain_, cipherBlock, kBlockSize);
                break;
            case kCipherCfb:
                // EncryptRaw is needed in this direction too: the same keystream E(chain) is
                // regenerated and XORed off again.
                EncryptRaw(chain_, block);
                XorBlock(block, cipherBlock);
                std::memcpy(target, block, kBlockSize);
                std::memcpy(chain_, cipherBlock, kBlockSize);
                break;
            default:
                DecryptRaw(cipherBlock, target);
                break;
        }
    }
}

bool CERijndael::CheckReady(uint64_t length) const {
    if (!keySet_) {
        Report("Object not Initialized");
        return false;
    }
    // Zero needs its own test because 0 % 16 is 0. With the whole length checked up front, a
    // refused call, say of 24 bytes, writes no block and leaves chain_ as it was.
    if (length == 0 || length % kBlockSize != 0) {
        Report("Data not multiple of Block Size");
        return false;
    }
    return true;
}

void CERijndael::ExpandKey(const uint8_t* key) {
    const AesTables& t = Tables();
    const int keyWords = keyLength_ / 4;
    // Gives 44, 52 or 60 words; 60 fills the schedule arrays exactly.
    const int totalWords = 4 * (rounds_ + 1);
    uint32_t roundConstant = 0x01;
    for (int i = 0; i < keyWords; ++i) encryptKeys_[i] = LoadBigEndian(key + 4 * i);
    for (int i = keyWords; i < totalWords; ++i) {
        uint32_t temp = encryptKeys_[i - 1];
        if (i % keyWords == 0) {
            // Rotates the word left by one byte, substitutes it and XORs the round constant into
            // the top byte. The constant doubles in GF(2^8), so after 0x80 comes 0x1b, not 0x100.
            temp = SubWord(t, (temp << 8) | (temp >> 24)) ^ (roundConstant << 24);
            roundConstant = Times2(static_cast<uint8_t>(roundConstant));
        } else if (keyWords > 6 && i % keyWords == 4) {
            // Reached only with 32-byte keys (eight key words): an extra substitution halfway
            // through each group, first at word 12.
            temp = SubWord(t, temp);
        }
        encryptKeys_[i] = encryptKeys_[i - keyWords] ^ temp;
    }
    // Equivalent inverse cipher: reversed round order, InvMixColumns on every inner round key.
    for (int round = 0; round <= rounds_; ++round) {
        for (int j = 0; j < 4; ++j) {
            // With 10 rounds, decryption round 0 takes words 40 to 43 and round 10 takes words 0
            // to 3.
            uint32_t w = encryptKeys_[4 * (rounds_ - round) + j];
            decryptKeys_[4 * round + j] = (round == 0 || round == rounds_) ? w : InverseMixColumn(t, w);
        }
    }
}

// Each state word is one column, top byte first. Taking successive bytes from s0, s1, s2, s3
// performs ShiftRows during the lookup. All input is loaded before any output is stored, so in and
// out may be the same block, as the CBC branch of Encrypt relies on.
void CERijndael::EncryptRaw(const uint8_t* in, uint8_t* out) const {
    const AesTables& t = Tables();
    const uint32_t* rk = encryptKeys_;
    uint32_t s0 = LoadBigEndian(in) ^ rk[0];
    uint32_t s1 = LoadBigEndian(in + 4) ^ rk[1];
    uint32_t s2 = LoadBigEndian(in + 8) ^ rk[2];
    uint32_t s3 = LoadBigEndian(in + 12) ^ rk[3];
    const auto& e = t.encrypt;
    for (int round = 1; round < rounds_; ++round) {
        rk += 4;
        uint32_t t0 =
            e[0][s0 >> 24] ^ e[1][(s1 >> 16) & 0xff] ^ e[2][(s2 >> 8) & 0xff] ^ e[3][s3 & 0xff] ^ rk[0];
        uint32_t t1 =
            e[0][s1 >> 24] ^ e[1][(s2 >> 16) & 0xff] ^ e[2][(s3 >> 8) & 0xff] ^ e[3][s0 & 0xff] ^ rk[1];
        uint32_t t2 =
            e[0][s2 >> 24] ^ e[1][(s3 >> 16) & 0xff] ^ e[2][(s0 >> 8) & 0xff] ^ e[3][s1 & 0xff] ^ rk[2];
        uint32_t t3 =
            e[0][s3 >> 24] ^ e[1][(s0 >> 16) & 0xff] ^ e[2][(s1 >> 8) & 0xff] ^ e[3][s2 & 0xff] ^ rk[3];
        // The new columns replace the old ones only now, because each of the four is computed from
        // all four old columns.
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The last AES round has no MixColumns, so it uses the plain S-box instead of the merged
    // tables.
    rk += 4;
    const uint8_t* s = t.sbox;
    StoreBigEndian(Word(s[s0 >> 24], s[(s1 >> 16) & 0xff], s[(s2 >> 8) & 0xff], s[s3 & 0xff]) ^ rk[0], out);
    StoreBigEndian(Word(s[s1 >> 24], s[(s2 >> 16) & 0xff], s[(s3 >> 8) & 0xff], s[s0 & 0xff]) ^ rk[1],
                   out + 4);
    StoreBigEndian(Word(s[s2 >> 24], s[(s3 >> 16) & 0xff], s[(s0 >> 8) & 0xff], s[s1 & 0xff]) ^ rk[2],
                   out + 8);
    StoreBigEndian(Word(s[s3 >> 24], s[(s0 >> 16) & 0xff], s[(s1 >> 8) & 0xff], s[s2 & 0xff]) ^ rk[3],
                   out + 12);
}

// Has the same shape as EncryptRaw because decryptKeys_ is already reversed and mixed, so rk walks
// forward here too. The bytes come from s0, s3, s2, s1, the opposite direction, which undoes
// ShiftRows.
void CERijndael::DecryptRaw(const uint8_t* in, uint8_t* out) const {
    const AesTables& t = Tables();
    const uint32_t* rk = decryptKeys_;
    uint32_t s0 = LoadBigEndian(in) ^ rk[0];
    uint32_t s1 = LoadBigEndian(in + 4) ^ rk[1];
    uint32_t s2 = LoadBigEndian(in + 8) ^ rk[2];
    uint32_t s3 = LoadBigEndian(in + 12) ^ rk[3];
    const auto& d = t.decrypt;
    for (int round = 1; round < rounds_; ++round) {
        rk += 4;
        uint32_t t0 =
            d[0][s0 >> 24] ^ d[1][(s3 >> 16) & 0xff] ^ d[2][(s2 >> 8) & 0xff] ^ d[3][s1 & 0xff] ^ rk[0];
        uint32_t t1 =
            d[0][s1 >> 24] ^ d[1][(s0 >> 16) & 0xff] ^ d[2][(s3 >> 8) & 0xff] ^ d[3][s2 & 0xff] ^ rk[1];
        uint32_t t2 =
            d[0][s2 >> 24] ^ d[1][(s1 >> 16) & 0xff] ^ d[2][(s0 >> 8) & 0xff] ^ d[3][s3 & 0xff] ^ rk[2];
        uint32_t t3 =
            d[0][s3 >> 24] ^ d[1][(s2 >> 16) & 0xff] ^ d[2][(s1 >> 8) & 0xff] ^ d[3][s0 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint8_t* s = t.inverseSbox;
    StoreBigEndian(Word(s[s0 >> 24], s[(s3 >> 16) & 0xff], s[(s2 >> 8) & 0xff], s[s1 & 0xff]) ^ rk[0], out);
    StoreBigEndian(Word(s[s1 >> 24], s[(s0 >> 16) & 0xff], s[(s3 >> 8) & 0xff], s[s2 & 0xff]) ^ rk[1],
                   out + 4);
    StoreBigEndian(Word(s[s2 >> 24], s[(s1 >> 16) & 0xff], s[(s0 >> 8) & 0xff], s[s3 & 0xff]) ^ rk[2],
                   out + 8);
    StoreBigEndian(Word(s[s3 >> 24], s[(s2 >> 16) & 0xff], s[(s1 >> 8) & 0xff], s[s0 & 0xff]) ^ rk[3],
                   out + 12);
}

}  // namespace tavrin
