/*
 * Turns text into Base64 ciphertext and back with AES, encrypts bytes to Base64 with DES, and
 * draws random alphanumeric strings. AesCryptText checks the operation and mode and settles the IV
 * before it hands over to the encrypting or decrypting helper. Failures these functions detect
 * come back as an empty string, with no separate error code.
 */
#include "core/cipher_text.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/des.h"
#include "core/text_helpers.h"

namespace tavrin {
namespace {

constexpr char kAlnumAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kAlnumCount = 62;
constexpr int kRandomKeyLength = 16;
constexpr int kDesKeyLength = 8;

std::string AesEncryptText(const std::string& text, const void* key, int keyLength, const uint8_t* iv,
                           CipherMode mode) {
    // Between 1 and a whole block, so the last byte always tells the pad length: with 16-byte
    // blocks, 20 bytes of text get 12 and 16 get 16.
    const size_t pad = CERijndael::kBlockSize - text.size() % CERijndael::kBlockSize;
    if (text.size() + pad > static_cast<size_t>(INT32_MAX)) return std::string();  // beyond Base64's int
    std::vector<uint8_t> buffer(text.begin(), text.end());
    buffer.insert(buffer.end(), pad, static_cast<uint8_t>(pad));
    CERijndael aes;
    aes.MakeKey(static_cast<const uint8_t*>(key), iv, keyLength);
    if (!aes.HasKey()) return std::string();
    aes.Encrypt(buffer.data(), buffer.data(), buffer.size(), mode);
    return Base64EncodeToString(buffer.data(), static_cast<int>(buffer.size()));
}

std::string AesDecryptText(const std::string& text, const void* key, int keyLength, const uint8_t* iv,
                           CipherMode mode) {
    const std::string cipher = Base64DecodeToString(text);
    const int cipherLength = static_cast<int>(cipher.size());
    if (cipherLength < CERijndael::kBlockSize) return std::string();
    CERijndael aes;
    aes.MakeKey(static_cast<const uint8_t*>(key), iv, keyLength);
    if (!aes.HasKey()) return std::string();
    // Zero-filled: a length that is not whole blocks is refused and leaves nothing behind.
    std::vector<uint8_t> plain(static_cast<size_t>(cipherLength), 0);
    aes.Decrypt(reinterpret_cast<const uint8_t*>(cipher.data()), plain.data(), plain.size(), mode);
    // The last byte gives the pad length; zeroing that many bytes lets the search below find the
    // text's end. For 32 bytes ending in 12, the last 12 are cleared and 20 remain. A pad longer
    // than the buffer is left alone, which keeps the memset in bounds.
    const size_t pad = plain.back();
    if (pad <= plain.size()) std::memset(plain.data() + plain.size() - pad, 0, pad);
    const void* end = std::memchr(plain.data(), 0, plain.size());
    size_t length = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - plain.data()) : plain.size();
    return std::string(reinterpret_cast<const char*>(plain.data()), length);
}

}  // namespace

std::string AesCryptText(const std::string& text, const void* key, int keyLength, const void* iv,
                         int operation, CipherMode mode) {
    if ((operation != kAesEncrypt && operation != kAesDecrypt) || mode < kCipherEcb || mode > kCipherCfb) {
        return std::string();
    }
    // A null IV means all zeros; any other must point to at least kBlockSize readable bytes.
    uint8_t vector[CERijndael::kBlockSize] = {};
    if (iv != nullptr) std::memcpy(vector, iv, sizeof(vector));
    return operation == kAesEncrypt ? AesEncryptText(text, key, keyLength, vector, mode)
                                    : AesDecryptText(text, key, keyLength, vector, mode);
}

std::string DesEncryptBase64(const void* bytes, int length, const std::string& keyText, const void* iv) {
    if (bytes == nullptr || length <= 0 || keyText.empty() || iv == nullptr) return std::string();
    // Only the first 8 key bytes count: a 12-character key is cut, a 5-character one goes in with
    // length 5.
    const int keyLength = keyText.size() < kDesKeyLength ? static_cast<int>(keyText.size()) : kDesKeyLength;
    // Failed allocations become an empty result here, while AesCryptText lets them reach its
    // caller.
    try {
        std::vector<uint8_t> cipher(static_cast<size_t>(length) + 64, 0);
        int produced = 0;
        if (!DesCrypt(kDesEncrypt, static_cast<const uint8_t*>(iv), static_cast<const uint8_t*>(bytes),
                      length, cipher.data(), &produced, reinterpret_cast<const uint8_t*>(keyText.data()),
                      keyLength)) {
            return std::string();
        }
        return Base64EncodeToString(cipher.data(), produced);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

std::string RandomAlnumString() {
    std::string key;
    key.reserve(kRandomKeyLength);
    unsigned char pool[32];
    while (key.size() < kRandomKeyLength) {
        // One pool normally suffices; another is drawn only when more than 16 of its 32 bytes were
        // rejected.
        if (RAND_bytes(pool, sizeof(pool)) != 1) return std::string();
        for (unsigned char byte : pool) {
            // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
            if (byte >= 4 * kAlnumCount) continue;
            // The highest accepted byte, 247, gives 247 % 62 = 61, the alphabet's last character.
            key += kAlnumAlphabet[byte % kAlnumCount];
            if (key.size() == kRandomKeyLength) break;
        }
    }
    // The pool still holds the bytes the key was derived from.
    OPENSSL_cleanse(pool, sizeof(pool));
    return key;
}

}  // namespace tavrin
