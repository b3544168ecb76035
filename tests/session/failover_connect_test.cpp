// Connect lists, URL lists and the connect with failover over a server type's nets, against the
// simulator's loopback servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sock_conn.h"
#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "session/server_connect.h"
#include "tests/session/failover_fixture.h"

namespace tavrin {
namespace {

using tavrin_test::CurrentNet;
using tavrin_test::DocumentJson;
using tavrin_test::FullBacklogPort;
using tavrin_test::LogCapture;
using tavrin_test::RefusingNets;
using tavrin_test::ScratchFolder;
using tavrin_test::ServerJson;
using tavrin_test::SimWithManager;

constexpr int kDataType = 3;  // "ZBFW"

// Reduces a list to its net numbers in list order, so a test can compare the order of attempts
// alone.
std::vector<int> NetsOf(const std::vector<serveraddr>& list) {
    std::vector<int> nets;
    for (const serveraddr& entry : list) nets.push_back(entry.Net);
    return nets;
}

std::vector<int> NetsOf(const std::vector<serverurl>& list) {
    std::vector<int> nets;
    for (const serverurl& entry : list) nets.push_back(entry.Net);
    return nets;
}

TEST(FailoverConnect, RefusedFirstNetConnectsSecondMakesItCurrentAndRemembersIt) {
    LogCapture log;
    // Net 1 of the type refuses connections while net 2 still listens, so success is possible only
    // through the failover.
    SimWithManager env(RefusingNets({{kDataType, 1}}));
    ASSERT_TRUE(env.started);

    CSockConn conn;
    ASSERT_EQ(ConnectServerType(*env.manager, kDataType, conn), 0);
    EXPECT_TRUE(conn.IsOpen());
    // A result of 0 does not say which net answered; the port does.
    EXPECT_EQ(conn.port, env.sim.Port(kDataType, 2));
    EXPECT_EQ(CurrentNet(*env.manager, kDataType), 2);
    EXPECT_TRUE(log.Has("ZBFW ServerType:3 has 2 nets, switchover from net 1 to net 2.")) << log.All();
    EXPECT_TRUE(log.Has("ServerType:3 switch to net:2.")) << log.All();
    CloseSock(conn);

    // The manager saves the current nets when it goes; the next one starts from net 2.
    env.manager.reset();
    EXPECT_NE(env.folder.Read("ServerSelect.txt").find("{\"Net\":2,\"Type\":3}"), std::string::npos)
        << env.folder.Read("ServerSelect.txt");
    // The first manager held the choice in memory, so only one created after the save can show
    // that it is read back from the file.
    auto next = env.ReloadedManager();
    EXPECT_EQ(CurrentNet(*next, kDataType), 2);
}

TEST(FailoverConnect, SuccessOnTheCurrentNetMovesNothing) {
    LogCapture log;
    SimWithManager env;
    ASSERT_TRUE(env.started);

    CSockConn conn;
    ASSERT_EQ(ConnectServerType(*env.manager, kDataType, conn), 0);
    EXPECT_EQ(conn.port, env.sim.Port(kDataType, 1));
    EXPECT_EQ(CurrentNet(*env.manager, kDataType), 1);
    // Both messages of a failover, "switchover from net" and "switch to net", contain this word,
    // so one search rules out either.
    EXPECT_FALSE(log.Has("switch")) << log.All();
}

TEST(FailoverConnect, TypeWithoutGroupIsRefusedWithoutConnecting) {
    LogCapture log;
    SimWithManager env;
    ASSERT_TRUE(env.started);

    CSockConn conn;
    // Type 13 is one that the simulator does not serve.
    EXPECT_EQ(ConnectServerType(*env.manager, 13, conn), TK_ERR_INSUFFICIENT_ACCESS);
    EXPECT_FALSE(conn.IsOpen());
    EXPECT_TRUE(log.Has("does not have QXFW server access.")) << log.All();

    std::vector<serverurl> urls;
    EXPECT_EQ(GetServerUrls(*env.manager, 13, urls), TK_ERR_SERVER_LIST);
    EXPECT_TRUE(log.Has("Get QXFW server url fail. Please check file ServerList.")) << log.All();
}

// The connect routine's own results (1 to 5) never reach the caller: a refused net gives 10002002,
// a net that does not answer in time 10002003, and with several nets the last attempt decides.
TEST(FailoverConnect, FailedConnectsGiveLibraryCodes) {
    // Three of the four cases wait for a silent net, so the limit is cut to one second to keep the
    // test short.
    OverrideTiming(Timing::ServerConnectTimeoutMs, 1000);
    // With its backlog full, this port neither accepts nor refuses, so a connect runs into its
    // time limit. It is declared outside the loop because several cases use it.
    FullBacklogPort silent;
    SimWithManager env(RefusingNets({{kDataType, 1}, {kDataType, 2}}));
    ASSERT_TRUE(env.started);
    const int refused = env.sim.Port(kDataType, 1);
    const int refused2 = env.sim.Port(kDataType, 2);

    struct Case {
        const char* name;
        std::vector<int> ports;
        int expected;
        const char* logLine;
    };
    // The two mixed cases use the same kinds of net in opposite order. Refused then silent gives
    // the timeout code and silent then refused the connect code, which shows that the last attempt
    // decides.
    const Case cases[] = {
        {"one refused net", {refused}, TK_ERR_NET_CONNECT, "ZBFW ServerType:3 connect fail, errid:10002002."},
        {"one silent net", {silent.port()}, TK_ERR_NET_CONNECT_TIMEOUT,
         "ZBFW ServerType:3 connect fail, errid:10002003."},
        {"refused then silent", {refused, silent.port()}, TK_ERR_NET_CONNECT_TIMEOUT,
         "ZBFW ServerType:3 has 2 nets, all the nets can not connect."},
        {"silent then refused", {silent.port(), refused2}, TK_ERR_NET_CONNECT,
         "ZBFW ServerType:3 has 2 nets, all the nets can not connect."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case matters: the last two cases expect the same line, and one left
        // over from the earlier case would satisfy the later.
        LogCapture log;
        std::string servers;
        for (size_t i = 0; i < c.ports.size(); ++i) {
            // Nets are numbered from 1 by position, so {refused, silent} becomes net 1 refusing
            // and net 2 silent. The comma goes before every entry but the first.
            servers += (i ? "," : "") + ServerJson(kDataType, static_cast<int>(i) + 1, "127.0.0.1", c.ports[i]);
        }
        // A manager of its own gives each case a fresh start on net 1, which the check of the
        // current net below relies on.
        CServerListMgr mgr;
        ASSERT_EQ(mgr.ParseConfigJson(DocumentJson(servers)), 0);
        CSockConn conn;
        EXPECT_EQ(ConnectServerType(mgr, kDataType, conn), c.expected);
        EXPECT_FALSE(conn.IsOpen());
        EXPECT_TRUE(log.Has(c.logLine)) << log.All();
        EXPECT_EQ(CurrentNet(mgr, kDataType), 1) << "a failed connect moves nothing";
    }
    // The override outlives this test's objects, so it has to be undone for the tests that run
    // after it.
    ResetTimings();
}

// These tests only parse a server list and build lists from it. Nothing connects, so the addresses
// need not exist.
class FailoverLists : public ::testing::Test {
protected:
    // Type 3 with nets 1, 2, 3 (addresses and URLs per net) and one net of type 4.
    void SetUp() override {
        // The nets differ so that each fallback has an example: net 1 has an empty InnerURL, net 2
        // an InnerPort of 0, and net 3 no inner fields or alternative URLs at all. The only net of
        // type 4 is number 7, so a net's number is not its position.
        const std::string doc = DocumentJson(
            R"({"Type":3,"Net":1,"Host":"10.0.0.1","Port":1001,"InnerHost":"192.168.0.1","InnerPort":2001,)"
            R"("URL":"http://u1/","InnerURL":"","HttpURL1":"http://a1/","HttpURL2":"","HttpURL3":"http://c1/"},)"
            R"({"Type":3,"Net":2,"Host":"10.0.0.2","Port":1002,"InnerHost":"192.168.0.2","InnerPort":0,)"
            R"("URL":"http://u2/","InnerURL":"http://i2/","HttpURL2":"http://b2/"},)"
            R"({"Type":3,"Net":3,"Host":"10.0.0.3.example.org","Port":1003,"URL":"http://u3/"},)"
            R"({"Type":4,"Net":7,"Host":"10.0.0.4","Port":1004})");
        // A fatal failure in SetUp keeps the test body from running on an empty manager.
        ASSERT_EQ(mgr.ParseConfigJson(doc), 0);
    }

    CServerListMgr mgr;
};

TEST_F(FailoverLists, ConnectListPutsCurrentFirstAndUrlListWrapsAround) {
    mgr.SwitchToNet(3, 2);
    std::vector<serveraddr> addrs;
    std::vector<serverurl> urls;
    ASSERT_EQ(GetServerAddrs(mgr, 3, addrs), 0);
    ASSERT_EQ(GetServerUrls(mgr, 3, urls), 0);
    // With net 2 current, the address list moves it to the front and leaves the others in order,
    // 2, 1, 3. The URL list starts at net 2 and goes round, 2, 3, 1.
    EXPECT_EQ(NetsOf(addrs), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(NetsOf(urls), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(addrs[2].Host, "10.0.0.3.exampl") << "hosts are cut to 15 characters";
    EXPECT_EQ(addrs[0].Port, 1002);
}

TEST_F(FailoverLists, InnerNetAndHttpChoiceSelectAddressesPerNet) {
    struct Case {
        bool inner;
        int useHttp;
        std::vector<std::string> urls;   // nets 1, 2, 3
        std::vector<int> ports;          // nets 1, 2, 3
    };
    // A useHttp of 1 to 3 picks HttpURL1 to HttpURL3, and -1 picks none. In the last case net 1
    // has no InnerURL and takes HttpURL3, net 2 takes its InnerURL despite the choice, and net 3
    // has neither and keeps URL. Only net 1 has a usable inner port, 2001.
    const Case cases[] = {
        {false, -1, {"http://u1/", "http://u2/", "http://u3/"}, {1001, 1002, 1003}},
        {false, 1, {"http://a1/", "http://u2/", "http://u3/"}, {1001, 1002, 1003}},
        // An empty alternative falls back to URL, never to another alternative.
        {false, 2, {"http://u1/", "http://b2/", "http://u3/"}, {1001, 1002, 1003}},
        {false, 3, {"http://c1/", "http://u2/", "http://u3/"}, {1001, 1002, 1003}},
        // Inner net: InnerURL when there is one, else "USEHTTP=" decides; inner ports only where set.
        {true, 3, {"http://c1/", "http://i2/", "http://u3/"}, {2001, 1002, 1003}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("inner " + std::to_string(c.inner) + " useHttp " + std::to_string(c.useHttp));
        // The settings change on a manager that is already loaded, so they must take effect when a
        // list is built, not when the document is parsed.
        mgr.SetUseInnerNet(c.inner);
        mgr.SetUseHttp(c.useHttp);
        std::vector<serveraddr> addrs;
        std::vector<serverurl> urls;
        ASSERT_EQ(GetServerAddrs(mgr, 3, addrs), 0);
        ASSERT_EQ(GetServerUrls(mgr, 3, urls), 0);
        ASSERT_EQ(urls.size(), 3u);
        // Nothing has switched, so net 1 is current and both lists run 1, 2, 3: index i stands for
        // net i + 1.
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(urls[i].URL, c.urls[i]);
            EXPECT_EQ(addrs[i].Port, c.ports[i]);
        }
        EXPECT_EQ(addrs[0].Host, c.inner ? "192.168.0.1" : "10.0.0.1");
        EXPECT_EQ(addrs[1].Host, "10.0.0.2") << "InnerPort 0 keeps Host and Port";
    }
}

TEST_F(FailoverLists, ExplicitSwitchesMoveCyclicallyAndUnknownNetsAreIgnored) {
    LogCapture log;
    // Net 1 is current after parsing, so the first step leads to net 2. The jump to net 3 then
    // sets up the wrap to net 1.
    mgr.SwitchToNextNet(3);
    EXPECT_EQ(CurrentNet(mgr, 3), 2);
    mgr.SwitchToNet(3, 3);
    mgr.SwitchToNextNet(3);
    EXPECT_EQ(CurrentNet(mgr, 3), 1) << "the last net wraps to the first";
    EXPECT_TRUE(log.Has("ServerType:3 has 3 nets, next request will switchover from net 3 to net 1.")) << log.All();

    // Type 3 has no net 9, so the current net stays 1 instead of pointing at an entry that does
    // not exist.
    mgr.SwitchToNet(3, 9);
    EXPECT_EQ(CurrentNet(mgr, 3), 1);
    mgr.SwitchToNextNet(4);
    EXPECT_EQ(CurrentNet(mgr, 4), 7) << "a type with one net stays";
    // There is no current net to compare for this type; the test only needs the call to return.
    mgr.SwitchToNet(99, 1);  // no group: nothing
}

}  // namespace
}  // namespace tavrin
