// The percent-indicator list (its answer, cache file and refresh rule) and the scaling of records.
#include <filesystem>
#include <thread>
#include <vector>

#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "requests/csd_request.h"
#include "requests/percent_flag.h"
#include "requests/percent_scaling.h"
#include "requests/request_text.h"
#include "session/server_files.h"
#include "tests/file_size_limit.h"
#include "tests/requests/csd_fixture.h"

namespace csd_test {
namespace {

using tavrin::PercentList;
using tavrin::cpercentflag;
using tavrin_sim::WireType;

tavrin_sim::TableEncoder PercentTable() {
    tavrin_sim::TableEncoder table("ZR_API_PERCENTFLAG");
    table.AddColumn("engname_api", WireType::Utf8)
        .AddColumn("SKIPPED", WireType::Double)
        .AddColumn("EOIFUNCTION", WireType::Utf8)
        .AddColumn("STYPE", WireType::Utf8);
    return table;
}

void AddRow(tavrin_sim::TableEncoder& table, const std::string& name, const std::string& function,
            const std::string& types) {
    table.AddRow({Text(name), Real(0), Text(function), Text(types)});
}

int Parse(cpercentflag& flags, const std::string& body) {
    return flags.ParseAnswer(nullptr, body.data(), static_cast<int64_t>(body.size()));
}

class PercentFlagList : public CsdSimTest {};

TEST_F(PercentFlagList, AnswerRowsBuildTheThreeListsAndTheCacheFile) {
    tavrin_sim::TableEncoder table = PercentTable();
    AddRow(table, "pct chg", "zr_csd", "[1,2]");
    AddRow(table, "PCTCHG", "ZR_CSD", "[158]");  // merges with the row above
    AddRow(table, "ONE", "ZR_CSD", "1");         // too short to hold a type: an empty entry
    AddRow(table, "TURN", "Zr_Css", "[216]");
    AddRow(table, "BLOCK", "ZR_CSES", "[1000]");
    AddRow(table, "CLOSE", "ZR_CTR", "[1]");     // another call: nothing
    AddRow(table, "", "ZR_CSD", "[1]");          // no name: nothing
    cpercentflag flags;
    ASSERT_EQ(Parse(flags, tavrin_sim::EncodeAnswerBody({table})), 0);

    const tavrin::PercentLists lists = flags.Lists();
    EXPECT_EQ(lists.csd, (PercentList{{"ONE", {}}, {"PCTCHG", {1, 2, 158}}}));
    EXPECT_EQ(lists.css, (PercentList{{"TURN", {216}}}));
    EXPECT_EQ(lists.cses, (PercentList{{"BLOCK", {1000}}}));

    size_t size = 0;
    auto bytes = tavrin::ReadWholeFile(cpercentflag::CacheFilePath().c_str(), size);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(tavrin::DecipherDocumentText(std::string(bytes.get(), size)),
              "CSS:TURN:216,\r\nCSD:ONE:\r\nCSD:PCTCHG:1,2,158,\r\nCSES:BLOCK:1000,\r\n");

    // A new object restores what the file holds, except the entry without types; the service it
    // cannot reach (no session) is logged and asked again on the next refresh.
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateNotLoggedIn);
    cpercentflag restored;
    EXPECT_EQ(restored.Refresh(), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(restored.Lists().csd, (PercentList{{"PCTCHG", {1, 2, 158}}}));
    EXPECT_EQ(restored.Lists().cses, lists.cses);
    EXPECT_EQ(restored.Refresh(), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(LinesWith("percentflag(for csd/css/cses) update fail, errid: 10001001"), 2);

    // A file that does not decipher leaves a new object's lists empty, without a message.
    ClearCapturedLog();
    ASSERT_GT(tavrin::WriteWholeFile(cpercentflag::CacheFilePath().c_str(), "not base64 !", 12, false), 0u);
    cpercentflag unreadable;
    unreadable.Refresh();
    EXPECT_TRUE(unreadable.Lists().csd.empty());
    EXPECT_EQ(LinesWith("update fail"), 1);
    EXPECT_EQ(LinesWith("[Zr_Error]"), 1);
}

// The cache file is replaced whole or not at all: a reader of the old file (a second link to it)
// keeps its bytes, and a write that fails (a file-size limit stands in for a full disk) leaves the
// file as it was and is logged.
TEST_F(PercentFlagList, CacheFileIsReplacedWholeOrLeftAsItWas) {
    const std::string path = cpercentflag::CacheFilePath();
    const std::string reader = path + ".reader";
    ASSERT_GT(tavrin::WriteWholeFile(path.c_str(), "old", 3, false), 0u);
    std::filesystem::remove(reader);
    ASSERT_EQ(::link(path.c_str(), reader.c_str()), 0);
    auto contents = [](const std::string& file) {
        size_t size = 0;
        auto bytes = tavrin::ReadWholeFile(file.c_str(), size);
        return bytes ? std::string(bytes.get(), size) : std::string();
    };
    tavrin_sim::TableEncoder table = PercentTable();
    AddRow(table, "PCTCHG", "ZR_CSD", "[1]");
    cpercentflag flags;
    ASSERT_EQ(Parse(flags, tavrin_sim::EncodeAnswerBody({table})), 0);
    const std::string written = contents(path);
    EXPECT_EQ(tavrin::DecipherDocumentText(written), "CSD:PCTCHG:1,\r\n");
    EXPECT_EQ(contents(reader), "old");
    std::filesystem::remove(reader);

    ClearCapturedLog();
    AddRow(table, "TURN", "ZR_CSS", "[216]");
    {
        tavrin_test::FileSizeLimit fullDisk(8);
        ASSERT_EQ(Parse(flags, tavrin_sim::EncodeAnswerBody({table})), 0);
    }
    EXPECT_EQ(contents(path), written);
    EXPECT_EQ(LinesWith("Failed to write " + path), 1);
}

TEST_F(PercentFlagList, MalformedAnswersLeaveTheListsAsTheyWere) {
    tavrin_sim::TableEncoder good = PercentTable();
    AddRow(good, "PCTCHG", "ZR_CSD", "[1]");
    const std::string whole = tavrin_sim::EncodeAnswerBody({good});
    tavrin_sim::TableEncoder noColumns("ZR_API_PERCENTFLAG");
    tavrin_sim::TableEncoder textType = PercentTable();

    struct Case {
        const char* name;
        std::string body;
        int expected;
    };
    const Case cases[] = {
        {"empty body", std::string(), TK_ERR_PARSE_DATA},
        {"shorter than the head", std::string(5, '\0'), TK_ERR_PARSE_DATA},
        {"head alone", std::string(8, '\0'), TK_ERR_NO_DATA},
        {"no columns", tavrin_sim::EncodeAnswerBody({noColumns}), TK_ERR_NO_DATA},
        {"block past the body", whole.substr(0, whole.size() - 1), TK_ERR_PARSE_DATA},
    };
    cpercentflag flags;
    ASSERT_EQ(Parse(flags, whole), 0);
    for (const Case& c : cases) {
        EXPECT_EQ(Parse(flags, c.body), c.expected) << c.name;
        EXPECT_EQ(flags.Lists().csd, (PercentList{{"PCTCHG", {1}}})) << c.name;
    }
    // A required column of another wire type is skipped: the rows add nothing, and decode.
    tavrin_sim::TableEncoder wrongType("T");
    wrongType.AddColumn("ENGNAME_API", WireType::Text).AddColumn("EOIFUNCTION", WireType::Utf8).AddColumn(
        "STYPE", WireType::Utf8);
    wrongType.AddRow({Text("PCTCHG"), Text("ZR_CSD"), Text("[1]")});
    EXPECT_EQ(Parse(flags, tavrin_sim::EncodeAnswerBody({wrongType})), 0);
    EXPECT_TRUE(flags.Lists().csd.empty());
}

// Data calls on several threads refresh the list at once: one request reaches the service, and
// every caller sees the lists it brought. (In the TSan pass.)
TEST_F(PercentFlagList, ConcurrentRefreshesSendOneRequest) {
    tavrin_sim::Fault slow;
    slow.kind = tavrin_sim::FaultKind::Delay;
    slow.delayMs = 200;
    AddFault(kPercentName, slow);
    tavrin::OverrideTiming(tavrin::Timing::PercentFlagRefreshMs, 3600000);  // the hour callers run under
    std::error_code ignored;
    std::filesystem::remove(cpercentflag::CacheFilePath(), ignored);

    cpercentflag flags;
    std::vector<std::thread> callers;
    std::vector<int> codes(6, -1);
    for (size_t i = 0; i < codes.size(); ++i) callers.emplace_back([&flags, &codes, i] { codes[i] = flags.Refresh(); });
    for (std::thread& caller : callers) caller.join();

    EXPECT_EQ(Received(kPercentName).size(), 1u);
    EXPECT_EQ(codes, std::vector<int>(codes.size(), 0));
    EXPECT_FALSE(flags.Lists().csd.empty());
}

TEST(PercentListRules, RefreshIsDueAfterAFailureOrAnHourMeasuredAcrossTheWrap) {
    constexpr uint32_t kHour = 3600000;
    struct Case {
        bool failed;
        uint32_t last;
        uint32_t now;
        bool due;
    };
    const Case cases[] = {
        {false, 0, 5, true},                         // never refreshed
        {false, 1000, 1000 + kHour - 1, false},      // t + 3,599,999
        {false, 1000, 1000 + kHour, true},           // t + 3,600,000
        {true, 1000, 1001, true},                    // the last one failed
        {false, 0xFFFFFF00u, kHour - 0x101, false},  // wrapped, 3,599,999 ms later
        {false, 0xFFFFFF00u, kHour - 0x100, true},   // wrapped, an hour later
    };
    for (const Case& c : cases)
        EXPECT_EQ(tavrin::PercentFlagRefreshDue(c.failed, c.last, c.now, kHour), c.due) << c.last << " " << c.now;
}

TEST_F(PercentFlagList, FlagsFollowTheCallKindAndTheSecurityType) {
    tavrin_sim::TableEncoder table = PercentTable();
    AddRow(table, "PCTCHG", "ZR_CSD", "[1,158]");
    AddRow(table, "TURNOVER", "ZR_CSD", "[2]");
    cpercentflag flags;
    ASSERT_EQ(Parse(flags, tavrin_sim::EncodeAnswerBody({table})), 0);
    const std::vector<std::string> names = {"CLOSE", "pctchg", "TURNOVER"};
    std::vector<bool> set;
    EXPECT_TRUE(flags.FlagPercentIndicators(158, names, tavrin::kPercentCallCsd, set));
    EXPECT_EQ(set, (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(flags.FlagPercentIndicators(2, names, tavrin::kPercentCallCsd, set));
    EXPECT_EQ(set, (std::vector<bool>{false, false, true}));
    EXPECT_FALSE(flags.FlagPercentIndicators(1, names, tavrin::kPercentCallCss, set));
    EXPECT_FALSE(flags.FlagPercentIndicators(1, names, 4, set));
    EXPECT_EQ(set, (std::vector<bool>(3, false)));
}

// ---- Scaling ---------------------------------------------------------------------------------

class PercentScaling : public CsdSimTest {
protected:
    // The process-wide list marks A for security type 1 only, B for every type of the test.
    void SetUp() override {
        CsdSimTest::SetUp();
        tavrin_sim::TableEncoder table = PercentTable();
        AddRow(table, "A", "ZR_CSD", "[1]");
        AddRow(table, "B", "ZR_CSD", "[1,216,158]");
        const std::string body = tavrin_sim::EncodeAnswerBody({table});
        ASSERT_EQ(tavrin::GetPercentFlag().ParseAnswer(nullptr, body.data(), static_cast<int64_t>(body.size())), 0);
    }

    // Codes 600000.SH (type 1) and 300015.SZ (type 216), indicators A, B, C, one date.
    static _tagTKDATA* MakeRecord(const std::vector<std::string>& codes) {
        void* record = nullptr;
        if (tavrin::CreateDataRecord(4096, codes, {"A", "B", "C"}, {"2024/3/1"}, TK_ERR_NO_DATA, &record) != 0)
            return nullptr;
        auto* data = static_cast<_tagTKDATA*>(record);
        _tagTKVARIENT* values = nullptr;
        if (!tavrin::RecordArena(data)->AllocValues(&values, static_cast<int64_t>(codes.size()) * 3)) return nullptr;
        data->valueArray = values;
        data->valueCount = static_cast<int>(codes.size()) * 3;
        return data;
    }
};

TEST_F(PercentScaling, FlaggedNumbersAreMultipliedInTheirOwnWidth) {
    struct Case {
        int vtype;
        int64_t in;
        int64_t out;
    };
    const Case integers[] = {
        {TKVT_SHORT, 12, 1200},   {TKVT_SHORT, 400, static_cast<int16_t>(40000)},  // wraps, defined
        {TKVT_USHORT, 700, 4464},  {TKVT_INT, -7, -700},
        {TKVT_INT, 30000000, static_cast<int32_t>(static_cast<uint32_t>(3000000000u))},
        {TKVT_UINT64, 5, 500},     {TKVT_INT64, INT64_MIN, 0},
    };
    for (const Case& c : integers) {
        _tagTKVARIENT cell{};
        cell.vtype = c.vtype;
        switch (c.vtype) {
            case TKVT_SHORT: cell.value.shortValue = static_cast<int16_t>(c.in); break;
            case TKVT_USHORT: cell.value.ushortValue = static_cast<uint16_t>(c.in); break;
            case TKVT_INT: cell.value.intValue = static_cast<int32_t>(c.in); break;
            default: cell.value.int64Value = c.in; break;
        }
        ASSERT_TRUE(tavrin::ScaleCellByHundred(cell));
        const int64_t got = c.vtype == TKVT_SHORT    ? cell.value.shortValue
                            : c.vtype == TKVT_USHORT ? cell.value.ushortValue
                            : c.vtype == TKVT_INT    ? cell.value.intValue
                                                     : cell.value.int64Value;
        EXPECT_EQ(got, c.out) << c.vtype << " " << c.in;
    }
    _tagTKVARIENT text{};
    text.vtype = TKVT_TEXT;
    EXPECT_FALSE(tavrin::ScaleCellByHundred(text));
}

TEST_F(PercentScaling, EachCodeIsScaledByItsOwnSecurityType) {
    RecordGuard guard;
    guard.record = MakeRecord({"600000.SH", "300015.SZ"});
    ASSERT_NE(guard.record, nullptr);
    _tagTKVARIENT* v = guard.record->valueArray;
    for (int i = 0; i < 6; ++i) {
        v[i].vtype = TKVT_DOUBLE;
        v[i].value.doubleValue = 0.0123;
    }
    v[4].vtype = TKVT_EMPTY;  // B of the second code: stays empty, logged

    ASSERT_EQ(tavrin::ScalePercentValues(&guard.record, 0, tavrin::kPercentCallCsd, tavrin::kCodeKindSecurity), 0);
    ASSERT_NE(guard.record, nullptr);
    EXPECT_DOUBLE_EQ(v[0].value.doubleValue, 1.23);    // A, type 1
    EXPECT_DOUBLE_EQ(v[1].value.doubleValue, 1.23);    // B, type 1
    EXPECT_DOUBLE_EQ(v[2].value.doubleValue, 0.0123);  // C is no percent indicator
    EXPECT_DOUBLE_EQ(v[3].value.doubleValue, 0.0123);  // A is not percent-valued for type 216
    EXPECT_EQ(v[4].vtype, TKVT_EMPTY);
    EXPECT_EQ(LinesWith("csd assert false. B vtype is 0"), 1);

    // Portfolio codes use the type 158: only B.
    ASSERT_EQ(tavrin::ScalePercentValues(&guard.record, 0, tavrin::kPercentCallCsd, tavrin::kCodeKindPortfolio), 0);
    EXPECT_DOUBLE_EQ(v[0].value.doubleValue, 1.23);
    EXPECT_DOUBLE_EQ(v[1].value.doubleValue, 123.0);

    // A failed request's code passes through untouched, and the record is not freed.
    ASSERT_EQ(tavrin::ScalePercentValues(&guard.record, TK_ERR_NO_DATA, tavrin::kPercentCallCsd, 1), TK_ERR_NO_DATA);
    EXPECT_NE(guard.record, nullptr);
    EXPECT_DOUBLE_EQ(v[1].value.doubleValue, 123.0);
}

TEST_F(PercentScaling, ARecordWhoseCodesCannotBeLookedUpIsFreed) {
    _tagTKDATA* record = MakeRecord({"600000.SH", "999999.SH"});
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(tavrin::ScalePercentValues(&record, 0, tavrin::kPercentCallCsd, tavrin::kCodeKindSecurity),
              TK_ERR_INVALID_CODE);
    EXPECT_EQ(record, nullptr);
}

}  // namespace
}  // namespace csd_test
