/*
 * Checks the token file from both sides: what a parsed login answer leaves on disk, and how the
 * encoder and decoder treat good and damaged texts. The file tests run an answer through the store
 * and then read the file's mode, bytes and decoded content. The text tests call
 * EncodeTokenFileText and DecodeTokenFileText directly, with key, vector and code page changed
 * through environment variables that are put back at scope end. Deciphering and enciphering
 * helpers built on the DES functions let a test see the plain JSON, or wrap JSON that the encoder
 * would not write.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/cipher_text.h"
#include "core/des.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "session/login_info_mgr.h"
#include "tests/session/login_store_fixture.h"

namespace tavrin {
namespace {

using testing_store::Compact;
using testing_store::LoginStoreTest;

// Turns the hex setting into bytes, two digits at a time: "0011223344556677" gives the eight bytes
// 00, 11, 22 up to 77. A lone last digit is dropped, and a pair that does not start with a hex
// digit makes std::stoi throw, so call this only while the setting is well formed.
std::vector<uint8_t> TokenIv() {
    const std::string hex = GetSetting(Setting::TokenDesIvHex);
    std::vector<uint8_t> iv;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) iv.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return iv;
}

// The plain text inside a token-file text, deciphered here with the settings' key and vector.
std::string DecipherTokenText(const std::string& text) {
    const std::string cipher = Base64DecodeToString(text);
    // One DES block longer than the cipher, so the output has room to spare; the real length comes
    // back through the length argument.
    std::vector<uint8_t> plain(cipher.size() + 8, 0);
    int length = 0;
    const std::string key = GetSetting(Setting::TokenDesKey);
    if (!DesCrypt(kDesDecrypt, TokenIv().data(), reinterpret_cast<const uint8_t*>(cipher.data()),
                  static_cast<int>(cipher.size()), plain.data(), &length, reinterpret_cast<const uint8_t*>(key.data()),
                  8)) {
        // A failed decipher gives an empty text, which then fails the caller's comparison with the
        // expected JSON.
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(length));
}

// A token-file text holding any plain text.
std::string EncipherTokenText(const std::string& plain) {
    // Uses the same key and vector as the decoder, so a test text gets past deciphering and
    // reaches the JSON checks it is meant for.
    return DesEncryptBase64(plain.data(), static_cast<int>(plain.size()), GetSetting(Setting::TokenDesKey),
                            TokenIv().data());
}

std::string FileText(const std::string& path) {
    // Binary mode and stream-buffer iterators keep each byte, whitespace included, which the check
    // for line breaks in the text relies on.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t FileMode(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    // The mask drops the file type but keeps the set-id and sticky bits along with the
    // permissions, so 0600 means exactly that. A missing file gives 0, which cannot pass for 0600.
    return info.st_mode & 07777;
}

// Sets an environment variable for the scope of a test and puts the old value back.
class ScopedEnv {
public:
    // Copies the old value before setenv, since the pointer from getenv may no longer be valid
    // afterwards. The name is kept as a pointer and must outlive the object; the callers pass
    // literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        setenv(name, value, 1);
    }
    // A variable that was unset before is removed again and not set to an empty text, because the
    // two states differ for getenv.
    ~ScopedEnv() {
        if (hadOld_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    bool hadOld_ = false;
    std::string old_;
};

TEST_F(LoginStoreTest, SuccessfulLoginWritesOwnerOnlyTokenFileThatReadsBack) {
    ASSERT_EQ(store().ParseLoginResult(Compact(SuccessAnswer()), false), TK_SUCCESS);

    EXPECT_EQ(FileMode(TokenFilePath()), 0600u);
    const std::string text = FileText(TokenFilePath());
    // The whole plain text is compared, so member order and the closing newline are part of the
    // format: cinfo, uinfo, user, then one line feed inside the cipher.
    EXPECT_EQ(DecipherTokenText(text), R"({"userinfo":{"cinfo":"ctoken-abc","uinfo":"utoken-def","user":"N-1001"}})"
                                       "\n");
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);

    TokenFileContent content;
    ASSERT_EQ(ReadTokenFile(TokenFilePath(), content), TokenFileStatus::Ok);
    EXPECT_EQ(content.user, "N-1001");
    EXPECT_EQ(content.cinfo, "ctoken-abc");
    EXPECT_EQ(content.uinfo, "utoken-def");
}

TEST_F(LoginStoreTest, TokenFileReplacesAnEarlierFileWhole) {
    {
        // The inner scope closes the stream, so all 4096 bytes are on disk before the login
        // replaces them. Any left over after the shorter new text would spoil the decode.
        std::ofstream old(TokenFilePath());
        old << std::string(4096, 'x');
    }
    // Starts from a wider mode, so that 0600 afterwards must come from the writer and cannot be
    // inherited from the old file.
    ASSERT_EQ(chmod(TokenFilePath().c_str(), 0644), 0);

    ASSERT_EQ(store().ParseLoginResult(Compact(SuccessAnswer()), false), TK_SUCCESS);
    EXPECT_EQ(FileMode(TokenFilePath()), 0600u);
    TokenFileContent content;
    EXPECT_EQ(ReadTokenFile(TokenFilePath(), content), TokenFileStatus::Ok);
    // No temporary file is left beside it.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) entries += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1);
}

TEST_F(LoginStoreTest, NoTokenFileWithoutAllThreeTextsOrWithoutALogin) {
    struct Case {
        const char* name;
        std::string answer;
    };
    // Removes one member from an otherwise good answer, so the missing text is the only difference
    // from a login that writes the file.
    auto without = [](const char* member) {
        Json::Value answer = SuccessAnswer();
        answer["Data"]["BaseInfo"].removeMember(member);
        return Compact(answer);
    };
    Json::Value badLate = SuccessAnswer();
    // A number in the permission list spoils the answer after BaseInfo with its three tokens. The
    // file may therefore be written only once the whole answer has been accepted, not as soon as
    // the tokens are known.
    badLate["Data"]["CustomerPermissionList"].append(Json::Value(5));
    const Case cases[] = {
        {"no Utoken", without("Utoken")},
        {"no Ctoken", without("Ctoken")},
        {"no UniqueId_N", without("UniqueId_N")},
        {"refused", R"({"Code":"90","Data":{"BaseInfo":{"UniqueId_N":"n","Ctoken":"c","Utoken":"u"}}})"},
        {"bad member after the tokens", Compact(badLate)},
    };
    for (const Case& c : cases) {
        // The result is dropped because the cases differ in it; what they share is that no file
        // appears.
        store().ParseLoginResult(c.answer, false);
        EXPECT_FALSE(std::filesystem::exists(TokenFilePath())) << c.name;
    }
}

TEST_F(LoginStoreTest, UnwritableTokenFileNeverFailsTheLogin) {
    // This folder is not created, so a token path below it cannot be opened for writing.
    folder_ += "missing-folder/";
    EXPECT_EQ(store().ParseLoginResult(Compact(SuccessAnswer()), false), TK_SUCCESS);
    EXPECT_EQ(store().GetLoginError(), TK_SUCCESS);
}

TEST(TokenFileText, KeyAndVectorComeFromTheSettings) {
    const TokenFileContent content{"user-1", "c-1", "u-1"};
    const std::string underDefaults = EncodeTokenFileText(content);
    ASSERT_FALSE(underDefaults.empty());
    {
        ScopedEnv key("TAVRIN_TOKEN_DES_KEY", "OTHERKEY");
        const std::string underOtherKey = EncodeTokenFileText(content);
        EXPECT_NE(underOtherKey, underDefaults);
        TokenFileContent read;
        EXPECT_EQ(DecodeTokenFileText(underOtherKey, read), TokenFileStatus::Ok);
        // The wrong key yields garbage that may fail at deciphering or only at the JSON step, so
        // the test asks for any status but Ok.
        EXPECT_NE(DecodeTokenFileText(underDefaults, read), TokenFileStatus::Ok);
    }
    {
        // The key is back to its earlier value here, so the difference can come only from the
        // vector.
        ScopedEnv iv("TAVRIN_TOKEN_DES_IV", "0011223344556677");
        EXPECT_NE(EncodeTokenFileText(content), underDefaults);
    }
    // The first vector has four bytes where a DES block needs eight, and the second starts with
    // characters that are not hex. Either way the encoder must give an empty text.
    for (const char* bad : {"00112233", "zz11223344556677"}) {
        ScopedEnv iv("TAVRIN_TOKEN_DES_IV", bad);
        EXPECT_EQ(EncodeTokenFileText(content), "") << bad;
    }
}

// A non-ASCII user id reads back as it was written under either code page, and a file whose
// texts are raw UTF-8 reads the same as one with \u escapes.
TEST(TokenFileText, NonAsciiTextsReadBackUnderBothCodePages) {
    // The same two characters take six bytes under 65001 and four under 936, so a decoder that
    // skips the conversion fails one of the cases.
    const struct {
        const char* codePage;
        std::string user;  // "用户" in the page's bytes
    } cases[] = {{"65001", "\xE7\x94\xA8\xE6\x88\xB7"}, {"936", "\xD3\xC3\xBB\xA7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        ScopedEnv page("TAVRIN_ANSI_CODEPAGE", c.codePage);
        TokenFileContent written;
        written.user = c.user;
        written.cinfo = "c-1";
        written.uinfo = "u-1";
        TokenFileContent read;
        ASSERT_EQ(DecodeTokenFileText(EncodeTokenFileText(written), read), TokenFileStatus::Ok);
        EXPECT_EQ(read.user, c.user);
        EXPECT_EQ(read.cinfo, written.cinfo);
        EXPECT_EQ(read.uinfo, written.uinfo);

        // The JSON inside the cipher is UTF-8 whatever the code page. Under 936 the decoder has to
        // turn these six bytes into the four of c.user.
        const std::string raw = "{\"userinfo\":{\"cinfo\":\"c\",\"uinfo\":\"u\",\"user\":\"\xE7\x94\xA8\xE6\x88\xB7\"}}\n";
        const std::string escaped = R"({"userinfo":{"cinfo":"c","uinfo":"u","user":"\u7528\u6237"}})" "\n";
        for (const std::string& plain : {raw, escaped}) {
            ASSERT_EQ(DecodeTokenFileText(EncipherTokenText(plain), read), TokenFileStatus::Ok) << plain;
            EXPECT_EQ(read.user, c.user) << plain;
        }
    }
}

TEST(TokenFileText, DecodeNamesWhatIsWrong) {
    struct Case {
        const char* name;
        std::string text;
        TokenFileStatus status;
    };
    // "QUJD" decodes to the three bytes "ABC", which is no whole DES block. A member that is
    // absent or empty counts as Incomplete, while one of the wrong type counts as NotJson. A
    // byte-order mark and a space before the object are accepted.
    const Case cases[] = {
        {"empty", "", TokenFileStatus::Missing},
        {"not base64 blocks", "QUJD", TokenFileStatus::NotDecodable},
        {"not json", EncipherTokenText("hello there"), TokenFileStatus::NotJson},
        {"no userinfo", EncipherTokenText(R"({"other":{}})"), TokenFileStatus::Incomplete},
        {"userinfo text", EncipherTokenText(R"({"userinfo":"x"})"), TokenFileStatus::NotJson},
        {"numeric user", EncipherTokenText(R"({"userinfo":{"cinfo":"c","uinfo":"u","user":7}})"),
         TokenFileStatus::NotJson},
        {"empty uinfo", EncipherTokenText(R"({"userinfo":{"cinfo":"c","uinfo":"","user":"n"}})"),
         TokenFileStatus::Incomplete},
        {"with byte-order mark", EncipherTokenText("\xEF\xBB\xBF {\"userinfo\":{\"cinfo\":\"c\",\"uinfo\":\"u\",\"user\":\"n\"}}"),
         TokenFileStatus::Ok},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so an empty user after a failure shows that the decoder clears old
        // content.
        TokenFileContent content{"stale", "stale", "stale"};
        EXPECT_EQ(DecodeTokenFileText(c.text, content), c.status) << c.name;
        if (c.status != TokenFileStatus::Ok) {
            EXPECT_EQ(content.user, "") << c.name;
        }
    }
    TokenFileContent content;
    EXPECT_EQ(ReadTokenFile("/nonexistent/userInfo", content), TokenFileStatus::Missing);
}

}  // namespace
}  // namespace tavrin
