/*
 * Compares the AES class with published vectors and with OpenSSL, then does the same for the text
 * wrapper built on it. A CERijndael object takes its key and vector in MakeKey and keeps the chain
 * block between calls, so the round trips use one object to encrypt and a fresh one to decrypt.
 * The wrapper adds padding, enciphers and encodes as Base64, and undoes those steps in reverse.
 * The class reports misuse as text on standard output, while the wrapper answers a refusal with an
 * empty string. Random data comes from generators with fixed seeds, so a failing case can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "cipher_oracle.h"
#include "core/cipher_text.h"
#include "core/rijndael.h"
#include "core/text_helpers.h"

namespace tavrin {
namespace {

using tavrin_test::Bytes;
using tavrin_test::EvpCrypt;
using tavrin_test::FromHex;

// Both fields are hex text. The number of bytes in the key picks the AES variant, so no separate
// size is stored.
struct BlockVector {
    const char* key;
    const char* cipher;
};

// FIPS-197 appendix C: plaintext 00112233..ff under the keys 000102...
TEST(CipherAesTest, BlockMatchesFips197ForEveryKeySize) {
    const BlockVector vectors[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    for (const BlockVector& v : vectors) {
        const Bytes key = FromHex(v.key);
        CERijndael aes;
        // Single blocks are not chained, so no vector is needed here.
        aes.MakeKey(key.data(), nullptr, static_cast<int>(key.size()));
        // Stops the test at once, because block calls on an object without a key only print a
        // message and leave the output as it was.
        ASSERT_TRUE(aes.HasKey());
        Bytes cipher(16), back(16);
        aes.EncryptBlock(plain.data(), cipher.data());
        aes.DecryptBlock(cipher.data(), back.data());
        EXPECT_EQ(cipher, FromHex(v.cipher)) << "key length " << key.size();
        EXPECT_EQ(back, plain) << "key length " << key.size();
    }
}

struct ModeVector {
    CipherMode mode;
    const char* cipher;
};

// SP 800-38A, F.1.1, F.2.1 and F.3.13: AES-128 over four blocks.
TEST(CipherAesTest, ModesMatchSp800_38a) {
    const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = FromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    // The CFB entry is the form that feeds back a full 16-byte block: its first cipher block is
    // the enciphered vector XORed with the first plain block.
    const ModeVector vectors[] = {
        {kCipherEcb,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {kCipherCbc,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {kCipherCfb,
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
         "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    };
    for (const ModeVector& v : vectors) {
        Bytes cipher(plain.size()), back(plain.size());
        CERijndael encryptor;
        encryptor.MakeKey(key.data(), iv.data(), 16);
        encryptor.Encrypt(plain.data(), cipher.data(), cipher.size(), v.mode);
        EXPECT_EQ(cipher, FromHex(v.cipher)) << "mode " << v.mode;
        // The first object's chain block has moved on to the end of the message. Decryption has to
        // start from the original vector, hence a new object.
        CERijndael decryptor;
        decryptor.MakeKey(key.data(), iv.data(), 16);
        decryptor.Decrypt(cipher.data(), back.data(), back.size(), v.mode);
        EXPECT_EQ(back, plain) << "mode " << v.mode;
    }
}

// Maps 16, 24 and 32 to rows 0, 1 and 2, for example (24 - 16) / 8 = 1. The column is the mode's
// own value, so the enum must keep ECB, CBC and CFB at 0, 1 and 2. Other key lengths are not
// checked; 40 would index past the table.
const char* EvpAesName(int keyLength, CipherMode mode) {
    static const char* const kNames[3][3] = {{"AES-128-ECB", "AES-128-CBC", "AES-128-CFB"},
                                             {"AES-192-ECB", "AES-192-CBC", "AES-192-CFB"},
                                             {"AES-256-ECB", "AES-256-CBC", "AES-256-CFB"}};
    return kNames[(keyLength - 16) / 8][mode];
}

// Random keys, vectors and data against OpenSSL; each buffer goes through in two calls, since
// the chain block carries over from one call to the next.
TEST(CipherAesTest, AgreesWithOpenSslOverRandomData) {
    std::mt19937 generator(20240611);
    for (int keyLength : {16, 24, 32}) {
        for (CipherMode mode : {kCipherEcb, kCipherCbc, kCipherCfb}) {
            for (int trial = 0; trial < 8; ++trial) {
                const Bytes key = tavrin_test::RandomBytes(generator, static_cast<size_t>(keyLength));
                const Bytes iv = tavrin_test::RandomBytes(generator, 16);
                const size_t blocks = 1 + generator() % 40;
                // The split falls on a block boundary and is at least one block short of the end,
                // so the second call has data. With 5 blocks it is one of 0, 16, 32, 48 or 64 out
                // of 80 bytes.
                const size_t split = 16 * (generator() % blocks);
                const Bytes plain = tavrin_test::RandomBytes(generator, 16 * blocks);
                // Padding is off on the OpenSSL side because the class enciphers whole blocks as
                // they are; otherwise the expected text would be 16 bytes longer.
                const Bytes expected = EvpCrypt(EvpAesName(keyLength, mode), key, iv.data(), plain,
                                                /*encrypt=*/true, /*padding=*/false);
                ASSERT_EQ(expected.size(), plain.size());

                Bytes cipher(plain.size()), back(plain.size());
                CERijndael encryptor;
                encryptor.MakeKey(key.data(), iv.data(), keyLength);
                // An empty first part is skipped, since a length of 0 is refused with a message.
                if (split > 0) encryptor.Encrypt(plain.data(), cipher.data(), split, mode);
                encryptor.Encrypt(plain.data() + split, cipher.data() + split, plain.size() - split, mode);
                ASSERT_EQ(cipher, expected) << EvpAesName(keyLength, mode) << " trial " << trial;

                // In place, as the text wrapper uses it.
                back = cipher;
                CERijndael decryptor;
                decryptor.MakeKey(key.data(), iv.data(), keyLength);
                // Source and target are the same buffer. CBC and CFB need the previous cipher
                // block to recover the next plain one, so it has to be saved before it is
                // overwritten.
                decryptor.Decrypt(back.data(), back.data(), back.size(), mode);
                ASSERT_EQ(back, plain) << EvpAesName(keyLength, mode) << " trial " << trial;
            }
        }
    }
}

TEST(CipherAesTest, MisuseIsReportedOnStandardOutputAndWritesNothing) {
    const Bytes key(16, 0x11);
    const Bytes data(32, 0x22);
    // The filler differs from the data, so a stray write shows up in the comparison with the
    // untouched copy.
    Bytes out(32, 0xee);
    const Bytes untouched = out;

    // Capture has to start before the call whose message is wanted, and fetching the text ends it,
    // so each check opens its own capture.
    testing::internal::CaptureStdout();
    CERijndael noKey;
    noKey.MakeKey(nullptr, nullptr, 16);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Empty key");
    EXPECT_FALSE(noKey.HasKey());

    // 15 and 33 sit just outside the accepted range, while 20 lies inside it without being one of
    // the three key sizes.
    for (int badLength : {0, 15, 20, 33}) {
        testing::internal::CaptureStdout();
        CERijndael aes;
        aes.MakeKey(key.data(), nullptr, badLength);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Incorrect key length") << badLength;
        EXPECT_FALSE(aes.HasKey());
    }

    // Reuses the object whose key was refused. The two messages run together in the expected text
    // because they carry no line break.
    testing::internal::CaptureStdout();
    noKey.EncryptBlock(data.data(), out.data());
    noKey.Decrypt(data.data(), out.data(), 32, kCipherCbc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Object not InitializedObject not Initialized");
    EXPECT_EQ(out, untouched);

    CERijndael aes;
    aes.MakeKey(key.data(), nullptr, 16);
    // The key is good this time, so only the length can be at fault. Zero is refused as well,
    // although it is a multiple of 16.
    for (uint64_t badLength : {0u, 15u, 17u}) {
        testing::internal::CaptureStdout();
        aes.Encrypt(data.data(), out.data(), badLength, kCipherEcb);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Data not multiple of Block Size") << badLength;
        EXPECT_EQ(out, untouched);
    }
}

// Gives the decoded text the same type as the OpenSSL result. Copying by iterators keeps zero
// bytes, which cipher text may well contain.
Bytes Unbase64(const std::string& text) {
    std::string decoded = Base64DecodeToString(text);
    return Bytes(decoded.begin(), decoded.end());
}

// The wrapper pads by PKCS#7 and enciphers exactly as OpenSSL does, then reads its own text back.
TEST(CipherAesTest, TextWrapperPadsLikePkcs7AndRoundTrips) {
    std::mt19937 generator(7);
    const Bytes iv = tavrin_test::RandomBytes(generator, 16);
    for (int keyLength : {16, 24, 32}) {
        const Bytes key = tavrin_test::RandomBytes(generator, static_cast<size_t>(keyLength));
        for (CipherMode mode : {kCipherEcb, kCipherCbc, kCipherCfb}) {
            // The lengths sit on and around the block boundaries, where the amount of padding
            // jumps.
            for (size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
                std::string text;
                for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + generator() % 26);
                Bytes padded(text.begin(), text.end());
                // The pad is 1 to 16 bytes and never 0: length 15 gets 1, length 16 gets 16,
                // length 17 gets 15. Each pad byte holds that count.
                const size_t pad = 16 - length % 16;
                padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));

                const std::string cipherText =
                    AesCryptText(text, key.data(), keyLength, iv.data(), kAesEncrypt, mode);
                // The pad was added by hand above, so OpenSSL is told not to add another.
                EXPECT_EQ(Unbase64(cipherText),
                          EvpCrypt(EvpAesName(keyLength, mode), key, iv.data(), padded, true, false))
                    << EvpAesName(keyLength, mode) << " length " << length;
                // The same vector is passed again: the wrapper takes it with each call, and
                // decryption must begin from the value encryption began with.
                EXPECT_EQ(AesCryptText(cipherText, key.data(), keyLength, iv.data(), kAesDecrypt, mode), text)
                    << EvpAesName(keyLength, mode) << " length " << length;
            }
        }
    }
}

TEST(CipherAesTest, TextWrapperEdges) {
    // Exactly 32 characters, so it serves as a 256-bit key through its raw bytes.
    const std::string key = "pqwlzrkhvbnmxcjdgtfsa7396wyuoeik";
    const std::string sixteen = "0123456789abcdef";

    // A whole pad block: 32 cipher bytes, 44 Base64 characters.
    const std::string cipherText = AesCryptText(sixteen, key.data(), 32, nullptr, kAesEncrypt, kCipherCfb);
    // 16 text bytes plus 16 pad bytes make 32. Base64 turns them into 11 groups, the last one
    // filled up with =, at 4 characters each.
    EXPECT_EQ(cipherText.size(), 44u);
    EXPECT_EQ(AesCryptText(cipherText, key.data(), 32, nullptr, kAesDecrypt, kCipherCfb), sixteen);

    // No vector means 16 zero bytes.
    const char zeros[16] = {};
    // CBC is used because its first block depends on the vector; ECB ignores the vector and would
    // match whatever was passed.
    EXPECT_EQ(AesCryptText(sixteen, key.data(), 32, zeros, kAesEncrypt, kCipherCbc),
              AesCryptText(sixteen, key.data(), 32, nullptr, kAesEncrypt, kCipherCbc));

    // Refusals give an empty text.
    EXPECT_EQ(AesCryptText(sixteen, key.data(), 32, nullptr, 2, kCipherCfb), "");
    EXPECT_EQ(AesCryptText(sixteen, key.data(), 32, nullptr, kAesEncrypt, static_cast<CipherMode>(3)), "");
    EXPECT_EQ(AesCryptText(cipherText, key.data(), 32, nullptr, kAesDecrypt, static_cast<CipherMode>(3)), "");
    // Valid Base64, but the 15 bytes inside are less than one block.
    EXPECT_EQ(AesCryptText(Base64EncodeToString("fifteen bytes!!", 15), key.data(), 32, nullptr, kAesDecrypt,
                           kCipherCfb),
              "");
    EXPECT_EQ(AesCryptText("", key.data(), 32, nullptr, kAesDecrypt, kCipherCfb), "");

    testing::internal::CaptureStdout();
    EXPECT_EQ(AesCryptText(sixteen, key.data(), 20, nullptr, kAesEncrypt, kCipherEcb), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Incorrect key length");

    // Cipher text that is not whole blocks deciphers to nothing.
    testing::internal::CaptureStdout();
    // Twenty bytes are more than one block but not two. The expected message is the cipher's own,
    // so the refusal comes from its length check.
    EXPECT_EQ(AesCryptText(Base64EncodeToString(std::string(20, 'x').data(), 20), key.data(), 32, nullptr,
                           kAesDecrypt, kCipherEcb),
              "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Data not multiple of Block Size");
}

// A pad byte larger than the text (a wrong key, a damaged file) must not run outside the buffer.
TEST(CipherAesTest, TextWrapperToleratesImpossiblePadByte) {
    const Bytes key(16, 0x42);
    Bytes plain(16, 'z');
    plain[15] = 200;  // names more pad bytes than there are
    CERijndael aes;
    aes.MakeKey(key.data(), nullptr, 16);
    Bytes cipher(16);
    // Goes through the class directly, because the wrapper would add a proper pad and the damaged
    // one could not be produced.
    aes.Encrypt(plain.data(), cipher.data(), 16, kCipherEcb);
    const std::string text = Base64EncodeToString(cipher.data(), 16);
    const std::string back = AesCryptText(text, key.data(), 16, nullptr, kAesDecrypt, kCipherEcb);
    // All 16 bytes come back, the odd last one included: a pad count of 200 cannot be removed from
    // 16 bytes, so nothing is stripped.
    EXPECT_EQ(back, std::string(15, 'z') + static_cast<char>(200));
}

}  // namespace
}  // namespace tavrin
