// The simulator's HTTP server against libcurl and raw sockets: routing, bodies, keep-alive, TLS
// with the run-time test CA, and every fault knob.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "sim/http_server.h"
#include "sim/test_ca.h"
#include "tests/sim/http_test_client.h"

namespace tavrin_sim {
namespace {

using sim_http_test::HttpCall;
using sim_http_test::HttpResult;
using sim_http_test::Perform;

// Echoes what it received: method, path, query and body.
HttpResponse Echo(const HttpRequest& request) {
    // The '?' and the blank are written even when query or body is empty, so a POST of "abc" gives
    // "POST /echo? abc" and a GET without a body ends in a blank.
    HttpResponse response;
    response.contentType = "text/plain";
    response.body = request.method + " " + request.path + "?" + request.query + " " + request.body;
    return response;
}

// Gives each test its own server, log and test CA. SetUp only registers the routes; the test
// itself starts the server, because the transport differs from test to test.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = sim_http_test::MakeTempFolder();
        ca_ = TestCa::Create(folder_);
        ASSERT_TRUE(ca_);
        server_.Route("POST", "/echo", Echo);
        // The empty method matches every method, which is why a GET succeeds here and gets 404 on
        // "/echo".
        server_.Route("", "/any", Echo);
    }
    void TearDown() override {
        // The server stops before the folder with its certificate files goes. Stop must bear being
        // called on a server that never started or that the test has already stopped.
        server_.Stop();
        std::filesystem::remove_all(folder_);
    }
    // The certificate has to be set before the start. Port 0 leaves the choice of port open, so
    // tests read it back through Port() or Url(). A failed ASSERT leaves only this helper, not the
    // calling test.
    void StartPlainOrTls() {
        ASSERT_TRUE(server_.SetTlsCertificate(ca_->ServerCertFile(), ca_->ServerKeyFile()));
        ASSERT_TRUE(server_.Start(0, HttpTransport::PlainOrTls));
    }
    // The CA file is passed for plain URLs too, where libcurl has no use for it.
    HttpResult PostEcho(const std::string& base, const std::string& body, long timeoutMs = 5000) {
        HttpCall call;
        call.url = base + "/echo";
        call.post = true;
        call.body = body;
        call.caFile = ca_->CaCertFile();
        call.timeoutMs = timeoutMs;
        return Perform(call);
    }

    std::string folder_;
    std::unique_ptr<TestCa> ca_;
    // Declared before server_, which holds a pointer to it: members are destroyed in reverse
    // order, so the log outlives the server.
    RequestLog log_;
    HttpServer server_{"test", &log_};
};

TEST_F(HttpServerTest, RoutesByMethodAndPathAndRecordsEachRequest) {
    ASSERT_TRUE(server_.Start());
    HttpResult posted = PostEcho(server_.Url(false), "{\"a\":1}");
    EXPECT_EQ(posted.code, CURLE_OK);
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, "POST /echo? {\"a\":1}");

    HttpResult anyMethod = sim_http_test::Get(server_.Url(false) + "/any?x=1");
    EXPECT_EQ(anyMethod.body, "GET /any?x=1 ");
    // A GET does not reach a POST-only route.
    EXPECT_EQ(sim_http_test::Get(server_.Url(false) + "/echo").status, 404);

    // Three entries for three requests: the GET that got 404 is recorded like the two that were
    // answered.
    std::vector<ReceivedRequest> received = log_.Find("test");
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].name, "/echo");
    EXPECT_EQ(received[0].text, "{\"a\":1}");
    // An entry's name is the path, its text the body, and its bytes the raw request. rfind with
    // position 0 tests for a prefix.
    EXPECT_EQ(received[0].bytes.rfind("POST /echo HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(received[0].bytes.substr(received[0].bytes.size() - 7), "{\"a\":1}");
}

TEST_F(HttpServerTest, JoinsChunkedBodies) {
    ASSERT_TRUE(server_.Start());
    HttpCall call;
    call.url = server_.Url(false) + "/echo";
    call.post = true;
    call.chunked = true;
    // ReadFromString hands out these 103 bytes in fourteen pieces of 7 and one of 5, so the server
    // has to join them.
    call.body = std::string(100, 'x') + "end";
    HttpResult result = Perform(call);
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.body, "POST /echo? " + call.body);
    ASSERT_EQ(log_.Count("test", "/echo"), 1u);
    EXPECT_EQ(log_.Find("test", "/echo")[0].text, call.body);
}

TEST_F(HttpServerTest, KeepsConnectionsAliveUnlessTurnedOff) {
    ASSERT_TRUE(server_.Start());
    // The calls share one handle because libcurl keeps its open connections there; with a handle
    // of its own each call would report a new connection.
    CURL* handle = curl_easy_init();
    HttpCall call;
    call.url = server_.Url(false) + "/any";
    EXPECT_EQ(Perform(call, handle).newConnections, 1);
    EXPECT_EQ(Perform(call, handle).newConnections, 0);
    // The switch does not cut a connection that is already open. It takes effect with the next
    // answer, after which the connection closes, hence 0 and then 1 below.
    server_.SetKeepAlive(false);
    EXPECT_EQ(Perform(call, handle).newConnections, 0);  // the open connection still carries this one
    EXPECT_EQ(Perform(call, handle).newConnections, 1);
    curl_easy_cleanup(handle);
}

TEST_F(HttpServerTest, AnswersMalformedAndOversizedRequestsWithAnErrorStatus) {
    ASSERT_TRUE(server_.Start());
    struct Case {
        const char* request;
        const char* statusLine;
    };
    // These go through a raw socket, since libcurl would not send such requests. The 413 must come
    // from the announced length alone: no body byte follows, so a server that waited for the body
    // would run into the read timeout.
    const Case cases[] = {
        {"NONSENSE\r\n\r\n", "HTTP/1.1 400 "},
        {"POST /echo HTTP/1.1\r\nNoColonHere\r\n\r\n", "HTTP/1.1 400 "},
        {"POST /echo HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 "},
        {"POST /echo HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", "HTTP/1.1 413 "},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 "},
    };
    for (const Case& c : cases) {
        std::unique_ptr<SimSocket> socket = ConnectLoopback(server_.Port());
        ASSERT_TRUE(socket);
        ASSERT_TRUE(socket->WriteAll(std::string(c.request)));
        std::string answer;
        ASSERT_TRUE(socket->ReadUntil("\r\n", answer, 200, 5000)) << c.request;
        EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << c.request;
    }
    // Requests that cannot be read are not logged, unlike the readable ones that find no route.
    EXPECT_EQ(log_.Count("test"), 0u);
}

TEST_F(HttpServerTest, ServesTlsVerifiedWithTheTestCaAndPlainHttpOnOnePort) {
    StartPlainOrTls();
    EXPECT_EQ(PostEcho(server_.Url(true), "secure").body, "POST /echo? secure");
    // libcurl checks the host in the URL against the certificate, so it has to cover localhost as
    // well as the host that Url() gives.
    EXPECT_EQ(PostEcho("https://localhost:" + std::to_string(server_.Port()), "by name").body,
              "POST /echo? by name");
    EXPECT_EQ(PostEcho(server_.Url(false), "plain").body, "POST /echo? plain");

    // Without the test CA the certificate is not trusted.
    HttpCall untrusted;
    untrusted.url = server_.Url(true) + "/any";
    EXPECT_EQ(Perform(untrusted).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(HttpServerTest, TlsOnlyServerClosesPlainConnections) {
    ASSERT_TRUE(server_.SetTlsCertificate(ca_->ServerCertFile(), ca_->ServerKeyFile()));
    ASSERT_TRUE(server_.Start(0, HttpTransport::Tls));
    EXPECT_EQ(PostEcho(server_.Url(true), "ok").code, CURLE_OK);
    // The connection is accepted and then closed without a byte, which libcurl reports differently
    // from a port where nobody listens.
    EXPECT_EQ(PostEcho(server_.Url(false), "plain").code, CURLE_GOT_NOTHING);
}

TEST_F(HttpServerTest, RefusesToStartTlsWithoutACertificate) {
    // A key file stands where the certificate belongs, so loading fails and leaves the server
    // without a certificate. The TLS start after it must then fail too.
    EXPECT_FALSE(server_.SetTlsCertificate(ca_->CaKeyFile(), ca_->ServerKeyFile()));
    EXPECT_FALSE(server_.Start(0, HttpTransport::Tls));
}

TEST_F(HttpServerTest, RejectTlsCutsHandshakesButServesPlainHttp) {
    StartPlainOrTls();
    // The switch works on the running server and touches only TLS handshakes; plain requests on
    // the same port go on, and switching it back needs no restart.
    server_.SetRejectTls(true);
    EXPECT_EQ(PostEcho(server_.Url(true), "x").code, CURLE_SSL_CONNECT_ERROR);
    EXPECT_EQ(PostEcho(server_.Url(false), "x").status, 200);
    server_.SetRejectTls(false);
    EXPECT_EQ(PostEcho(server_.Url(true), "x").status, 200);
}

TEST_F(HttpServerTest, RefuseStopsListeningUntilResumedOnTheSamePort) {
    ASSERT_TRUE(server_.Start());
    uint16_t port = server_.Port();
    server_.Refuse();
    EXPECT_TRUE(server_.Refusing());
    // With no listener on the port the connection itself is refused, so there is no HTTP status.
    // Url() has to keep giving the old port meanwhile.
    EXPECT_EQ(PostEcho(server_.Url(false), "x").code, CURLE_COULDNT_CONNECT);
    ASSERT_TRUE(server_.Resume());
    // The port must not change, or clients that hold the old URL would not find the server again.
    EXPECT_EQ(server_.Port(), port);
    EXPECT_EQ(PostEcho(server_.Url(false), "x").status, 200);
}

TEST_F(HttpServerTest, FaultsShapeTheAnswer) {
    ASSERT_TRUE(server_.Start());
    struct Case {
        const char* name;
        HttpFault fault;
        CURLcode code;
        long status;
        const char* body;
        bool logged;  // the request reached the log
    };
    // A status fault replaces only the status; the route still runs and its echo is still sent.
    HttpFault status500;
    status500.status = 500;
    HttpFault cut;
    // The full answer "POST /echo? abc" has 15 bytes. Only "POST" arrives, fewer than the head
    // announces, so libcurl reports a partial file although it has already read status 200.
    cut.cutBodyAfter = 4;
    HttpFault drop;
    // The request is read and logged before the connection drops, and the status stays 0 because
    // no answer comes.
    drop.dropConnection = true;
    HttpFault slow;
    slow.delayMs = 300;
    const Case cases[] = {
        {"status", status500, CURLE_OK, 500, "POST /echo? abc", true},
        {"cut body", cut, CURLE_PARTIAL_FILE, 200, "POST", true},
        {"drop", drop, CURLE_GOT_NOTHING, 0, "", true},
        {"delay", slow, CURLE_OK, 200, "POST /echo? abc", true},
    };
    for (const Case& c : cases) {
        // Clearing the log makes the count below belong to this case alone. SetFault replaces the
        // fault of the case before, so the drop does not carry over into the delay.
        log_.Clear();
        server_.SetFault("/echo", c.fault);
        HttpResult result = PostEcho(server_.Url(false), "abc");
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.body, c.body) << c.name;
        EXPECT_EQ(log_.Count("test", "/echo"), c.logged ? 1u : 0u) << c.name;
        // Other paths are untouched by a fault of "/echo".
        EXPECT_EQ(sim_http_test::Get(server_.Url(false) + "/any").status, 200) << c.name;
    }
    server_.ClearFaults();
    EXPECT_EQ(PostEcho(server_.Url(false), "abc").status, 200);
}

TEST_F(HttpServerTest, DelayOutlastsAShortClientTimeoutAndAFaultForEveryPathApplies) {
    ASSERT_TRUE(server_.Start());
    HttpFault slow;
    slow.delayMs = 10000;
    // The empty path stands for every path.
    server_.SetFault("", slow);
    auto begin = std::chrono::steady_clock::now();
    // The client gives up after 200 ms, while the server still has most of its 10 seconds of delay
    // ahead.
    EXPECT_EQ(PostEcho(server_.Url(false), "x", 200).code, CURLE_OPERATION_TIMEDOUT);
    // Stopping the server ends the pending delay at once instead of waiting it out.
    server_.Stop();
    // The bound lies at half the delay: a Stop that waited for the delay to run out would exceed
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace tavrin_sim
