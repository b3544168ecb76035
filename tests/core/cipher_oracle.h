/*
 * Turns hex text or a seeded generator into byte vectors and runs them through an OpenSSL cipher
 * chosen by name. A caller that needs a legacy cipher builds a LegacyContext, asks HasLegacy, and
 * passes get() to EvpCrypt while the context is still alive.
 */
#pragma once
// OpenSSL's EVP ciphers as the reference that the hand-written ciphers are checked against.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tavrin_test {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    // Takes whole pairs, so "abc" gives the single byte 0xAB and the odd digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline Bytes RandomBytes(std::mt19937& generator, size_t count) {
    Bytes bytes(count);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

// Library context with the legacy provider, where OpenSSL 3 keeps single DES.
class LegacyContext {
public:
    LegacyContext() : context_(OSSL_LIB_CTX_new()) {
        legacy_ = OSSL_PROVIDER_load(context_, "legacy");
        // Loading one provider by hand stops OpenSSL from loading the default one by itself, so it
        // must be named too.
        default_ = OSSL_PROVIDER_load(context_, "default");
    }
    ~LegacyContext() {
        // Providers belong to the context and are let go before it is freed.
        if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
        if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(context_);
    }
    OSSL_LIB_CTX* get() const { return context_; }
    bool HasLegacy() const { return legacy_ != nullptr; }

private:
    OSSL_LIB_CTX* context_;
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
};

// Enciphers or deciphers `data` with the named EVP cipher; `padding` turns PKCS#7 padding on.
// Empty when OpenSSL cannot do it.
inline Bytes EvpCrypt(const char* cipherName, const Bytes& key, const uint8_t* iv, const Bytes& data,
                      bool encrypt, bool padding, OSSL_LIB_CTX* libraryContext = nullptr) {
    std::unique_ptr<EVP_CIPHER, void (*)(EVP_CIPHER*)> cipher(
        EVP_CIPHER_fetch(libraryContext, cipherName, nullptr), &EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
    if (!cipher || !context) return {};
    if (EVP_CipherInit_ex2(context.get(), cipher.get(), key.data(), iv, encrypt ? 1 : 0, nullptr) != 1)
        return {};
    EVP_CIPHER_CTX_set_padding(context.get(), padding ? 1 : 0);
    // The final step can add up to one block; 32 bytes is the largest block EVP allows.
    Bytes out(data.size() + 32);
    int written = 0;
    int tail = 0;
    if (EVP_CipherUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) !=
        1)
        return {};
    // Fails on a partial block when padding is off, and on bad padding when deciphering.
    if (EVP_CipherFinal_ex(context.get(), out.data() + written, &tail) != 1) return {};
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

}  // namespace tavrin_test
