// Network failures reported by requests: three in a row move a server type to its next net.
#include <gtest/gtest.h>

#include <vector>

#include "core/sock_conn.h"
#include "interface/TavrinAPI.h"
#include "session/server_connect.h"
#include "tests/session/failover_fixture.h"

namespace tavrin {
namespace {

using tavrin_test::CurrentNet;
using tavrin_test::DocumentJson;
using tavrin_test::LogCapture;
using tavrin_test::ServerJson;
using tavrin_test::SimWithManager;

// Feeds result codes straight into a server list manager and checks which net the type would
// connect to next, so no real network failure is needed. Request failures go through
// CountRequestFailure, which keeps its count inside the manager, while link failures go through
// CountLinkFailure, which works on a count the caller passes in. In both, the third counted
// failure moves the type on and the count starts again. SwitchToNet puts a type back on net 1
// between cases that share a manager. The first test also opens a connection, to show that the
// move decides the port used.
TEST(FailoverFailureCount, ThreeNetworkFailuresInARowMoveTheNextConnectToTheNextNet) {
    LogCapture log;
    SimWithManager env;
    ASSERT_TRUE(env.started);
    CServerListMgr& mgr = *env.manager;

    // Two different codes still add up: the count belongs to the server type, not to one code.
    mgr.CountRequestFailure(3, TK_ERR_NET_RECV);
    mgr.CountRequestFailure(3, TK_ERR_NET_RECV_TIMEOUT);
    EXPECT_EQ(CurrentNet(mgr, 3), 1);
    mgr.CountRequestFailure(3, TK_ERR_NET_CONNECT);
    EXPECT_EQ(CurrentNet(mgr, 3), 2);
    EXPECT_TRUE(log.Has("Continue fail 3 times, ServerType:3 has 2 nets, next request will switchover from net 1 "
                        "to net 2."))
        << log.All();

    CSockConn conn;
    ASSERT_EQ(ConnectServerType(mgr, 3, conn), 0);
    EXPECT_EQ(conn.port, env.sim.Port(3, 2));
    EXPECT_EQ(CurrentNet(mgr, 2), 1) << "other types keep their net";
}

// Each row is a sequence of reported codes and the net that is current afterwards.
TEST(FailoverFailureCount, OnlyNetworkFailuresInARowCount) {
    // No simulator is needed, since the test opens no connection. The ports differ because entries
    // with equal addresses would collapse into one net.
    CServerListMgr mgr;
    ASSERT_EQ(mgr.ParseConfigJson(DocumentJson(ServerJson(3, 1, "127.0.0.1", 1) + "," +
                                               ServerJson(3, 2, "127.0.0.1", 2) + "," +
                                               ServerJson(5, 1, "127.0.0.1", 3))),
              0);
    constexpr int kRecv = TK_ERR_NET_RECV;
    struct Case {
        const char* name;
        // Reported in this order for type 3; 0 stands for a request that succeeded.
        std::vector<int> codes;
        int netAfter;
    };
    // With six failures, the third moves net 1 to 2 and restarts the count, and the sixth moves
    // past the last net back to 1. In the last row the parameter error is skipped, so the final
    // code is the third failure.
    const Case cases[] = {
        {"two failures", {kRecv, kRecv}, 1},
        {"a success between", {kRecv, kRecv, 0, kRecv, kRecv}, 1},
        {"three in a row", {kRecv, 0, kRecv, kRecv, kRecv}, 2},
        {"six in a row go round", {kRecv, kRecv, kRecv, kRecv, kRecv, kRecv}, 1},
        {"lower and upper bounds count", {TK_ERR_NETWORK, TK_ERR_QUOTE_RECONNECT_FAIL, TK_ERR_NET}, 2},
        {"http and later codes do not count", {kRecv, kRecv, TK_ERR_HTTP, TK_ERR_NET_RESPONSE_TIMEOUT}, 1},
        {"other codes neither count nor clear", {kRecv, kRecv, TK_ERR_PARAMETER, kRecv}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one manager: the two failures left by the first row would otherwise make
        // the second row's first code a third.
        mgr.SwitchToNet(3, 1);  // also clears the count
        for (int code : c.codes) mgr.CountRequestFailure(3, code);
        EXPECT_EQ(CurrentNet(mgr, 3), c.netAfter);
    }

    // An explicit switch clears the count too.
    mgr.SwitchToNet(3, 1);
    mgr.CountRequestFailure(3, kRecv);
    mgr.CountRequestFailure(3, kRecv);
    // Net 1 is already current here, yet the call must still clear the count of two, or the next
    // failure would move the type.
    mgr.SwitchToNet(3, 1);
    mgr.CountRequestFailure(3, kRecv);
    EXPECT_EQ(CurrentNet(mgr, 3), 1);

    // A type with one net, or none, has nothing to move.
    for (int i = 0; i < 3; ++i) mgr.CountRequestFailure(5, kRecv);
    EXPECT_EQ(CurrentNet(mgr, 5), 1);
    // Type 9 is not in the configuration, so there is no net to compare; the calls only have to
    // return.
    for (int i = 0; i < 3; ++i) mgr.CountRequestFailure(9, kRecv);
}

// The links' rows: which codes each family counts, in the link's own count.
TEST(FailoverFailureCount, EachLinkFamilyCountsItsOwnCodes) {
    CServerListMgr mgr;
    ASSERT_EQ(mgr.ParseConfigJson(DocumentJson(ServerJson(7, 1, "127.0.0.1", 1) + "," +
                                               ServerJson(7, 2, "127.0.0.1", 2))),
              0);
    struct Case {
        LinkFamily family;
        int code;
        bool counted;
    };
    // The same code can differ by family: TK_ERR_QUOTE_RECONNECT_FAIL counts for Quotes and
    // Intraday but not for FundQuotes, News or KeepAlive.
    const Case cases[] = {
        {LinkFamily::Quotes, TK_ERR_NETWORK, true},
        {LinkFamily::Quotes, TK_ERR_QUOTE_RECONNECT_FAIL, true},
        {LinkFamily::Quotes, TK_ERR_NET_RESPONSE_TIMEOUT, false},
        {LinkFamily::FundQuotes, TK_ERR_NET_RECV_TIMEOUT, true},
        {LinkFamily::FundQuotes, TK_ERR_QUOTE_RECONNECT_FAIL, false},
        {LinkFamily::FundQuotes, TK_ERR_CHQ_RECONNECT_FAIL, true},
        {LinkFamily::Intraday, TK_ERR_QUOTE_RECONNECT_FAIL, true},
        {LinkFamily::Intraday, TK_ERR_NET_RESPONSE_TIMEOUT, false},
        {LinkFamily::News, TK_ERR_NETWORK, false},
        {LinkFamily::News, TK_ERR_NET, true},
        {LinkFamily::News, TK_ERR_NET_RECV_TIMEOUT, true},
        {LinkFamily::News, TK_ERR_QUOTE_RECONNECT_FAIL, false},
        {LinkFamily::KeepAlive, TK_ERR_NETWORK, true},
        {LinkFamily::KeepAlive, TK_ERR_QUOTE_RECONNECT_FAIL, false},
        {LinkFamily::KeepAlive, TK_ERR_SERVICE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.family) << " " << c.code);
        mgr.SwitchToNet(7, 1);
        // The count lives with the caller and starts at 0 in each row; SwitchToNet never receives
        // it and so cannot clear it.
        int inARow = 0;
        mgr.CountLinkFailure(c.family, 7, c.code, inARow);
        mgr.CountLinkFailure(c.family, 7, c.code, inARow);
        EXPECT_EQ(inARow, c.counted ? 2 : 0);
        EXPECT_EQ(CurrentNet(mgr, 7), 1);
        mgr.CountLinkFailure(c.family, 7, c.code, inARow);
        EXPECT_EQ(CurrentNet(mgr, 7), c.counted ? 2 : 1);  // the third in a row moves the type on
        // Zero either way: a counted code restarts the count with the move, and an uncounted one
        // never raised it.
        EXPECT_EQ(inARow, 0);
    }
}

}  // namespace
}  // namespace tavrin
