// The data folder's files: plain and enciphered documents, the reload operations and
// "ServerSelect.txt".
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "interface/TavrinAPI.h"
#include "platform/codepage.h"
#include "server_list_fixture.h"
#include "tests/file_size_limit.h"
#include "session/server_files.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

using tavrin_test::DocumentJson;
using tavrin_test::LogCapture;
using tavrin_test::ScratchFolder;
using tavrin_test::ServerJson;

// Drives the server-list manager and its helper functions through real files in a scratch folder,
// judging them by return codes, getters, captured log lines and the bytes left on disk. A document
// is written as a server list or a config, a reload turns it into groups by server type, and the
// current net of each group goes out to and comes back from ServerSelect.txt. The fixture ties one
// manager to one folder, and tests that need an independent start build their own pair. Within one
// manager the order of calls matters, since reading a config switches the server list off.
class ServerListFilesTest : public ::testing::Test {
protected:
    // Set before any reload, because a new manager uses "./" and would otherwise work on the files
    // of the process's own folder.
    ServerListFilesTest() { mgr_.SetServerListPath(folder_.Dir().c_str()); }

    // The host of the first net of a type, empty when the type has no group.
    std::string FirstHost(const CServerListMgr& mgr, int type) const {
        // Taken into a local, so the iterator stays valid until the host has been copied into the
        // returned string.
        const auto groups = mgr.GetServerGroups();
        auto it = groups.find(type);
        // front() has no meaning on an empty container, so this relies on a group in the map
        // holding at least one net.
        return it == groups.end() ? std::string() : it->second.Nets.front().Host;
    }

    // Declared ahead of mgr_ so that it is destroyed after it: a manager with a non-empty list
    // writes ServerSelect.txt from its destructor and still needs the folder then.
    ScratchFolder folder_;
    CServerListMgr mgr_;
};

// The two files name different hosts, so the host found tells which of them was read.
TEST_F(ServerListFilesTest, PlainFileWinsOverEncipheredOne) {
    struct Case {
        const char* enciphered;
        const char* plain;
        // A pointer to member lets one loop run either reload. The call below needs its inner
        // parentheses because a call binds tighter than ".*".
        int (CServerListMgr::*reload)();
    } cases[] = {
        {"ServerList.json.e", "ServerList.json", &CServerListMgr::ReloadServerList},
        {"config.e", "config", &CServerListMgr::ReloadConfig},
    };
    for (const Case& c : cases) {
        // A new folder and manager for each case, so that neither files nor groups of the first
        // document can answer for the second.
        ScratchFolder folder;
        CServerListMgr mgr;
        mgr.SetServerListPath(folder.Dir().c_str());
        folder.Write(c.enciphered, EncipherDocumentText(DocumentJson(ServerJson(3, 1, "10.0.0.2", 2))));
        // The byte order mark, the blank and the line break ahead of the opening brace have to be
        // skipped before the text can parse.
        folder.Write(c.plain, "\xEF\xBB\xBF \r\n" + DocumentJson(ServerJson(3, 1, "10.0.0.1", 1)));
        ASSERT_EQ((mgr.*c.reload)(), 0) << c.plain;
        EXPECT_EQ(FirstHost(mgr, 3), "10.0.0.1") << c.plain;

        // Without the plain file the enciphered one is deciphered and read.
        std::filesystem::remove(folder.File(c.plain));
        ASSERT_EQ((mgr.*c.reload)(), 0) << c.enciphered;
        EXPECT_EQ(FirstHost(mgr, 3), "10.0.0.2") << c.enciphered;
    }
}

// The return code is the same for a text that is not JSON, a file that cannot be read and a file
// that is absent, so only the log line tells them apart. In the second case the deciphering
// succeeds and the text then breaks off inside the array.
TEST_F(ServerListFilesTest, UnreadableDocumentsAreConfigurationErrors) {
    struct Case {
        const char* name;
        std::string bytes;  // empty: a folder of that name instead of a file
        const char* logged;
    } cases[] = {
        {"config.e", "not base64 cipher text at all", "file is not json,parse fail."},
        {"config.e", EncipherDocumentText("{\"ServerList\":["), "file is not json,parse fail."},
        {"config", "", "Local config file read fail."},
        {"config.e", "", "Local config.e file read fail."},
    };
    for (const Case& c : cases) {
        ScratchFolder folder;
        CServerListMgr mgr;
        mgr.SetServerListPath(folder.Dir().c_str());
        if (c.bytes.empty()) {
            // A folder is found under the name but cannot be read as a file. That gives the read
            // failure instead of the message for a missing file, without relying on file
            // permissions.
            std::filesystem::create_directory(folder.File(c.name));
        } else {
            folder.Write(c.name, c.bytes);
        }
        LogCapture log;
        EXPECT_EQ(mgr.ReloadConfig(), kConfigFileError) << c.name;
        EXPECT_TRUE(log.Has(c.logged)) << log.All();
        EXPECT_TRUE(mgr.GetServerGroups().empty());
    }

    LogCapture log;
    // The fixture's folder is still empty here. The log names the enciphered file because that is
    // the one a reload falls back to when the plain one is absent.
    EXPECT_EQ(mgr_.ReloadServerList(), kConfigFileError);
    EXPECT_TRUE(log.Has("]:ServerList.json.e file does not exit. path:" + folder_.File("ServerList.json.e") + "\n"))
        << log.All();
    EXPECT_EQ(mgr_.ReloadConfig(), kConfigFileError);
    EXPECT_TRUE(log.Has("]:config.e file does not exit. path:" + folder_.File("config.e") + "\n")) << log.All();
    // An absent config does not count as loaded, unlike one that is read and then refused.
    EXPECT_FALSE(mgr_.IsConfigLoaded());
}

TEST_F(ServerListFilesTest, DocumentTextsReachCallersInTheAnsiCodePage) {
    // "中" in UTF-8 in the file; GBK D6 D0 under code page 936.
    folder_.Write("config", DocumentJson("{\"Type\":3,\"Host\":\"h\",\"Name\":\"\xE4\xB8\xAD\"}"));
    struct Case {
        const char* codePage;
        const char* name;
    } cases[] = {{"65001", "\xE4\xB8\xAD"}, {"936", "\xD6\xD0"}};
    // One manager reads one unchanged file twice, so the code page has to be looked up at each
    // reload and a text converted earlier must not be used again under another page.
    for (const Case& c : cases) {
        setenv("TAVRIN_ANSI_CODEPAGE", c.codePage, 1);
        ASSERT_EQ(mgr_.ReloadConfig(), 0);
        EXPECT_EQ(mgr_.GetServerGroups().at(3).Nets[0].Name, c.name) << c.codePage;
    }
    // The environment belongs to the whole process, so the variable must not stay set for the
    // tests that follow.
    unsetenv("TAVRIN_ANSI_CODEPAGE");
}

TEST_F(ServerListFilesTest, ServerListIsIgnoredOnceConfigHasBeenRead) {
    folder_.Write("ServerList.json", DocumentJson(ServerJson(3, 1, "10.0.0.1", 1), ",\"ServerListVersion\":118"));
    ASSERT_EQ(mgr_.ReloadServerList(), 0);
    EXPECT_EQ(mgr_.GetServerListVersion(), 118);
    // The reload creates this file by itself. The check at the end of the test, that the file
    // stays absent, proves something only because a working reload would bring it back.
    ASSERT_TRUE(folder_.Exists("ServerSelect.txt"));

    // A configuration that is read but refused still counts as read.
    folder_.Write("config", "{broken");
    EXPECT_EQ(mgr_.ReloadConfig(), kConfigFileError);
    EXPECT_TRUE(mgr_.IsConfigLoaded());

    folder_.Write("config", DocumentJson(ServerJson(3, 1, "10.0.0.7", 1), ",\"ServerListVersion\":300"));
    ASSERT_EQ(mgr_.ReloadConfig(), 0);
    EXPECT_EQ(mgr_.GetServerListVersion(), 118);  // only the server list sets the version
    EXPECT_EQ(FirstHost(mgr_, 3), "10.0.0.7");

    // From now on the server list is not read, and no file is touched.
    std::filesystem::remove(folder_.File("ServerSelect.txt"));
    folder_.Write("ServerList.json", DocumentJson(ServerJson(3, 1, "10.0.0.9", 1)));
    EXPECT_EQ(mgr_.ReloadServerList(), 0);
    EXPECT_EQ(FirstHost(mgr_, 3), "10.0.0.7");
    EXPECT_FALSE(folder_.Exists("ServerSelect.txt"));
}

// A configuration read again with the same text is still applied as a whole: the current nets come
// from "ServerSelect.txt" as saved at the reload's start, failure counts are reset, and a changed
// text is read anew.
TEST_F(ServerListFilesTest, RepeatedConfigTextIsAppliedAgainAndChangedTextReadAnew) {
    const std::string twoNets = ServerJson(3, 1, "10.0.3.1", 1) + "," + ServerJson(3, 2, "10.0.3.2", 2);
    folder_.Write("config", DocumentJson(twoNets, ",\"CheckSecond\":120"));
    ASSERT_EQ(mgr_.ReloadConfig(), 0);
    // Moves type 3 from index 0 to index 1 and counts one failure, so the reload has a position to
    // keep and a counter to clear.
    mgr_.SwitchToNextNet(3);
    mgr_.CountRequestFailure(3, TK_ERR_NET_RECV);
    ASSERT_EQ(mgr_.GetServerGroups().at(3).FailureCount, 1);

    // Empties the saved nets behind the manager's back. A reload that read this file before saving
    // its own state would lose the move and put CurrentNet back to 0.
    folder_.Write("ServerSelect.txt", "{\"ServerSelect\":[]}\n");
    ASSERT_EQ(mgr_.ReloadConfig(), 0);
    EXPECT_EQ(mgr_.GetServerGroups().at(3).CurrentNet, 1) << "the moved net is saved and read back";
    EXPECT_EQ(folder_.Read("ServerSelect.txt"), "{\"ServerSelect\":[{\"Net\":2,\"Type\":3}]}\n");
    EXPECT_EQ(mgr_.GetServerGroups().at(3).FailureCount, 0);
    EXPECT_EQ(mgr_.GetCheckSecond(), 120);

    folder_.Write("config", DocumentJson(twoNets, ",\"CheckSecond\":240"));
    ASSERT_EQ(mgr_.ReloadConfig(), 0);
    EXPECT_EQ(mgr_.GetCheckSecond(), 240);

    // The JSON itself is well formed, so the refusal comes from the value of the added member and
    // not from parsing.
    folder_.Write("config", DocumentJson(twoNets, ",\"JJGZSupportType\":7"));
    EXPECT_EQ(mgr_.ReloadConfig(), kConfigFileError);
    EXPECT_EQ(mgr_.GetCheckSecond(), 240) << "a refused document leaves the manager as it was";
}

// The file stores net numbers while CurrentNet is a position in the group. Net 3 of type 3
// therefore comes back as index 2, and net 4, the single net of type 19, as index 0.
TEST_F(ServerListFilesTest, ServerSelectRoundTrip) {
    const std::string servers = ServerJson(2, 1, "10.0.2.1", 1) + "," + ServerJson(2, 2, "10.0.2.2", 2) + "," +
                                ServerJson(3, 1, "10.0.3.1", 1) + "," + ServerJson(3, 2, "10.0.3.2", 2) + "," +
                                ServerJson(3, 3, "10.0.3.3", 3) + "," + ServerJson(19, 4, "10.0.19.4", 4);
    folder_.Write("ServerList.json", DocumentJson(servers));
    ASSERT_EQ(mgr_.ReloadServerList(), 0);
    mgr_.SwitchToNet(2, 2);
    mgr_.SwitchToNet(3, 3);
    // Called by hand because mgr_ lives until the test ends, so its destructor has not saved the
    // moves when the second manager reads the file.
    mgr_.WriteServerSelect();
    // The entries stand in ascending order of type, with the members of each in alphabetical
    // order, no blanks and one closing newline.
    EXPECT_EQ(folder_.Read("ServerSelect.txt"),
              "{\"ServerSelect\":[{\"Net\":2,\"Type\":2},{\"Net\":3,\"Type\":3},{\"Net\":4,\"Type\":19}]}\n");

    CServerListMgr next;
    next.SetServerListPath(folder_.Dir().c_str());
    ASSERT_EQ(next.ReloadServerList(), 0);
    const auto groups = next.GetServerGroups();
    EXPECT_EQ(groups.at(2).CurrentNet, 1);
    EXPECT_EQ(groups.at(3).CurrentNet, 2);
    EXPECT_EQ(groups.at(19).CurrentNet, 0);
}

// The manager knows what the text it last read stands for; a file changed beside it is still read
// for what it holds, back and forth.
TEST_F(ServerListFilesTest, ServerSelectChangedBesideTheManagerIsReadForWhatItHolds) {
    folder_.Write("ServerList.json",
                  DocumentJson(ServerJson(3, 1, "10.0.3.1", 1) + "," + ServerJson(3, 2, "10.0.3.2", 2)));
    ASSERT_EQ(mgr_.ReloadServerList(), 0);
    const std::string first = "{\"ServerSelect\":[{\"Net\":1,\"Type\":3}]}\n";
    const std::string second = "{\"ServerSelect\":[{\"Net\":2,\"Type\":3}]}\n";
    // The first text comes round again on purpose. Both texts have the same length and are written
    // in quick succession, so file size alone cannot show the change and the time stamp may not
    // either.
    for (const auto& [text, net] : {std::make_pair(first, 1), std::make_pair(second, 2), std::make_pair(first, 1)}) {
        folder_.Write("ServerSelect.txt", text);
        ASSERT_EQ(mgr_.ReadServerSelect(), 0);
        EXPECT_EQ(mgr_.GetServerSelect(), (std::map<int, int>{{3, net}})) << text;
    }
    folder_.Write("ServerSelect.txt", "not json");
    // A failed read also drops the net remembered from the last pass, so no stale entry for type 3
    // survives.
    EXPECT_EQ(mgr_.ReadServerSelect(), 1);
    EXPECT_TRUE(mgr_.GetServerSelect().empty());
}

// "ServerSelect.txt" is replaced whole or not at all: a reader of the old file (a second link to
// it) keeps its bytes, and a write that fails (a file-size limit stands in for a full disk) leaves
// the file as it was and is logged.
TEST_F(ServerListFilesTest, ServerSelectIsReplacedWholeOrLeftAsItWas) {
    folder_.Write("ServerList.json",
                  DocumentJson(ServerJson(2, 1, "10.0.2.1", 1) + "," + ServerJson(2, 2, "10.0.2.2", 2)));
    ASSERT_EQ(mgr_.ReloadServerList(), 0);
    folder_.Write("ServerSelect.txt", "old nets");
    // A hard link shares the file's inode: writing in place would change both names, while a new
    // file put under the old name leaves "reader" with the old bytes.
    ASSERT_EQ(::link(folder_.File("ServerSelect.txt").c_str(), folder_.File("reader").c_str()), 0);
    mgr_.SwitchToNet(2, 2);
    mgr_.WriteServerSelect();
    const std::string second = "{\"ServerSelect\":[{\"Net\":2,\"Type\":2}]}\n";
    EXPECT_EQ(folder_.Read("ServerSelect.txt"), second);
    EXPECT_EQ(folder_.Read("reader"), "old nets");

    LogCapture log;
    // Back to net 1, so the text to be written differs from the one on disk. With equal texts the
    // check of the bytes could not tell a failed write from a successful one.
    mgr_.SwitchToNet(2, 1);
    {
        // Eight bytes are fewer than the text needs, so the write cannot complete. The inner block
        // ends the limit's lifetime before the file and the log are checked.
        tavrin_test::FileSizeLimit fullDisk(8);
        mgr_.WriteServerSelect();
    }
    EXPECT_EQ(folder_.Read("ServerSelect.txt"), second);
    EXPECT_EQ(log.Count("Failed to write " + folder_.File("ServerSelect.txt")), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.Dir()), {}), 3)
        << "the list, the file and its reader; nothing left beside them";
}

// The same document with the same remembered nets gives the same built groups: applied again, they
// still bring back the current nets and failure counts they were built with.
TEST_F(ServerListFilesTest, SameGroupsAppliedAgainUndoFailoverMoves) {
    const std::string document =
        DocumentJson(ServerJson(3, 1, "10.0.3.1", 1) + "," + ServerJson(3, 2, "10.0.3.2", 2), ",\"CheckSecond\":120");
    ASSERT_EQ(mgr_.ParseConfigJson(document), 0);
    mgr_.SwitchToNextNet(3);
    mgr_.CountRequestFailure(3, TK_ERR_NET_RECV);
    ASSERT_EQ(mgr_.GetServerGroups().at(3).CurrentNet, 1);
    ASSERT_EQ(mgr_.GetServerGroups().at(3).FailureCount, 1);

    // ParseConfigJson does not save the moved net first, as ReloadConfig does. The remembered nets
    // are thus the same as at the first call, and CurrentNet goes from 1 back to 0.
    ASSERT_EQ(mgr_.ParseConfigJson(document), 0);
    const servernetgroup group = mgr_.GetServerGroups().at(3);
    EXPECT_EQ(group.CurrentNet, 0);
    EXPECT_EQ(group.FailureCount, 0);
    ASSERT_EQ(group.Nets.size(), 2u);
    EXPECT_EQ(group.Nets[1].Host, "10.0.3.2");
    EXPECT_EQ(mgr_.GetCheckSecond(), 120);
}

// A file's text is made once for its kept bytes, and again under other settings.
TEST(DocumentTextTest, MadeOnceForTheSameBytesAndSettings) {
    const auto plain = std::make_shared<const std::string>(DocumentJson(ServerJson(3, 1, "10.0.0.2", 2)));
    const DocumentText text = MakeDocumentText(DocumentKind::Config, plain, false);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, *plain);
    // Compares the handles and not the texts, so the very object made by the first call has to
    // come back.
    EXPECT_EQ(MakeDocumentText(DocumentKind::Config, plain, false), text);
    // The bytes are recognised by the shared object that holds them, not by content: an equal copy
    // in another object gets a text of its own.
    EXPECT_NE(MakeDocumentText(DocumentKind::Config, std::make_shared<const std::string>(*plain), false), text);
    // One byte above the limit, so two calls with the same object make two separate texts.
    const auto large = std::make_shared<const std::string>(FileSnapshots::kMaxFileBytes + 1, ' ');
    EXPECT_NE(MakeDocumentText(DocumentKind::Config, large, false), MakeDocumentText(DocumentKind::Config, large, false))
        << "a file too large to be kept is not remembered";

    const auto enciphered = std::make_shared<const std::string>(EncipherDocumentText(*plain));
    const DocumentText deciphered = MakeDocumentText(DocumentKind::Config, enciphered, true);
    EXPECT_EQ(*deciphered, *plain);
    EXPECT_EQ(MakeDocumentText(DocumentKind::Config, enciphered, true), deciphered);
    // The enciphered bytes stay the same and only the key changes. A text remembered for the bytes
    // alone would wrongly return the one deciphered before.
    setenv("TAVRIN_CONFIG_AES_KEY", "0123456789abcdef0123456789abcdef", 1);
    const DocumentText otherKey = MakeDocumentText(DocumentKind::Config, enciphered, true);
    unsetenv("TAVRIN_CONFIG_AES_KEY");
    EXPECT_NE(*otherKey, *plain);

    const auto chinese = std::make_shared<const std::string>("{\"Name\":\"\xE4\xB8\xAD\"}");
    setenv("TAVRIN_ANSI_CODEPAGE", "936", 1);
    const DocumentText gbk = MakeDocumentText(DocumentKind::ServerList, chinese, false);
    setenv("TAVRIN_ANSI_CODEPAGE", "65001", 1);
    const DocumentText utf8 = MakeDocumentText(DocumentKind::ServerList, chinese, false);
    unsetenv("TAVRIN_ANSI_CODEPAGE");
    EXPECT_EQ(*gbk, "{\"Name\":\"\xD6\xD0\"}");
    EXPECT_EQ(*utf8, *chinese);
}

TEST_F(ServerListFilesTest, ReloadSavesFailoverMovesBeforeReading) {
    folder_.Write("ServerList.json",
                  DocumentJson(ServerJson(3, 1, "10.0.3.1", 1) + "," + ServerJson(3, 2, "10.0.3.2", 2)));
    ASSERT_EQ(mgr_.ReloadServerList(), 0);
    mgr_.SwitchToNet(3, 2);
    mgr_.CountRequestFailure(3, TK_ERR_NET_RECV);
    mgr_.CountRequestFailure(3, TK_ERR_NET_RECV);
    ASSERT_EQ(mgr_.GetServerGroups().at(3).FailureCount, 2);
    // ServerSelect.txt has to receive net 2 before it is read back, or the group would return to
    // index 0. Failure counts are not part of that file, so the two failures are gone afterwards.
    ASSERT_EQ(mgr_.ReloadServerList(), 0);
    const servernetgroup group = mgr_.GetServerGroups().at(3);
    EXPECT_EQ(group.CurrentNet, 1);
    EXPECT_EQ(group.FailureCount, 0);
}

// Code 1 means the text is not JSON, and code 2 that it is JSON without a non-empty "ServerSelect"
// array. Code 0 is also given when some of the entries had to be dropped.
TEST_F(ServerListFilesTest, ReadServerSelectCodesAndEntries) {
    struct Case {
        std::string text;
        int code;
        // Net by type. The long case drops seven entries: types 204 and 0, which are no server
        // types, a net of 0, a missing net, a net given as a string, a type given as an array, and
        // the bare 4. Type 1 appears twice with nets 1 and 5, and the later one wins.
        std::map<int, int> remembered;
    } cases[] = {
        {"not json", 1, {}},
        {"{}", 2, {}},
        {"{\"ServerSelect\":[]}", 2, {}},
        {"{\"ServerSelect\":5}", 2, {}},
        {"[1,2]", 2, {}},
        {"\xEF\xBB\xBF{\"ServerSelect\":[{\"Net\":2,\"Type\":3}]}", 0, {{3, 2}}},
        {"{\"ServerSelect\":[{\"Net\":2,\"Type\":204},{\"Net\":0,\"Type\":3},{\"Type\":5},{\"Net\":1,\"Type\":0},"
         "{\"Net\":\"2\",\"Type\":6},{\"Net\":2,\"Type\":[7]},4,{\"Net\":3,\"Type\":203},{\"Net\":1,\"Type\":1},"
         "{\"Net\":5,\"Type\":1}]}",
         0,
         {{1, 5}, {203, 3}}},
    };
    // No server list is loaded here, so the remembered nets come from the file alone and need no
    // matching group. Each read replaces the whole map: the {3, 2} of one case is gone in the
    // next.
    for (const Case& c : cases) {
        folder_.Write("ServerSelect.txt", c.text);
        EXPECT_EQ(mgr_.ReadServerSelect(), c.code) << c.text;
        EXPECT_EQ(mgr_.GetServerSelect(), c.remembered) << c.text;
    }

    // No file yet is the usual case, not an error.
    std::filesystem::remove(folder_.File("ServerSelect.txt"));
    // The nets left by the last case must go as well, so a missing file clears the map while still
    // returning 0.
    EXPECT_EQ(mgr_.ReadServerSelect(), 0);
    EXPECT_TRUE(mgr_.GetServerSelect().empty());
}

TEST_F(ServerListFilesTest, MisspeltServerSelectIsMovedAndUsed) {
    // Both spellings are present with different nets, which shows that the misspelt file wins and
    // takes the place of the other.
    folder_.Write("ServerSelect.txt", "{\"ServerSelect\":[{\"Net\":1,\"Type\":3}]}");
    folder_.Write("ServerSelcet.txt", "{\"ServerSelect\":[{\"Net\":2,\"Type\":3}]}");
    EXPECT_EQ(mgr_.ReadServerSelect(), 0);
    EXPECT_EQ(mgr_.GetServerSelect(), (std::map<int, int>{{3, 2}}));
    EXPECT_FALSE(folder_.Exists("ServerSelcet.txt"));
    EXPECT_TRUE(folder_.Exists("ServerSelect.txt"));
}

// A reload takes what its first write left in "ServerSelect.txt" as what it reads back, but a
// misspelt file moved over it in between is read for what it holds, and the groups of the same
// document follow the nets that file names.
TEST_F(ServerListFilesTest, ReloadFollowsAMisspeltServerSelectMovedInBetween) {
    folder_.Write("config", DocumentJson(ServerJson(3, 1, "10.0.3.1", 1) + "," + ServerJson(3, 2, "10.0.3.2", 2)));
    ASSERT_EQ(mgr_.ReloadConfig(), 0);
    EXPECT_EQ(mgr_.GetServerGroups().at(3).CurrentNet, 0);

    // Names net 2 while the manager stands at net 1. The reload first saves net 1, then this file
    // replaces the saved one, so the index becomes 1 although the config text has not changed.
    folder_.Write("ServerSelcet.txt", "{\"ServerSelect\":[{\"Net\":2,\"Type\":3}]}");
    ASSERT_EQ(mgr_.ReloadConfig(), 0);
    EXPECT_EQ(mgr_.GetServerGroups().at(3).CurrentNet, 1);
    // The closing newline was not in the misspelt file, so the text must have been written anew
    // after the move.
    EXPECT_EQ(folder_.Read("ServerSelect.txt"), "{\"ServerSelect\":[{\"Net\":2,\"Type\":3}]}\n");
    EXPECT_FALSE(folder_.Exists("ServerSelcet.txt"));
}

TEST_F(ServerListFilesTest, WritesOnlyWithAListAndAtDestruction) {
    folder_.Write("ServerSelect.txt", "kept");
    mgr_.WriteServerSelect();  // empty list: the file stays as it was
    EXPECT_EQ(folder_.Read("ServerSelect.txt"), "kept");

    {
        // The inner block makes the destructor run before the last check. Parsing alone loads the
        // list without touching the file, which therefore reads "kept" until the block ends.
        CServerListMgr mgr;
        mgr.SetServerListPath(folder_.Dir().c_str());
        ASSERT_EQ(mgr.ParseConfigJson(DocumentJson(ServerJson(17, 3, "10.0.0.1", 1))), 0);
        EXPECT_EQ(folder_.Read("ServerSelect.txt"), "kept");
    }
    EXPECT_EQ(folder_.Read("ServerSelect.txt"), "{\"ServerSelect\":[{\"Net\":3,\"Type\":17}]}\n");
}

TEST(ServerListReadTest, ShortReadFails) {
    std::string data(5000, 'x');
    // A different last byte makes a read that loses or misplaces the end of the data show up in
    // the comparison.
    data[4999] = 'y';
    struct Case {
        size_t available;
        // The size the caller took beforehand. If it exceeds what the stream holds, as with a file
        // cut short between measuring and reading, the read has to fail.
        size_t measured;
        bool ok;
    } cases[] = {{5000, 5000, true}, {10, 20, false}, {4999, 5000, false}, {0, 0, true}};
    for (const Case& c : cases) {
        std::string source = data.substr(0, c.available);
        // fmemopen may refuse a size of zero, so the empty case lets the library allocate a
        // one-byte buffer. With a measured size of 0 nothing needs to be read from it.
        FILE* stream = fmemopen(c.available == 0 ? nullptr : &source[0], c.available == 0 ? 1 : c.available, "rb");
        ASSERT_NE(stream, nullptr);
        // Starts non-empty to show that a failed read clears the output: with 10 bytes available
        // and 20 measured the result is empty, neither "old" nor the 10 bytes.
        std::string bytes = "old";
        EXPECT_EQ(ReadMeasuredStream(stream, c.measured, bytes), c.ok) << c.available << "/" << c.measured;
        EXPECT_EQ(bytes, c.ok ? source.substr(0, c.measured) : std::string());
        fclose(stream);
    }
}

// Strict and lenient reads in turn: neither leaves its strictness to the next.
TEST(JsonTextTest, ReadersKeepTheirOwnStrictness) {
    Json::Value root;
    // In the first round the refusing strict read comes before any lenient one; the second round
    // repeats it after lenient and failed reads.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(ReadJsonText("{\"a\":1} x", root, true)) << round;
        EXPECT_TRUE(ReadJsonText("{\"a\":1} x", root, false)) << round;
        EXPECT_EQ(root["a"].asInt(), 1);
        // Lenient reading forgives text after a complete value, but not a value that breaks off.
        EXPECT_FALSE(ReadJsonText("{\"a\":", root, false)) << round;
        EXPECT_TRUE(ReadJsonText("{\"b\":[2]}", root, true)) << round;
        EXPECT_EQ(root["b"][0].asInt(), 2);
    }
    // A successful read replaces the root instead of adding to it, so the member "a" of the
    // earlier read is gone.
    EXPECT_EQ(FormatCompactJson(root), "{\"b\":[2]}\n");
}

}  // namespace
}  // namespace tavrin
