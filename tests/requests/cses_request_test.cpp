// cses end to end against the simulator: sector blocks' values, the request text, the limits, the
// service's error answers through their own table, and one caller at a time.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "requests/cses_request.h"
#include "tests/requests/cross_section_fixture.h"

namespace cross_section_test {
namespace {

// Exercises cses through a whole round trip: a call goes to the simulator, and the test then
// checks the return code, the record, the request text the simulator received and the log lines.
// By default the simulator answers from its market, and the expected block values are recomputed
// here from the members' bars. Other tests queue an answer or a fault before the call that is to
// meet it, so script and call must stay in that order. Blocks carry the B_ prefix in the arguments
// and in the record, but not in the request or in the rows that are matched.
constexpr const char* kCsesName = "zr_cses";

class CsesRequests : public CrossSectionSimTest {
protected:
    // The mean of the members' values on a day, as the simulator forms a block's value.
    static double BlockMean(const std::string& block, int date, double tavrin_sim::DailyBar::*field) {
        double sum = 0;
        int count = 0;
        for (const std::string& code : TheMarket().SectorMembers(block, date)) {
            const auto bar = TheMarket().Bar(code, date);
            // A member without a bar that day is left out of both the sum and the count, so it
            // does not pull the mean towards zero.
            if (!bar) continue;
            sum += (*bar).*field;
            ++count;
        }
        // A block with no bars at all gives 0.0/0, which is NaN, and the comparisons that use this
        // value then fail instead of passing by accident.
        return sum / count;
    }
};

TEST_F(CsesRequests, ReturnsTheBlocksValuesAndSendsTheBlockText) {
    RecordGuard guard;
    // The blank after the comma, the small b_ and the small indicator names are deliberate: the
    // record and the request must both show the trimmed, upper-case forms.
    ASSERT_EQ(cses("B_0001, b_0002", "close,pctchg,secname", "TRADEDATE=2024-03-05", &guard.record), 0);
    const _tagTKDATA* record = guard.record;
    EXPECT_EQ(Texts(record->codeArray), (std::vector<std::string>{"B_0001", "B_0002"}));
    EXPECT_EQ(Texts(record->indicatorArray), (std::vector<std::string>{"CLOSE", "PCTCHG", "SECNAME"}));
    EXPECT_EQ(Texts(record->dateArray), std::vector<std::string>{tavrin::GetLocalDateString()});
    // Two blocks, three indicators and one date make 2 * 3 * 1 = 6 cells.
    ASSERT_EQ(record->valueCount, 6);
    // The simulator's market knows its sectors by the bare code, so the expected values are looked
    // up without B_.
    const char* blocks[] = {"0001", "0002"};
    for (int b = 0; b < 2; ++b) {
        const _tagTKVARIENT* close = tavrin::GetDataCell(record, b, 0, 0);
        const _tagTKVARIENT* change = tavrin::GetDataCell(record, b, 1, 0);
        ASSERT_EQ(close->vtype, TKVT_DOUBLE);
        EXPECT_DOUBLE_EQ(close->value.doubleValue, BlockMean(blocks[b], 20240305, &tavrin_sim::DailyBar::close));
        ASSERT_EQ(change->vtype, TKVT_DOUBLE);  // sent as a fraction, scaled for type 1000
        const double expected = BlockMean(blocks[b], 20240305, &tavrin_sim::DailyBar::pctChange);
        // The tolerance grows with the value, for example 3.5e-9 for an expected 2.5, because
        // scaling the fraction back can change the last digits. The close needs no scaling and is
        // held to near-exact equality.
        EXPECT_NEAR(change->value.doubleValue, expected, 1e-9 * (1 + std::fabs(expected)));
        EXPECT_EQ(CellText(*tavrin::GetDataCell(record, b, 2, 0)), tavrin_sim::Market::FindSector(blocks[b])->name);
    }
    const std::vector<std::string> sent = Received(kCsesName);
    ASSERT_EQ(sent.size(), 1u);
    // The whole text is compared. The security code line stays empty because the blocks travel in
    // publishcode, and the caller's TRADEDATE comes before the defaults that fill in the missing
    // options.
    EXPECT_EQ(sent[0], "$-api\r\n$name=zr_cses\r\n$secucode=\r\n$publishcode=0001,0002,indicatorsname=CLOSE,PCTCHG,"
                       "SECNAME,TRADEDATE=2024-03-05,PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,REPORTDATE=" +
                           std::to_string(tavrin::GetTodayInt() / 10000 - 1) +
                           "-12-31,DATAADJUSTTYPE=1,token=" + IssuedToken());
}

TEST_F(CsesRequests, LimitsAndBlockCodesAreCheckedBeforeSending) {
    const std::string sixteen = "I1,I2,I3,I4,I5,I6,I7,I8,I9,I10,I11,I12,I13,I14,I15,I16";
    struct Case {
        const char* name;
        const char* blocks;
        std::string indicators;
        int expected;
    };
    // Two rows fix the order of the checks. Seven blocks with a bad seventh give the limit error,
    // so blocks are counted before their prefixes are checked; sixteen names plus a repeated I1
    // give the repeat error, so repeats are found before indicators are counted.
    const Case cases[] = {
        {"seven blocks, one without B_", "B_1,B_2,B_3,B_4,B_5,B_6,X7", "CLOSE", TK_ERR_SUBSCRIPTION_LIMIT},
        {"B_ alone", "B_", "CLOSE", TK_ERR_INVALID_CODE},
        {"a code without B_", "B_0001,0002", "CLOSE", TK_ERR_INVALID_CODE},
        {"null blocks", nullptr, "CLOSE", TK_ERR_IN_PARAM_NULL},
        {"empty indicators", "B_0001", "", TK_ERR_IN_PARAM_NULL},
        {"repeated indicator", "B_0001", "close,CLOSE", TK_ERR_INDICATOR_REPEAT},
        {"sixteen indicators", "B_0001", sixteen, TK_ERR_SUBSCRIPTION_LIMIT},
        {"sixteen with a repeat", "B_0001", sixteen + ",I1", TK_ERR_INDICATOR_REPEAT},
    };
    for (const Case& c : cases) {
        // The start value is a non-null pointer that is never followed, so a null afterwards
        // proves that the call itself cleared the output.
        _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(0x1);
        EXPECT_EQ(cses(c.blocks, c.indicators.c_str(), "", &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr) << c.name;
    }
    EXPECT_TRUE(Received(kCsesName).empty());
    // One line for each limit: the row with a repeat stops before the indicator limit is reached,
    // so it must not log a second one.
    EXPECT_EQ(LinesWith("cses block code count up to limit"), 1);
    EXPECT_EQ(LinesWith("cses block indicator count up to limit"), 1);

    // Six blocks and fifteen indicators pass; the service knows none of these blocks.
    _tagTKDATA* record = nullptr;
    // Cutting at the last comma drops I16 and leaves fifteen names, the largest count that passes.
    EXPECT_EQ(cses("B_1,B_2,B_3,B_4,B_5,B_6", sixteen.substr(0, sixteen.rfind(',')).c_str(), "", &record),
              TK_ERR_INVALID_CODE);
    // The error code is the same as for a malformed block code above, so the logged request is
    // what shows that this refusal came from the service.
    EXPECT_EQ(Received(kCsesName).size(), 1u);
}

TEST_F(CsesRequests, ErrorAnswersMapThroughTheirOwnTable) {
    struct Case {
        char kind;
        const char* text;
        int expected;
    };
    // The number in brackets counts only for kind 'g' and only when the bracket is closed: "bad
    // [10008" and kind 'k' with [10008] both fall back to the service error, as does the unlisted
    // 10004.
    const Case cases[] = {
        {'e', "connect", TK_ERR_NET_CONNECT_TIMEOUT},   {'f', "slow", TK_ERR_SERVICE_TIMEOUT},
        {'g', "no [10000]", TK_ERR_INSUFFICIENT_ACCESS}, {'g', "no [10001]", TK_ERR_NO_API_ACCESS},
        {'g', "busy [10002]", TK_ERR_REQUEST_FREQUENCY}, {'g', "bad [10003]", TK_ERR_INVALID_INDICATOR},
        {'g', "bad [10009]", TK_ERR_INVALID_INDICATOR},  {'g', "bad [10005]", TK_ERR_PARAMETER},
        {'g', "bad [10007]", TK_ERR_PARAMETER},          {'g', "bad [10008]", TK_ERR_INVALID_CODE},
        {'g', "bad [10004]", TK_ERR_SERVICE},            {'g', "bad [10008", TK_ERR_SERVICE},
        {'g', "no number", TK_ERR_SERVICE},              {'k', "broken [10008]", TK_ERR_SERVICE},
    };
    for (const Case& c : cases) {
        // Several rows share kind 'g', so without clearing the capture the count of one below
        // would include lines from earlier rows.
        tavrin_test::LogCapture::Clear();
        ScriptError(kSectorServerType, kCsesName, c.kind, c.text);
        _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(0x1);
        EXPECT_EQ(cses("B_0001", "CLOSE", "", &record), c.expected) << c.kind << " " << c.text;
        EXPECT_EQ(record, nullptr);
        // The kind is logged as its character code, so 'g' is looked for as "response 103".
        EXPECT_EQ(LinesWith("[cses] [response " + std::to_string(static_cast<int>(c.kind))), 1) << c.text;
    }
    // The same answer to a cross-section is the service's failure.
    ScriptError(kDataServerType, "zr_css", 'g', "bad [10008]");
    _tagTKDATA* record = nullptr;
    EXPECT_EQ(css("600000.SH", "CLOSE", "", &record), TK_ERR_SERVICE);
}

TEST_F(CsesRequests, ConcurrentSecondCallIsRefusedAndTheFlagIsClearAfterEveryPath) {
    tavrin_sim::Fault delay;
    delay.kind = tavrin_sim::FaultKind::Delay;
    // The answer must be held back long enough for the second call to be made while the first is
    // still waiting.
    delay.delayMs = 1500;
    AddFault(kSectorServerType, kCsesName, delay);

    // Starting at -1 keeps a thread that never stored a result from looking like success, which is
    // 0.
    std::atomic<int> first{-1};
    std::thread running([&first] {
        RecordGuard guard;
        first = cses("B_0001", "CLOSE", "", &guard.record);
    });
    // Once the simulator has logged the request, the first call is certainly under way; calling
    // earlier could let the second call win. The deadline stops the loop if no request ever
    // arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sim_->Log().Count("business", kCsesName) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(0x1);
    EXPECT_EQ(cses("B_0002", "CLOSE", "", &record), TK_ERR_REQUEST_FREQUENCY);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(LinesWith("please use cses in a single thread."), 1);
    // The join must come before the result is read, and before the calls below, which would
    // otherwise be refused while the first call is still running.
    running.join();
    EXPECT_EQ(first.load(), 0);

    // Failures of every kind leave the flag clear: the next call runs.
    EXPECT_EQ(cses("B_", "CLOSE", "", &record), TK_ERR_INVALID_CODE);
    ScriptError(kSectorServerType, kCsesName, 'g', "bad [10008]");
    EXPECT_EQ(cses("B_0001", "CLOSE", "", &record), TK_ERR_INVALID_CODE);
    ScriptBody(kSectorServerType, kCsesName, std::string(8, '\0'));
    EXPECT_EQ(cses("B_0001", "CLOSE", "", &record), TK_ERR_NO_DATA);
    tavrin_sim::Fault drop;
    drop.kind = tavrin_sim::FaultKind::Drop;
    AddFault(kSectorServerType, kCsesName, drop);
    EXPECT_NE(cses("B_0001", "CLOSE", "", &record), 0);
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateNotLoggedIn);
    EXPECT_EQ(cses("B_0001", "CLOSE", "", &record), TK_ERR_NOT_LOGGED_IN);
    // The login state is put back so that the last call can reach the service and succeed.
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateLoggedIn);
    EXPECT_EQ(record, nullptr);
    RecordGuard guard;
    EXPECT_EQ(cses("B_0001", "CLOSE", "", &guard.record), 0);
}

TEST_F(CsesRequests, RowsNameBlocksWithoutTheirPrefix) {
    TableEncoder close = PairTable("CLOSE");
    // The rows come in the reverse of the requested order, so the values 1.5 and 2.5 can only be
    // right if rows are matched by name. The 9 under the prefixed name must not reach the record.
    close.AddRow({CellValue::Text("0002"), CellValue::Real(2.5)})
        .AddRow({CellValue::Text("B_0001"), CellValue::Real(9)})  // a row naming the record's own text
        .AddRow({CellValue::Text("0001"), CellValue::Real(1.5)});
    ScriptBody(kSectorServerType, kCsesName, tavrin_sim::EncodeAnswerBody({close}));
    RecordGuard guard;
    ASSERT_EQ(cses("B_0001,B_0002", "CLOSE", "", &guard.record), 0);
    EXPECT_EQ(guard.record->valueArray[0].value.doubleValue, 1.5);
    EXPECT_EQ(guard.record->valueArray[1].value.doubleValue, 2.5);

    TableEncoder three = PairTable("CLOSE");
    // A block must have exactly a code column and a value column; a third one fails the parse even
    // though the table has no rows.
    three.AddColumn("X", WireType::Double);
    ScriptBody(kSectorServerType, kCsesName, tavrin_sim::EncodeAnswerBody({three}));
    _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(0x1);
    EXPECT_EQ(cses("B_0001", "CLOSE", "", &record), TK_ERR_PARSE_DATA);
    EXPECT_EQ(record, nullptr);
}

}  // namespace
}  // namespace cross_section_test
