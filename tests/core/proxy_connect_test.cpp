// Connections through the simulated HTTP CONNECT, SOCKS4 and SOCKS5 proxies: tunnels that carry
// every byte even when the proxy writes its replies in pieces, credentials sent only where they
// are meant to go, and refusals that leave no descriptor open.
#include "core/proxy_connect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/sock_conn.h"
#include "sim/proxy_servers.h"
#include "sim/tcp_peer.h"
#include "sock_fd_count.h"

namespace tavrin {
namespace proxy_connect_test {

using tavrin_sim::ProxyOptions;
using tavrin_sim::ProxyServer;
using tavrin_sim::RefusedPort;
using tavrin_sim::TcpPeer;

constexpr const char* kLoopback = "127.0.0.1";
// An array and not a pointer, so that sizeof - 1 yields its 12 characters without the terminating
// zero.
constexpr const char kGreeting[] = "HELLO-TUNNEL";

// The proxy is chosen through process-wide globals and not passed to ConnectSock. A test therefore
// calls UseProxy before connecting, and TearDown restores the direct connection so the choice does
// not leak into the next test.
class ProxyConnectTest : public ::testing::Test {
protected:
    void TearDown() override { UseProxy(kProxyNone, 0); }

    void UseProxy(int type, uint16_t port, bool needAuth = false, std::string user = "", std::string password = "") {
        ProxySetting setting;
        setting.type = type;
        setting.port = port;
        setting.address = kLoopback;
        setting.needAuth = needAuth;
        setting.user = std::move(user);
        setting.password = std::move(password);
        // Held until the function returns, so that the globals are replaced as a unit for code
        // that takes the same lock.
        CriticalSectionGuard guard(GlobalProxyLock());
        SetProxyGlobals(setting);
    }

    static CSockConn NewConn() {
        CSockConn conn;
        // Short send and receive limits let a stalled handshake end as a failure within seconds.
        conn.sendTimeoutSec = 3;
        conn.recvTimeoutSec = 3;
        return conn;
    }
};

struct TunnelCase {
    const char* name;
    ProxyServer::Kind kind;
    int type;
    const char* user;
    const char* password;
    // How many pieces the proxy splits its reply into; above 1, the client has to put the reply
    // together from several reads.
    int pieces;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TunnelCase; without it a failure would print the struct as raw bytes.
void PrintTo(const TunnelCase& c, std::ostream* out) { *out << c.name; }

class ProxyTunnelTest : public ProxyConnectTest, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(ProxyTunnelTest, TunnelCarriesEveryByteOfThePeer) {
    const TunnelCase& c = GetParam();
    TcpPeer peer(TcpPeer::Echo(kGreeting));
    ASSERT_TRUE(peer.Start());
    ProxyOptions options;
    options.user = c.user;
    options.password = c.password;
    options.replyPieces = c.pieces;
    // The peer's greeting rides in the same segment as the end of the proxy's reply.
    options.joinPeerBytesToReply = true;
    ProxyServer proxy(c.kind, options);
    ASSERT_TRUE(proxy.Start());
    // Authentication is switched on exactly when the case names a user.
    UseProxy(c.type, proxy.Port(), *c.user != '\0', c.user, c.password);

    CSockConn conn = NewConn();
    ASSERT_EQ(kConnectOk, ConnectSock(conn, kLoopback, peer.Port(), 3));
    char greeting[sizeof kGreeting - 1];
    // The greeting arrives right behind the proxy's reply, so the handshake has to stop at the
    // reply's last byte or hand on what it read beyond it. Bytes swallowed there would make this
    // read come up short.
    ASSERT_EQ(static_cast<int>(sizeof greeting), TryRecvSock(conn, greeting, sizeof greeting));
    EXPECT_EQ(kGreeting, std::string(greeting, sizeof greeting));

    // After the greeting, a round trip shows that the tunnel also carries data towards the peer
    // and back.
    ASSERT_EQ(4, SendSock(conn, "ping", 4));
    char echo[4];
    ASSERT_EQ(4, RecvSock(conn, echo, 4));
    EXPECT_EQ("ping", std::string(echo, 4));
    ASSERT_EQ(1u, proxy.Log().All().size());
    EXPECT_EQ("granted", proxy.Log().All()[0].text);
}

// The case names become test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, ProxyTunnelTest,
    ::testing::Values(TunnelCase{"http_whole_reply", ProxyServer::Kind::HttpConnect, kProxyHttp, "", "", 1},
                      TunnelCase{"http_reply_in_pieces", ProxyServer::Kind::HttpConnect, kProxyHttp, "", "", 5},
                      TunnelCase{"https_type_with_credentials", ProxyServer::Kind::HttpConnect, kProxyHttps, "user",
                                 "pass:word", 3},
                      TunnelCase{"socks4_reply_in_pieces", ProxyServer::Kind::Socks4, kProxySocks4, "", "", 4},
                      TunnelCase{"socks5_without_credentials", ProxyServer::Kind::Socks5, kProxySocks5, "", "", 3},
                      TunnelCase{"socks5_with_credentials", ProxyServer::Kind::Socks5, kProxySocks5, "user", "secret",
                                 2}),
    [](const ::testing::TestParamInfo<TunnelCase>& info) { return std::string(info.param.name); });

// Runs each way a connection can fail and checks the code, the closed connection and the process's
// descriptor count. A refusal by the proxy or an over-long user gives kConnectHandshakeFailed. A
// proxy that cannot be reached or an unknown type gives kConnectFailed, and a peer address that is
// not IPv4 text has its own code.
TEST_F(ProxyConnectTest, RefusalsGiveTheirCodeAndLeaveNoDescriptorOpen) {
    TcpPeer peer(TcpPeer::Echo());
    ASSERT_TRUE(peer.Start());
    RefusedPort refusedTarget;
    RefusedPort refusedProxy;
    // One byte over the limit. The proxies in these cases demand no credentials, so the failure
    // has to come from the client's own length check.
    const std::string longUser(kMaxProxyCredentialBytes + 1, 'u');
    struct Case {
        const char* name;
        ProxyServer::Kind kind;
        const char* proxyUser;  // credentials the proxy demands
        int type;
        bool needAuth;
        std::string user;
        std::string password;
        // The case with line breaks in this text must be refused, or they could add a header line
        // to the CONNECT request.
        const char* address;
        uint16_t targetPort;
        bool proxyReachable;
        int expected;
    };
    const Case cases[] = {
        {"http 407 without credentials", ProxyServer::Kind::HttpConnect, "user", kProxyHttp, false, "", "", kLoopback,
         peer.Port(), true, kConnectHandshakeFailed},
        {"http 407 wrong password", ProxyServer::Kind::HttpConnect, "user", kProxyHttp, true, "user", "wrong",
         kLoopback, peer.Port(), true, kConnectHandshakeFailed},
        {"http target refused", ProxyServer::Kind::HttpConnect, "", kProxyHttp, false, "", "", kLoopback,
         refusedTarget.Port(), true, kConnectHandshakeFailed},
        {"http over-long user", ProxyServer::Kind::HttpConnect, "", kProxyHttp, true, longUser, "p", kLoopback,
         peer.Port(), true, kConnectHandshakeFailed},
        {"socks4 target refused", ProxyServer::Kind::Socks4, "", kProxySocks4, false, "", "", kLoopback,
         refusedTarget.Port(), true, kConnectHandshakeFailed},
        {"socks5 credentials demanded, none offered", ProxyServer::Kind::Socks5, "user", kProxySocks5, false, "", "",
         kLoopback, peer.Port(), true, kConnectHandshakeFailed},
        {"socks5 wrong password", ProxyServer::Kind::Socks5, "user", kProxySocks5, true, "user", "wrong", kLoopback,
         peer.Port(), true, kConnectHandshakeFailed},
        {"socks5 target refused", ProxyServer::Kind::Socks5, "", kProxySocks5, false, "", "", kLoopback,
         refusedTarget.Port(), true, kConnectHandshakeFailed},
        {"socks5 over-long user", ProxyServer::Kind::Socks5, "", kProxySocks5, true, longUser, "p", kLoopback,
         peer.Port(), true, kConnectHandshakeFailed},
        {"peer address that is no IPv4 text", ProxyServer::Kind::HttpConnect, "", kProxyHttp, false, "", "",
         "127.0.0.1 HTTP/1.1\r\nX-Injected: 1", peer.Port(), true, kConnectBadAddress},
        {"unknown proxy type", ProxyServer::Kind::HttpConnect, "", 7, false, "", "", kLoopback, peer.Port(), true,
         kConnectFailed},
        {"proxy refuses the connection", ProxyServer::Kind::HttpConnect, "", kProxySocks5, false, "", "", kLoopback,
         peer.Port(), false, kConnectFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyOptions options;
        options.user = c.proxyUser;
        options.password = "secret";
        ProxyServer proxy(c.kind, options);
        ASSERT_TRUE(proxy.Start());
        // When the proxy is to be unreachable, the client gets the refused port, although a
        // simulated proxy is running on another one.
        UseProxy(c.type, c.proxyReachable ? proxy.Port() : refusedProxy.Port(), c.needAuth, c.user, c.password);

        // Counted once the proxy is listening, so its socket does not appear as a difference
        // afterwards.
        const int before = CountOpenFds();
        CSockConn conn = NewConn();
        EXPECT_EQ(c.expected, ConnectSock(conn, c.address, c.targetPort, 3));
        EXPECT_FALSE(conn.IsOpen());
        EXPECT_EQ(before, CountOpenFdsSettlingTo(before));
        // Cases that fail before reaching the proxy leave its log empty, and the loop then has
        // nothing to check.
        for (const auto& handshake : proxy.Log().All()) EXPECT_NE("granted", handshake.text);
    }
}

TEST_F(ProxyConnectTest, CredentialsGoOnlyWhereTheyAreWanted) {
    TcpPeer peer(TcpPeer::Echo());
    ASSERT_TRUE(peer.Start());
    struct Case {
        const char* name;
        ProxyServer::Kind kind;
        int type;
        bool needAuth;
        const char* user;
        // Bytes the proxy must have received from the client, at the very start or anywhere,
        // depending on the next field.
        std::string expectedInHandshake;
        bool expectedAtStart;
        std::string absentFromHandshake;
    };
    // The user is sent when authentication is asked for and the user is not empty; with one of the
    // two missing, the handshake carries no credentials. The SOCKS5 greeting is version 5, one
    // method offered, method 0 for no authentication. Its length is given explicitly because the
    // last byte is zero and would otherwise end the string early.
    const Case cases[] = {
        // Base64 of "user:secret".
        {"http with credentials", ProxyServer::Kind::HttpConnect, kProxyHttp, true, "user",
         "\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n", false, ""},
        {"http need-auth but no user", ProxyServer::Kind::HttpConnect, kProxyHttp, true, "", "CONNECT 127.0.0.1:",
         true, "Authorization"},
        {"http user without need-auth", ProxyServer::Kind::HttpConnect, kProxyHttp, false, "user",
         "CONNECT 127.0.0.1:", true, "Authorization"},
        {"socks5 need-auth but no user offers method 0 only", ProxyServer::Kind::Socks5, kProxySocks5, true, "",
         std::string("\x05\x01\x00", 3), true, ""},
        {"socks5 user without need-auth", ProxyServer::Kind::Socks5, kProxySocks5, false, "user",
         std::string("\x05\x01\x00", 3), true, "secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Default options demand no credentials, so the tunnel is granted in each case and the
        // outcome rests on what the client chose to send.
        ProxyServer proxy(c.kind, ProxyOptions{});
        ASSERT_TRUE(proxy.Start());
        UseProxy(c.type, proxy.Port(), c.needAuth, c.user, "secret");
        CSockConn conn = NewConn();
        ASSERT_EQ(kConnectOk, ConnectSock(conn, kLoopback, peer.Port(), 3));
        ASSERT_EQ(1u, proxy.Log().All().size());
        const std::string handshake = proxy.Log().All()[0].bytes;
        const size_t at = handshake.find(c.expectedInHandshake);
        EXPECT_TRUE(c.expectedAtStart ? at == 0 : at != std::string::npos) << handshake;
        // Searching for an empty text succeeds at position 0, so without this guard a case with
        // nothing to exclude would fail.
        if (!c.absentFromHandshake.empty()) {
            EXPECT_EQ(std::string::npos, handshake.find(c.absentFromHandshake)) << handshake;
        }
    }
}

}  // namespace proxy_connect_test
}  // namespace tavrin
