#pragma once
// Pieces of the failover and update tests: the simulator started in-process with a manager that
// reads its server list, scenarios that refuse nets, the current net of a type, and a loopback
// port whose connects time out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "sim/sim_service.h"
#include "tests/session/server_list_fixture.h"

namespace tavrin_test {

// The simulator on ephemeral loopback ports and a manager (not the process-wide one) loaded from
// the "ServerList.json" that the simulator writes into its data folder.
class SimWithManager {
public:
    explicit SimWithManager(tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default())
        : sim(std::move(scenario)) {
        std::string error;
        started = sim.Start(folder.Dir(), &error);
        EXPECT_TRUE(started) << error;
        manager = std::make_unique<tavrin::CServerListMgr>();
        manager->SetServerListPath(folder.Dir().c_str());
        EXPECT_EQ(manager->ReloadServerList(), 0);
    }
    ~SimWithManager() {
        manager.reset();  // writes "ServerSelect.txt" while the folder still exists
        sim.Stop();
    }

    // A fresh manager over the same data folder, as the next process would build it.
    std::unique_ptr<tavrin::CServerListMgr> ReloadedManager() const {
        auto next = std::make_unique<tavrin::CServerListMgr>();
        next->SetServerListPath(folder.Dir().c_str());
        EXPECT_EQ(next->ReloadServerList(), 0);
        return next;
    }

    ScratchFolder folder;
    tavrin_sim::SimService sim;
    bool started = false;
    std::unique_ptr<tavrin::CServerListMgr> manager;
};

// The default scenario with connects to the given (server type, net) pairs refused.
inline tavrin_sim::Scenario RefusingNets(std::vector<std::pair<int, int>> refused) {
    tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
    scenario.refusedNets = std::move(refused);
    return scenario;
}

// The net a connect to the type tries first.
inline int CurrentNet(tavrin::CServerListMgr& mgr, int type) {
    std::vector<tavrin::serveraddr> list;
    EXPECT_EQ(tavrin::GetServerAddrs(mgr, type, list), 0);
    return list.empty() ? 0 : list.front().Net;
}

// A loopback port that accepts nothing in time: its listener has a backlog of 0 and one pending
// connection fills it, so every further connect waits until its time-out.
class FullBacklogPort {
public:
    FullBacklogPort() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot set up the full-backlog listener";
            return;
        }
        port_ = ntohs(address.sin_port);
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ADD_FAILURE() << "cannot fill the backlog";
        }
    }
    ~FullBacklogPort() {
        if (filler_ >= 0) close(filler_);
        if (listener_ >= 0) close(listener_);
    }
    FullBacklogPort(const FullBacklogPort&) = delete;
    FullBacklogPort& operator=(const FullBacklogPort&) = delete;

    int port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

}  // namespace tavrin_test
