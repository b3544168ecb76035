#pragma once
// The simulator's own ciphers, written on OpenSSL's EVP interface: AES texts in the client's form
// (whole-block padding of n bytes of value n, then Base64), MD5 signs, and the account service's
// RSA key pair whose private half opens the keys of the enciphered HTTP fall-back.
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace tavrin_sim {

// Key and initialisation vector under which the update site and the account service encipher
// the server-list and configuration documents.
constexpr char kDocumentAesKey[] = "pqwlzrkhvbnmxcjdgtfsa7396wyuoeik";
constexpr char kDocumentAesIv[] = "zkqv4761wmxhrjlb";

enum class AesMode { Ecb, Cfb };

// Standard Base64 with "=" padding and no line breaks.
std::string Base64Encode(const std::string& bytes);
// Strict, as the client always pads: false on a character outside the alphabet, a length that is
// not a multiple of 4, or "=" anywhere but at the end.
bool Base64Decode(const std::string& text, std::string& bytes);

// Pads with n bytes of value n (1 to 16), enciphers in the mode (CFB with full 16-byte feedback)
// and returns the Base64 text. `key` is 16, 24 or 32 bytes; `iv` is 16 bytes or empty for zeros.
// Empty text on a bad key or vector.
std::string AesEncryptText(const std::string& plain, const std::string& key, AesMode mode,
                           const std::string& iv = std::string());
// The inverse. False when the text is not Base64, not whole blocks, or its padding is not the
// client's (so a sender's padding mistake shows up instead of being cut away quietly).
bool AesDecryptText(const std::string& base64, const std::string& key, AesMode mode, std::string& plain,
                    const std::string& iv = std::string());

// A server-list or configuration file: AES-256-CFB under the document key, Base64.
std::string EncipherDocument(const std::string& utf8Json);
bool DecipherDocument(const std::string& fileText, std::string& utf8Json);

// Lower-case hexadecimal MD5 of the bytes.
std::string Md5Hex(const std::string& bytes);

// An RSA key pair made at start; the client is given its public half through the setting
// TAVRIN_ACCOUNT_RSA_PUBLIC_KEY.
class RsaKeyPair {
public:
    // A fresh key of `bits` bits (512 is the size the client's key setting takes). Null on failure.
    static std::unique_ptr<RsaKeyPair> Generate(int bits = 512);
    ~RsaKeyPair();
    RsaKeyPair(const RsaKeyPair&) = delete;
    RsaKeyPair& operator=(const RsaKeyPair&) = delete;

    // Base64 of the DER SubjectPublicKeyInfo (128 characters for a 512-bit key).
    std::string PublicKeyBase64() const;
    // Opens one PKCS#1 v1.5 block enciphered with the public key. False when it does not open.
    bool Decrypt(const std::string& block, std::string& plain) const;

private:
    explicit RsaKeyPair(EVP_PKEY* key) : key_(key) {}
    EVP_PKEY* key_;
};

}  // namespace tavrin_sim
