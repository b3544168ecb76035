// The update site: its two files, the enciphered server list as the client stores it, and the
// GBK "page not found" page.
#include <gtest/gtest.h>

#include "sim/sim_cipher.h"
#include "sim/update_site.h"
#include "tests/sim/http_test_client.h"

namespace tavrin_sim {
namespace {

// Written as bytes, so the search does not depend on the encoding of this source file.
const char kPageNotFoundGbk[] = "\xD2\xB3\xC3\xE6\xCE\xB4\xD5\xD2\xB5\xBD";

// Each test starts a new site, so versions, modes and faults set in one do not reach the next.
class UpdateSiteTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(site_.Start()); }
    // CheckUrl() ends in a slash, so the bare file name completes the address.
    sim_http_test::HttpResult Fetch(const std::string& file) { return sim_http_test::Get(site_.CheckUrl() + file); }

    // Declared before site_, which points to it, so that it is destroyed after the site.
    RequestLog log_;
    UpdateSite site_{&log_};
};

TEST_F(UpdateSiteTest, ServesTheVersionAsGivenAndTheServerListEnciphered) {
    EXPECT_EQ(site_.CheckUrl(), "http://127.0.0.1:" + std::to_string(site_.Port()) + "/Vestra/TavrinAPI/ServerList/");
    // The line feed is part of the text and must come back unchanged.
    site_.SetVersion("120\n");
    sim_http_test::HttpResult version = Fetch("version.txt");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, "120\n");

    const std::string document = "{\"ServerListVersion\":120,\"ServerList\":[{\"Type\":19,\"Port\":9000}]}";
    site_.SetServerList(document);
    sim_http_test::HttpResult list = Fetch("ServerList.json.e.txt");
    EXPECT_EQ(list.status, 200);
    // Deciphered by hand: AES-256-CFB under the document key, then the client's padding.
    std::string padded = sim_http_test::EvpCipher(EVP_aes_256_cfb128(), kDocumentAesKey, kDocumentAesIv,
                                                  sim_http_test::OpenSslUnbase64(list.body), false, false);
    // Guards the back() below, which must not be called on an empty string.
    ASSERT_FALSE(padded.empty());
    // The last byte gives the pad length. The document has 64 bytes, a multiple of 16, so a whole
    // block of 16 follows it and the deciphered text has 80. The cast keeps a byte above 127 from
    // turning negative.
    size_t pad = static_cast<unsigned char>(padded.back());
    ASSERT_TRUE(pad >= 1 && pad <= 16);
    EXPECT_EQ(padded.substr(0, padded.size() - pad), document);
    EXPECT_EQ(log_.Count("update", "/Vestra/TavrinAPI/ServerList/version.txt"), 1u);

    // This setter takes the file's text as it is, without enciphering it, so a client can be given
    // a list it cannot decipher.
    site_.SetServerListFileText("garbage");
    EXPECT_EQ(Fetch("ServerList.json.e.txt").body, "garbage");
}

TEST_F(UpdateSiteTest, AnswersThePageNotFoundPageForUnknownFilesAndInThatMode) {
    sim_http_test::HttpResult unknown = Fetch("other.txt");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_NE(unknown.body.find(kPageNotFoundGbk), std::string::npos);

    // In this mode the two files that exist get the page as well. The transfer itself succeeds;
    // only the status and the page tell.
    site_.SetPageNotFound(true);
    for (const char* file : {"version.txt", "ServerList.json.e.txt"}) {
        sim_http_test::HttpResult result = Fetch(file);
        EXPECT_EQ(result.code, CURLE_OK) << file;
        EXPECT_EQ(result.status, 404) << file;
        EXPECT_NE(result.body.find(kPageNotFoundGbk), std::string::npos) << file;
    }
    site_.SetPageNotFound(false);
    // No version was set in this test, so "1" is the site's default, back as soon as the mode is
    // off.
    EXPECT_EQ(Fetch("version.txt").body, "1");
}

TEST_F(UpdateSiteTest, StatusOverrideMakesThePageNotFoundPageA200) {
    site_.SetPageNotFound(true);
    HttpFault ok;
    ok.status = 200;
    // The fault changes the status and leaves the page alone, so a client that looks only at the
    // status would take the page for the file.
    site_.Http().SetFault("", ok);
    sim_http_test::HttpResult result = Fetch("version.txt");
    EXPECT_EQ(result.status, 200);
    EXPECT_NE(result.body.find(kPageNotFoundGbk), std::string::npos);
}

}  // namespace
}  // namespace tavrin_sim
