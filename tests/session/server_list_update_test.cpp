// The server list against the simulated service: the version check and download from its update
// site, and the documents it writes into its data folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "core/settings.h"
#include "server_list_fixture.h"
#include "session/server_files.h"
#include "session/server_list_mgr.h"
#include "sim/account_service.h"
#include "sim/sim_service.h"
#include "sim/update_site.h"
#include "sim/web_service.h"

namespace tavrin {
namespace {

using tavrin_test::DocumentJson;
using tavrin_test::LogCapture;
using tavrin_test::ScratchFolder;
using tavrin_test::ServerJson;

// A started simulator and a client manager whose update site is the simulator's (through the
// update-host setting) and whose data folder holds a server list of version 118.
class ServerListUpdateTest : public ::testing::Test {
protected:
    // The manager is built while the update-host variable names the simulator, and the variable is
    // put back straight afterwards, so the host must be taken over in the constructor. Building
    // the manager before setenv would aim its checks at another site.
    void SetUp() override {
        ASSERT_TRUE(sim_.Start(simFolder_.Dir()));
        const char* variable = SettingVariable(Setting::UpdateHost);
        const char* previous = getenv(variable);
        // The text is copied because setenv may overwrite or move what getenv's pointer refers to.
        const std::string saved = previous != nullptr ? previous : "";
        setenv(variable, sim_.Update()->Host().c_str(), 1);
        mgr_ = std::make_unique<CServerListMgr>();
        // An unset variable and an empty one are different states, so the one that was absent is
        // removed again and not set to "".
        if (previous != nullptr) {
            setenv(variable, saved.c_str(), 1);
        } else {
            unsetenv(variable);
        }
        mgr_->SetServerListPath(clientFolder_.Dir().c_str());
        // The enciphered text is kept byte for byte, so later tests can tell an untouched file
        // from a rewritten one by plain comparison.
        localFile_ = EncipherDocumentText(
            DocumentJson(ServerJson(3, 1, "10.0.0.1", 9001), ",\"ServerListVersion\":118"));
        clientFolder_.Write("ServerList.json.e", localFile_);
        ASSERT_EQ(mgr_->ReloadServerList(), 0);
        ASSERT_EQ(mgr_->GetServerListVersion(), 118);
    }
    void TearDown() override {
        mgr_.reset();
        sim_.Stop();
    }

    // Gives an empty string when the list has no group of this type; a group that exists must hold
    // at least one address, since front() needs one.
    std::string FirstHost(int type) const {
        const auto groups = mgr_->GetServerGroups();
        auto it = groups.find(type);
        return it == groups.end() ? std::string() : it->second.Nets.front().Host;
    }

    // Members are destroyed in reverse order, so both folders outlive the service and the manager
    // that use them.
    ScratchFolder simFolder_;
    ScratchFolder clientFolder_;
    tavrin_sim::SimService sim_;
    std::unique_ptr<CServerListMgr> mgr_;
    std::string localFile_;
};

TEST_F(ServerListUpdateTest, NewerListIsDownloadedDecipheredAndApplied) {
    const std::string newer = DocumentJson(ServerJson(3, 1, "10.0.0.2", 9002) + "," + ServerJson(19, 1, "10.0.0.3", 9003),
                                           ",\"ServerListVersion\":120,\"CheckSecond\":600");
    sim_.Update()->SetServerList(newer);
    // The version page and the list are set separately: the page's 120 against the 118 in use
    // starts the download, while the list's own number counts only after the reload.
    sim_.Update()->SetVersion("120");

    LogCapture log;
    ASSERT_TRUE(mgr_->CheckServerListVersion());
    EXPECT_TRUE(log.Has("]:ServerList has a new version [120], now is [118], updating ServerList...\n")) << log.All();
    EXPECT_NE(clientFolder_.Read("ServerList.json.e"), localFile_);
    EXPECT_EQ(mgr_->GetServerListVersion(), 118);  // in use only once reloaded

    ASSERT_EQ(mgr_->ReloadServerList(), 0);
    EXPECT_EQ(mgr_->GetServerListVersion(), 120);
    EXPECT_EQ(FirstHost(3), "10.0.0.2");
    EXPECT_EQ(FirstHost(19), "10.0.0.3");
    EXPECT_EQ(mgr_->GetCheckSecond(), 600);
}

TEST_F(ServerListUpdateTest, SameOlderOrUnusableVersionChangesNothing) {
    // The list on offer claims version 999 and another host, so a download made by mistake would
    // show in the file and after the final reload.
    sim_.Update()->SetServerList(DocumentJson(ServerJson(3, 1, "10.0.0.9", 1), ",\"ServerListVersion\":999"));
    struct Case {
        const char* version;
        bool pageNotFound;
        const char* logged;  // the one line expected, or null for none at all
    } cases[] = {
        {"118", false, nullptr},
        {"117", false, nullptr},
        {"0", false, nullptr},
        {"120", true, nullptr},
        {"120\n", false, "]:version is not a digit :120\n"},
        {" 120", false, "]:version is not a digit : 120\n"},
        {"99999999999", false, "]:version is not a digit :99999999999\n"},
        {"-5", false, "]:version is not a digit :-5\n"},
    };
    // 118, 117 and 0 are well-formed but not newer, and a missing page is no version at all; these
    // four stay silent. 99999999999 consists of digits only, yet it is beyond a 32-bit int
    // (2147483647) and is reported like the malformed texts.
    for (const Case& c : cases) {
        sim_.Update()->SetVersion(c.version);
        sim_.Update()->SetPageNotFound(c.pageNotFound);
        LogCapture log;
        EXPECT_FALSE(mgr_->CheckServerListVersion()) << c.version;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Has(c.logged)) << log.All();
        } else {
            EXPECT_EQ(log.All(), "") << c.version;
        }
        EXPECT_EQ(clientFolder_.Read("ServerList.json.e"), localFile_) << c.version;
        EXPECT_FALSE(clientFolder_.Exists("ServerList.json.e.tmp")) << c.version;
    }
    ASSERT_EQ(mgr_->ReloadServerList(), 0);
    EXPECT_EQ(mgr_->GetServerListVersion(), 118);
    EXPECT_EQ(FirstHost(3), "10.0.0.1");
}

TEST_F(ServerListUpdateTest, UnreachableSiteReportsNoUpdate) {
    sim_.Update()->Stop();
    EXPECT_FALSE(mgr_->CheckServerListVersion());
    EXPECT_EQ(clientFolder_.Read("ServerList.json.e"), localFile_);
}

TEST_F(ServerListUpdateTest, DownloadedListThatDoesNotDecipherIsRefused) {
    sim_.Update()->SetServerListFileText("this is no cipher text of a server list");
    sim_.Update()->SetVersion("120");
    // The check succeeds although the text is useless: it goes by the version page, and the
    // content is first judged by the reload.
    ASSERT_TRUE(mgr_->CheckServerListVersion());

    LogCapture log;
    EXPECT_EQ(mgr_->ReloadServerList(), kConfigFileError);
    EXPECT_TRUE(log.Has("]:file is not json,parse fail.\n")) << log.All();
    // The file on disk is already replaced at this point, but the failed reload leaves the earlier
    // list in use.
    EXPECT_EQ(mgr_->GetServerListVersion(), 118);
    EXPECT_EQ(FirstHost(3), "10.0.0.1");
}

TEST_F(ServerListUpdateTest, ClientReadsTheDocumentsTheSimulatorWrites) {
    // This manager is built after SetUp put the update-host variable back, and it reads the
    // simulator's own folder instead of the client's.
    CServerListMgr mgr;
    mgr.SetServerListPath(simFolder_.Dir().c_str());
    ASSERT_EQ(mgr.ReloadServerList(), 0);
    EXPECT_EQ(mgr.GetCheckUrl(), sim_.Update()->CheckUrl());

    const auto groups = mgr.GetServerGroups();
    for (int type : {2, 3, 19}) {
        // The count is asserted first because at() throws for a missing type; the size comparison
        // then catches lost or surplus addresses before the ports are matched by net number.
        ASSERT_EQ(groups.count(type), 1u) << type;
        const auto nets = sim_.Nets(type);
        ASSERT_EQ(groups.at(type).Nets.size(), nets.size()) << type;
        for (const servernetinfo& net : groups.at(type).Nets) {
            EXPECT_EQ(net.Host, "127.0.0.1");
            EXPECT_EQ(net.Port, sim_.Port(type, net.Net)) << type << "/" << net.Net;
        }
    }
    ASSERT_EQ(groups.count(202), 1u);
    EXPECT_EQ(groups.at(202).Nets[0].URL, sim_.Account()->HttpsUrl());
    ASSERT_EQ(groups.count(203), 1u);
    EXPECT_EQ(groups.at(203).Nets[0].URL, sim_.Web()->Url());
    EXPECT_TRUE(mgr.GetHuShenTypes().count(1));
    // Starts at a value that cannot pass, so the call has to write the index itself.
    int index = -1;
    EXPECT_TRUE(mgr.FindCsqPrefixIndex("SH", index));
    EXPECT_EQ(index, 1);

    ASSERT_EQ(mgr.ReloadConfig(), 0);
    EXPECT_TRUE(mgr.IsConfigLoaded());
    EXPECT_EQ(mgr.GetNetCount(3), static_cast<int>(sim_.Nets(3).size()));
}

}  // namespace
}  // namespace tavrin
