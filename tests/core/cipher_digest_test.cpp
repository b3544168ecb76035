/*
 * Checks the MD5, RSA enciphering and random key helpers, mostly by doing the same work with
 * OpenSSL and comparing the results. The digest tests compare whole, piecewise and file digests of
 * the same bytes. The RSA tests make a fresh key pair, hand its public half as PEM to the code
 * under test, and open the Base64 result with the private half. Test bytes come from generators
 * with fixed seeds, so a failing length repeats, while RSA keys and padding differ from run to
 * run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "cipher_oracle.h"
#include "core/cipher_text.h"
#include "core/md5.h"
#include "core/rsa_helper.h"
#include "core/text_helpers.h"

namespace tavrin {
namespace {

using tavrin_test::Bytes;

TEST(CipherMd5Test, MatchesRfc1321Vectors) {
    // The 62-character text leaves no room in its 64-byte block for the padding byte and the
    // 8-byte length, so padding spills into a second block. The 80-digit text fills one block and
    // leaves 16 bytes.
    const std::pair<std::string, std::string> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Md5Hex(v.first.data(), static_cast<int>(v.first.size())), v.second)
            << '"' << v.first << '"';
    }
}

std::string OpenSslMd5(const Bytes& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    // Two hex digits and the terminating zero; %02x keeps a leading zero, so 0x0a adds "0a" and
    // the text stays at 32 characters.
    char piece[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(piece, sizeof(piece), "%02x", digest[i]);
        hex += piece;
    }
    return hex;
}

// Lengths around the 56- and 64-byte boundaries of the final padding, fed whole and in pieces.
TEST(CipherMd5Test, AgreesWithOpenSslAcrossBlockBoundaries) {
    std::mt19937 generator(99);
    // Padding takes at least 9 bytes, so 55 is the longest text that still ends in its first block
    // (55 + 9 = 64) and 56 needs a second. Likewise 119 ends in the second block and 120 needs a
    // third.
    for (size_t length : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4099u}) {
        const Bytes data = tavrin_test::RandomBytes(generator, length);
        const std::string expected = OpenSslMd5(data);
        EXPECT_EQ(Md5Hex(data.data(), static_cast<int>(length)), expected) << length;

        Cm_d5 pieces;
        for (size_t offset = 0; offset < length;) {
            // Pieces of 1 to 70 bytes leave partly filled blocks between calls and sometimes run
            // over a block's end; the minimum keeps the last piece inside the data.
            const size_t take = std::min<size_t>(1 + generator() % 70, length - offset);
            pieces.Update(data.data() + offset, static_cast<unsigned>(take));
            offset += take;
        }
        // Until Final has run there is no digest to hand out, and the text is empty rather than a
        // half-finished value.
        EXPECT_EQ(pieces.HexDigest(), "");
        pieces.Final();
        EXPECT_EQ(pieces.HexDigest(), expected) << length;
        pieces.Final();  // a second finish changes nothing
        EXPECT_EQ(pieces.HexDigest(), expected) << length;
    }
    // A null pointer with a length, or a negative length, gives an empty text, which no caller can
    // mistake for a digest.
    EXPECT_EQ(Md5Hex(nullptr, 3), "");
    EXPECT_EQ(Md5Hex("abc", -1), "");
}

// Holds the given bytes in a file of its own under /tmp for as long as the object lives, so each
// test round reads a new file and leaves none behind.
class TempFile {
public:
    explicit TempFile(const Bytes& content) {
        // mkstemp writes the unique name over the X's, so this must be a writable array and path_
        // may be taken from it only after the call.
        char name[] = "/tmp/tavrin_md5_XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            // An empty vector may have a null data pointer; skipping the write still leaves an
            // existing file of zero bytes, which is the case wanted.
            if (!content.empty()) {
                EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            }
            close(fd);
        }
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(CipherMd5Test, FileDigestEqualsBufferDigest) {
    std::mt19937 generator(3);
    // Empty, under one read piece, and several 2048-byte pieces with a remainder.
    for (size_t length : {0u, 100u, 2048u, 5000u}) {
        const Bytes data = tavrin_test::RandomBytes(generator, length);
        TempFile file(data);
        EXPECT_EQ(Md5FileHex(file.path()), Md5Hex(data.data(), static_cast<int>(length))) << length;
    }
    // An empty path and a file that cannot be opened both give an empty text.
    EXPECT_EQ(Md5FileHex(""), "");
    EXPECT_EQ(Md5FileHex("/nonexistent/tavrin/config.e"), "");
}

// A key pair made for the test; the public half as PEM and the pair for deciphering.
class RsaKeyPair {
public:
    // If any step fails, key_ stays null instead of the constructor throwing, so a test must check
    // key() before it uses the pair.
    explicit RsaKeyPair(unsigned bits) {
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
            EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        if (context && EVP_PKEY_keygen_init(context.get()) > 0 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) > 0) {
            // With a null pointer passed in, OpenSSL allocates the key itself; the reset below
            // takes ownership of it.
            EVP_PKEY_keygen(context.get(), &key);
        }
        key_.reset(key);
    }
    // Lent, not given: the pair still frees the key.
    EVP_PKEY* key() const { return key_.get(); }

    std::string PublicPem() const {
        std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key_.get());
        char* data = nullptr;
        // The pointer leads into the BIO's own buffer, which goes when bio does, so the text is
        // returned as a copy.
        long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(length));
    }

    // Opens one PKCS#1 block with the private half. Failures come back as marker texts in angle
    // brackets, so that a comparison with the expected plain text fails and shows which step went
    // wrong.
    std::string Decrypt(const Bytes& cipher) const {
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), &EVP_PKEY_CTX_free);
        if (EVP_PKEY_decrypt_init(context.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
            return "<init failed>";
        }
        Bytes plain(cipher.size());
        // Goes in as the room available and comes out as the number of plain bytes, which is
        // smaller than the block because the padding is stripped.
        size_t length = plain.size();
        if (EVP_PKEY_decrypt(context.get(), plain.data(), &length, cipher.data(), cipher.size()) <= 0) {
            return "<decrypt failed>";
        }
        return std::string(plain.begin(), plain.begin() + static_cast<long>(length));
    }

private:
    // A deleter that is a function pointer must be given at the start; the constructor's reset
    // changes the key and keeps the deleter.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_{nullptr, &EVP_PKEY_free};
};

TEST(CipherRsaTest, EnciphersOnePkcs1BlockThatThePrivateKeyOpens) {
    RsaKeyPair pair(512);
    ASSERT_NE(pair.key(), nullptr);
    const std::string pem = pair.PublicPem();
    const std::string sessionKey = "Ab3dEf6hIj9kLm2n";

    const std::string text = RsaEncryptBase64(sessionKey, pem);
    // Base64 carries 63 bytes in 21 groups of four and the last byte in one more, 22 * 4 = 88, so
    // the size also shows that no line breaks were added.
    EXPECT_EQ(text.size(), 88u);  // one 64-byte block
    const std::string cipher = Base64DecodeToString(text);
    EXPECT_EQ(pair.Decrypt(Bytes(cipher.begin(), cipher.end())), sessionKey);

    // Random padding: the same text enciphers differently each time.
    EXPECT_NE(RsaEncryptBase64(sessionKey, pem), text);

    // At most the key size less 11 bytes.
    const std::string longest(53, 'k');
    const std::string longestCipher = Base64DecodeToString(RsaEncryptBase64(longest, pem));
    EXPECT_EQ(pair.Decrypt(Bytes(longestCipher.begin(), longestCipher.end())), longest);
    // 64 - 11 = 53, so 54 is the first length refused; it is not split over two blocks.
    EXPECT_EQ(RsaEncryptBase64(std::string(54, 'k'), pem), "");
}

TEST(CipherRsaTest, UnusableKeysGiveAnEmptyText) {
    EXPECT_EQ(RsaEncryptBase64("key", ""), "");
    EXPECT_EQ(
        RsaEncryptBase64("key", "-----BEGIN PUBLIC KEY-----\nnot base64 at all\n-----END PUBLIC KEY-----\n"),
        "");

    // A readable public key that is not RSA.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    ASSERT_NE(ec, nullptr);
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // This text reads well as PEM and as a key, so it gets past parsing and must be turned away
    // for its kind.
    PEM_write_bio_PUBKEY(bio.get(), ec.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    EXPECT_EQ(RsaEncryptBase64("key", std::string(data, static_cast<size_t>(length))), "");
}

// OpenSSL does not tell a lack of memory from a bad key, so the key's form alone must tell what
// OpenSSL enciphers under: for every key made by changing one byte of a good one's DER, for
// readable keys of another kind and for texts too long for the key, the form and OpenSSL agree.
TEST(CipherRsaTest, KeyFormTellsWhatOpenSslEnciphersUnder) {
    RsaKeyPair pair(512);
    ASSERT_NE(pair.key(), nullptr);
    const std::string pem = pair.PublicPem();
    // Returns whether enciphering worked, so callers can also pin the expected answer; agreement
    // alone would hold if both sides refused everything.
    const auto agree = [](const std::string& key, size_t textBytes) {
        const bool enciphered = !RsaEncryptBase64(std::string(textBytes, 'k'), key).empty();
        EXPECT_EQ(IsUsableRsaPublicKey(key, textBytes), enciphered) << key << textBytes << " bytes";
        return enciphered;
    };
    EXPECT_TRUE(agree(pem, 16));
    EXPECT_TRUE(agree(pem, 53));
    EXPECT_FALSE(agree(pem, 54));
    EXPECT_FALSE(agree("", 16));
    EXPECT_FALSE(agree("-----BEGIN PUBLIC KEY-----\nnot base64 at all\n-----END PUBLIC KEY-----\n", 16));
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    ASSERT_NE(ec, nullptr);
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), ec.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    EXPECT_FALSE(agree(std::string(data, static_cast<size_t>(length)), 16));

    // Takes the Base64 between the header line and the footer and drops the line breaks, to get at
    // the DER bytes.
    const size_t begin = pem.find('\n') + 1;
    std::string base64;
    for (size_t i = begin; i < pem.find("-----END"); ++i) {
        if (pem[i] != '\n') base64 += pem[i];
    }
    const std::string der = Base64DecodeToString(base64);
    // With the usual exponent 65537 a 512-bit key takes 94 bytes, 64 of them modulus. A short or
    // empty decode would leave the loop below little to change.
    ASSERT_GT(der.size(), 90u);
    int usable = 0;
    for (size_t at = 0; at < der.size(); ++at) {
        // Flips the lowest bit, the highest bit or all eight, so 0x30 becomes 0x31, 0xB0 or 0xCF;
        // none of the masks is zero, so the DER really changes.
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            std::string changed = der;
            changed[at] = static_cast<char>(changed[at] ^ flip);
            std::string text = "-----BEGIN PUBLIC KEY-----";
            const std::string encoded = Base64EncodeToString(changed.data(), static_cast<int>(changed.size()));
            // PEM lines hold 64 characters: 94 bytes encode to 128, which makes two lines. Each
            // brings its line break in front, and the footer brings its own.
            for (size_t line = 0; line < encoded.size(); line += 64) text += "\n" + encoded.substr(line, 64);
            usable += agree(text + "\n-----END PUBLIC KEY-----\n", 16) ? 1 : 0;
        }
    }
    // Changes inside the modulus leave a key to encipher under; changes to its frame do not.
    EXPECT_GT(usable, 0);
    // Three variants were tried for each byte; were all of them usable, the loop would have shown
    // nothing about refused keys.
    EXPECT_LT(usable, static_cast<int>(3 * der.size()));
}

TEST(CipherRandomKeyTest, SixteenCharactersCoveringTheWholeAlphabet) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::set<char> seen;
    std::set<std::string> keys;
    // 2000 keys of 16 characters are 32000 draws, about 516 for each of the 62 characters, so one
    // that never turns up points to the picking, not to chance.
    for (int i = 0; i < 2000; ++i) {
        const std::string key = RandomAlnumString();
        ASSERT_EQ(key.size(), 16u);
        for (char c : key) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << key;
            seen.insert(c);
        }
        keys.insert(key);
    }
    EXPECT_EQ(seen.size(), alphabet.size());  // "9", the last character, included
    EXPECT_EQ(keys.size(), 2000u);            // no repeats, unlike a generator seeded by the clock
}

}  // namespace
}  // namespace tavrin
