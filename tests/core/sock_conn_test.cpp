// Direct TCP connections against real loopback peers: exact-count transfers, the failure marks
// and the result codes they map to, and what SelectSock reports.
#include "core/sock_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/proxy_connect.h"
#include "interface/TavrinAPI.h"
#include "sim/tcp_peer.h"
#include "sock_fd_count.h"

namespace tavrin {
namespace sock_conn_test {

using tavrin_sim::RefusedPort;
using tavrin_sim::TcpPeer;

// Dotted text rather than a name, because ConnectSock refuses "localhost" with kConnectBadAddress,
// as the failure cases below show.
constexpr const char* kLoopback = "127.0.0.1";

// The proxy settings are process-wide, so SetUp initialises them again under their lock before
// each test of this fixture. Connect hands its result back through the caller's record because the
// ASSERT macros need a function returning void.
class SockConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        CriticalSectionGuard guard(GlobalProxyLock());
        InitProxySetting(GlobalProxySetting());
    }

    // Starts `peer` and connects a fresh record to it with the given time-outs.
    void Connect(TcpPeer& peer, CSockConn& conn, int timeoutSec = 2) {
        ASSERT_TRUE(peer.Start());
        conn.sendTimeoutSec = timeoutSec;
        conn.recvTimeoutSec = timeoutSec;
        // The closing 2 limits only the connect, in seconds. The transfer limits were put in the
        // record above, so a test can ask for 1 s receives without shortening its connect.
        ASSERT_EQ(kConnectOk, ConnectSock(conn, kLoopback, peer.Port(), 2));
        ASSERT_TRUE(conn.IsOpen());
    }
};

// The peer sends "hi" first and then returns what it gets. The greeting is read off before the
// payload goes out, or its two bytes would stand in front of the echo.
TEST_F(SockConnTest, ExactCountTransfersRoundTripThroughAnEchoPeer) {
    TcpPeer peer(TcpPeer::Echo("hi"));
    CSockConn conn;
    Connect(peer, conn);
    EXPECT_STREQ(kLoopback, conn.address);
    EXPECT_EQ(peer.Port(), conn.port);

    char greeting[2];
    ASSERT_EQ(2, TryRecvSock(conn, greeting, 2));
    EXPECT_EQ("hi", std::string(greeting, 2));

    // Large enough to need several send and recv calls on loopback.
    std::string payload(3 * 1024 * 1024, '\0');
    // The bytes run 7, 38, 69 and so on, repeating every 256, so lost, swapped or shifted data
    // shows up unless the shift is a multiple of 256.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);
    const int size = static_cast<int>(payload.size());
    std::string back(payload.size(), '\0');
    ASSERT_EQ(4096, SendSock(conn, payload.data(), 4096));
    ASSERT_EQ(4096, RecvSock(conn, &back[0], 4096));
    // The first 4096 bytes used the plain pair of calls; the other 3,141,632 go through the Try
    // pair on the same connection, so both kinds must leave the stream at the right byte.
    ASSERT_EQ(size - 4096, TrySendSock(conn, payload.data() + 4096, size - 4096));
    ASSERT_EQ(size - 4096, TryRecvSock(conn, &back[4096], size - 4096));
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a
    // mismatch.
    EXPECT_TRUE(back == payload);
}

TEST_F(SockConnTest, ConnectFailuresGiveTheirCodeAndLeaveNoSocket) {
    RefusedPort refused;
    ASSERT_NE(0, refused.Port());
    struct Case {
        const char* name;
        const char* address;
        int port;
        int connectTimeoutSec;
        int expected;
    };
    // The port beyond 16 bits is chosen to catch truncation: with a refused port of 40000 it is
    // 105536, which cut to 16 bits is 40000 again and would give kConnectFailed instead of
    // kConnectBadArguments. A connect time-out of 0 selects the blocking connect.
    const Case cases[] = {
        {"null address", nullptr, 80, 1, kConnectBadArguments},
        {"negative port", kLoopback, -1, 1, kConnectBadArguments},
        {"port beyond 16 bits", kLoopback, 65536 + refused.Port(), 1, kConnectBadArguments},
        {"host name", "localhost", refused.Port(), 1, kConnectBadAddress},
        {"three groups", "127.0.1", refused.Port(), 1, kConnectBadAddress},
        {"refused, bounded wait", kLoopback, refused.Port(), 2, kConnectFailed},
        {"refused, blocking connect", kLoopback, refused.Port(), 0, kConnectFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSockConn conn;
        EXPECT_EQ(c.expected, ConnectSock(conn, c.address, c.port, c.connectTimeoutSec));
        EXPECT_FALSE(conn.IsOpen());
        // A refusal is an answer, not a time-out, so the mark stays false even when the connect
        // had a limit.
        EXPECT_FALSE(conn.connectTimedOut);
        // Both ways of connecting must leave the same socket error for a refusal. The argument and
        // address cases are judged by their code alone.
        if (c.expected == kConnectFailed) {
            EXPECT_EQ(kSockErrConnRefused, SocketLastError());
        }
    }
}

TEST_F(SockConnTest, ReconnectClosesTheSocketStillOpenInTheRecord) {
    TcpPeer peer(TcpPeer::Echo());
    CSockConn conn;
    Connect(peer, conn);
    // Polls for up to 300 x 10 ms = 3 s and returns the last count, so a failing assertion shows
    // how many connections did arrive.
    auto waitForConnections = [&](int n) {
        for (int i = 0; i < 300 && peer.Connections() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return peer.Connections();
    };
    // The accepted socket belongs to this process too. Counting descriptors before the peer has
    // accepted would make `before` one too low and fail the comparison at the end.
    ASSERT_EQ(1, waitForConnections(1));
    const int before = CountOpenFds();
    ASSERT_EQ(kConnectOk, ConnectSock(conn, kLoopback, peer.Port(), 2));
    ASSERT_EQ(2, waitForConnections(2));
    // One client socket and one accepted socket, as before: the old pair has been closed.
    EXPECT_EQ(before, CountOpenFdsSettlingTo(before));
}

TEST_F(SockConnTest, SilentPeerGivesTheReceiveTimeOutCode) {
    TcpPeer peer(TcpPeer::Silent());
    CSockConn conn;
    Connect(peer, conn, 1);
    char buffer[16];
    // No byte arrives within the 1 s limit, so the count is 0. The count alone can't tell silence
    // from a closed peer; the mark and the code do.
    EXPECT_EQ(0, TryRecvSock(conn, buffer, sizeof buffer));
    EXPECT_TRUE(conn.recvTimedOut);
    EXPECT_EQ(TK_ERR_NET_RECV_TIMEOUT, RecvErrorCode(conn));

    // Same record and socket again: a timed-out receive leaves the connection usable for another
    // try, and RecvSock is held to the same limit.
    EXPECT_EQ(0, RecvSock(conn, buffer, sizeof buffer));
    EXPECT_EQ(kSockErrTimedOut, SocketLastError());
    EXPECT_EQ(TK_ERR_NET_RECV_TIMEOUT, RecvErrorCode(conn));
}

TEST_F(SockConnTest, SendToAPeerThatNeverReadsTimesOut) {
    TcpPeer peer(TcpPeer::Silent());
    CSockConn conn;
    Connect(peer, conn, 1);
    // More than the loopback socket buffers of both ends can hold.
    std::vector<char> data(64 * 1024 * 1024, 'x');
    int sent = TrySendSock(conn, data.data(), static_cast<int>(data.size()));
    // Only "less than asked" is checked, since the part taken before the buffers fill depends on
    // the system.
    EXPECT_LT(sent, static_cast<int>(data.size()));
    EXPECT_TRUE(conn.sendTimedOut);
    EXPECT_EQ(TK_ERR_NET_SEND_TIMEOUT, SendErrorCode(conn));
}

TEST_F(SockConnTest, PeerClosingMidwayGivesTheClosedCodeAndTheBytesSoFar) {
    // Each pass needs its own peer and record, because the peer's close uses the connection up.
    for (bool bounded : {true, false}) {
        SCOPED_TRACE(bounded ? "TryRecvSock" : "RecvSock");
        TcpPeer peer(TcpPeer::SendThenClose("abc"));
        CSockConn conn;
        Connect(peer, conn);
        char buffer[10] = {};
        int received = bounded ? TryRecvSock(conn, buffer, sizeof buffer) : RecvSock(conn, buffer, sizeof buffer);
        // Ten bytes are asked for and three come before the close: the call returns the 3 it has,
        // and the closed mark explains the shortfall.
        EXPECT_EQ(3, received);
        EXPECT_EQ("abc", std::string(buffer, 3));
        EXPECT_TRUE(conn.recvClosed);
        EXPECT_EQ(TK_ERR_NET_CLOSED_ON_RECV, RecvErrorCode(conn));
    }
}

// A closed peer must never raise SIGPIPE in the host: the test process would die here.
TEST_F(SockConnTest, SendingToAClosedPeerFailsWithoutASignal) {
    TcpPeer peer(TcpPeer::SendThenClose("x"));
    CSockConn conn;
    Connect(peer, conn);
    char byte;
    ASSERT_EQ(1, RecvSock(conn, &byte, 1));
    // Reading 0 proves that the peer's close has reached this end before sending starts.
    ASSERT_EQ(0, RecvSock(conn, &byte, 1));  // the peer has gone
    std::vector<char> data(1024 * 1024, 'y');
    int sent = static_cast<int>(data.size());
    // TCP may accept a send after the peer has closed, as the reset comes back only in answer to
    // data. The loop therefore repeats until a send falls short, ten times at most.
    for (int attempt = 0; attempt < 10 && sent == static_cast<int>(data.size()); ++attempt) {
        sent = SendSock(conn, data.data(), static_cast<int>(data.size()));
    }
    EXPECT_LT(sent, static_cast<int>(data.size()));
    EXPECT_EQ(kSockErrConnReset, SocketLastError());
    // The plain send code is expected here, which means that the failed send set neither the
    // closed nor the time-out mark.
    EXPECT_EQ(TK_ERR_NET_SEND, SendErrorCode(conn));
}

TEST_F(SockConnTest, NonPositiveCountsAreRefused) {
    TcpPeer peer(TcpPeer::Echo("data"));
    CSockConn conn;
    Connect(peer, conn);
    char buffer[4];
    // The greeting may already be waiting, so a refused receive that read anyway would leave fewer
    // than 4 bytes for the last call.
    EXPECT_EQ(0, RecvSock(conn, buffer, 0));
    EXPECT_EQ(0, TryRecvSock(conn, buffer, -1));
    EXPECT_EQ(0, TrySendSock(conn, buffer, 0));
    // Nothing was consumed by the refused calls.
    ASSERT_EQ(4, RecvSock(conn, buffer, 4));
    EXPECT_EQ("data", std::string(buffer, 4));
}

TEST(SockErrorCodes, MarksMapToLibraryCodesInOrder) {
    struct Case {
        bool closed, timedOut, response;
        int recvCode, sendCode;
    };
    // Rows with several marks fix the precedence: closed beats timed out, which beats the response
    // mark, and no mark gives the plain code. A closed connection gives the receive-side code for
    // sends as well.
    const Case cases[] = {
        {false, false, false, TK_ERR_NET_RECV, TK_ERR_NET_SEND},
        {true, true, true, TK_ERR_NET_CLOSED_ON_RECV, TK_ERR_NET_CLOSED_ON_RECV},
        {false, true, true, TK_ERR_NET_RECV_TIMEOUT, TK_ERR_NET_SEND_TIMEOUT},
        {false, false, true, TK_ERR_NET_RESPONSE_TIMEOUT, TK_ERR_NET_RESPONSE_TIMEOUT},
    };
    for (const Case& c : cases) {
        CSockConn conn;
        conn.recvClosed = conn.sendClosed = c.closed;
        conn.recvTimedOut = conn.sendTimedOut = c.timedOut;
        if (c.response) MarkResponseTimedOut(conn);
        EXPECT_EQ(c.recvCode, RecvErrorCode(conn));
        EXPECT_EQ(c.sendCode, SendErrorCode(conn));
    }
}

TEST_F(SockConnTest, ResponseTimeOutMarkLastsUntilTheNextTransfer) {
    TcpPeer peer(TcpPeer::Echo());
    CSockConn conn;
    Connect(peer, conn);
    MarkResponseTimedOut(conn);
    EXPECT_EQ(TK_ERR_NET_RESPONSE_TIMEOUT, RecvErrorCode(conn));
    char byte = 'z';
    ASSERT_EQ(1, SendSock(conn, &byte, 1));
    ASSERT_EQ(1, RecvSock(conn, &byte, 1));
    // Checked after a send and a receive, so a stale response mark can't colour the next error:
    // with no mark left, the code falls back to the plain TK_ERR_NET_RECV.
    EXPECT_FALSE(conn.responseTimedOut);
    EXPECT_EQ(TK_ERR_NET_RECV, RecvErrorCode(conn));
}

TEST_F(SockConnTest, SelectSockReportsWritableThenReadable) {
    TcpPeer peer(TcpPeer::Echo());
    CSockConn conn;
    Connect(peer, conn);
    SockWaitSet sets;
    // A new connection has room to send and nothing to read, so exactly one socket is reported, as
    // writable only.
    EXPECT_EQ(1, SelectSock(sets, conn.socket));
    EXPECT_TRUE(sets.writable);
    EXPECT_FALSE(sets.readable);

    char byte = 'q';
    ASSERT_EQ(1, SendSock(conn, &byte, 1));
    // A writable socket makes SelectSock return at once; give the echo a couple of seconds.
    for (int i = 0; i < 2000 && !sets.readable; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Each call refreshes both flags in `sets`, which is why the loop can test `readable`
        // without looking at the return value.
        SelectSock(sets, conn.socket);
    }
    EXPECT_TRUE(sets.readable);
    EXPECT_TRUE(sets.writable);

    CloseSock(conn);
    EXPECT_FALSE(conn.IsOpen());
    // With no socket to wait on, the result is negative, which keeps this apart from a wait that
    // found nothing ready.
    EXPECT_LT(SelectSock(sets, kNoSocket), 0);
}

}  // namespace sock_conn_test
}  // namespace tavrin
