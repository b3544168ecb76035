/*
 * Builds a two-level certificate chain in memory and writes it out as four PEM files. Create makes
 * both keys, then the self-signed CA certificate, then the server certificate, which takes its
 * issuer name and signature from the CA. The caller gets an object only when every step has
 * succeeded, and it holds just the file paths, since keys and certificates are freed on return.
 * Files written before a failed write stay in the folder.
 */
#include "sim/test_ca.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace tavrin_sim {
namespace {

constexpr long kOneDaySeconds = 24L * 3600;
constexpr long kValidityDays = 3650;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

// Null when generation fails; Create checks both keys before using them.
Pkey NewKey() { return Pkey(EVP_EC_gen("P-256")); }

// Parses `value` in OpenSSL's configuration syntax. The context tells it which certificates to
// read: "hash" digests the public key of `cert`, and "keyid" copies the subject key identifier of
// `issuer`.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (extension == nullptr) return false;
    bool added = X509_add_ext(cert, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for `key` named `commonName`; self-signed when `issuer` is null.
Cert MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey) {
    Cert cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
    // Random serials, so that the CA and the server certificate never share one.
    BIGNUM* serial = BN_new();
    // At most 63 bits keep the serial positive and within eight bytes. The conversion writes
    // straight into the certificate's own serial field.
    bool ok = serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(serial);
    if (!ok) return nullptr;
    // A day of slack before now covers clocks that differ a little.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kOneDaySeconds);
    // 3650 * 86400 = 315,360,000 seconds, which fits even a 32-bit long.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidityDays * kOneDaySeconds);
    // This is the certificate's own name, edited in place. Both entries must be in before the
    // issuer name is set below, because a self-signed certificate copies its issuer from here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tavrin simulator"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1) {
        return nullptr;
    }
    bool isCa = issuer == nullptr;
    // The order counts: the hash needs the public key set above, and a self-signed certificate's
    // authority identifier is read from the subject identifier just added to it.
    ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
         AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (isCa) {
        ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signing comes last because the signature covers all fields and extensions. X509_sign returns
    // the signature's size, so success is any positive value.
    if (!ok || X509_sign(cert.get(), isCa ? key : issuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

bool WriteCertificate(const std::string& path, X509* cert) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = PEM_write_X509(file, cert) == 1;
    // fclose stands first so that the file is closed even after a failed write; it also reports
    // errors from flushing the buffer.
    return std::fclose(file) == 0 && ok;
}

// Private keys are created readable by the owner only, and made so when the file existed.
bool WritePrivateKey(const std::string& path, EVP_PKEY* key) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fchmod(fd, 0600);
    // On success the stream owns the descriptor and fclose closes it; on failure it must be closed
    // here.
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    // No cipher and no passphrase: the key is stored unencrypted, so the file mode is what
    // restricts reading it.
    bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(file) == 0 && ok;
}

bool Fail(std::string* error, const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
}

}  // namespace

std::unique_ptr<TestCa> TestCa::Create(const std::string& folder, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        Fail(error, "cannot create " + folder + ": " + ec.message());
        return nullptr;
    }
    Pkey caKey = NewKey();
    Pkey serverKey = NewKey();
    if (!caKey || !serverKey) {
        Fail(error, "key generation failed");
        return nullptr;
    }
    Cert caCert = MakeCertificate(caKey.get(), "Tavrin Test CA", nullptr, nullptr);
    // A failed CA certificate leaves this null too, so one test covers both.
    Cert serverCert = caCert ? MakeCertificate(serverKey.get(), "localhost", caCert.get(), caKey.get()) : nullptr;
    if (!serverCert) {
        Fail(error, "certificate creation failed");
        return nullptr;
    }
    std::unique_ptr<TestCa> ca(new TestCa());
    std::filesystem::path base(folder);
    ca->caCertFile_ = (base / kCaCertName).string();
    ca->caKeyFile_ = (base / kCaKeyName).string();
    ca->serverCertFile_ = (base / kServerCertName).string();
    ca->serverKeyFile_ = (base / kServerKeyName).string();
    if (!WriteCertificate(ca->caCertFile_, caCert.get()) || !WritePrivateKey(ca->caKeyFile_, caKey.get()) ||
        !WriteCertificate(ca->serverCertFile_, serverCert.get()) ||
        !WritePrivateKey(ca->serverKeyFile_, serverKey.get())) {
        Fail(error, "cannot write the certificate files into " + folder);
        return nullptr;
    }
    return ca;
}

}  // namespace tavrin_sim
