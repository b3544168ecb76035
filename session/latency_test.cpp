#include "session/latency_test.h"

#include <map>
#include <memory>
#include <vector>

#include "core/sock_conn.h"
#include "platform/clock.h"
#include "session/server_connect.h"

namespace tavrin {
namespace {

// The nets to test: for every type with more than one net, its non-backup nets, but only when
// there are at least two of them. Ascending by type, list order within a type.
std::vector<servernetinfo> CollectCandidates(CServerListMgr& mgr);

}  // namespace

// The body reads the copy of the net; never leave it running past the object.
CTestDelayThread::~CTestDelayThread() {
    StopMe();
    WaitThreadStop();
}

int CTestDelayThread::ThreadStart() {
    const int code = CBaseThread::ThreadStart();
    if (code != 0) delay_.store(kFailedDelayMs);
    return code;
}

// Runs on the test's own thread.
unsigned CTestDelayThread::DoThreadProc() {
    const int timeoutSec = ConnectTimeoutSeconds(Timing::LatencyTestConnectTimeoutMs);
    uint64_t sum = 0;
    int counted = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (IsStop()) break;
        const uint32_t t0 = GetTickCount32();
        CSockConn conn;
        conn.sendTimeoutSec = timeoutSec;
        conn.recvTimeoutSec = timeoutSec;
        if (ConnectSock(conn, info_.Host.c_str(), info_.Port, timeoutSec) != kConnectOk) {
            delay_.store(kFailedDelayMs);
            CloseSock(conn);
            return 0;
        }
        const uint32_t t1 = GetTickCount32();
        if (t1 > t0) {
            sum += t1 - t0;
            ++counted;
        }
        CloseSock(conn);
    }
    if (counted > 0) delay_.store(static_cast<int>(sum / static_cast<uint64_t>(counted)));
    return 0;
}

void SelectFastestNets(CServerListMgr& mgr) {
    const std::vector<servernetinfo> candidates = CollectCandidates(mgr);
    if (candidates.empty()) return;

    std::vector<std::unique_ptr<CTestDelayThread>> tests;
    tests.reserve(candidates.size());
    for (const servernetinfo& candidate : candidates) tests.push_back(std::make_unique<CTestDelayThread>(candidate));
    for (auto& test : tests) test->ThreadStart();
    for (auto& test : tests) test->WaitThreadStop();

    // type -> (Net number, delay) of its best net; strictly smaller delays win, so ties keep the first.
    std::map<int, std::pair<int, int>> best;
    for (const auto& test : tests) {
        const int type = test->Info().Type;
        auto found = best.find(type);
        if (found == best.end() || test->Delay() < found->second.second) {
            best[type] = {test->Info().Net, test->Delay()};
        }
    }
    tests.clear();

    std::map<int, int> netByType;
    for (const auto& [type, choice] : best) netByType[type] = choice.first;
    mgr.SelectNets(netByType);
    mgr.WriteServerSelect();
}

namespace {

std::vector<servernetinfo> CollectCandidates(CServerListMgr& mgr) {
    std::vector<servernetinfo> candidates;
    for (const auto& [type, group] : mgr.GetServerGroups()) {
        if (group.Nets.size() <= 1) continue;
        std::vector<servernetinfo> active;
        for (const servernetinfo& net : group.Nets) {
            if (!net.BAK) active.push_back(net);
        }
        if (active.size() >= 2) candidates.insert(candidates.end(), active.begin(), active.end());
    }
    return candidates;
}

}  // namespace
}  // namespace tavrin
