#include "core/rsa_helper.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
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

}  // namespace tavrin
