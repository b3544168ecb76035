// The server-list manager's construction values, data folder and simple accessors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include "core/md5.h"
#include "core/settings.h"
#include "server_list_fixture.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

using tavrin_test::ScratchFolder;

// Checks a manager that has no server list loaded: its starting values, the paths it derives from
// the data folder, the names of the server types and the sign of its config file. The folder given
// to SetServerListPath is the state behind the paths and the sign, so it has to be set before
// either is asked for. The update site comes from an environment variable instead, which must be
// set before the manager is constructed.
TEST(ServerListMgrTest, ConstructionValuesAndUpdateSiteFromSetting) {
    const char* variable = SettingVariable(Setting::UpdateHost);
    setenv(variable, "updates.test:8080", 1);
    CServerListMgr mgr;
    // Removed before the getters are called, so the URL below shows that the host was taken during
    // construction and kept.
    unsetenv(variable);

    EXPECT_EQ(mgr.GetCheckUrl(), "http://updates.test:8080/Vestra/TavrinAPI/ServerList/");
    EXPECT_EQ(mgr.GetServerListPath(), "./");
    EXPECT_EQ(mgr.GetServerListFilePath(), "./ServerList.json.e");
    EXPECT_EQ(mgr.GetConfigFilePath(), "./config.e");
    EXPECT_EQ(mgr.GetCheckSecond(), 300);
    EXPECT_EQ(mgr.GetCsqHeartSecond(), 40);
    EXPECT_EQ(mgr.GetSnapshotFrequence(), 3000);
    EXPECT_EQ(mgr.GetCsqLoginFrequence(), 1000);
    EXPECT_EQ(mgr.GetBlockcodeLimit(), 6);
    EXPECT_EQ(mgr.GetBlockcodeIndicatorLimit(), 15);
    EXPECT_EQ(mgr.GetChqSubsribeMaxCount(), 10);
    EXPECT_EQ(mgr.GetUseHttp(), -1);
    EXPECT_EQ(mgr.GetUseProxy(), 0);
    EXPECT_FALSE(mgr.GetUseInnerNet());
    EXPECT_FALSE(mgr.IsConfigLoaded());
    EXPECT_EQ(mgr.GetServerListVersion(), 0);
    EXPECT_TRUE(mgr.GetServerGroups().empty());
    // Nothing loaded: a type without a group has no nets, and the process's working folder is not
    // written at destruction because the list is empty.
    EXPECT_EQ(mgr.GetNetCount(kServerZBFW), 0);
}

// Backslashes become slashes and a closing slash is added only where it is missing, so a file name
// can be appended directly: "rel\sub\" gives "rel/sub/" and then "rel/sub/config.e".
TEST(ServerListMgrTest, DataFolderNormalisation) {
    struct Case {
        const char* folder;
        const char* dir;
    } cases[] = {
        {"D:\\data", "D:/data/"},
        {"D:/data/", "D:/data/"},
        {"", "./"},
        {"rel\\sub\\", "rel/sub/"},
        {"/tmp/x", "/tmp/x/"},
    };
    for (const Case& c : cases) {
        CServerListMgr mgr;
        mgr.SetServerListPath(c.folder);
        EXPECT_EQ(mgr.GetServerListPath(), c.dir) << c.folder;
        EXPECT_EQ(mgr.GetServerListFilePath(), std::string(c.dir) + "ServerList.json.e") << c.folder;
        EXPECT_EQ(mgr.GetConfigFilePath(), std::string(c.dir) + "config.e") << c.folder;
    }

    CServerListMgr mgr;
    mgr.SetServerListPath("D:\\data");
    // A null path leaves the folder as it was, unlike an empty one, which selects "./".
    mgr.SetServerListPath(nullptr);
    EXPECT_EQ(mgr.GetServerListPath(), "D:/data/");
}

TEST(ServerListMgrTest, ServerTypeNames) {
    struct Case {
        int type;
        const char* name;
    } cases[] = {
        {1, "DLFW"},  {2, "XTFW"},    {3, "ZBFW"},   {15, "SHHQWP"}, {19, "XDLFW"}, {22, "ZXGFW"},
        {201, "HLSFZ"}, {202, "HQXFW"}, {203, "CSDIN"}, {0, "None"},   {23, "None"},  {200, "None"},
        {204, "None"},  {-1, "None"},
    };
    // The numbers just outside the two ranges, 0, 23, 200 and 204, are the ones a wrong bound
    // would let through.
    for (const Case& c : cases) EXPECT_EQ(CServerListMgr::GetServerTypeName(c.type), c.name) << c.type;

    // Exactly 1-22 and 201-203, each with a name.
    std::vector<int> expected;
    for (int t = 1; t <= 22; ++t) expected.push_back(t);
    for (int t = 201; t <= 203; ++t) expected.push_back(t);
    // Comparing whole vectors also fixes the ascending order and rules out duplicates.
    EXPECT_EQ(AllServerTypes(), expected);
    for (int type : AllServerTypes()) EXPECT_STRNE(ServerTypeName(type), "None") << type;
}

TEST(ServerListMgrTest, ConfigFileSignIsMd5OfConfigInUseOrXxx) {
    ScratchFolder folder;
    CServerListMgr mgr;
    mgr.SetServerListPath(folder.Dir().c_str());
    // The fixed text "xxx" stands for a missing file only; an empty file gets the MD5 of zero
    // bytes.
    EXPECT_EQ(mgr.GetConfigFileSign(), "xxx");

    folder.Write("config.e", "abc");
    // The hash covers the bytes as they lie on disk: "abc" is no valid document, yet it has a
    // sign, so nothing is deciphered or parsed for it.
    EXPECT_EQ(mgr.GetConfigFileSign(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(mgr.GetConfigFileSign(), "900150983cd24fb0d6963f7d28e17f72");

    // The sign follows the file: other bytes of the same length, an empty file, no file, the
    // first bytes again.
    folder.Write("config.e", "abd");
    EXPECT_EQ(mgr.GetConfigFileSign(), Md5Hex("abd", 3));
    folder.Write("config.e", "");
    EXPECT_EQ(mgr.GetConfigFileSign(), "d41d8cd98f00b204e9800998ecf8427e");
    ASSERT_EQ(std::remove((folder.Dir() + "config.e").c_str()), 0);
    EXPECT_EQ(mgr.GetConfigFileSign(), "xxx");
    folder.Write("config.e", "abc");
    EXPECT_EQ(mgr.GetConfigFileSign(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace tavrin
