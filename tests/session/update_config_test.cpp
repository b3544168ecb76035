// The configuration download from the account service ("/api/file/content").
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "session/check_update_thread.h"
#include "tests/session/update_fixture.h"

namespace tavrin {
namespace {

using tavrin_test::LogCapture;
using tavrin_test::UpdateTest;

using UpdateConfig = UpdateTest;

// The permission bits of the file at `path`; -1 when there is none.
int ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// A process umask that lets files be made readable by all, as a host's usually is.
class UsualUmask {
public:
    UsualUmask() : previous_(::umask(022)) {}
    ~UsualUmask() { ::umask(previous_); }

private:
    const mode_t previous_;
};

TEST_F(UpdateConfig, NewFileIsWrittenAndAnUnchangedSignGetsNothing) {
    LogCapture log;
    UsualUmask umask;
    ASSERT_TRUE(UpdateConfigFile(tavrin_test::kUpdateToken));
    EXPECT_EQ(folder.Read("config.e"), sim.Account()->ConfigFileText());
    EXPECT_EQ(ModeOf(folder.File("config.e")), 0600);  // it may hold proxy user names and passwords
    EXPECT_TRUE(log.Has("Config.e update success.")) << log.All();
    EXPECT_EQ(GetServerListMgr().GetConfigFileSign(), sim.Account()->ConfigFileSign());

    log.Clear();
    EXPECT_FALSE(UpdateConfigFile(tavrin_test::kUpdateToken));
    EXPECT_FALSE(log.Has("Config.e update success.")) << log.All();
    EXPECT_EQ(SentSigns(), (std::vector<std::string>{"xxx", sim.Account()->ConfigFileSign()}));

    // The file reads back as the configuration in use.
    EXPECT_EQ(GetServerListMgr().ReloadConfig(), 0);
    EXPECT_TRUE(GetServerListMgr().IsConfigLoaded());
}

TEST_F(UpdateConfig, AFileReadableByOthersIsReplacedByAnOwnerOnlyOne) {
    UsualUmask umask;
    folder.Write("config.e", "an older library's configuration");
    ASSERT_EQ(::chmod(folder.File("config.e").c_str(), 0644), 0);
    ASSERT_TRUE(UpdateConfigFile(tavrin_test::kUpdateToken));
    EXPECT_EQ(folder.Read("config.e"), sim.Account()->ConfigFileText());
    EXPECT_EQ(ModeOf(folder.File("config.e")), 0600);
}

TEST_F(UpdateConfig, FileThatCannotBeWrittenIsAFailureAndLeavesNoTemporaryFile) {
    LogCapture log;
    const std::string missing = folder.Dir() + "no-such-folder/";
    GetServerListMgr().SetServerListPath(missing.c_str());
    EXPECT_FALSE(UpdateConfigFile(tavrin_test::kUpdateToken));
    EXPECT_TRUE(log.Has("Config.e write fail. path:" + missing + "config.e")) << log.All();
    EXPECT_FALSE(log.Has("Config.e update success.")) << log.All();

    // A folder that exists but holds a directory named "config.e": the rename fails, the file in
    // use stays, and the temporary file is gone.
    GetServerListMgr().SetServerListPath(folder.Dir().c_str());
    std::filesystem::create_directory(folder.File("config.e"));
    log.Clear();
    EXPECT_FALSE(UpdateConfigFile(tavrin_test::kUpdateToken));
    EXPECT_TRUE(log.Has("Config.e write fail.")) << log.All();
    for (const auto& entry : std::filesystem::directory_iterator(folder.Dir())) {
        EXPECT_NE(entry.path().filename().string().rfind("config.e.", 0), 0u) << entry.path();
    }
}

TEST_F(UpdateConfig, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        bool loggedIn;
        int refusal;  // 0: none
        size_t posts;
    };
    const Case cases[] = {
        {"no session: nothing is posted", false, 0, 0},
        {"service has no file", true, tavrin_sim::AccountService::kNoFileCode, 1},
        {"service error", true, 500, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.Log().Clear();
        sim.Account()->ClearRefusals();
        if (c.refusal != 0) sim.Account()->Refuse("/api/file/content", c.refusal, "refused");
        if (c.loggedIn) LogIn(); else GetLoginInfoMgr().Reset();
        EXPECT_FALSE(UpdateConfigFile(GetLoginInfoMgr().GetToken()));
        EXPECT_FALSE(folder.Exists("config.e"));
        EXPECT_EQ(SentSigns().size(), c.posts);
    }
}

}  // namespace
}  // namespace tavrin
