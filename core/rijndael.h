#pragma once
// AES (FIPS-197) with a fixed 16-byte block, in ECB, CBC and CFB (full 16-byte feedback) chaining.
// Hand-written because the files and peers depend on its exact chaining and padding behaviour.
#include <cstdint>

namespace tavrin {

// Chaining mode. Any value other than CBC and CFB acts as ECB inside CERijndael;
// AesCryptText refuses values above kCipherCfb.
enum CipherMode : int {
    kCipherEcb = 0,
    kCipherCbc = 1,
    kCipherCfb = 2,
};

class CERijndael {
public:
    static constexpr int kBlockSize = 16;

    CERijndael();
    virtual ~CERijndael();
    CERijndael(const CERijndael&) = delete;
    CERijndael& operator=(const CERijndael&) = delete;

    // Sets the key (16, 24 or 32 bytes) and both chain blocks to `chain` (16 bytes).
    // Prints "Empty key" or "Incorrect key length" and leaves the object without a key on bad input.
    void MakeKey(const uint8_t* key, const uint8_t* chain, int keyLength);

    // One block. Print "Object not Initialized" and write nothing before a key is set.
    void EncryptBlock(const uint8_t* in, uint8_t* out);
    void DecryptBlock(const uint8_t* in, uint8_t* out);

    // Whole buffers of `length` bytes, a non-zero multiple of 16. The chain block carries over
    // from one call to the next on the same object. `in` and `out` may be the same buffer.
    void Encrypt(const uint8_t* in, uint8_t* out, uint64_t length, CipherMode mode);
    void Decrypt(const uint8_t* in, uint8_t* out, uint64_t length, CipherMode mode);

    bool HasKey() const { return keySet_; }

private:
    static constexpr int kMaxRounds = 14;
    static constexpr int kRoundKeyWords = 4 * (kMaxRounds + 1);

    bool CheckReady(uint64_t length) const;
    void ExpandKey(const uint8_t* key);
    void EncryptRaw(const uint8_t* in, uint8_t* out) const;
    void DecryptRaw(const uint8_t* in, uint8_t* out) const;

    bool keySet_ = false;
    uint32_t encryptKeys_[kRoundKeyWords] = {};
    uint32_t decryptKeys_[kRoundKeyWords] = {};
    int keyLength_ = 0;
    int rounds_ = 0;
    uint8_t initialChain_[kBlockSize] = {};
    uint8_t chain_[kBlockSize] = {};
};

}  // namespace tavrin
