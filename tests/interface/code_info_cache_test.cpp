// The code-information cache against the simulated service in-process: what it fetches, when it
// fetches again, what it answers for codes the service does not know, the order-line checks and
// the code keys it derives from the configuration.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/text_helpers.h"
#include "core/timing.h"
#include "interface/code_info_mgr.h"
#include "session/server_list_mgr.h"
#include "sim/code_type_handlers.h"
#include "sim/sim_service.h"
#include "sim/table_encoder.h"
#include "tests/session/server_list_fixture.h"

namespace {

using tavrin::CCodeInfoMgr;
using tavrin::CodeInfo;
using tavrin::CodeType;
using tavrin::OrderCodeEntry;

// The simulator for the whole suite, and the process's server-list manager pointed at it with a
// configuration that also converts security type 1 to code keys and knows two more suffixes.
class CodeInfoCacheTest : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share one running service. The folder has to exist
    // before Start, which is given its path.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<tavrin_test::ScratchFolder>();
        sim_ = std::make_unique<tavrin_sim::SimService>();
        std::string error;
        ASSERT_TRUE(sim_->Start(folder_->Dir(), &error)) << error;
    }
    // The service is stopped and destroyed before the folder it was started on.
    static void TearDownTestSuite() {
        sim_->Stop();
        sim_.reset();
        folder_.reset();
    }

    // Every test parses the service's own document afresh with the changes below, so it does not
    // depend on what an earlier test left in the process-wide manager.
    void SetUp() override {
        Json::Value document;
        std::string error;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        // Kept in a named string because the parser is given raw pointers into it.
        const std::string text = sim_->DocumentText();
        ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &document, &error)) << error;
        document["SecurityIdConvetType"] = Json::Value(Json::arrayValue);  // only type 1 converts here
        document["SecurityIdConvetType"].append(1);
        // These rows are added to those the document already has, so SH and SZ keep their indexes.
        // XX shares index 0 with SZ, and CFE takes 4, which makes keys whatever the security type.
        for (const auto& [prefix, index] : {std::make_pair("XX", 0), std::make_pair("CFE", 4)}) {
            Json::Value row;
            row["prefix"] = prefix;
            row["index"] = index;
            document["csqprefixindex"].append(row);
        }
        tavrin::CServerListMgr& servers = tavrin::GetServerListMgr();
        // Set before the parse, so that what the manager saves from here on goes into the scratch
        // folder.
        servers.SetServerListPath(folder_->Dir().c_str());
        ASSERT_EQ(servers.ParseConfigJson(Json::writeString(Json::StreamWriterBuilder(), document)), 0);
        // The log belongs to the shared service and outlives a test. Without clearing it, the
        // request counts would include those of earlier tests.
        sim_->Log().Clear();
    }

    // Undoes what a test may have changed in state that outlives it: the handler replaced by
    // AnswerWith, fault rules and timings.
    void TearDown() override {
        tavrin_sim::RegisterCodeTypeHandlers(sim_->Handlers());  // the grammar and handler of the service
        sim_->Faults().Clear();
        tavrin::ResetTimings();
    }

    // Tests count these and compare the count before and after a lookup to tell a cache hit from a
    // fetch.
    static std::vector<tavrin_sim::ReceivedRequest> CodeRequests() { return sim_->Log().Find("business", "Code_Type"); }
    // The result of Find is dereferenced unchecked, so the code must be one the simulated market
    // has.
    static const tavrin_sim::Security& Security(const std::string& code) { return *sim_->market().Find(code); }

    // Answers "Code_Type" with one table of the given columns and rows, whatever was asked.
    static void AnswerWith(std::vector<std::string> columns, std::vector<std::vector<std::string>> rows) {
        // The handler runs after this function has returned, so it holds its own copies of the
        // columns and rows. It stays in place until TearDown registers the service's handler
        // again.
        sim_->Handlers().Add("rpt", "Code_Type", [columns, rows](const tavrin_sim::BusinessRequest&,
                                                                   const tavrin_sim::Market&) {
            tavrin_sim::TableEncoder table("Code_Type");
            // Numbers travel as text too: the reader takes ids and types from Utf8 columns.
            for (const std::string& column : columns) table.AddColumn(column, tavrin_sim::WireType::Utf8);
            for (const auto& row : rows) {
                std::vector<tavrin_sim::CellValue> cells;
                for (const std::string& value : row) cells.push_back(tavrin_sim::CellValue::Text(value));
                table.AddRow(cells);
            }
            return tavrin_sim::Answer::Data(tavrin_sim::EncodeAnswerBody({table}), false);
        });
    }

    static std::unique_ptr<tavrin_test::ScratchFolder> folder_;
    static std::unique_ptr<tavrin_sim::SimService> sim_;
    // GoogleTest builds a new fixture object for each test, so the cache starts empty even though
    // the service is shared.
    CCodeInfoMgr cache;
};

std::unique_ptr<tavrin_test::ScratchFolder> CodeInfoCacheTest::folder_;
std::unique_ptr<tavrin_sim::SimService> CodeInfoCacheTest::sim_;

// The path of a lookup: the list is normalised, the codes not held are asked for in one request,
// the answer is stored and the records are given in list order.
TEST_F(CodeInfoCacheTest, FetchesMissingCodesInOneRequestThenAnswersFromTheCache) {
    std::vector<CodeInfo> records;
    ASSERT_EQ(cache.GetCodeInfos("600000.SH, 000001.sz", records, false), 0);

    ASSERT_EQ(CodeRequests().size(), 1u);
    EXPECT_EQ(CodeRequests()[0].text, "$-rpt\r\n$name=Code_Type\r\n$secucode=600000.SH,000001.SZ\r\n$type=0");
    ASSERT_EQ(records.size(), 2u);
    const auto& pufa = Security("600000.SH");
    const auto& pingan = Security("000001.SZ");
    EXPECT_EQ(records[0].code, "600000.SH");
    EXPECT_EQ(records[0].securityId, pufa.securityId);
    EXPECT_EQ(records[0].securityType, pufa.securityType);
    // The code part in front of the point, without the market suffix.
    EXPECT_EQ(records[0].quoteCode, "600000");
    EXPECT_EQ(records[0].market, -1);
    EXPECT_EQ(records[0].codeKey, 11060000000000);  // type 1 converts under the SH index 1
    EXPECT_NE(records[0].fetchTick, 0u);
    EXPECT_EQ(records[1].code, "000001.SZ");
    EXPECT_EQ(records[1].securityId, pingan.securityId);
    EXPECT_EQ(records[1].securityType, pingan.securityType);
    EXPECT_EQ(records[1].codeKey, pingan.securityId);  // type 2 gives no key: the id stands in

    std::vector<CodeInfo> again;
    // The reverse of the order they were fetched in: cached records follow the list of the call,
    // not the order of storing.
    ASSERT_EQ(cache.GetCodeInfos("000001.SZ,600000.SH", again, false), 0);
    EXPECT_EQ(CodeRequests().size(), 1u);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].securityId, pingan.securityId);

    // Looked up by the code key the frames carry, never by the security id where the two differ.
    EXPECT_EQ(cache.CodeOfKey(11060000000000), "600000.SH");
    EXPECT_EQ(cache.CodeOfKey(pufa.securityId), "");
    EXPECT_EQ(cache.CodeOfKey(pingan.securityId), "000001.SZ");
    EXPECT_EQ(cache.CodeOfKey(-12345), "");
}

// A record is fresh while its age is below the expiry and expired once they are equal: 4999 ms is
// fresh, 5000 ms is not. The age has to be an unsigned 32-bit difference. With a fetch at
// 0xFFFFFFFF - 100, the clock reads 4898 after 4999 ms, and 4898 minus the fetch tick is still
// 4999, while a plain comparison of the two ticks would go wrong.
TEST_F(CodeInfoCacheTest, FetchesAgainOnlyAfterTheExpiryTime) {
    // Expiry 5 s = 5000 ms; the clock is the test's, so no wait is needed.
    constexpr uint32_t kExpiryMs = 5000;
    struct Case {
        const char* name;
        uint32_t fetchedAt;
    } cases[] = {
        {"plain", 1000},
        {"expiry crosses the 32-bit wrap", 0xFFFFFFFFu - 100},
        {"check crosses the 32-bit wrap", 0xFFFFFFFFu - kExpiryMs / 2},
    };
    for (const Case& c : cases) {
        // Each case counts its requests from zero, and a new manager per case means that the first
        // lookup has to fetch.
        sim_->Log().Clear();
        CCodeInfoMgr clocked;
        uint32_t now = c.fetchedAt;
        // Taken by reference, so each assignment to now moves the manager's clock.
        clocked.SetTickSource([&now] { return now; });
        clocked.SetExpirySeconds(5);
        std::vector<CodeInfo> records;
        ASSERT_EQ(clocked.GetCodeInfos("600000.SH", records, false), 0) << c.name;
        ASSERT_EQ(CodeRequests().size(), 1u) << c.name;

        now = c.fetchedAt + kExpiryMs - 1;  // still fresh: only the code not yet held is fetched
        ASSERT_EQ(clocked.GetCodeInfos("600000.SH,000001.SZ", records, false), 0) << c.name;
        ASSERT_EQ(CodeRequests().size(), 2u) << c.name;
        EXPECT_NE(CodeRequests()[1].text.find("$secucode=000001.SZ\r\n"), std::string::npos) << c.name;

        now = c.fetchedAt + kExpiryMs;  // 600000.SH has expired, 000001.SZ (fetched 1 ms ago) has not
        ASSERT_EQ(clocked.GetCodeInfos("600000.SH,000001.SZ", records, false), 0) << c.name;
        ASSERT_EQ(CodeRequests().size(), 3u) << c.name;
        // Only the expired code is in the request, so expiry goes by record and not by the whole
        // cache.
        EXPECT_NE(CodeRequests()[2].text.find("$secucode=600000.SH\r\n"), std::string::npos) << c.name;
    }
}

// A record expires when its age reaches the limit, and with a limit of 0 that is so even within
// the tick of its fetch.
TEST_F(CodeInfoCacheTest, ExpiryOfZeroFetchesEveryCodeOfEveryCall) {
    cache.SetExpirySeconds(0);
    std::vector<CodeInfo> records;
    ASSERT_EQ(cache.GetCodeInfos("600000.SH,600000.SH", records, true), 0);
    ASSERT_EQ(cache.GetCodeInfos("600000.SH,600000.SH", records, true), 0);
    ASSERT_EQ(CodeRequests().size(), 2u);
    // With duplicates allowed, the request carries the repeat as well instead of one entry per
    // code.
    EXPECT_NE(CodeRequests()[1].text.find("$secucode=600000.SH,600000.SH\r\n"), std::string::npos);
    EXPECT_EQ(records.size(), 4u);  // records are appended, duplicates as copies
}

// The error does not empty the result: records of known codes are still given, and the log names
// the unknown codes together in list order.
TEST_F(CodeInfoCacheTest, UnknownCodeGivesInvalidCodeAndKeepsTheOthers) {
    tavrin_test::LogCapture log;
    std::vector<CodeInfo> records;
    EXPECT_EQ(cache.GetCodeInfos("600000.SH,999999.SZ,888888.SH", records, false), 10003008);
    EXPECT_TRUE(log.Has("]:invalid codes:999999.SZ,888888.SH\n")) << log.All();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, "600000.SH");

    std::vector<CodeInfo> known;
    ASSERT_EQ(cache.GetCodeInfos("600000.SH", known, false), 0);
    EXPECT_EQ(CodeRequests().size(), 1u);  // the known code was stored by the failed call

    std::vector<std::string> invalid;
    // This form hands the unknown codes to the caller. The vector still holds the record of the
    // first call, as records are appended.
    EXPECT_EQ(cache.GetCodeInfosEx("600000.SH,999999.SZ", records, invalid, false), 10003008);
    EXPECT_EQ(invalid, std::vector<std::string>({"999999.SZ"}));
}

// A CodeType carries no code of its own here, so the caller pairs types with the optional fifth
// argument. That list has the normalised text: "000001.sz" comes back as "000001.SZ".
TEST_F(CodeInfoCacheTest, TypesLookupGivesEachRecordsCodeAndTypeInListOrder) {
    std::vector<CodeType> types;
    std::vector<std::string> invalid;
    std::vector<std::string> listed;
    ASSERT_EQ(cache.GetCodeTypesEx("000001.sz, 600000.SH", types, invalid, false, &listed), 0);
    std::vector<CodeInfo> records;
    ASSERT_EQ(cache.GetCodeInfosEx("000001.SZ,600000.SH", records, invalid, false), 0);
    ASSERT_EQ(types.size(), 2u);
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(listed.size(), 2u);
    for (size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(listed[i], records[i].code) << i;
        EXPECT_EQ(types[i].securityType, records[i].securityType) << i;
    }
    EXPECT_NE(types[0].securityType, types[1].securityType);  // so that a swap shows
    // Types are appended, so the vector is emptied before each further call whose size or
    // positions matter.
    types.clear();
    ASSERT_EQ(cache.GetCodeTypesEx("600000.SH", types, invalid, false), 0);
    EXPECT_EQ(CodeRequests().size(), 1u);  // from the cache

    types.clear();
    EXPECT_EQ(cache.GetCodeTypesEx("600000.SH,999999.SZ", types, invalid, false), 10003008);
    EXPECT_EQ(invalid, std::vector<std::string>({"999999.SZ"}));
    // An unknown code leaves no placeholder, so after 10003008 a position in types need not be the
    // position in the caller's list.
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].securityType, records[1].securityType);
}

// Enough codes for the cache's index to grow several times while they are stored: each is found
// again by its code from the cache, in list order, and by its code key.
TEST_F(CodeInfoCacheTest, ManyCodesAreFoundAgainAfterTheIndexGrows) {
    constexpr int kCodes = 300;
    std::vector<std::vector<std::string>> rows;
    std::string list;
    std::string reversed;
    // Codes run from 600000.SH to 600299.SH with ids 1000 to 1299. Types alternate, so both kinds
    // of key are stored: 600000.SH has type 1 and gets 11060000000000, while 600001.SH has type 2
    // and is filed under its id 1001.
    for (int i = 0; i < kCodes; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "6%05d.SH", i);
        rows.push_back({code, std::to_string(1000 + i), i % 2 == 0 ? "1" : "2"});
        list += (i == 0 ? "" : ",") + std::string(code);
        // Each code goes in front, so the list ends with the first one: "600001.SH,600000.SH"
        // after two rounds.
        reversed = std::string(code) + (i == 0 ? "" : ",") + reversed;
    }
    AnswerWith({"SECUCODE", "SECURITYID", "SECURITYTYPE"}, rows);
    std::vector<CodeType> types;
    std::vector<std::string> invalid;
    ASSERT_EQ(cache.GetCodeTypesEx(list.c_str(), types, invalid, false), 0);
    std::vector<CodeInfo> records;
    ASSERT_EQ(cache.GetCodeInfos(reversed.c_str(), records, false), 0);
    EXPECT_EQ(CodeRequests().size(), 1u);  // the second lookup from the cache
    ASSERT_EQ(types.size(), static_cast<size_t>(kCodes));
    ASSERT_EQ(records.size(), static_cast<size_t>(kCodes));
    for (int i = 0; i < kCodes; ++i) {
        // The second lookup asked in reverse, so code i sits at 299 - i: 600000.SH is the last
        // record.
        const CodeInfo& record = records[static_cast<size_t>(kCodes - 1 - i)];
        EXPECT_EQ(record.code, rows[static_cast<size_t>(i)][0]) << i;
        EXPECT_EQ(record.securityId, 1000 + i) << i;
        EXPECT_EQ(record.securityType, i % 2 == 0 ? 1 : 2) << i;
        EXPECT_EQ(types[static_cast<size_t>(i)].securityType, record.securityType) << i;
        EXPECT_EQ(cache.CodeOfKey(record.codeKey), record.code) << i;
    }
    types.clear();
    // The code just past the last row. The handler still answers all 300 rows, so a code counts as
    // found only if a row carries it, not because the fetch succeeded.
    EXPECT_EQ(cache.GetCodeTypesEx("600000.SH,600300.SH", types, invalid, false), 10003008);
    EXPECT_EQ(invalid, std::vector<std::string>({"600300.SH"}));
}

// An expired record is not removed. If the fetch succeeds but has no row for the code, the old
// record is given with result 0 instead of 10003008.
TEST_F(CodeInfoCacheTest, StaleRecordIsUsedWhenTheFetchDoesNotReturnIt) {
    std::vector<CodeInfo> records;
    ASSERT_EQ(cache.GetCodeInfos("600000.SH", records, false), 0);
    AnswerWith({"SECUCODE", "SECURITYID", "SECURITYTYPE"}, {});
    // Set after the first fetch, which makes the stored record stale at once without moving a
    // clock.
    cache.SetExpirySeconds(0);
    records.clear();
    ASSERT_EQ(cache.GetCodeInfos("600000.SH", records, false), 0);
    EXPECT_EQ(CodeRequests().size(), 2u);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].securityId, Security("600000.SH").securityId);
}

// Id and type are replaced in place, so a caller may see other values for the same code after the
// expiry. The lookup by key does not follow: the new id 77 finds nothing.
TEST_F(CodeInfoCacheTest, LaterFetchOverwritesTheRecord) {
    std::vector<CodeInfo> records;
    ASSERT_EQ(cache.GetCodeInfos("600000.SH", records, false), 0);
    AnswerWith({"SECUCODE", "SECURITYID", "SECURITYTYPE"}, {{"600000.SH", "77", "216"}});
    cache.SetExpirySeconds(0);
    records.clear();
    ASSERT_EQ(cache.GetCodeInfos("600000.SH", records, false), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].securityId, 77);
    EXPECT_EQ(records[0].securityType, 216);
    // The key index keeps the entry of the first store.
    EXPECT_EQ(cache.CodeOfKey(11060000000000), "600000.SH");
    EXPECT_EQ(cache.CodeOfKey(77), "");
}

// Two columns where the reader needs three. The parse error is returned as it is, and the id 1 of
// the refused row cannot be looked up afterwards.
TEST_F(CodeInfoCacheTest, MalformedAnswerStoresNothing) {
    tavrin_test::LogCapture log;
    AnswerWith({"SECUCODE", "SECURITYID"}, {{"600000.SH", "1"}});
    std::vector<CodeInfo> records;
    EXPECT_EQ(cache.GetCodeInfos("600000.SH", records, false), 10000004);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(log.Has("[getcodeinfo] fail: [10000004]")) << log.All();
    EXPECT_EQ(cache.CodeOfKey(1), "");
}

// These lists are refused before the network is used. A null and an empty list share one error,
// and a list of separators has another. The last code has 16 + 1 + 3 = 20 characters, one more
// than a record keeps.
TEST_F(CodeInfoCacheTest, ListErrorsSendNothing) {
    struct Case {
        const char* codes;
        TKErrorCode expected;
    } cases[] = {
        {nullptr, 10003001}, {"", 10003001}, {", ,", 10003003}, {"600000", 10003008},
        {"600000.SH,600000.sh", 10003009}, {"ABCDEFGHIJKLMNOP.SHX", 10003008},
    };
    for (const Case& c : cases) {
        std::vector<CodeInfo> records;
        EXPECT_EQ(cache.GetCodeInfos(c.codes, records, false), c.expected) << (c.codes ? c.codes : "null");
    }
    std::vector<CodeInfo> records;
    // The form for split codes has no duplicates flag and refuses a repeat.
    EXPECT_EQ(cache.GetCodeInfosOf({"600000.SH", "600000.SH"}, records), 10003009);
    std::vector<std::string> invalid;
    // Badly formed codes are collected in list order, and the good one between them is not sent
    // either.
    EXPECT_EQ(cache.GetCodeInfosEx("600000,600000.SH,60", records, invalid, false), 10003008);
    EXPECT_EQ(invalid, std::vector<std::string>({"600000", "60"}));
    EXPECT_TRUE(CodeRequests().empty());
}

// Codes all in the cache: a repeat is found by the lookup itself, and still refused whole.
TEST_F(CodeInfoCacheTest, RepeatedCachedCodesAreRefusedWithoutARecord) {
    std::vector<CodeInfo> records;
    ASSERT_EQ(cache.GetCodeInfos("600000.SH,000001.SZ", records, false), 0);
    // A base for comparison: the refusals below must leave the count as it is after the fetch that
    // filled the cache.
    const size_t requests = CodeRequests().size();

    std::vector<CodeType> types;
    std::vector<std::string> invalid;
    // The repeat differs in case only and comes last, after two codes that were found. Neither
    // output keeps anything of them, so a refused list gives no partial result.
    EXPECT_EQ(cache.GetCodeTypesEx("600000.SH,000001.SZ,600000.sh", types, invalid, false), 10003009);
    EXPECT_TRUE(types.empty());
    EXPECT_TRUE(invalid.empty());
    records.clear();
    // A repeat right behind its first place. The next call has another code between the two.
    EXPECT_EQ(cache.GetCodeInfosEx("000001.SZ, 000001.SZ", records, invalid, false), 10003009);
    EXPECT_EQ(cache.GetCodeInfos("000001.SZ,600000.SH,000001.SZ", records, false), 10003009);
    EXPECT_EQ(cache.GetCodeInfosOf({"600000.SH", "600000.SH"}, records), 10003009);
    EXPECT_TRUE(records.empty());
    // A repeat next to a code the cache lacks is refused before the request.
    EXPECT_EQ(cache.GetCodeInfos("600000.SH,000002.SZ,600000.SH", records, false), 10003009);
    EXPECT_EQ(CodeRequests().size(), requests);

    // Allowed, each repeat takes its record again.
    ASSERT_EQ(cache.GetCodeInfos("000001.SZ,600000.SH,000001.SZ", records, true), 0);
    ASSERT_EQ(records.size(), 3u);
    // The third place gets its own copy of the record that the first one got.
    EXPECT_EQ(records[2].code, "000001.SZ");
    EXPECT_EQ(CodeRequests().size(), requests);
}

// Over a long cached list, a repeat is found wherever the two places lie and whatever their
// slots in the cache's table.
TEST_F(CodeInfoCacheTest, RepeatsInALongCachedListAreFoundAnywhere) {
    std::vector<std::string> codes;
    for (const tavrin_sim::Security& security : sim_->market().Securities()) codes.push_back(security.code);
    // Enough codes for the fixed places 20 and 21 below to exist and for the first and last to lie
    // far apart.
    ASSERT_GE(codes.size(), 40u);
    std::vector<CodeType> types;
    std::vector<std::string> invalid;
    // Fills the cache, so that the repeats below are met by the cached lookup and not by the check
    // before a request.
    ASSERT_EQ(cache.GetCodeTypesEx(tavrin::JoinStrings(codes, ',').c_str(), types, invalid, false), 0);
    ASSERT_EQ(types.size(), codes.size());
    const size_t requests = CodeRequests().size();
    const int last = static_cast<int>(codes.size()) - 1;
    // The code at place first is inserted again at place second. The pairs put the copy far behind
    // its original, directly behind it, and in front of it: with (last, 5) the copy is at 5 and
    // the original moves to last + 1.
    for (const auto& [first, second] : {std::make_pair(0, last), std::make_pair(20, 21), std::make_pair(last, 5)}) {
        std::vector<std::string> repeated = codes;
        repeated.insert(repeated.begin() + second, codes[static_cast<size_t>(first)]);
        // The filling call, or a failed earlier round, could have left types behind, and the check
        // for an empty result needs a clean start.
        types.clear();
        EXPECT_EQ(cache.GetCodeTypesEx(tavrin::JoinStrings(repeated, ',').c_str(), types, invalid, false), 10003009)
            << first << " " << second;
        EXPECT_TRUE(types.empty());
    }
    EXPECT_EQ(CodeRequests().size(), requests);
}

TEST_F(CodeInfoCacheTest, CodesAlreadySplitAreTakenAsTheyAre) {
    std::vector<CodeInfo> records;
    ASSERT_EQ(cache.GetCodeInfosOf({"600000.SH", "000001.SZ"}, records), 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].code, "000001.SZ");
    // Not upper-cased: the service answers the upper-case code, so the lower-case one has no record.
    records.clear();
    EXPECT_EQ(cache.GetCodeInfosOf({"600009.sh"}, records), 10003008);
}

// A request that gets no answer ends the lookup with the network error, not with 10003008, so a
// caller can tell a lost connection from an unknown code.
TEST_F(CodeInfoCacheTest, NetworkFailureIsReturnedAndNothingLookedUp) {
    tavrin_sim::FaultRule drop;
    // The rule names this one function. TearDown clears it, because the service is shared with the
    // tests that follow.
    drop.name = "Code_Type";
    drop.fault.kind = tavrin_sim::FaultKind::Drop;
    sim_->Faults().Add(drop);
    std::vector<CodeInfo> records;
    EXPECT_EQ(cache.GetCodeInfos("600000.SH", records, false), 10002004);
    EXPECT_TRUE(records.empty());
    // The key 600000.SH would have had. Nothing was stored, so it is not known.
    EXPECT_EQ(cache.CodeOfKey(11060000000000), "");
}

// ---- Order lines ----

_tagTKOrderInfo Line(const char* code, double volume = 100, float price = 10.5f, int optype = 0) {
    // Zeroed first, so fields the helper does not set have a defined value.
    _tagTKOrderInfo line{};
    // Cuts at the size of the field and always ends with a NUL. The longest text passed here, two
    // codes of 9 characters with a comma, has 19 and fits in the 24 bytes.
    std::snprintf(line.code, sizeof line.code, "%s", code);
    line.volume = volume;
    line.price = price;
    line.optype = optype;
    return line;
}

// A negative volume is accepted, and two lines may have the same code, as an order list allows
// duplicates. The code is upper-cased for the lookup, so the third line gets the id of the first.
TEST_F(CodeInfoCacheTest, CheckOrderCodesFillsEveryEntryOfAValidOrder) {
    _tagTKOrderInfo lines[] = {Line("600000.SH"), Line("000001.SZ", -300, 11.0f, 2), Line("600000.sh", 5, 1, 1)};
    std::vector<OrderCodeEntry> entries;
    // An entry keeps the address of its line. The loop variable must be a reference to the array
    // element, since the address of a copy would dangle after each round.
    for (const auto& line : lines) entries.push_back({&line, 0, 0});
    ASSERT_EQ(cache.CheckOrderCodes(entries), 0);
    EXPECT_EQ(entries[0].securityId, Security("600000.SH").securityId);
    EXPECT_EQ(entries[0].securityType, 1);
    EXPECT_EQ(entries[1].securityId, Security("000001.SZ").securityId);
    EXPECT_EQ(entries[2].securityId, entries[0].securityId);
    ASSERT_EQ(CodeRequests().size(), 1u);
    EXPECT_NE(CodeRequests()[0].text.find("$secucode=600000.SH,000001.SZ,600000.SH\r\n"), std::string::npos);
}

TEST_F(CodeInfoCacheTest, CheckOrderCodesStopsAtTheFirstBadLine) {
    struct Case {
        const char* what;
        std::vector<_tagTKOrderInfo> lines;
        TKErrorCode expected;
        const char* logText;
        size_t filled;  // entries filled before the check stopped
    } cases[] = {
        {"no lines", {}, 10003008, nullptr, 0},
        {"index not tradable", {Line("600000.SH"), Line("000001.SH")}, 10003019,
         "]:000001.SH code market not support porder now.\n", 2},
        {"volume zero", {Line("600000.SH", 0.0000009)}, 10003003, "]:600000.SH volume or price is zero.\n", 1},
        {"price zero", {Line("000001.SZ", 100, -0.000009f)}, 10003003, "]:000001.SZ volume or price is zero.\n", 1},
        {"order type of another market", {Line("600000.SH", 100, 10, 3)}, 10003021, "]:600000.SH optype is not right.\n",
         1},
        {"unknown code", {Line("600000.SH"), Line("999999.SZ")}, 10003008, "]:invalid codes:999999.SZ\n", 0},
        {"empty code", {Line("600000.SH"), Line("")}, 10003008, "]:invalid codes:", 0},
        {"two codes on one line", {Line("600000.SH,000001.SZ")}, 10003008, "]:invalid codes:600000.SH,000001.SZ\n", 0},
    };
    for (Case& c : cases) {
        // A new capture for each case, so that a text logged by an earlier one cannot satisfy this
        // one.
        tavrin_test::LogCapture log;
        std::vector<OrderCodeEntry> entries;
        // The -1 marks an entry as not filled, which the loop below relies on.
        for (const auto& line : c.lines) entries.push_back({&line, -1, -1});
        EXPECT_EQ(cache.CheckOrderCodes(entries), c.expected) << c.what;
        if (c.logText != nullptr) {
            EXPECT_TRUE(log.Has(c.logText)) << c.what << "\n" << log.All();
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            // Compares two truths, so it fails both when an entry that should be filled is not and
            // when one beyond the count is.
            EXPECT_EQ(entries[i].securityType != -1, i < c.filled) << c.what << " entry " << i;
        }
    }
}

TEST_F(CodeInfoCacheTest, OrderCodeFieldWithoutTerminatorIsReadWithinItsField) {
    // The length has to come from the size of the field. A search for the NUL would run on into
    // the members behind it.
    _tagTKOrderInfo line = Line("");
    std::memset(line.code, 'A', sizeof line.code);  // 24 letters and no NUL: no point either
    std::vector<OrderCodeEntry> entries{{&line, 0, 0}};
    EXPECT_EQ(cache.CheckOrderCodes(entries), 10003008);
}

// These free functions take no cache: they read the process-wide manager that SetUp configured.
// The two entries share a line and differ only in their security type, 1 and 3, so the answers
// depend on the type alone.
TEST_F(CodeInfoCacheTest, OrderHelpersReadTheConfiguration) {
    _tagTKOrderInfo line = Line("600000.SH", 1, 1, 2);
    OrderCodeEntry share{&line, 1, 0};
    OrderCodeEntry index{&line, 3, 0};
    EXPECT_TRUE(tavrin::IsOrderMarketSupported(share));
    EXPECT_FALSE(tavrin::IsOrderMarketSupported(index));
    EXPECT_TRUE(tavrin::IsOrderOptypeAllowed(share));
    EXPECT_FALSE(tavrin::IsOrderOptypeAllowed(index));
    // An entry without a line is answered with false and its pointer is not followed.
    EXPECT_FALSE(tavrin::IsOrderOptypeAllowed(OrderCodeEntry{nullptr, 1, 0}));
    // Type 1 is the only one in the convert set that SetUp wrote, so type 3 gives 0.
    EXPECT_EQ(tavrin::SecurityConvertType(1), 1);
    EXPECT_EQ(tavrin::SecurityConvertType(3), 0);
}

// ---- Keys and sets ----

TEST_F(CodeInfoCacheTest, PackCodeKeyByMarketIndexAndType) {
    // A key of 0 means that there is none, and the cache then files the record under its security
    // id. The suffix picks the index, and the type decides whether a key is made: 600000.SH has
    // one as type 1 and none as type 2. Type 31 makes one without being in the convert set, but
    // not for HK0001, which differs from the row above it only in its code part.
    struct Case {
        const char* code;
        int securityType;
        int64_t key;
    } cases[] = {
        {"600000.SH", 1, 11060000000000},  // index 1, type in the convert set
        {"600000.SH", 2, 0},               // type neither converted nor 31
        {"000001.SZ", 1, 10000000000001},  // index 0
        {"600000.XX", 31, 10060000000000},
        {"HK0001.XX", 31, 0},
        {"IF2103.CFE", 99, 14181502010003},  // index 4 ignores the type
        {"600000.ZZ", 1, 0},               // suffix without a row
        {"600000", 1, 0},                  // no point
    };
    for (const Case& c : cases) EXPECT_EQ(CCodeInfoMgr::PackCodeKey(c.code, c.securityType), c.key) << c.code;
}

// Uses a manager of its own, not the process-wide one, so replacing its sets cannot disturb other
// tests.
TEST(CodeInfoTypeSets, TheCacheAnswersFromTheSetsOfItsManager) {
    tavrin_test::ScratchFolder folder;  // outlives the manager, which saves its nets there
    tavrin::CServerListMgr servers;
    servers.SetServerListPath(folder.Dir().c_str());
    CCodeInfoMgr cache(servers);
    // Only the types matter here: a set is reported as present if at least one of the records has
    // a type in it.
    std::vector<CodeInfo> records(2);
    records[0].securityType = 1;
    records[1].securityType = 72;
    // No configuration has been parsed yet, so these answers come from the sets a new manager
    // starts with.
    EXPECT_TRUE(cache.HasHuShenCode(records));
    EXPECT_TRUE(cache.HasGangGuCode(records));
    EXPECT_FALSE(cache.HasZhongJinSuoCode(records));
    EXPECT_TRUE(cache.IsZhongJinSuoType(57));

    // A configured set replaces the starting one instead of adding to it. 72 moves from one set to
    // another, and 1 and 57 are in none of the three sets given here.
    ASSERT_EQ(servers.ParseConfigJson("{\"ServerList\":[{\"Type\":3,\"Net\":1,\"Host\":\"10.0.0.1\",\"Port\":1}],"
                                      "\"GangGuType\":[5],\"ZhongJinSuoType\":[72],\"HuShenType\":[2]}"),
              0);
    // The cache was not told of the change, yet its answers follow it: it asks the manager on each
    // call and keeps no copy of the sets. The manager must therefore outlive the cache.
    EXPECT_FALSE(cache.HasGangGuCode(records));
    EXPECT_TRUE(cache.HasZhongJinSuoCode(records));
    EXPECT_FALSE(cache.HasHuShenCode(records));
    EXPECT_FALSE(cache.IsZhongJinSuoType(57));
}

}  // namespace
