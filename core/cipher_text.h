#pragma once
// Text wrappers over the ciphers: pad, encipher and Base64-encode (or the reverse), and the random
// key of the enciphered HTTP exchange.
#include <string>

#include "core/rijndael.h"

namespace tavrin {

enum AesOperation : int {
    kAesEncrypt = 0,  // text -> Base64 of the PKCS#7-padded cipher text
    kAesDecrypt = 1,  // Base64 cipher text -> text up to its first zero byte
};

// AES in `mode` with a 16, 24 or 32-byte key and a 16-byte vector (null: 16 zero bytes).
// Empty text for an unknown operation or mode, a bad key, or cipher text that does not decode to
// at least one block. A failed allocation throws std::bad_alloc: it says nothing of the text.
std::string AesCryptText(const std::string& text, const void* key, int keyLength, const void* iv,
                         int operation, CipherMode mode);

// Single DES in CBC mode with PKCS#5 padding under the key text's first 8 characters, as Base64.
// Empty for missing input, a length <= 0, a key text shorter than 8 characters or a missing vector.
std::string DesEncryptBase64(const void* bytes, int length, const std::string& keyText, const void* iv);

// 16 characters drawn uniformly from A-Z, a-z and 0-9 by the system's cryptographic generator:
// it is a session key. Empty when the generator fails.
std::string RandomAlnumString();

}  // namespace tavrin
