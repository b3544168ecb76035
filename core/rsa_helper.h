#pragma once
// RSA public-key encryption of a short text (PKCS#1 v1.5 padding) through OpenSSL.
#include <string>

namespace tavrin {

// Enciphers the text's bytes under the PEM public key (a SubjectPublicKeyInfo) in one PKCS#1 v1.5
// block and returns its Base64 text. Empty when the key cannot be read or is not RSA, or when the
// text is longer than the key size less 11 bytes.
std::string RsaEncryptBase64(const std::string& text, const std::string& publicKeyPem);

}  // namespace tavrin
