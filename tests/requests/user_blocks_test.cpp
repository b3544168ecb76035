// The user blocks of sector against the simulator: the block list and a block's members, the
// message and frame bytes the service receives (separators in both code pages), the metering with
// "ZR_SECTOR", answers that do not decode, and the sector rate limit.
#include <atomic>
#include <cstring>

#include "core/frequence_ctrl.h"
#include "core/log_writer.h"
#include "core/timing.h"
#include "tests/core/thread_wait_until.h"
#include "requests/user_blocks.h"
#include "tests/requests/metered_fixture.h"

namespace metered_test {
namespace {

constexpr const char* kSeparatorUtf8 = "\xE2\x97\x8E";

// Counts the process timer's ticks.
struct TickProbe : tavrin::ITimer {
    std::atomic<int> ticks{0};
    int OnTimer() override { return ++ticks; }
};

class UserBlocks : public MeteredTest<UserBlocks> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-userblock-";

protected:
    void SetUp() override {
        MeteredTest::SetUp();
        tavrin::SectorRateStop();  // every test starts from a full bucket
    }
    void TearDown() override {
        tavrin::SectorRateStop();
        tavrin::ResetTimings();
        unsetenv("TAVRIN_ANSI_CODEPAGE");
        MeteredTest::TearDown();
    }

    // The frame the client must send for `message`: head of request type 513, class 0.
    static std::string UserBlockFrame(const std::string& message) {
        std::string frame(14, '\0');
        const uint32_t total = static_cast<uint32_t>(message.size() + 14);
        const uint64_t type = 513;
        std::memcpy(&frame[1], &total, 4);
        std::memcpy(&frame[5], &type, 8);
        return frame + message;
    }

    static std::string Message(const std::string& command, const std::string& service, const std::string& argument,
                               const std::string& separator = kSeparatorUtf8) {
        return command + separator + TheAccount().uniqueIdN + separator + service + separator + "api" + separator +
               "1" + separator + argument;
    }

    // The block list, or the members of a block, with the record checked for its fixed parts.
    static int Sector(const char* code, const char* options, RecordGuard& guard) {
        const int result = sector(code, "2024-03-05", options, &guard.record);
        if (result == 0) {
            EXPECT_EQ(Texts(guard.record->indicatorArray),
                      (std::vector<std::string>{"SECUCODE", "SECURITYSHORTNAME"}));
            EXPECT_EQ(Texts(guard.record->dateArray), std::vector<std::string>{tavrin::GetLocalDateString()});
            EXPECT_EQ(guard.record->valueCount, 2 * guard.record->codeArray.size);
        }
        return result;
    }
};

TEST_F(UserBlocks, BlockListComesAsCodesAndNamesWithOneAuthorisationBeforeAndOneCountAfter) {
    RecordGuard guard;
    ASSERT_EQ(Sector("anything", "selfblock = 1", guard), 0);
    const _tagTKDATA* record = guard.record;
    EXPECT_EQ(Texts(record->codeArray), (std::vector<std::string>{"001.U", "002.U", "003.U"}));
    EXPECT_EQ(CellText(&record->valueArray[0]), "001.U");
    EXPECT_EQ(CellText(&record->valueArray[1]), InAnsi(tavrin_sim::UserBlocks()[0].name));
    EXPECT_EQ(CellText(&record->valueArray[3]), "Banks");
    EXPECT_EQ(record->valueArray[5].vtype, TKVT_EMPTY);  // 003.U has no name

    const auto sent = Requests("business", "1001");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, UserBlockFrame(Message("1001", "UserBlockService", "{\"SearchType\":1}")));
    EXPECT_EQ(Auths("ZR_SECTOR"), 2u);
    EXPECT_EQ(Counted("ZR_SECTOR"), 1);
}

TEST_F(UserBlocks, MembersOfABlockCarryTheBlockIdAsJsonText) {
    RecordGuard guard;
    ASSERT_EQ(Sector("002.U", "", guard), 0);
    EXPECT_EQ(Texts(guard.record->codeArray), (std::vector<std::string>{"600036.SH", "601398.SH"}));
    EXPECT_EQ(CellText(&guard.record->valueArray[1]), InAnsi(sim_->market().Find("600036.SH")->name));
    const auto sent = Requests("business", "1002");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, UserBlockFrame(Message("1002", "UserStockService", "{\"BlockId\":\"002.U\"}")));

    // A quote in the code travels escaped; the service knows no such block.
    RecordGuard unknown;
    EXPECT_EQ(Sector("a\"b.U", "", unknown), TK_ERR_PARSE_DATA);
    EXPECT_EQ(Requests("business", "1002").back().text,
              Message("1002", "UserStockService", "{\"BlockId\":\"a\\\"b.U\"}"));
    EXPECT_EQ(LinesWith("code is 2001:block not found"), 1);
}

TEST_F(UserBlocks, UnderCodePage936TheSeparatorIsConvertedUnlessTheTextIsSentAsUtf8) {
    setenv("TAVRIN_ANSI_CODEPAGE", "936", 1);
    RecordGuard converted;
    ASSERT_EQ(Sector("", "SELFBLOCK=1", converted), 0);
    EXPECT_EQ(Requests("business", "1001").back().text,
              Message("1001", "UserBlockService", "{\"SearchType\":1}"));
    // The names reach the caller in GBK.
    EXPECT_EQ(CellText(&converted.record->valueArray[1]), "\xD7\xD4\xD1\xA1\xB9\xC9");

    RecordGuard raw;
    ASSERT_EQ(Sector("", "SELFBLOCK=1,ENCODE=UTF-8", raw), 0);
    EXPECT_EQ(Requests("business", "1001").back().bytes,
              UserBlockFrame(Message("1001", "UserBlockService", "{\"SearchType\":1}", "\xA1\xF2")));
}

TEST_F(UserBlocks, ARefusedAuthorisationSendsNothingAndARefusedCountFreesTheRecord) {
    sim_->Account()->Refuse("/api/auth", 601, "no sector rights", "ZR_SECTOR");
    RecordGuard refused;
    EXPECT_EQ(Sector("001.U", "", refused), TK_ERR_INSUFFICIENT_ACCESS);
    EXPECT_EQ(refused.record, nullptr);
    EXPECT_TRUE(Requests("business", "1002").empty());

    sim_->Account()->ClearRefusals();
    sim_->Account()->Refuse("/api/count", 602, "sector quota used up", "ZR_SECTOR");
    RecordGuard uncounted;
    EXPECT_EQ(Sector("001.U", "", uncounted), TK_ERR_INSUFFICIENT_ACCESS);
    EXPECT_EQ(uncounted.record, nullptr);
    EXPECT_EQ(Requests("business", "1002").size(), 1u);
    EXPECT_EQ(Counted("ZR_SECTOR"), 0);
}

TEST_F(UserBlocks, AnswersThatDoNotDecodeGiveTheirCodeAndLogLine) {
    struct Case {
        const char* name;
        const char* body;
        int code;
        const char* logLine;
    };
    const Case cases[] = {
        {"empty list", "{\"Code\":\"0\",\"Data\":{\"BlockList\":[]}}", TK_ERR_NO_DATA, nullptr},
        {"service code", "{\"Code\":\"7\",\"Msg\":\"busy\"}", TK_ERR_PARSE_DATA, "code is 7:busy"},
        {"no code", "{\"Data\":{\"BlockList\":[{\"BlockId\":\"1.U\"}]}}", TK_ERR_PARSE_DATA, "code is 9999:"},
        {"not JSON", "<html>", TK_ERR_PARSE_DATA, "ret is not json, parse fail. ret:<html>"},
        {"empty data", "{\"Code\":\"0\",\"Data\":{}}", TK_ERR_PARSE_DATA, "vData is empty"},
        {"list not an array", "{\"Code\":\"0\",\"Data\":{\"BlockList\":{\"a\":1}}}", TK_ERR_PARSE_DATA,
         "vBlockList is not array"},
        {"code of the wrong kind", "{\"Code\":{\"a\":1}}", TK_ERR_PARSE_DATA, "json parse fail. ret:"},
        {"item of the wrong kind", "{\"Code\":\"0\",\"Data\":{\"BlockList\":[{\"BlockId\":[1]}]}}",
         TK_ERR_PARSE_DATA, "json parse fail. ret:"},
    };
    for (const Case& c : cases) {
        ScriptBody(22, "1001", c.body);
        RecordGuard guard;
        EXPECT_EQ(Sector("", "SELFBLOCK=1", guard), c.code) << c.name;
        EXPECT_EQ(guard.record, nullptr) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_GE(LinesWith(c.logLine), 1) << c.name;
        }
    }
    EXPECT_EQ(Counted("ZR_SECTOR"), 0);
}

TEST_F(UserBlocks, The241stCallIsRefusedWithoutARequestUntilATimerTickAddsFour) {
    // No tick may come during the burst. The first call registers the bucket and starts the
    // timer, whose first tick comes at once and fills the bucket again.
    tavrin::OverrideTiming(tavrin::Timing::ProcessTimerPeriodMs, 600000);
    TickProbe probe;
    tavrin::GetZrTimer().Register(&probe);
    RecordGuard first;
    ASSERT_EQ(sector("001.U", "", "", &first.record), 0);
    const bool ticked = tavrin::testing_support::WaitUntil([&] { return probe.ticks.load() > 0; });
    tavrin::GetZrTimer().Unregister(&probe);
    ASSERT_TRUE(ticked);
    // Whether that tick came before or after the first call's token, one more tick fills it.
    tavrin::SectorBucket.OnTimer();
    ASSERT_EQ(tavrin::SectorBucket.Values().tokens, 240u);
    for (int i = 0; i < 240; ++i) {
        RecordGuard guard;
        ASSERT_EQ(sector("001.U", "", "", &guard.record), 0) << "call " << i + 1;
    }
    RecordGuard refused;
    EXPECT_EQ(sector("001.U", "", "", &refused.record), TK_ERR_REQUEST_FREQUENCY);
    EXPECT_EQ(refused.record, nullptr);
    EXPECT_EQ(Requests("business", "1002").size(), 241u);

    tavrin::SectorBucket.OnTimer();  // what one tick of the process timer does
    for (int i = 0; i < 4; ++i) {
        RecordGuard guard;
        EXPECT_EQ(sector("", "", "SELFBLOCK=1", &guard.record), 0);
    }
    EXPECT_EQ(sector("", "", "SELFBLOCK=1", &refused.record), TK_ERR_REQUEST_FREQUENCY);
    EXPECT_EQ(Requests("business", "1001").size(), 4u);

    // stop starts the bucket afresh.
    tavrin::SectorRateStop();
    RecordGuard afresh;
    EXPECT_EQ(sector("001.U", "", "", &afresh.record), 0);
}

}  // namespace
}  // namespace metered_test
