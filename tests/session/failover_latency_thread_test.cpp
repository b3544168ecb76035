// The latency test: connect times measured on threads of their own, the fastest non-backup net of
// every type made current. Runs against the simulator's loopback servers.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/base_thread.h"
#include "session/latency_test.h"
#include "session/server_connect.h"
#include "tests/session/failover_fixture.h"

namespace tavrin {
namespace {

using tavrin_test::CurrentNet;
using tavrin_test::DocumentJson;
using tavrin_test::RefusingNets;
using tavrin_test::ScratchFolder;
using tavrin_test::ServerJson;
using tavrin_test::SimWithManager;

// The latency test runs inside start's login, while the library's run flag is up.
class FailoverLatencyThread : public ::testing::Test {
protected:
    void SetUp() override { LibraryRunFlag.Exchange(1); }
};

TEST_F(FailoverLatencyThread, DelayOfAnOpenNetIsMeasuredAndADeadNetGetsTheFailureDelay) {
    SimWithManager env(RefusingNets({{3, 1}}));
    ASSERT_TRUE(env.started);
    servernetinfo dead;
    dead.Type = 3;
    dead.Net = 1;
    dead.Host = "127.0.0.1";
    dead.Port = env.sim.Port(3, 1);
    servernetinfo open = dead;
    open.Net = 2;
    open.Port = env.sim.Port(3, 2);
    // The inner address is never tested.
    open.InnerHost = "127.0.0.1";
    open.InnerPort = env.sim.Port(3, 1);

    CTestDelayThread deadTest(dead);
    CTestDelayThread openTest(open);
    ASSERT_EQ(deadTest.ThreadStart(), 0);
    ASSERT_EQ(openTest.ThreadStart(), 0);
    deadTest.WaitThreadStop();
    openTest.WaitThreadStop();
    EXPECT_EQ(deadTest.Delay(), CTestDelayThread::kFailedDelayMs);
    EXPECT_GE(openTest.Delay(), 0);
    EXPECT_LT(openTest.Delay(), CTestDelayThread::kFailedDelayMs);
}

bool MayChangeUser() {
    if (geteuid() != 0) return true;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> 7) & 1;  // CAP_SETUID
    }
    return false;
}

// Runs in a death-test child that may create no thread at all; the exit code names the first
// check that failed. It leaves through _Exit: the leak check at a normal exit needs a thread.
void TestANetWhoseThreadCannotStart() {
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
        std::_Exit(10);
    }
    rlimit none{};
    getrlimit(RLIMIT_NPROC, &none);
    none.rlim_cur = 0;
    if (setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(11);
    servernetinfo net;
    net.Type = 3;
    net.Net = 1;
    net.Host = "127.0.0.1";
    net.Port = 1;
    CTestDelayThread test(net);
    if (test.ThreadStart() == 0) std::_Exit(12);
    test.WaitThreadStop();
    // Never measured, so never the fastest: it counts as a failed net.
    if (test.Delay() != CTestDelayThread::kFailedDelayMs) std::_Exit(13);
    std::_Exit(0);
}

TEST_F(FailoverLatencyThread, ANetWhoseTestThreadCannotStartCountsAsFailed) {
    if (!MayChangeUser()) GTEST_SKIP() << "root without CAP_SETUID cannot limit its own threads";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TestANetWhoseThreadCannotStart(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FailoverLatencyThread, OpenNetWinsOverADeadOneListedFirstAndIsSaved) {
    SimWithManager env(RefusingNets({{3, 1}}));
    ASSERT_TRUE(env.started);
    ASSERT_EQ(CurrentNet(*env.manager, 3), 1);

    SelectFastestNets(*env.manager);
    EXPECT_EQ(CurrentNet(*env.manager, 3), 2);
    EXPECT_NE(env.folder.Read("ServerSelect.txt").find("{\"Net\":2,\"Type\":3}"), std::string::npos)
        << env.folder.Read("ServerSelect.txt");
}

// Backup nets take no part; a type with fewer than two non-backup nets is not tested at all.
TEST_F(FailoverLatencyThread, OnlyTypesWithTwoNonBackupNetsAreTestedAndOnlyWithThoseNets) {
    tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
    scenario.refusedNets = {{3, 1}, {4, 1}};
    SimWithManager env(scenario);
    ASSERT_TRUE(env.started);
    // Entries with equal addresses would collapse into one net: every net gets a port of its own.
    const int dead1 = env.sim.Port(3, 1);
    const int dead2 = env.sim.Port(4, 1);
    const int open1 = env.sim.Port(3, 2);
    const int open2 = env.sim.Port(4, 2);
    const int open3 = env.sim.Port(5, 1);
    ScratchFolder folder;
    CServerListMgr mgr;
    mgr.SetServerListPath(folder.Dir().c_str());
    const std::string servers =
        // Type 3: nets 2 and 4 are the only non-backup nets; 1 and 3 would answer but are backups.
        ServerJson(3, 1, "127.0.0.1", open1, 1) + "," + ServerJson(3, 2, "127.0.0.1", dead1) + "," +
        ServerJson(3, 3, "127.0.0.1", open2, 1) + "," + ServerJson(3, 4, "127.0.0.1", open3) + "," +
        // Type 4: one non-backup net, dead, stays current although the backup answers.
        ServerJson(4, 1, "127.0.0.1", dead1) + "," + ServerJson(4, 2, "127.0.0.1", open1, 1) + "," +
        // Type 5: both dead; every delay is the failure delay and the first listed wins.
        ServerJson(5, 1, "127.0.0.1", dead1) + "," + ServerJson(5, 2, "127.0.0.1", dead2);
    ASSERT_EQ(mgr.ParseConfigJson(DocumentJson(servers)), 0);
    mgr.SwitchToNet(5, 2);

    SelectFastestNets(mgr);
    EXPECT_EQ(CurrentNet(mgr, 3), 4);
    EXPECT_EQ(CurrentNet(mgr, 4), 1);
    EXPECT_EQ(CurrentNet(mgr, 5), 1);
    EXPECT_TRUE(folder.Exists("ServerSelect.txt"));
}

}  // namespace
}  // namespace tavrin
