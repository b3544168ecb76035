#include "core/rsa_helper.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/text_helpers.h"

namespace tavrin {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// A key of no one's, only enciphered under to set OpenSSL up.
constexpr const char* kSetUpKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAO1KrqQOkqplM2+jLgKu/9d9fY3w9QGZ\n"
    "6DTy57O9h6YWrc2hqW623LrvfVwD0Vx7EWcN7KJrqjDCzWWxA5Sl84UCAwEAAQ==\n"
    "-----END PUBLIC KEY-----\n";

// ---- The key's form ----

constexpr const char* kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr const char* kPemEnd = "-----END PUBLIC KEY-----";
// rsaEncryption, 1.2.840.113549.1.1.1.
constexpr unsigned char kRsaEncryptionOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// OpenSSL's bounds on a public key it enciphers under (OPENSSL_RSA_MAX_MODULUS_BITS, and above
// OPENSSL_RSA_SMALL_MODULUS_BITS an exponent of at most OPENSSL_RSA_MAX_PUBEXP_BITS).
constexpr size_t kMaxModulusBits = 16384;
constexpr size_t kSmallModulusBits = 3072;
constexpr size_t kMaxLargeKeyExponentBits = 64;
// PKCS#1 v1.5 padding takes 11 bytes of the block.
constexpr size_t kPkcs1PaddingBytes = 11;

// One DER element of `tag`: its content follows the tag and length at `at`, and `at` moves past it.
bool ReadElement(const unsigned char*& at, const unsigned char* end, int tag, const unsigned char*& content,
                 size_t& length) {
    if (end - at < 2 || (tag >= 0 && *at != tag)) return false;
    ++at;
    length = *at++;
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 3 || static_cast<size_t>(end - at) < bytes) return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = length << 8 | *at++;
    }
    if (static_cast<size_t>(end - at) < length) return false;
    content = at;
    at += length;
    return true;
}

// An INTEGER's magnitude as OpenSSL reads it (a negative one is taken in two's complement),
// without leading zero bytes: empty for zero or a malformed element.
std::string ReadMagnitude(const unsigned char*& at, const unsigned char* end) {
    const unsigned char* content = nullptr;
    size_t length = 0;
    if (!ReadElement(at, end, 0x02, content, length) || length == 0) return std::string();
    std::string magnitude(reinterpret_cast<const char*>(content), length);
    if ((content[0] & 0x80) != 0) {
        bool carry = true;
        for (size_t i = length; i-- > 0;) {
            unsigned value = static_cast<unsigned char>(~static_cast<unsigned char>(magnitude[i])) + (carry ? 1u : 0u);
            carry = value > 0xFF;
            magnitude[i] = static_cast<char>(value & 0xFF);
        }
    }
    const size_t first = magnitude.find_first_not_of('\0');
    return first == std::string::npos ? std::string() : magnitude.substr(first);
}

size_t BitLength(const std::string& magnitude) {
    size_t bits = magnitude.size() * 8;
    for (auto top = static_cast<unsigned char>(magnitude[0]); (top & 0x80) == 0; top = static_cast<unsigned char>(top << 1)) {
        --bits;
    }
    return bits;
}

bool LessThan(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The Base64 between the armour lines, without its line breaks; empty when it is not Base64.
std::string PemBody(const std::string& pem) {
    const size_t begin = pem.find(kPemBegin);
    const size_t end = pem.find(kPemEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin) return std::string();
    std::string body;
    for (size_t i = begin + std::strlen(kPemBegin); i < end; ++i) {
        const char c = pem[i];
        if (c == '\n' || c == '\r') continue;
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/' || c == '=';
        if (!base64 || (!body.empty() && body.back() == '=' && c != '=')) return std::string();
        body += c;
    }
    return body.size() % 4 == 0 ? body : std::string();
}

// Leaves OpenSSL's thread error queue empty, so a failure here never shows up in the TLS code
// that shares the thread.
std::string Failed() {
    ERR_clear_error();
    return std::string();
}

}  // namespace

std::string RsaEncryptBase64(const std::string& text, const std::string& publicKeyPem) {
    if (publicKeyPem.empty()) return std::string();
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
    if (!bio) return Failed();
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return Failed();

    std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
        return Failed();
    }
    const auto* plain = reinterpret_cast<const unsigned char*>(text.data());
    size_t cipherLength = 0;
    if (EVP_PKEY_encrypt(context.get(), nullptr, &cipherLength, plain, text.size()) <= 0) return Failed();
    std::vector<unsigned char> cipher(cipherLength + 1, 0);
    if (EVP_PKEY_encrypt(context.get(), cipher.data(), &cipherLength, plain, text.size()) <= 0)
        return Failed();
    return Base64EncodeToString(cipher.data(), static_cast<int>(cipherLength));
}

bool IsUsableRsaPublicKey(const std::string& publicKeyPem, size_t textBytes) {
    const std::string der = Base64DecodeToString(PemBody(publicKeyPem));
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* const end = at + der.size();
    const unsigned char* content = nullptr;
    size_t length = 0;
    // SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { rsaEncryption, parameters }, BIT STRING }, and
    // no more. OpenSSL reads the parameters of an RSA key as anything or nothing.
    if (!ReadElement(at, end, 0x30, content, length) || at != end) return false;
    at = content;
    const unsigned char* const infoEnd = content + length;
    if (!ReadElement(at, infoEnd, 0x30, content, length)) return false;
    const unsigned char* algorithm = content;
    const unsigned char* const algorithmEnd = content + length;
    if (!ReadElement(algorithm, algorithmEnd, 0x06, content, length) || length != sizeof kRsaEncryptionOid ||
        std::memcmp(content, kRsaEncryptionOid, length) != 0) {
        return false;
    }
    if (algorithm != algorithmEnd && (!ReadElement(algorithm, algorithmEnd, -1, content, length) ||
                                      algorithm != algorithmEnd)) {
        return false;
    }
    // The BIT STRING's bits, their unused trailing bits cleared as OpenSSL clears them, hold
    // RSAPublicKey: SEQUENCE { modulus, publicExponent }.
    if (!ReadElement(at, infoEnd, 0x03, content, length) || at != infoEnd || length < 1 || content[0] > 7) {
        return false;
    }
    std::string key(reinterpret_cast<const char*>(content + 1), length - 1);
    if (!key.empty()) key.back() = static_cast<char>(key.back() & (0xFF << content[0]));
    at = reinterpret_cast<const unsigned char*>(key.data());
    const unsigned char* const bitsEnd = at + key.size();
    if (!ReadElement(at, bitsEnd, 0x30, content, length) || at != bitsEnd) return false;
    at = content;
    const unsigned char* const keyEnd = content + length;
    const std::string modulus = ReadMagnitude(at, keyEnd);
    const std::string exponent = ReadMagnitude(at, keyEnd);
    if (modulus.empty() || exponent.empty() || at != keyEnd) return false;
    // Montgomery multiplication, which OpenSSL enciphers with, needs an odd modulus.
    const size_t modulusBits = BitLength(modulus);
    if ((modulus.back() & 1) == 0 || modulusBits > kMaxModulusBits || !LessThan(exponent, modulus)) return false;
    if (modulusBits > kSmallModulusBits && BitLength(exponent) > kMaxLargeKeyExponentBits) return false;
    return textBytes + kPkcs1PaddingBytes <= modulus.size();
}

bool PrepareRsa() {
    try {
        return !RsaEncryptBase64("set up", kSetUpKeyPem).empty();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace tavrin
