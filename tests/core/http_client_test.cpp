// The HTTP client against the simulated HTTP/HTTPS server: verification against the configured
// CA, answers collected whole, downloads that replace their target only on success, redirects
// held to http and https, header lines that cannot smuggle further headers, and the proxy.
#include "core/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "sim/http_server.h"
#include "sim/proxy_servers.h"
#include "sim/request_log.h"
#include "sim/test_ca.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavrin_sim::HttpFault;
using tavrin_sim::HttpRequest;
using tavrin_sim::HttpResponse;
using tavrin_sim::HttpServer;
using tavrin_sim::HttpTransport;
using tavrin_sim::TestCa;

constexpr const char kBody[] = "{\"answer\":\"the whole body of the download\"}";

// A file that cannot be opened reads as empty text, so a target that has vanished shows up as a
// mismatch with its old content.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a download touches it.
    std::ofstream(path, std::ios::binary) << text;
}

HttpResponse Answer(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// A body above the bound of the update site's version text.
std::string LargeBody() { return std::string(kHttpVersionTextBytes + 1, 'v'); }

// The body "moved" tells a client that stopped at the redirect from one that followed it.
HttpResponse Redirect(const std::string& location) {
    HttpResponse response = Answer(302, "moved");
    response.headers.emplace_back("Location", location);
    return response;
}

// One folder, one test CA and one server that speaks plain HTTP and TLS on the same port, for
// the whole suite (making a CA costs a key generation).
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/tavrin-http-XXXXXX";
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // writable array.
        ASSERT_NE(nullptr, mkdtemp(pattern));
        folder_ = pattern;
        std::string error;
        ca_ = TestCa::Create((folder_ / "ca").string(), &error);
        ASSERT_TRUE(ca_) << error;
        // This CA does not issue the server's certificate. It gives a well-formed CA file against
        // which verification has to fail.
        otherCa_ = TestCa::Create((folder_ / "other-ca").string(), &error);
        ASSERT_TRUE(otherCa_) << error;

        log_ = std::make_unique<tavrin_sim::RequestLog>();
        // The server is handed a raw pointer to the log, so the log is built first and released
        // after the server.
        server_ = std::make_unique<HttpServer>("web", log_.get());
        ASSERT_TRUE(server_->SetTlsCertificate(ca_->ServerCertFile(), ca_->ServerKeyFile()));
        server_->Route("POST", "/api/auth", [](const HttpRequest& request) {
            return Answer(200, "{\"echo\":" + request.body + "}");
        });
        server_->Route("POST", "/fail", [](const HttpRequest&) { return Answer(500, "server error page"); });
        server_->Route("GET", "/file.json", [](const HttpRequest&) { return Answer(200, kBody); });
        // Registered in its encoded form, so the route matches once the client has turned the
        // blank in its URL into %20.
        server_->Route("GET", "/with%20blank.json", [](const HttpRequest&) { return Answer(200, "blank"); });
        server_->Route("GET", "/cut.json", [](const HttpRequest&) { return Answer(200, kBody); });
        server_->Route("GET", "/to-file", [](const HttpRequest&) { return Redirect("/file.json"); });
        server_->Route("GET", "/to-ftp", [](const HttpRequest&) { return Redirect("ftp://127.0.0.1/file.json"); });
        server_->Route("GET", "/to-local-file", [](const HttpRequest&) { return Redirect("file:///etc/hostname"); });
        server_->Route("GET", "/large.txt", [](const HttpRequest&) { return Answer(200, LargeBody()); });
        server_->Route("POST", "/large", [](const HttpRequest&) { return Answer(200, LargeBody()); });
        // The route itself returns the full body; this fault is what makes the download end with
        // CURLE_PARTIAL_FILE.
        server_->SetFault("/cut.json", HttpFault{0, 0, 10, false});
        ASSERT_TRUE(server_->Start(0, HttpTransport::PlainOrTls));
    }

    static void TearDownTestSuite() {
        server_.reset();
        log_.reset();
        ca_.reset();
        otherCa_.reset();
        std::error_code ignored;
        // The error_code overload does not throw, so a failed clean-up does not disturb the test
        // results.
        fs::remove_all(folder_, ignored);
    }

    // Server, log and client outlive a single test. Clearing the log lets counts start at zero,
    // and the CA file and proxy are set again because tests change them.
    void SetUp() override {
        log_->Clear();
        setenv("TAVRIN_CA_FILE", ca_->CaCertFile().c_str(), 1);
        GetHttpClient().SetProxy(HttpProxySetting{});
    }

    void TearDown() override {
        unsetenv("TAVRIN_CA_FILE");
        GetHttpClient().SetProxy(HttpProxySetting{});
    }

    static std::string Url(bool tls, const std::string& path) { return server_->Url(tls) + path; }

    // Files in the folder beside `target` other than the target itself (left-over temporaries).
    static int StrayFilesBeside(const fs::path& target) {
        // Throws if the parent folder is missing, and counts anything else in it, so a target
        // needs a folder of its own.
        int count = 0;
        for (const auto& entry : fs::directory_iterator(target.parent_path())) {
            if (entry.path() != target) ++count;
        }
        return count;
    }

    static fs::path folder_;
    static std::unique_ptr<TestCa> ca_;
    static std::unique_ptr<TestCa> otherCa_;
    static std::unique_ptr<tavrin_sim::RequestLog> log_;
    static std::unique_ptr<HttpServer> server_;
};

fs::path HttpClientTest::folder_;
std::unique_ptr<TestCa> HttpClientTest::ca_;
std::unique_ptr<TestCa> HttpClientTest::otherCa_;
std::unique_ptr<tavrin_sim::RequestLog> HttpClientTest::log_;
std::unique_ptr<HttpServer> HttpClientTest::server_;

// The CA file is switched between posts on the same client, so the setting has to take effect per
// transfer. The accepted CA runs first, which means the later cases would wrongly succeed if they
// were given the connection already verified under it.
TEST_F(HttpClientTest, HttpsPostSucceedsOnlyAgainstTheConfiguredCa) {
    struct Case {
        const char* name;
        std::string caFile;
        int expected;
    };
    const Case cases[] = {
        {"the test CA", ca_->CaCertFile(), CURLE_OK},
        {"another CA", otherCa_->CaCertFile(), CURLE_PEER_FAILED_VERIFICATION},
        {"the system store", "", CURLE_PEER_FAILED_VERIFICATION},
    };
    const std::string body = "{\"user\":\"u\"}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("TAVRIN_CA_FILE", c.caFile.c_str(), 1);
        std::string answer;
        EXPECT_EQ(c.expected, HttpPost(GetHttpClient(), Url(true, "/api/auth").c_str(), body.data(),
                                       static_cast<int>(body.size()), answer, 5, nullptr));
        // A failed verification must leave the answer empty as well as return the error.
        EXPECT_EQ(c.expected == CURLE_OK ? "{\"echo\":" + body + "}" : "", answer);
    }
    // Three posts but one logged request: the two that failed verification stopped before sending
    // theirs.
    ASSERT_EQ(1u, log_->Count("web", "/api/auth"));
}

// Posts in a row keep one TLS connection; once the server has closed it, the next post opens a
// new one instead of failing on the stale one.
TEST_F(HttpClientTest, PostsReuseTheirConnectionUntilTheServerClosesIt) {
    const std::string body = "{\"n\":1}";
    std::string answer;
    // The answer is not cleared between these posts and collects three echoes, since a post
    // appends to it. It is cleared before the fourth, whose echo is compared alone.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(CURLE_OK, HttpPost(GetHttpClient(), Url(true, "/api/auth").c_str(), body.data(),
                                     static_cast<int>(body.size()), answer, 5, nullptr));
    }
    server_->Refuse();
    ASSERT_TRUE(server_->Resume());
    answer.clear();
    ASSERT_EQ(CURLE_OK, HttpPost(GetHttpClient(), Url(true, "/api/auth").c_str(), body.data(),
                                 static_cast<int>(body.size()), answer, 5, nullptr));
    EXPECT_EQ("{\"echo\":" + body + "}", answer);
    const auto posts = log_->Find("web", "/api/auth");
    // Exactly four entries also shows that the post after the restart was not delivered twice.
    ASSERT_EQ(4u, posts.size());
    EXPECT_EQ(posts[0].connection, posts[1].connection);
    EXPECT_EQ(posts[0].connection, posts[2].connection);
    EXPECT_NE(posts[2].connection, posts[3].connection);
}

TEST_F(HttpClientTest, PostSendsJsonHeadersAndOnlyWellFormedExtraLines) {
    const std::string body = "{\"n\":1}";
    std::string answer;
    // The extra lines are separated by '@'. This text splits into "X-Token: abc", an empty piece,
    // a piece with a line break inside it, "X-Other: 3" and a last empty piece. The piece with the
    // line break must not bring X-Evil to the server, and neither it nor the empty ones may stop
    // X-Other from being sent.
    ASSERT_EQ(CURLE_OK, HttpPost(GetHttpClient(), Url(true, "/api/auth").c_str(), body.data(),
                                 static_cast<int>(body.size()), answer, 5,
                                 "X-Token: abc@@X-Smuggle: 1\r\nX-Evil: 2@X-Other: 3@"));
    auto requests = log_->Find("web", "/api/auth");
    ASSERT_EQ(1u, requests.size());
    const std::string& raw = requests[0].bytes;
    EXPECT_NE(std::string::npos, raw.find("Content-Type: application/json;charset=UTF-8\r\n"));
    // The leading line break in the pattern pins the name to the start of a header line, so a
    // match inside another header's value does not count.
    EXPECT_NE(std::string::npos, raw.find("\r\nX-Token: abc\r\n"));
    EXPECT_NE(std::string::npos, raw.find("\r\nX-Other: 3\r\n"));
    EXPECT_EQ(std::string::npos, raw.find("X-Evil"));
    EXPECT_EQ(std::string::npos, raw.find("Expect:"));
    EXPECT_NE(std::string::npos, raw.find(HttpClient::kUserAgent));
}

TEST_F(HttpClientTest, ErrorPagesAreAnswersForPostAndGet) {
    // Text already in the string shows that a post appends to the answer and does not replace it.
    std::string answer = "kept:";
    // A 500 status is still CURLE_OK, because the transfer itself completed; the caller has to
    // judge the body.
    ASSERT_EQ(CURLE_OK, HttpPost(GetHttpClient(), Url(false, "/fail").c_str(), "{}", 2, answer, 5, nullptr));
    EXPECT_EQ("kept:server error page", answer);
    std::string missing;
    EXPECT_EQ(CURLE_OK, HttpGet(GetHttpClient(), Url(false, "/missing").c_str(), missing));
    // A null body is refused with -1, which is no libcurl code and so cannot be confused with a
    // transfer error.
    EXPECT_EQ(-1, HttpPost(GetHttpClient(), Url(false, "/fail").c_str(), nullptr, 0, answer, 5, nullptr));
}

// Each transfer's bound fails a body above it, whether the body is kept in memory or on disk,
// and a body within the bound arrives whole.
TEST_F(HttpClientTest, BodiesAboveTheTransfersBoundFailIt) {
    const std::string large = LargeBody();
    std::string answer;
    // LargeBody is one byte longer than kHttpVersionTextBytes, enough to break the default bound
    // of a GET. With the bound raised to exactly large.size() the same body passes, so the bound
    // is inclusive.
    EXPECT_EQ(CURLE_FILESIZE_EXCEEDED, HttpGet(GetHttpClient(), Url(false, "/large.txt").c_str(), answer));
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(CURLE_OK, HttpGet(GetHttpClient(), Url(true, "/large.txt").c_str(), answer, large.size()));
    EXPECT_EQ(large, answer);

    answer.clear();
    // One byte below the body's size is the tightest bound that must fail. The same post without a
    // bound argument succeeds next, so the default for posts is wider than the one for GET.
    EXPECT_EQ(CURLE_FILESIZE_EXCEEDED, HttpPost(GetHttpClient(), Url(true, "/large").c_str(), "{}", 2, answer, 5,
                                                nullptr, large.size() - 1));
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(CURLE_OK, HttpPost(GetHttpClient(), Url(true, "/large").c_str(), "{}", 2, answer, 5, nullptr));
    EXPECT_EQ(large, answer);

    const fs::path target = folder_ / "bounded" / "ServerList.json.e";
    fs::create_directories(target.parent_path());
    // Old content makes a failed download visible: the file must still read "old", with no
    // temporary left beside it.
    WriteFile(target, "old");
    EXPECT_EQ(CURLE_FILESIZE_EXCEEDED,
              HttpDownload(GetHttpClient(), Url(false, "/large.txt").c_str(), target.c_str(), large.size() - 1));
    EXPECT_EQ("old", ReadFile(target));
    EXPECT_EQ(0, StrayFilesBeside(target));
    EXPECT_EQ(0, HttpDownload(GetHttpClient(), Url(false, "/large.txt").c_str(), target.c_str()));
    EXPECT_EQ(large, ReadFile(target));
}

TEST_F(HttpClientTest, GetDoesNotFollowRedirects) {
    std::string answer;
    // The 302 counts as a normal answer: its own body comes back, and the log shows that the
    // location was not requested.
    ASSERT_EQ(CURLE_OK, HttpGet(GetHttpClient(), Url(false, "/to-file").c_str(), answer));
    EXPECT_EQ("moved", answer);
    EXPECT_EQ(0u, log_->Count("web", "/file.json"));
}

// Runs each outcome against a target that already holds text. On success the new body replaces it;
// on failure the old text stays, and in both cases no other file remains in the folder. Unlike
// POST and GET, a download follows redirects and treats an HTTP error status as a failure, since
// an error page must not end up as the file.
TEST_F(HttpClientTest, DownloadReplacesTheTargetOnlyAfterACompleteTransfer) {
    struct Case {
        const char* name;
        bool tls;
        const char* path;
        int expected;
        const char* content;  // of the target afterwards; null: untouched
    };
    const Case cases[] = {
        {"plain", false, "/file.json", CURLE_OK, kBody},
        {"https", true, "/file.json", CURLE_OK, kBody},
        {"redirect within http", false, "/to-file", CURLE_OK, kBody},
        {"blank in the URL", false, "/with blank.json", CURLE_OK, "blank"},
        {"404", false, "/missing.json", CURLE_HTTP_RETURNED_ERROR, nullptr},
        {"body cut short", false, "/cut.json", CURLE_PARTIAL_FILE, nullptr},
        {"redirect to ftp", false, "/to-ftp", CURLE_UNSUPPORTED_PROTOCOL, nullptr},
        {"redirect to a local file", false, "/to-local-file", CURLE_UNSUPPORTED_PROTOCOL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index and each case gets a folder of its own. Left-overs of one case therefore cannot be
        // counted in another.
        const fs::path dir = folder_ / (std::string("download-") + std::to_string(&c - cases));
        fs::create_directories(dir);
        const fs::path target = dir / "ServerList.json.e";
        WriteFile(target, "old content");
        EXPECT_EQ(c.expected, HttpDownload(GetHttpClient(), Url(c.tls, c.path).c_str(), target.c_str()));
        EXPECT_EQ(c.content != nullptr ? c.content : "old content", ReadFile(target));
        EXPECT_EQ(0, StrayFilesBeside(target));
    }
    // The request arrived once and already encoded, so the blank was replaced before sending.
    EXPECT_EQ(1u, log_->Count("web", "/with%20blank.json"));
}

TEST_F(HttpClientTest, DownloadRefusesMissingArgumentsAndUnwritableTargets) {
    const fs::path target = folder_ / "no-such-folder" / "file.json";
    EXPECT_EQ(-1, HttpDownload(GetHttpClient(), nullptr, target.c_str()));
    EXPECT_EQ(-1, HttpDownload(GetHttpClient(), Url(false, "/file.json").c_str(), nullptr));
    // The client must not create the missing folder, as the check on the parent path below
    // confirms.
    EXPECT_EQ(-1, HttpDownload(GetHttpClient(), Url(false, "/file.json").c_str(), target.c_str()));
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST_F(HttpClientTest, TransfersGoThroughTheConfiguredProxyWithItsCredentials) {
    tavrin_sim::ProxyOptions options;
    options.user = "proxy-user";
    // A colon inside the password is deliberate input: Basic credentials are joined as
    // "proxy-user:p:w" and split at the first colon, so the rest must survive intact.
    options.password = "p:w";
    tavrin_sim::ProxyServer proxy(tavrin_sim::ProxyServer::Kind::HttpConnect, options);
    ASSERT_TRUE(proxy.Start());
    HttpProxySetting setting;
    setting.curlType = CURLPROXY_HTTP;
    setting.address = "127.0.0.1";
    setting.port = std::to_string(proxy.Port());
    setting.user = options.user;
    setting.password = options.password;
    // The setting belongs to the shared client, while the proxy lives only in this test. TearDown
    // puts the direct connection back, or later tests would aim at a proxy that is gone.
    GetHttpClient().SetProxy(setting);

    std::string answer;
    // With an https URL libcurl asks an HTTP proxy for a CONNECT tunnel, which is the request the
    // simulated proxy logs.
    ASSERT_EQ(CURLE_OK, HttpPost(GetHttpClient(), Url(true, "/api/auth").c_str(), "{}", 2, answer, 5, nullptr));
    EXPECT_EQ("{\"echo\":{}}", answer);
    // libcurl may ask once without credentials to learn the scheme; the tunnel is granted after.
    const auto handshakes = proxy.Log().All();
    ASSERT_FALSE(handshakes.empty());
    EXPECT_EQ("granted", handshakes.back().text);

    // A wrong password: the proxy answers 407 and nothing reaches the server.
    setting.password = "wrong";
    GetHttpClient().SetProxy(setting);
    log_->Clear();
    answer.clear();
    // The earlier post may have left an open tunnel. It must not be reused under the changed
    // password, or this post would succeed.
    EXPECT_NE(CURLE_OK, HttpPost(GetHttpClient(), Url(true, "/api/auth").c_str(), "{}", 2, answer, 5, nullptr));
    // Without a path the count covers all requests logged for the server.
    EXPECT_EQ(0u, log_->Count("web"));
}

}  // namespace
}  // namespace tavrin
