// The proxy chosen by "USEPROXY=": looked up in the configuration, tested for reachability, then
// installed through the proxy installer (the export setproxy in the library).
#include <gtest/gtest.h>

#include <string>

#include "interface/TavrinAPI.h"
#include "session/server_connect.h"
#include "tests/session/failover_fixture.h"

namespace tavrin {
namespace {

using tavrin_test::DocumentJson;
using tavrin_test::LogCapture;
using tavrin_test::ServerJson;
using tavrin_test::SimWithManager;

// What the installer was last given, and what it answers.
struct InstallCall {
    int calls = 0;
    // Starts at -1 because 0 is a real value: it is the type passed when the proxy is removed.
    int type = -1;
    std::string address;
    int port = -1;
    bool needAuth = false;
    std::string user;
    std::string password;
};
// Global because the installer is a plain function pointer and carries no context of its own.
InstallCall g_lastInstall;
int g_installResult = 0;

int RecordingInstaller(int type, const char* address, int port, bool needAuth, const char* user,
                       const char* password) {
    ++g_lastInstall.calls;
    g_lastInstall.type = type;
    // A null pointer cannot be assigned to a std::string; the marker also keeps null apart from an
    // empty string in the comparisons.
    g_lastInstall.address = address != nullptr ? address : "(null)";
    g_lastInstall.port = port;
    g_lastInstall.needAuth = needAuth;
    g_lastInstall.user = user != nullptr ? user : "(null)";
    g_lastInstall.password = password != nullptr ? password : "(null)";
    return g_installResult;
}

class FailoverProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.started);
        // The globals outlive a test, so the record and the answer are reset before each one.
        g_lastInstall = InstallCall{};
        g_installResult = 0;
        SetProxyInstaller(&RecordingInstaller);
        // Proxy 1 answers (any listening port will do for the test connect); proxy 2 refuses.
        const std::string proxies =
            R"(,"ProxyList":[{"ProxyID":1,"Name":"p1","ProxyType":4,"Host":"127.0.0.1","Port":)" +
            std::to_string(env.sim.Port(3, 2)) +
            R"(,"Verify":true,"Username":"user1","Password":"secret1","UseInnerNet":true},)"
            R"({"ProxyID":2,"ProxyType":3,"Host":"127.0.0.1","Port":)" +
            std::to_string(env.sim.Port(3, 1)) + "}]";
        ASSERT_EQ(mgr.ParseConfigJson(DocumentJson(ServerJson(3, 1, "127.0.0.1", 1), proxies)), 0);
    }
    // Takes the recorder out again, so that it does not stay installed after the test.
    void TearDown() override { SetProxyInstaller(nullptr); }

    // The refused net has to be in the scenario before construction, because the SimWithManager
    // constructor already starts the simulator.
    SimWithManager env{[] {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.refusedNets = {{3, 1}};
        return scenario;
    }()};
    // Separate from env.manager: it holds the proxy list built in SetUp, while env only supplies
    // the ports that answer or refuse.
    CServerListMgr mgr;
};

// Every value compared here comes from the entry with ProxyID 1, so the test follows the settings
// from the JSON through the reachability test to the installer's arguments.
TEST_F(FailoverProxy, ReachableProxyIsInstalledWithItsSettingsAndInnerNetChoice) {
    ASSERT_EQ(GetProxyInfo(mgr, 1), 0);
    EXPECT_EQ(g_lastInstall.calls, 1);
    EXPECT_EQ(g_lastInstall.type, 4);
    EXPECT_EQ(g_lastInstall.address, "127.0.0.1");
    EXPECT_EQ(g_lastInstall.port, env.sim.Port(3, 2));
    EXPECT_TRUE(g_lastInstall.needAuth);
    EXPECT_EQ(g_lastInstall.user, "user1");
    EXPECT_EQ(g_lastInstall.password, "secret1");
    EXPECT_EQ(mgr.GetUseProxy(), 1);
    EXPECT_TRUE(mgr.GetUseInnerNet());

    // Removing it keeps the inner-net choice.
    ASSERT_EQ(GetProxyInfo(mgr, 0), 0);
    // The previous call left 4 here, so 0 proves that removal also goes through the installer
    // rather than only changing the manager.
    EXPECT_EQ(g_lastInstall.type, 0);
    EXPECT_EQ(mgr.GetUseProxy(), 0);
    EXPECT_TRUE(mgr.GetUseInnerNet());
}

TEST_F(FailoverProxy, FailuresReportLibraryCodesAndLeaveTheProxyInUse) {
    struct Case {
        const char* name;
        int proxyId;
        int installResult;
        int expected;
        const char* logLine;
        // Installer calls expected: 0 where the lookup or the test connect already ends the
        // attempt, 1 where the installer itself refuses.
        int installs;
    };
    // The rows follow the order of the steps in GetProxyInfo. ID 5 is not in the list, proxy 2 is
    // listed but its port refuses, and proxy 1 connects but gets an error from the installer,
    // which comes back unchanged.
    const Case cases[] = {
        {"not configured", 5, 0, TK_ERR_PARAMETER,
         "have no 5 proxy info, please check option param UseProxy=, errid:10003003.", 0},
        // The raw connect result (4) is mapped to the library's connect code.
        {"unreachable", 2, 0, TK_ERR_NET_CONNECT,
         "You have no access connect to proxy 2, please contact with our customer service. error:10002002.", 0},
        {"refused by the installer", 1, TK_ERR_PASSWORD_EMPTY, TK_ERR_PASSWORD_EMPTY,
         "Set proxy 1 fail, error:10003012.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Cleared for each row, because the call count is compared exactly.
        g_lastInstall = InstallCall{};
        g_installResult = c.installResult;
        EXPECT_EQ(GetProxyInfo(mgr, c.proxyId), c.expected);
        EXPECT_TRUE(log.Has(c.logLine)) << log.All();
        EXPECT_EQ(g_lastInstall.calls, c.installs);
        EXPECT_EQ(mgr.GetUseProxy(), 0);
        // Proxy 1 is configured with UseInnerNet true, so in the last row this shows that a
        // refused installation does not leave that choice behind in the manager.
        EXPECT_FALSE(mgr.GetUseInnerNet());
    }
}

}  // namespace
}  // namespace tavrin
