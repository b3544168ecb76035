#pragma once
// DES and triple DES (FIPS 46-3) in CBC mode with PKCS#5 padding, hand-written for the token file.
#include <cstdint>

namespace tavrin {

enum DesPadKind : int {
    kDesPadZeros = 0,     // zero bytes up to the next multiple of 8 (always 1 to 8)
    kDesPadOneZeros = 1,  // 0x80, then zero bytes up to the next multiple of 8
    kDesPadPkcs5 = 2,     // n bytes of value n, n = 8 - length % 8
};

enum DesOperation : int {
    kDesEncrypt = 0,
    kDesDecrypt = 1,
};

// Encrypt: copies `length` bytes to `out` and pads them by `kind` (out needs length + 8 bytes).
// Decrypt: copies only. False for an unknown kind, a missing buffer or a negative length.
bool DesPad(int operation, int kind, const uint8_t* in, int length, uint8_t* out, int* outLength);

// CBC over 8-byte blocks with the 8-byte vector `iv`. Key length 8-15: single DES; 16-23: two-key
// triple DES (k1, k2, k1); 24 or more: three-key triple DES. Encrypt pads by PKCS#5, so `out` needs
// length + 8 bytes; decrypt drops the pad that the last byte names and ignores a partial last block.
// False for a missing buffer, key or vector, a length of 0 or less, or a key shorter than 8 bytes.
bool DesCrypt(int operation, const uint8_t* iv, const uint8_t* in, int length, uint8_t* out, int* outLength,
              const uint8_t* key, int keyLength);

}  // namespace tavrin
