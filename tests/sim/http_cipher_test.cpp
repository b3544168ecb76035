// The simulator's ciphers against published test vectors and against OpenSSL used by hand the way
// the client's cipher texts are specified.
#include <gtest/gtest.h>

#include "sim/sim_cipher.h"
#include "tests/sim/http_test_client.h"

namespace tavrin_sim {
namespace {

// Each pair of hex digits becomes one byte, so "2b7e" gives the two bytes 0x2b and 0x7e. A lone
// last digit is dropped by the i + 1 bound, and std::stoi throws on a pair that does not start
// with a hex digit.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

TEST(SimCipherTest, Base64MatchesTheStandardAndRejectsMalformedText) {
    // Lengths 0 to 6 cover each remainder of a division by three, and so both pad lengths and no
    // pad.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Base64Encode(v.first), v.second);
        std::string decoded;
        EXPECT_TRUE(Base64Decode(v.second, decoded)) << v.second;
        EXPECT_EQ(decoded, v.first);
    }
    // The length is given because the literal starts with a zero byte; without it the string would
    // be empty.
    std::string binary("\x00\xff\xfe\x80", 4);
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(binary), back));
    EXPECT_EQ(back, binary);
    // In order: a length that is no multiple of four, a pad sign before a digit, a character
    // outside the alphabet, a single digit that holds too few bits for a byte, and a trailing line
    // feed.
    for (const char* bad : {"Zm9", "Zm=v", "Zm9v!A==", "Z===", "Zm9v\n"}) {
        EXPECT_FALSE(Base64Decode(bad, back)) << bad;
    }
}

// The first block of each padded cipher text is the published vector (NIST SP 800-38A, F.1.1,
// F.3.13, F.3.17); the second is the whole pad block the client's wrapper adds to 16 bytes.
TEST(SimCipherTest, AesMatchesPublishedVectorsAndPadsAWholeBlock) {
    const std::string plain = FromHex("6bc1bee22e409f96e93d7e117393172a");
    const std::string iv = FromHex("000102030405060708090a0b0c0d0e0f");
    const std::string key128 = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::string key256 = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    struct Case {
        std::string key;
        AesMode mode;
        std::string firstBlock;
    };
    const Case cases[] = {
        {key128, AesMode::Ecb, FromHex("3ad77bb40d7a3660a89ecaf32466ef97")},
        {key128, AesMode::Cfb, FromHex("3b3fd92eb72dad20333449f8e83cfb4a")},
        {key256, AesMode::Cfb, FromHex("dc7e84bfda79164b7ecd8486985d3860")},
    };
    for (const Case& c : cases) {
        std::string text = AesEncryptText(plain, c.key, c.mode, iv);
        // 16 bytes plus a pad block of 16 make 32, and Base64 turns 32 bytes into 4 * 11 = 44
        // characters.
        EXPECT_EQ(text.size(), 44u);
        std::string cipher;
        ASSERT_TRUE(Base64Decode(text, cipher));
        ASSERT_EQ(cipher.size(), 32u);
        // In ECB and CFB alike the first cipher block depends on nothing that follows it, so the
        // pad cannot disturb the comparison.
        EXPECT_EQ(cipher.substr(0, 16), c.firstBlock);
        std::string back;
        ASSERT_TRUE(AesDecryptText(text, c.key, c.mode, back, iv));
        EXPECT_EQ(back, plain);
    }
}

TEST(SimCipherTest, AesRefusesBadKeysAndPaddingThatIsNotTheClients) {
    std::string out;
    // A refused encryption returns the empty string, while a refused decryption returns false. 20
    // bytes is not an AES key length.
    EXPECT_EQ(AesEncryptText("abc", std::string(20, 'k'), AesMode::Ecb), "");
    // CFB needs an iv of one block, 16 bytes; this one has 8.
    EXPECT_EQ(AesEncryptText("abc", std::string(16, 'k'), AesMode::Cfb, "short iv"), "");
    const std::string key(16, 'k');
    // A block whose last byte says 5 but whose other pad bytes differ.
    std::string badPad = sim_http_test::EvpCipher(EVP_aes_128_ecb(), key, "", "0123456789abcde\x05", true, false);
    // EVP's padding is off, so the 16 bytes are enciphered as they stand. A pad of 5 would need
    // 0x05 in the last five places, but 'b' to 'e' stand in four of them.
    EXPECT_FALSE(AesDecryptText(sim_http_test::OpenSslBase64(badPad), key, AesMode::Ecb, out));
    // A pad byte of 0 and one above 16.
    for (char last : {'\x00', '\x11'}) {
        // The pad byte is appended as a char, which keeps the value 0; in a C string literal it
        // would end the text.
        std::string block = sim_http_test::EvpCipher(EVP_aes_128_ecb(), key, "", std::string(15, 'a') + last, true, false);
        EXPECT_FALSE(AesDecryptText(sim_http_test::OpenSslBase64(block), key, AesMode::Ecb, out));
    }
    EXPECT_FALSE(AesDecryptText("not base64!", key, AesMode::Ecb, out));
    // This is proper Base64, but its five bytes are no whole AES block, so the refusal has to come
    // after decoding.
    EXPECT_FALSE(AesDecryptText(sim_http_test::OpenSslBase64("short"), key, AesMode::Ecb, out));
}

TEST(SimCipherTest, DocumentsAreAes256CfbUnderTheDocumentKey) {
    const std::string json = "{\"ServerListVersion\":120,\"name\":\"\xE6\xB5\x8B\"}";
    // The pad repeats its own length: the JSON has 38 bytes, 38 % 16 is 6, so ten bytes of value
    // 10 bring it to 48. A multiple of 16 would get a full 16.
    std::string padded = json + std::string(16 - json.size() % 16, static_cast<char>(16 - json.size() % 16));
    // Key and iv are spelled out instead of taken from the simulator's constants, so a change
    // there shows up here. EVP's padding stays off because the text is padded already.
    std::string expected = sim_http_test::EvpCipher(EVP_aes_256_cfb128(), "pqwlzrkhvbnmxcjdgtfsa7396wyuoeik",
                                                    "zkqv4761wmxhrjlb", padded, true, false);
    std::string text = EncipherDocument(json);
    EXPECT_EQ(text, sim_http_test::OpenSslBase64(expected));
    std::string back;
    ASSERT_TRUE(DecipherDocument(text, back));
    EXPECT_EQ(back, json);
}

TEST(SimCipherTest, Md5MatchesTheStandard) {
    // The comparison is of text, so it pins the lower-case digits as well as the value.
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(SimCipherTest, RsaKeyOpensWhatItsPublishedPublicKeyEnciphers) {
    std::unique_ptr<RsaKeyPair> key = RsaKeyPair::Generate();
    ASSERT_TRUE(key);
    std::string publicKey = key->PublicKeyBase64();
    EXPECT_EQ(publicKey.size(), 128u);
    std::string block = sim_http_test::RsaEncryptWithPublicKey(publicKey, "Ab3dEf7hIj1lMn0p");
    // An RSA block is as long as the modulus, so 64 bytes mean a 512-bit key. PKCS#1 v1.5 takes 11
    // of them, which leaves room for the 16 bytes of text.
    ASSERT_EQ(block.size(), 64u);
    std::string plain;
    ASSERT_TRUE(key->Decrypt(block, plain));
    EXPECT_EQ(plain, "Ab3dEf7hIj1lMn0p");

    // A block for another key does not open to the same text.
    std::unique_ptr<RsaKeyPair> other = RsaKeyPair::Generate();
    ASSERT_TRUE(other);
    std::string foreign = sim_http_test::RsaEncryptWithPublicKey(other->PublicKeyBase64(), "Ab3dEf7hIj1lMn0p");
    std::string opened;
    // Decryption under the wrong key can by chance, or by the library's design, yield some text
    // instead of an error, so both outcomes are accepted as long as the text differs.
    EXPECT_TRUE(!key->Decrypt(foreign, opened) || opened != "Ab3dEf7hIj1lMn0p");
    EXPECT_FALSE(key->Decrypt("short", opened));
}

}  // namespace
}  // namespace tavrin_sim
