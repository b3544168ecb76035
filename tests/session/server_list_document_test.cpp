// Reading a server-list or configuration document into the manager: the rules of each key, the
// building of the server list, and refusal of broken documents as a whole.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "server_list_fixture.h"
#include "session/server_files.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

using tavrin_test::DocumentJson;
using tavrin_test::LogCapture;
using tavrin_test::ScratchFolder;
using tavrin_test::ServerJson;

// A document without servers is refused, so tests of other keys put this one entry in front of the
// members they are about.
const std::string kOneServer = ServerJson(3, 1, "10.0.0.1", 9001);

// A manager whose data folder is a scratch folder (its destructor writes "ServerSelect.txt").
class ServerListDocumentTest : public ::testing::Test {
protected:
    ServerListDocumentTest() { mgr_.SetServerListPath(folder_.Dir().c_str()); }

    // The folder is declared before the manager on purpose. Members are destroyed in reverse
    // order, so the manager's destructor still finds the folder when it writes its file there.
    ScratchFolder folder_;
    CServerListMgr mgr_;
};

// Everything a document can change, as one text, to show that a refused document changed nothing.
std::string Fingerprint(const CServerListMgr& mgr) {
    std::ostringstream out;
    for (const auto& [type, group] : mgr.GetServerGroups()) {
        out << type << "@" << group.CurrentNet << ":";
        for (const servernetinfo& net : group.Nets) out << net.Net << "=" << net.Host << ":" << net.Port << ",";
        out << ";";
    }
    std::set<int> jjgz;
    mgr.GetJjgzSupportTypes(jjgz);
    // Sets and proxies are recorded by size, and the lookup tables by probing one key each: type
    // 1, market index 5 and prefix SH. The good document in BrokenDocumentsChangeNothing fills
    // these keys, so losing them would alter the text.
    out << "|v" << mgr.GetServerListVersion() << "|url" << mgr.GetCheckUrl() << "|cs" << mgr.GetCheckSecond()
        << "|hb" << mgr.GetCsqHeartSecond() << "|bl" << mgr.GetBlockcodeLimit() << "|bi"
        << mgr.GetBlockcodeIndicatorLimit() << "|chq" << mgr.GetChqSubsribeMaxCount() << "|p"
        << mgr.GetProxyList().size() << "|j" << jjgz.size() << "|g" << mgr.GetGangGuTypes().size() << "|si"
        << mgr.FindStockIndexByType(1) << "|mi" << mgr.HasMarketIndex(5);
    int index = 0;
    // Since C++17 the operands of << are evaluated from left to right, so the index printed last
    // is the one the lookup has just filled in, or 0 if the prefix was not found.
    out << "|px" << mgr.FindCsqPrefixIndex("SH", index) << index;
    return out.str();
}

TEST_F(ServerListDocumentTest, ScalarKeysFollowTheirRules) {
    // The periods treat small values in two ways: zero or less selects the default, while a
    // positive value below the minimum is raised to it, so CheckSecond 0 gives 300 but 5 gives 10.
    // The block code limits have no such rule and keep 0 and -2 as given. A number written as 30.0
    // passes as an integer.
    struct Case {
        const char* members;
        int (CServerListMgr::*getter)() const;
        int expected;
    } cases[] = {
        {",\"CheckSecond\":5", &CServerListMgr::GetCheckSecond, 10},
        {",\"CheckSecond\":600", &CServerListMgr::GetCheckSecond, 600},
        {",\"CheckSecond\":0", &CServerListMgr::GetCheckSecond, 300},
        {",\"CheckSecond\":-4", &CServerListMgr::GetCheckSecond, 300},
        {",\"CsqHeartSecond\":3", &CServerListMgr::GetCsqHeartSecond, 10},
        {",\"CsqHeartSecond\":25", &CServerListMgr::GetCsqHeartSecond, 25},
        {",\"SnapshotFrequence\":0", &CServerListMgr::GetSnapshotFrequence, 3000},
        {",\"SnapshotFrequence\":500", &CServerListMgr::GetSnapshotFrequence, 500},
        {",\"CsqLoginFrequence\":-1", &CServerListMgr::GetCsqLoginFrequence, 1000},
        {",\"CsqLoginFrequence\":2000", &CServerListMgr::GetCsqLoginFrequence, 2000},
        {",\"BlockcodeLimit\":0", &CServerListMgr::GetBlockcodeLimit, 0},
        {",\"BlockcodeIndicatorLimit\":-2", &CServerListMgr::GetBlockcodeIndicatorLimit, -2},
        {",\"ChqSubsribeMaxCount\":30", &CServerListMgr::GetChqSubsribeMaxCount, 30},
        {",\"ServerListVersion\":118", &CServerListMgr::GetServerListVersion, 118},
        {",\"CheckSecond\":30.0", &CServerListMgr::GetCheckSecond, 30},
    };
    for (const Case& c : cases) {
        // A new manager for each case keeps a value set by an earlier row from passing for a
        // default.
        CServerListMgr mgr;
        mgr.SetServerListPath(folder_.Dir().c_str());
        ASSERT_EQ(mgr.ParseConfigJson(DocumentJson(kOneServer, c.members)), 0) << c.members;
        EXPECT_EQ((mgr.*c.getter)(), c.expected) << c.members;
    }
}

TEST_F(ServerListDocumentTest, LaterDocumentsResetOrKeepValues) {
    // ProxyID 1 appears twice, with Verify 0 at first and no Verify in the later entry. The later
    // entry replaces the earlier one whole, without merging, so Verify is expected at its default
    // of true and ProxyType at 1.
    const std::string proxies =
        ",\"ProxyList\":[{\"ProxyID\":1,\"Host\":\"10.1.1.1\",\"Port\":8080,\"Verify\":0,\"Password\":\"pw\"},"
        "{\"ProxyID\":2,\"Host\":\"10.2.2.2\"},{\"ProxyID\":1,\"Host\":\"10.3.3.3\",\"UseInnerNet\":true}]";
    ASSERT_EQ(mgr_.ParseConfigJson(DocumentJson(kOneServer, proxies + ",\"BlockcodeLimit\":9,\"CheckUrl\":"
                                                             "\"http://u.test/list\",\"GangGuType\":[71]")),
              0);
    EXPECT_EQ(mgr_.GetBlockcodeLimit(), 9);
    EXPECT_EQ(mgr_.GetCheckUrl(), "http://u.test/list/");
    ASSERT_EQ(mgr_.GetProxyList().size(), 2u);
    proxyinfo proxy;
    ASSERT_TRUE(mgr_.FindProxy(1, proxy));
    EXPECT_EQ(proxy.Host, "10.3.3.3");  // a later entry with the same number replaces the earlier
    EXPECT_TRUE(proxy.UseInnerNet);
    EXPECT_TRUE(proxy.Verify);
    EXPECT_EQ(proxy.ProxyType, 1);
    ASSERT_TRUE(mgr_.FindProxy(2, proxy));
    EXPECT_EQ(proxy.Port, 0);

    // Absent limits go back to their defaults, absent or empty proxy lists keep the proxies,
    // absent sets empty the manager's sets, and an empty CheckUrl keeps the address.
    ASSERT_EQ(mgr_.ParseConfigJson(DocumentJson(kOneServer, ",\"ProxyList\":[],\"CheckUrl\":\"\"")), 0);
    EXPECT_EQ(mgr_.GetBlockcodeLimit(), 6);
    EXPECT_EQ(mgr_.GetProxyList().size(), 2u);
    EXPECT_TRUE(mgr_.GetGangGuTypes().empty());
    EXPECT_EQ(mgr_.GetCheckUrl(), "http://u.test/list/");

    // A proxy list with entries replaces the stored list as a whole: proxies 1 and 2 go, and 5 is
    // the one left.
    ASSERT_EQ(mgr_.ParseConfigJson(DocumentJson(kOneServer, ",\"ProxyList\":[{\"ProxyID\":5}]")), 0);
    EXPECT_EQ(mgr_.GetProxyList().size(), 1u);
    EXPECT_TRUE(mgr_.FindProxy(5, proxy));
}

TEST_F(ServerListDocumentTest, ServerListIsSortedDedupedAndGrouped) {
    const std::string servers =
        ServerJson(19, 1, "10.0.0.9", 9100) + "," + ServerJson(3, 1, "10.0.0.1", 9001) + "," +
        ServerJson(3, 2, "10.0.0.1", 9001) + "," +   // differs only in Net: a repeat
        ServerJson(3, 2, "10.0.0.2", 9001, 1) + "," +  // same Net, other host: a second net
        ServerJson(2, 1, "10.0.0.5", 9200);
    const std::string urls =
        ",\"UrlServerList\":[{\"Type\":202,\"Net\":1,\"URL\":\"https://a.test\"},"
        "{\"Type\":202,\"Net\":2,\"URL\":\"https://b.test\",\"HttpURL2\":\"http://c.test\"},"
        "{\"Type\":3,\"Net\":3,\"Host\":\"10.0.0.3\",\"Port\":9003}]";
    ASSERT_EQ(mgr_.ParseConfigJson(DocumentJson(servers, urls)), 0);

    const auto groups = mgr_.GetServerGroups();
    std::vector<int> types;
    for (const auto& entry : groups) types.push_back(entry.first);
    EXPECT_EQ(types, (std::vector<int>{2, 3, 19, 202}));

    const servernetgroup& data = groups.at(3);
    ASSERT_EQ(data.Nets.size(), 3u);
    EXPECT_EQ(data.Nets[0].Net, 1);
    EXPECT_EQ(data.Nets[1].Host, "10.0.0.2");
    EXPECT_TRUE(data.Nets[1].BAK);
    EXPECT_EQ(data.Nets[2].Net, 3);  // "UrlServerList" entries follow those of "ServerList"
    // CurrentNet is a position in Nets, not a Net number: 0 here points at the entry whose Net is
    // 1.
    EXPECT_EQ(data.CurrentNet, 0);
    // The two entries of type 202 give neither Host nor Port and differ in Net and URL. Neither is
    // dropped as a repeat of the other.
    EXPECT_EQ(mgr_.GetNetCount(202), 2);
    EXPECT_EQ(groups.at(202).Nets[1].HttpURL2, "http://c.test");
    EXPECT_EQ(mgr_.GetNetCount(4), 0);
}

// An object in place of the UrlServerList array is ignored and the rest of the document still
// applies. ServerList is stricter: there a wrong kind refuses the whole document, as
// BrokenDocumentsChangeNothing shows.
TEST_F(ServerListDocumentTest, UrlServerListOfAnotherKindIsPassedOver) {
    EXPECT_EQ(mgr_.ParseConfigJson(DocumentJson(kOneServer, ",\"UrlServerList\":{\"Type\":202}")), 0);
    EXPECT_EQ(mgr_.GetNetCount(202), 0);
    EXPECT_EQ(mgr_.GetNetCount(3), 1);
}

// The tables are written as rows of one value with many types but are looked up by type. In
// GetStockIndexByType, type 2 stands under value 4 and again under value 7, so its lookup gives 7
// while type 1 keeps 4. A type in no row gives 0.
TEST_F(ServerListDocumentTest, SecurityTypeSetsAndTables) {
    const std::string members =
        ",\"JJGZSupportType\":[222,222,1],\"TradeStatusSupportType\":[1],\"isSupport\":[2],\"cstpanhou\":[9],"
        "\"SecurityIdConvetType\":[31],\"ChqSupportType\":[216],\"HuShenType\":[1,2],\"ZhongJinSuoType\":[12],"
        "\"GetStockIndexByType\":[{\"name\":\"a\",\"value\":4,\"types\":[1,2]},{\"value\":7,\"types\":[2]}],"
        "\"GetMarketIndexByType\":[{\"value\":1,\"types\":[1]},{\"value\":5,\"types\":[]},{\"value\":6,\"types\":[3]}],"
        "\"GetWqzStockTypeByType\":[{\"value\":2,\"types\":[8]}],"
        "\"getSpecialType\":[{\"value\":3,\"types\":[216]}],\"isRightOptype\":[{\"value\":1}],"
        "\"getvestrainterfacetype\":[{\"value\":11,\"maxcnt\":240,\"types\":[1,2]}],"
        "\"csqprefixindex\":[{\"prefix\":\"SH\",\"index\":1},{\"prefix\":\"SZ\",\"index\":0},"
        "{\"prefix\":\"SH\",\"index\":4}]";
    ASSERT_EQ(mgr_.ParseConfigJson(DocumentJson(kOneServer, members)), 0);

    // The 99 put in beforehand must be gone afterwards: the getter replaces the caller's set and
    // does not add to it.
    std::set<int> jjgz = {99};
    mgr_.GetJjgzSupportTypes(jjgz);
    EXPECT_EQ(jjgz, (std::set<int>{1, 222}));
    EXPECT_TRUE(mgr_.IsTradeStatusSupportType(1));
    EXPECT_TRUE(mgr_.IsSupportType(2));
    EXPECT_TRUE(mgr_.IsCstPanhouType(9));
    EXPECT_FALSE(mgr_.IsCstPanhouType(1));
    EXPECT_TRUE(mgr_.IsSecurityIdConvertType(31));
    EXPECT_TRUE(mgr_.IsChqSupportType(216));
    EXPECT_EQ(mgr_.GetHuShenTypes(), (std::set<int>{1, 2}));

    EXPECT_EQ(mgr_.FindStockIndexByType(1), 4);
    EXPECT_EQ(mgr_.FindStockIndexByType(2), 7);  // a later mapping of the same type wins
    EXPECT_EQ(mgr_.FindStockIndexByType(3), 0);
    EXPECT_EQ(mgr_.FindMarketIndexByType(3), 6);
    EXPECT_FALSE(mgr_.HasMarketIndex(1));  // 1 is never a market index value
    EXPECT_TRUE(mgr_.HasMarketIndex(5));   // even with an empty "types"
    EXPECT_TRUE(mgr_.HasMarketIndex(6));
    EXPECT_EQ(mgr_.FindSpecialType(216), 3);
    EXPECT_EQ(mgr_.FindRightOptype(1), 0);  // no "types": no rows
    int value = 0;
    int maxCount = 0;
    EXPECT_TRUE(mgr_.FindVestraInterfaceType(2, value, maxCount));
    EXPECT_EQ(value, 11);
    EXPECT_EQ(maxCount, 240);
    EXPECT_FALSE(mgr_.FindVestraInterfaceType(3, value, maxCount));
    int index = -1;
    EXPECT_TRUE(mgr_.FindCsqPrefixIndex("SH", index));
    EXPECT_EQ(index, 4);
    EXPECT_FALSE(mgr_.FindCsqPrefixIndex("HK", index));
}

// The type sets exist twice, in the manager and in the code cache, and follow different rules when
// a key is absent. The cache has built-in sets before a document is read, and a set named in a
// document replaces just its own counterpart, so huShen keeps its built-in types here.
TEST_F(ServerListDocumentTest, NonEmptyTypeSetsReplaceTheCodeCacheSetsAndEmptyOnesKeepThem) {
    EXPECT_EQ(mgr_.GetCodeTypeSets().gangGu, (std::set<int>{71, 72, 73, 74, 79}));
    ASSERT_EQ(mgr_.ParseConfigJson(DocumentJson(kOneServer, ",\"GangGuType\":[99],\"ZhongJinSuoType\":[99]")), 0);
    EXPECT_EQ(mgr_.GetCodeTypeSets().gangGu, std::set<int>{99});
    EXPECT_EQ(mgr_.GetCodeTypeSets().zhongJinSuo, std::set<int>{99});
    EXPECT_EQ(mgr_.GetCodeTypeSets().huShen, (std::set<int>{1, 2, 222, 216, 3, 4, 236}));

    // Without the keys the manager's own sets empty, but the cache's sets keep what they had.
    ASSERT_EQ(mgr_.ParseConfigJson(DocumentJson(kOneServer)), 0);
    EXPECT_TRUE(mgr_.GetGangGuTypes().empty());
    EXPECT_EQ(mgr_.GetCodeTypeSets().gangGu, std::set<int>{99});
}

TEST_F(ServerListDocumentTest, ConcurrentReloadsNeverShowHalfADocument) {
    // Two documents whose host and period belong together; a reader holding the manager lock
    // must always see a matching pair, whichever thread applied last.
    const std::string first = DocumentJson(ServerJson(3, 1, "10.0.0.1", 1), ",\"CheckSecond\":100");
    const std::string second = DocumentJson(ServerJson(3, 1, "10.0.0.2", 2), ",\"CheckSecond\":200");
    std::atomic<bool> stop{false};
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < 200; ++i) EXPECT_EQ(mgr_.ParseConfigJson(text), 0);
    };
    std::thread a(writer, first);  // runs the first document's reloads
    std::thread b(writer, second);
    int mismatches = 0;
    std::thread reader([&] {
        while (!stop.load()) {
            // The guard spans both reads. Without it a reload could land between them and pair the
            // host of one document with the period of the other, even if each getter were correct
            // by itself.
            CriticalSectionGuard guard(mgr_.Lock());
            const auto groups = mgr_.GetServerGroups();
            // Until a writer has applied its first document there are no groups, and at(3) would
            // throw.
            if (groups.empty()) continue;
            const bool one = groups.at(3).Nets[0].Host == "10.0.0.1";
            if (mgr_.GetCheckSecond() != (one ? 100 : 200)) ++mismatches;
        }
    });
    a.join();
    b.join();
    // The flag is set after both writers have finished, so the reader runs throughout the reloads.
    // The mismatch counter needs no atomic type, because it is read here only once the reader has
    // been joined.
    stop = true;
    reader.join();
    EXPECT_EQ(mismatches, 0);
}

TEST(ServerListCurrentNetTest, RememberedNetChoosesAmongNonBackups) {
    // Turns pairs of Net number and backup flag into a list of type 3 servers in the same order,
    // so an expected index can be read straight off the pairs.
    auto nets = [](std::vector<std::pair<int, bool>> spec) {
        std::vector<servernetinfo> list;
        for (const auto& [net, backup] : spec) {
            servernetinfo info;
            info.Type = 3;
            info.Net = net;
            info.BAK = backup;
            list.push_back(info);
        }
        return list;
    };
    struct Case {
        std::vector<std::pair<int, bool>> nets;
        int remembered;
        size_t index;
    } cases[] = {
        {{{1, false}, {2, false}}, 2, 1},
        {{{1, false}, {2, true}}, 2, 0},               // remembered net is a backup: first non-backup
        {{{1, true}, {2, false}, {3, false}}, 9, 1},   // unknown net: first non-backup
        {{{1, true}, {2, true}}, 2, 1},                // all backups: the remembered one
        {{{1, true}, {2, true}}, 7, 0},                // all backups and unknown: the first
        {{{2, false}, {2, false}}, 2, 0},              // the first match wins
    };
    // The result is an index into the list. For nets 1 and 2 with 2 remembered it is 1, the
    // position of net 2.
    for (const Case& c : cases) EXPECT_EQ(ChooseCurrentNet(nets(c.nets), c.remembered), c.index);

    // A group of one net, or a type with nothing remembered, starts at its first net.
    const std::vector<servernetinfo> list = nets({{1, true}, {2, false}});
    // The remembered net belongs to type 4, so type 3 has none and starts at index 0, although
    // that net is a backup. ChooseCurrentNet is stricter: given this list and an unknown net, it
    // would pass over the backup and return 1.
    auto groups = BuildServerGroups(list, {{4, 2}});
    EXPECT_EQ(groups.at(3).CurrentNet, 0);
    // With a single net there is nothing to choose, so the remembered 2 does not matter even
    // though the group holds just net 5.
    groups = BuildServerGroups(nets({{5, true}}), {{3, 2}});
    EXPECT_EQ(groups.at(3).CurrentNet, 0);
}

TEST_F(ServerListDocumentTest, BrokenDocumentsChangeNothing) {
    const std::string good = DocumentJson(
        ServerJson(3, 1, "10.0.0.1", 9001) + "," + ServerJson(3, 2, "10.0.0.2", 9002),
        ",\"ServerListVersion\":7,\"CheckSecond\":60,\"BlockcodeLimit\":9,\"ProxyList\":[{\"ProxyID\":1}],"
        "\"JJGZSupportType\":[222],\"GangGuType\":[71],\"GetStockIndexByType\":[{\"value\":2,\"types\":[1]}],"
        "\"GetMarketIndexByType\":[{\"value\":5}],\"csqprefixindex\":[{\"prefix\":\"SH\",\"index\":1}]");
    ASSERT_EQ(mgr_.ParseConfigJson(good), 0);
    // Moves the group off its first net. A refused document that rebuilt the groups could put
    // CurrentNet back to 0, and the fingerprint includes that position.
    mgr_.SwitchToNet(3, 2);  // as failover leaves it
    const std::string before = Fingerprint(mgr_);

    // Each is a full document except for one fault, placed after members that would change things.
    const std::string head = "{\"ServerListVersion\":8,\"CheckSecond\":20,\"BlockcodeLimit\":3,";
    // The leading members carry 8, 20 and 3 where the good document has 7, 60 and 9, and this
    // server is of type 4 instead of 3. Applying even a part of a broken document would therefore
    // alter the fingerprint.
    const std::string servers = "\"ServerList\":[" + ServerJson(4, 1, "10.9.9.9", 1) + "]";
    // Text that does not parse, a cut-off document, very deep nesting and an array at the top
    // level share one message. A null ServerList counts as empty, not as a wrong kind, and
    // UrlServerList entries cannot make up for it. Both 1e12 and 4294967295 are refused as ports
    // because they do not fit a 32-bit signed int.
    struct Case {
        std::string text;
        const char* logged;
    } cases[] = {
        {"not json at all", "file is not json,parse fail."},
        {"", "file is not json,parse fail."},
        {good.substr(0, good.size() / 2), "file is not json,parse fail."},
        {"[" + kOneServer + "]", "file is not json,parse fail."},
        {std::string(100000, '['), "file is not json,parse fail."},
        {head + "\"ServerList\":5}", "ServerList is not Array."},
        {head + "\"ServerList\":\"x\"}", "ServerList is not Array."},
        {"{}", "server list size is 0."},
        {head + "\"ServerList\":[]}", "server list size is 0."},
        {head + "\"ServerList\":null,\"UrlServerList\":[" + kOneServer + "]}", "server list size is 0."},
        {head + "\"ProxyList\":{\"ProxyID\":1}," + servers + "}", "ProxyList is not Array."},
        {head + "\"ProxyList\":5," + servers + "}", "ProxyList is not Array."},
        {head + "\"ProxyList\":[3]," + servers + "}", "ProxyList entry is not an object."},
        {head + "\"ProxyList\":[{\"Port\":\"80\"}]," + servers + "}", "ProxyList Port is not int."},
        {head + "\"ProxyList\":[{\"Verify\":\"yes\"}]," + servers + "}", "ProxyList Verify is not bool."},
        {head + "\"ServerList\":[{\"Type\":\"3\"}]}", "ServerList Type is not int."},
        {head + "\"ServerList\":[{\"Type\":3,\"Host\":{}}]}", "ServerList Host is not text."},
        {head + "\"ServerList\":[{\"Type\":3,\"Port\":1e12}]}", "ServerList Port is not int."},
        {head + "\"ServerList\":[{\"Type\":3,\"Port\":4294967295}]}", "ServerList Port is not int."},
        {head + "\"ServerList\":[7]}", "ServerList entry is not an object."},
        {head + servers + ",\"UrlServerList\":[{\"URL\":[]}]}", "UrlServerList URL is not text."},
        {head + "\"JJGZSupportType\":[\"222\"]," + servers + "}", "JJGZSupportType element is not int."},
        {head + servers + ",\"isSupport\":{}}", "isSupport is not Array."},
        {head + servers + ",\"GetStockIndexByType\":[{\"types\":5}]}", "GetStockIndexByType types is not Array."},
        {head + servers + ",\"GetMarketIndexByType\":[{\"value\":\"2\"}]}", "GetMarketIndexByType value is not int."},
        {head + servers + ",\"getvestrainterfacetype\":[{\"types\":{}}]}",
         "getvestrainterfacetype types is not Array."},
        {head + servers + ",\"getvestrainterfacetype\":[{\"types\":[1,[2]]}]}",
         "getvestrainterfacetype types element is not int."},
        {head + servers + ",\"csqprefixindex\":[{\"prefix\":1,\"index\":2}]}", "csqprefixindex prefix is not text."},
        {head + servers + ",\"csqprefixindex\":\"SH\"}", "csqprefixindex is not Array."},
        {head + servers + ",\"CheckSecond\":\"30\"}", "config CheckSecond is not int."},
        {head + servers + ",\"CheckUrl\":{}}", "config CheckUrl is not text."},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(mgr_.ParseConfigJson(c.text), kConfigFileError) << c.text.substr(0, 200);
        // The two parts are searched for separately because the text between the second pair of
        // brackets is not fixed here. A new capture for each case keeps an earlier message from
        // satisfying the check.
        EXPECT_TRUE(log.Has(std::string("[Zr_Error][")) && log.Has(std::string("]:") + c.logged))
            << c.text.substr(0, 200) << "\nlogged: " << log.All();
        // The same manager goes through the whole table, so each refusal is compared with the
        // state before the first one, and a change would also show in the rows after it.
        EXPECT_EQ(Fingerprint(mgr_), before) << c.text.substr(0, 200);
    }
}

}  // namespace
}  // namespace tavrin
