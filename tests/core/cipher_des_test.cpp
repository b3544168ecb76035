/*
 * Checks DES in CBC mode with one, two and three keys, along with its padding step and Base64
 * wrapper. The helpers below call DesCrypt with an output buffer that has room to spare, then cut
 * it to the length the call reports. Encryption pads the data to whole blocks and decryption
 * removes the pad, so cipher text is longer than its plain text. Expected values come from classic
 * vectors, from OpenSSL, or from a second call that must give the same bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cipher_oracle.h"
#include "core/cipher_text.h"
#include "core/des.h"
#include "core/text_helpers.h"

namespace tavrin {
namespace {

using tavrin_test::Bytes;
using tavrin_test::EvpCrypt;
using tavrin_test::FromHex;

// Encrypts with DesCrypt and returns the bytes produced.
Bytes DesEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    // Padding adds 1 to 8 bytes, so 8 spare bytes are enough: 21 bytes become 24, and 8 become 16.
    Bytes out(plain.size() + 8);
    // Starts negative, so a call that fails without setting it yields an empty result and not a
    // buffer of zeros.
    int produced = -1;
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(DesCrypt(kDesEncrypt, iv.data(), plain.data(), static_cast<int>(plain.size()), out.data(),
                         &produced, key.data(), static_cast<int>(key.size())));
    out.resize(static_cast<size_t>(produced < 0 ? 0 : produced));
    return out;
}

// The result is the plain text with its pad already removed, so callers can compare it directly
// with what they encrypted.
Bytes DesDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher) {
    Bytes out(cipher.size() + 8);
    int produced = -1;
    EXPECT_TRUE(DesCrypt(kDesDecrypt, iv.data(), cipher.data(), static_cast<int>(cipher.size()), out.data(),
                         &produced, key.data(), static_cast<int>(key.size())));
    out.resize(static_cast<size_t>(produced < 0 ? 0 : produced));
    return out;
}

struct DesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// Classic single-block vectors. With a zero vector the first CBC block is the bare block cipher.
TEST(CipherDesTest, FirstBlockMatchesClassicVectors) {
    // DES ignores the lowest bit of each key byte, which is why the first two keys agree: 13 and
    // 12 differ only there, as do 57 and 56.
    const DesVector vectors[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"123456789ABCDEF0", "0123456789ABCDEF", "85E813540F0AB405"},  // same key, parity bits cleared
        {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    };
    const Bytes zeroIv(8, 0);
    for (const DesVector& v : vectors) {
        const Bytes cipher = DesEncrypt(FromHex(v.key), zeroIv, FromHex(v.plain));
        // The 8 plain bytes are followed by a block of padding, which makes 16. Only the first
        // block is compared, since the vectors say nothing about the second.
        ASSERT_EQ(cipher.size(), 16u) << v.key;
        EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 8), FromHex(v.cipher)) << v.key;
    }
}

// Random data in single, two-key and three-key DES against OpenSSL (PKCS#5 padding on both sides).
TEST(CipherDesTest, AgreesWithOpenSslInCbcMode) {
    // Made once, ahead of the loop, so that it stays alive for every OpenSSL call that borrows its
    // pointer.
    tavrin_test::LegacyContext legacy;
    struct Variant {
        const char* evpName;
        size_t keyLength;
    };
    const Variant variants[] = {{"DES-CBC", 8}, {"DES-EDE-CBC", 16}, {"DES-EDE3-CBC", 24}};
    std::mt19937 generator(1977);
    for (const Variant& variant : variants) {
        if (std::string(variant.evpName) == "DES-CBC" && !legacy.HasLegacy()) {
            // Records a failure and does not skip quietly, while the two-key and three-key
            // variants still get their turn.
            ADD_FAILURE() << "OpenSSL's legacy provider is missing; single DES is not checked";
            continue;
        }
        for (int trial = 0; trial < 20; ++trial) {
            const Bytes key = tavrin_test::RandomBytes(generator, variant.keyLength);
            const Bytes iv = tavrin_test::RandomBytes(generator, 8);
            // The length runs from 1 to 70 and is never 0, because DesCrypt refuses empty input.
            const Bytes plain = tavrin_test::RandomBytes(generator, 1 + generator() % 70);
            const Bytes expected = EvpCrypt(variant.evpName, key, iv.data(), plain, true, true, legacy.get());
            // Padded output cannot be empty, so an empty result means that OpenSSL itself failed
            // and there is nothing to compare with.
            ASSERT_FALSE(expected.empty()) << variant.evpName;
            const Bytes cipher = DesEncrypt(key, iv, plain);
            EXPECT_EQ(cipher, expected) << variant.evpName << " length " << plain.size();
            EXPECT_EQ(DesDecrypt(key, iv, cipher), plain) << variant.evpName << " length " << plain.size();
        }
    }
}

TEST(CipherDesTest, KeyLengthSelectsTheVariant) {
    std::mt19937 generator(5);
    const Bytes iv = tavrin_test::RandomBytes(generator, 8);
    const Bytes plain = tavrin_test::RandomBytes(generator, 21);
    const Bytes half = tavrin_test::RandomBytes(generator, 8);
    Bytes equalHalves = half;
    // Two-key DES encrypts with the first half, decrypts with the second and encrypts with the
    // first again. When the halves are equal the first two steps cancel out, leaving single DES.
    equalHalves.insert(equalHalves.end(), half.begin(), half.end());
    EXPECT_EQ(DesEncrypt(equalHalves, iv, plain), DesEncrypt(half, iv, plain));

    // 9 to 15 bytes are single DES on the first 8; bytes past 24 are ignored.
    Bytes nine = half;
    nine.push_back(0x77);
    EXPECT_EQ(DesEncrypt(nine, iv, plain), DesEncrypt(half, iv, plain));
    const Bytes three = tavrin_test::RandomBytes(generator, 24);
    Bytes longer = three;
    longer.push_back(0x01);
    EXPECT_EQ(DesEncrypt(longer, iv, plain), DesEncrypt(three, iv, plain));
}

TEST(CipherDesTest, EightBytesGainAWholePadBlock) {
    const Bytes key = FromHex("0123456789ABCDEF");
    const Bytes iv = FromHex("1122334455667788");
    const Bytes plain = FromHex("DEADBEEFCAFEF00D");
    const Bytes cipher = DesEncrypt(key, iv, plain);
    // Full blocks are padded too. Without the extra block, decryption would have to take the last
    // data byte, 0D here, for a pad count.
    ASSERT_EQ(cipher.size(), 16u);
    EXPECT_EQ(DesDecrypt(key, iv, cipher), plain);
}

TEST(CipherDesTest, RefusesBadArgumentsAndIgnoresPartialBlocks) {
    const Bytes key(8, 0x5a), iv(8, 0), data(16, 1);
    Bytes out(32);
    int produced = 0;
    // Each call spoils one argument and keeps the others valid, so a refusal can be traced to that
    // argument. A 7-byte key is one short of the smallest accepted.
    EXPECT_FALSE(DesCrypt(kDesEncrypt, iv.data(), data.data(), 16, out.data(), &produced, key.data(), 7));
    EXPECT_FALSE(DesCrypt(kDesEncrypt, iv.data(), data.data(), 0, out.data(), &produced, key.data(), 8));
    EXPECT_FALSE(DesCrypt(kDesEncrypt, iv.data(), data.data(), -4, out.data(), &produced, key.data(), 8));
    EXPECT_FALSE(DesCrypt(kDesEncrypt, iv.data(), nullptr, 16, out.data(), &produced, key.data(), 8));
    EXPECT_FALSE(DesCrypt(kDesEncrypt, iv.data(), data.data(), 16, nullptr, &produced, key.data(), 8));
    EXPECT_FALSE(DesCrypt(kDesEncrypt, iv.data(), data.data(), 16, out.data(), &produced, nullptr, 8));
    EXPECT_FALSE(DesCrypt(kDesEncrypt, nullptr, data.data(), 16, out.data(), &produced, key.data(), 8));

    // Less than one block deciphers to nothing; a trailing partial block is dropped.
    EXPECT_TRUE(DesCrypt(kDesDecrypt, iv.data(), data.data(), 7, out.data(), &produced, key.data(), 8));
    EXPECT_EQ(produced, 0);
    const Bytes plain = {'t', 'o', 'k', 'e', 'n'};
    // The 5 characters fill one padded block of 8 bytes. The two bytes added next make 10, of
    // which only the first 8 can be deciphered.
    Bytes cipher = DesEncrypt(key, iv, plain);
    cipher.push_back(0x99);
    cipher.push_back(0x98);
    EXPECT_EQ(DesDecrypt(key, iv, cipher), plain);
}

// The kind selects the padding rule, and the length says how many bytes of the shared 8-byte input
// are used.
struct PadCase {
    int kind;
    int length;
    const char* padHex;  // bytes appended after the input
};

TEST(CipherDesTest, PadKinds) {
    // Three bytes leave 5 to fill, so the PKCS#5 pad is five bytes of 05. Seven bytes leave room
    // for the 80 marker alone. An input of 8 gains a whole extra block, even when the pad is
    // zeros.
    const PadCase cases[] = {
        {kDesPadZeros, 3, "0000000000"},       {kDesPadZeros, 8, "0000000000000000"},
        {kDesPadOneZeros, 3, "8000000000"},    {kDesPadOneZeros, 7, "80"},
        {kDesPadPkcs5, 3, "0505050505"},       {kDesPadPkcs5, 0, "0808080808080808"},
        {kDesPadPkcs5, 8, "0808080808080808"},
    };
    const Bytes input = FromHex("0102030405060708");
    for (const PadCase& c : cases) {
        // The filler is not a value found in the expected output, so a pad byte that was counted
        // but not written would show.
        Bytes out(16, 0xee);
        int outLength = 0;
        ASSERT_TRUE(DesPad(kDesEncrypt, c.kind, input.data(), c.length, out.data(), &outLength));
        Bytes expected(input.begin(), input.begin() + c.length);
        const Bytes pad = FromHex(c.padHex);
        expected.insert(expected.end(), pad.begin(), pad.end());
        out.resize(static_cast<size_t>(outLength));
        EXPECT_EQ(out, expected) << "kind " << c.kind << " length " << c.length;
    }
    Bytes out(16);
    int outLength = 0;
    // In the decrypt direction nothing is added: the 5 bytes keep their length.
    ASSERT_TRUE(DesPad(kDesDecrypt, kDesPadPkcs5, input.data(), 5, out.data(), &outLength));
    EXPECT_EQ(outLength, 5);
    EXPECT_FALSE(DesPad(kDesEncrypt, 3, input.data(), 5, out.data(), &outLength));
    EXPECT_FALSE(DesPad(kDesEncrypt, kDesPadPkcs5, nullptr, 5, out.data(), &outLength));
    EXPECT_FALSE(DesPad(kDesEncrypt, kDesPadPkcs5, input.data(), 5, nullptr, &outLength));
}

TEST(CipherDesTest, Base64WrapperUsesTheFirstEightKeyCharacters) {
    // The wrapper takes the vector as a bare pointer without a length, so the buffer must hold a
    // full 8-byte DES block.
    const Bytes iv = FromHex("5a52a7c03e91d468");
    const std::string token = R"({"CToken":"c","UToken":"u","DeviceID":"d"})";
    const Bytes plain(token.begin(), token.end());
    const std::string key8 = "KESTRALU";

    // The token is 42 bytes long, which padding brings to 48 and Base64 to 64 characters.
    const std::string text = DesEncryptBase64(token.data(), static_cast<int>(token.size()), key8, iv.data());
    // Repeats the wrapper's work step by step with DesCrypt, so the two paths must agree byte for
    // byte.
    const Bytes cipher = DesEncrypt(Bytes(key8.begin(), key8.end()), iv, plain);
    EXPECT_EQ(text, Base64EncodeToString(cipher.data(), static_cast<int>(cipher.size())));
    // The characters after the eighth must not change the result.
    EXPECT_EQ(DesEncryptBase64(token.data(), static_cast<int>(token.size()), "KESTRALU42", iv.data()), text);

    // Refusals show only as an empty string. Real output is at least one padded block, so the two
    // cannot be confused.
    EXPECT_EQ(DesEncryptBase64(token.data(), static_cast<int>(token.size()), "SHORT", iv.data()), "");
    EXPECT_EQ(DesEncryptBase64(token.data(), static_cast<int>(token.size()), "", iv.data()), "");
    EXPECT_EQ(DesEncryptBase64(token.data(), 0, key8, iv.data()), "");
    EXPECT_EQ(DesEncryptBase64(nullptr, 4, key8, iv.data()), "");
    EXPECT_EQ(DesEncryptBase64(token.data(), 4, key8, nullptr), "");
}

}  // namespace
}  // namespace tavrin
