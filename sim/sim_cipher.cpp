/*
 * Wraps OpenSSL's EVP functions for text and documents. Encryption pads the plain text, runs AES
 * over whole blocks and turns the result into Base64; decryption takes the same steps backwards
 * and checks the padding. The document functions are that pair with a fixed key, vector and mode.
 * RSA is separate: a generated pair gives out its public half as text and decrypts blocks made
 * with it. Failures come back as false, null or an empty string.
 */
#include "sim/sim_cipher.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>

namespace tavrin_sim {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kAesBlock = 16;

// These deleters free the OpenSSL contexts on every return path, including the early failures.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // '=' also ends up here, so padding anywhere but at the end makes the decoder fail.
    return -1;
}

// The key's length in bytes selects AES-128, 192 or 256. Any other length gives null, which RunAes
// turns into a failure.
const EVP_CIPHER* AesCipher(size_t keyLength, AesMode mode) {
    switch (keyLength) {
        case 16: return mode == AesMode::Ecb ? EVP_aes_128_ecb() : EVP_aes_128_cfb128();
        case 24: return mode == AesMode::Ecb ? EVP_aes_192_ecb() : EVP_aes_192_cfb128();
        case 32: return mode == AesMode::Ecb ? EVP_aes_256_ecb() : EVP_aes_256_cfb128();
        default: return nullptr;
    }
}

// Runs the cipher over whole blocks with EVP's own padding off: the padding is the caller's.
bool RunAes(const std::string& in, const std::string& key, AesMode mode, const std::string& iv, bool encrypt,
            std::string& out) {
    const EVP_CIPHER* cipher = AesCipher(key.size(), mode);
    // The vector is either left out, which means zero bytes, or exactly one block. CFB could take
    // any length, but whole blocks are required in both modes.
    if (cipher == nullptr || (!iv.empty() && iv.size() != kAesBlock) || in.size() % kAesBlock != 0) return false;
    unsigned char vector[kAesBlock] = {};
    if (!iv.empty()) std::copy(iv.begin(), iv.end(), vector);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  vector, encrypt ? 1 : 0) != 1) {
        return false;
    }
    // With padding left on, encryption would add a second padding block, and decryption would
    // strip the one that AesDecryptText wants to check.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The extra block is spare room for the cipher's output; the resize below cuts it back to what
    // was written.
    out.assign(in.size() + kAesBlock, '\0');
    int written = 0;
    int finalWritten = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &written,
                         reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + written, &finalWritten) != 1) {
        return false;
    }
    out.resize(static_cast<size_t>(written + finalWritten));
    return true;
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four 6-bit indexes: "Man" is 4D616E, giving 19, 22, 5,
        // 46 and so "TWFu".
        uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                     static_cast<uint8_t>(bytes[i + 2]);
        text += kBase64Alphabet[v >> 18];
        text += kBase64Alphabet[(v >> 12) & 63];
        text += kBase64Alphabet[(v >> 6) & 63];
        text += kBase64Alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    // A rest of one byte gives two characters and "==" ("M" becomes "TQ=="), and two bytes give
    // three and "=" ("Ma" becomes "TWE=").
    if (rest > 0) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        text += kBase64Alphabet[v >> 18];
        text += kBase64Alphabet[(v >> 12) & 63];
        text += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

bool Base64Decode(const std::string& text, std::string& bytes) {
    bytes.clear();
    // Empty text passes and decodes to no bytes, so callers that need data must check for that
    // themselves.
    if (text.size() % 4 != 0) return false;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    bytes.reserve(text.size() / 4 * 3);
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        int value = Base64Value(text[i]);
        if (value < 0) return false;
        // Old bits shift out of the top harmlessly, as at most 12 are needed at once. For "TQ==",
        // 19 and 16 make 1232; shifted right by 4 that is 77, "M", and the last four bits are
        // dropped.
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    return true;
}

std::string AesEncryptText(const std::string& plain, const std::string& key, AesMode mode, const std::string& iv) {
    // The pad is 1 to 16 bytes, each holding the pad length: 5 bytes of text get eleven bytes of
    // 11, and 16 get a full extra block. Decryption can therefore always read the length from the
    // last byte.
    size_t pad = kAesBlock - plain.size() % kAesBlock;
    std::string padded = plain + std::string(pad, static_cast<char>(pad));
    std::string cipherText;
    if (!RunAes(padded, key, mode, iv, true, cipherText)) return std::string();
    return Base64Encode(cipherText);
}

bool AesDecryptText(const std::string& base64, const std::string& key, AesMode mode, std::string& plain,
                    const std::string& iv) {
    plain.clear();
    std::string cipherText;
    // The empty check protects back() below, which needs at least one byte.
    if (!Base64Decode(base64, cipherText) || cipherText.empty()) return false;
    std::string padded;
    if (!RunAes(cipherText, key, mode, iv, false, padded)) return false;
    size_t pad = static_cast<uint8_t>(padded.back());
    // The data is at least one block long here, so a pad of at most 16 cannot reach before its
    // start.
    if (pad == 0 || pad > kAesBlock) return false;
    for (size_t i = padded.size() - pad; i < padded.size(); ++i) {
        if (static_cast<uint8_t>(padded[i]) != pad) return false;
    }
    plain = padded.substr(0, padded.size() - pad);
    return true;
}

std::string EncipherDocument(const std::string& utf8Json) {
    return AesEncryptText(utf8Json, kDocumentAesKey, AesMode::Cfb, kDocumentAesIv);
}

bool DecipherDocument(const std::string& fileText, std::string& utf8Json) {
    return AesDecryptText(fileText, kDocumentAesKey, AesMode::Cfb, utf8Json, kDocumentAesIv);
}

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, with leading zeros kept, so byte 0A gives "0a" and an MD5 gives 32
        // characters.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

std::unique_ptr<RsaKeyPair> RsaKeyPair::Generate(int bits) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1) {
        return nullptr;
    }
    // The new object takes over the raw key, and its destructor frees it.
    return std::unique_ptr<RsaKeyPair>(new RsaKeyPair(key));
}

RsaKeyPair::~RsaKeyPair() { EVP_PKEY_free(key_); }

std::string RsaKeyPair::PublicKeyBase64() const {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it has to be released with
    // OPENSSL_free once copied.
    int length = i2d_PUBKEY(key_, &der);
    if (length <= 0) return std::string();
    std::string text = Base64Encode(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)));
    OPENSSL_free(der);
    return text;
}

bool RsaKeyPair::Decrypt(const std::string& block, std::string& plain) const {
    plain.clear();
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        return false;
    }
    size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(block.data());
    // The first call, without an output buffer, only reports the largest possible size. The second
    // writes the text and sets length to its real size, which is smaller because the padding is
    // gone, hence the final resize.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in, block.size()) != 1) return false;
    plain.assign(length, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(&plain[0]), &length, in, block.size()) != 1) {
        plain.clear();
        return false;
    }
    plain.resize(length);
    return true;
}

}  // namespace tavrin_sim
