#pragma once
// RSA public-key encryption of a short text (PKCS#1 v1.5 padding) through OpenSSL.
#include <cstddef>
#include <string>

namespace tavrin {

// Enciphers the text's bytes under the PEM public key (a SubjectPublicKeyInfo) in one PKCS#1 v1.5
// block and returns its Base64 text. Empty when the key cannot be read or is not RSA, or when the
// text is longer than the key size less 11 bytes.
std::string RsaEncryptBase64(const std::string& text, const std::string& publicKeyPem);

// Whether RsaEncryptBase64 can encipher `textBytes` bytes under the PEM public key, told from the
// key's form alone (armour, Base64, the DER of an RSA SubjectPublicKeyInfo, and the bounds OpenSSL
// sets on modulus and exponent), with nothing that needs memory but the decoded bytes (a failed
// allocation there throws std::bad_alloc). OpenSSL does not tell a lack of memory from a bad key:
// when RsaEncryptBase64 fails under a key of this form, memory ran out.
bool IsUsableRsaPublicKey(const std::string& publicKeyPem, size_t textBytes);

// Enciphers once under a fixed key. OpenSSL sets up its process-wide tables for RSA (and its
// random generator) at their first use, and a failed allocation there leaves RSA unusable for the
// process's life: the library loads with them set up. Returns whether they are.
bool PrepareRsa();

}  // namespace tavrin
