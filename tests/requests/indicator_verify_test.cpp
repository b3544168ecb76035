// cfc against the simulator's web service: the body it receives byte for byte, the groups as a
// table, the metering with "ZR_CFC", argument errors, the reply decoding rules and a service that
// cannot be reached.
#include <json/json.h>

#include "requests/indicator_verify.h"
#include "sim/web_service.h"
#include "tests/requests/metered_fixture.h"

namespace metered_test {
namespace {

// Runs cfc end to end and checks three things together: the table handed back, the body posted to
// the web service, and the authorisation and count requests made around the post. A successful
// call authorises, posts, decodes the reply into a table and is then counted, so a failure at one
// stage shows in what the later stages did not receive. The simulator is static and shared by the
// suite, so a test's mode or refusals have to be undone before the next. The reply rules are
// checked apart from this, by handing literal replies to DecodeVerifyReply.
class IndicatorVerify : public MeteredTest<IndicatorVerify> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-cfc-";

protected:
    // Mode and refusals live in the shared simulator and outlast a test. Without this reset, the
    // NonJson mode set at the end of one test would make the next successful cfc fail to parse.
    void TearDown() override {
        sim_->Web()->SetMode(tavrin_sim::WebServiceMode::Normal);
        sim_->Web()->ClearRefusals();
        MeteredTest::TearDown();
    }
};

TEST_F(IndicatorVerify, GroupsComeAsRowsAndTheBodyIsTheCompactJsonOfTheFourMembers) {
    // A refused indicator is still posted but is missing from the rows: TURNOVER appears in the
    // body below, while row 0 lists only CLOSE,OPEN.
    sim_->Web()->RefuseIndicator("TURNOVER");
    TableGuard guard;
    // The untidy input is deliberate: spaces are trimmed, the trailing comma adds no code, "|"
    // separates indicators as "," does, and .sh becomes .SH while .pf keeps its case.
    ASSERT_EQ(cfc("600000.sh, 123.pf ,000001.SZ,600519.SH,", "close, turnover|Open", "funtype = css", &guard.table),
              0);
    const _tagTKCtrData& table = *guard.table;
    EXPECT_EQ(Texts(table.columnNames), (std::vector<std::string>{"INDEX", "CODE", "INDICATOR"}));
    ASSERT_EQ(table.rowCount, 3);
    EXPECT_EQ(table.columnCount, 3);
    EXPECT_EQ(TableCell(table, 0, 0).vtype, TKVT_INT);
    // INDEX counts from 1, so row 2 holds 3.
    EXPECT_EQ(TableCell(table, 2, 0).value.intValue, 3);
    // Rows follow the groups of the reply, not the input order: the first and fourth codes share
    // row 0.
    EXPECT_EQ(TableText(table, 0, 1), "600000.SH,600519.SH");
    EXPECT_EQ(TableText(table, 1, 1), "123.pf");
    EXPECT_EQ(TableText(table, 2, 1), "000001.SZ");
    EXPECT_EQ(TableText(table, 0, 2), "CLOSE,OPEN");

    const auto sent = Requests("web", tavrin::kIndicatorVerifyPath);
    ASSERT_EQ(sent.size(), 1u);
    // The option is spelled funtype but the posted member is functype. The comparison covers
    // spacing, member order and the final newline, so a change of JSON writer settings breaks it.
    EXPECT_EQ(sent[0].text, "{\"codes\":[\"600000.SH\",\"123.pf\",\"000001.SZ\",\"600519.SH\"],\"functype\":\"CSS\","
                            "\"indicates\":[\"CLOSE\",\"TURNOVER\",\"OPEN\"],\"token\":\"" +
                                TheAccount().token + "\"}\n");
    // One successful call makes two authorisation requests but is counted once.
    EXPECT_EQ(Auths("ZR_CFC"), 2u);
    EXPECT_EQ(Counted("ZR_CFC"), 1);
}

TEST_F(IndicatorVerify, ArgumentsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* codes;
        const char* indicators;
        const char* options;
        int code;
        // Null where only the return code is checked.
        const char* logLine;
    };
    // Empty or null arguments give the null-parameter code. A code list of only separators is not
    // empty, so " , " gives the parameter code instead. Repeats are found without regard to case:
    // in "a,b|A" the last entry repeats the first.
    const Case cases[] = {
        {"600000.SH", "CLOSE", "", TK_ERR_IN_PARAM_NULL, "options is empty, must include funtype in options"},
        {"", "CLOSE", "FUNTYPE=CSS", TK_ERR_IN_PARAM_NULL, "code is empty"},
        {"600000.SH", nullptr, "FUNTYPE=CSS", TK_ERR_IN_PARAM_NULL, "indicators is empty"},
        {"600000.SH", "CLOSE", "FUNTYPE=CSQ", TK_ERR_PARAMETER, "options must include funtype css/csd/cses"},
        {"600000.SH", "CLOSE", "PERIOD=1", TK_ERR_PARAMETER, "options must include funtype css/csd/cses"},
        {" , ", "CLOSE", "FUNTYPE=CSD", TK_ERR_PARAMETER, nullptr},
        {"600000.SH", "a,b|A", "FUNTYPE=CSD", TK_ERR_INDICATOR_REPEAT, nullptr},
    };
    for (const Case& c : cases) {
        TableGuard guard;
        EXPECT_EQ(cfc(c.codes, c.indicators, c.options, &guard.table), c.code) << c.options;
        EXPECT_EQ(guard.table, nullptr);
        if (c.logLine != nullptr) {
            // Two cases expect the same funtype line and the capture spans the whole loop, so the
            // check is for at least one.
            EXPECT_GE(LinesWith(c.logLine), 1) << c.logLine;
        }
    }
    // Checked once after the loop, so it covers every case: a bad argument costs neither a post
    // nor an authorisation.
    EXPECT_EQ(sim_->Log().Count("web"), 0u);
    EXPECT_EQ(Auths("ZR_CFC"), 0u);
}

TEST_F(IndicatorVerify, ARefusedAuthorisationPostsNothingAndARefusedCountFreesTheTable) {
    sim_->Account()->Refuse("/api/auth", 901, "no verification rights", "ZR_CFC");
    TableGuard guard;
    EXPECT_EQ(cfc("600000.SH", "CLOSE", "FUNTYPE=CSD", &guard.table), TK_ERR_INSUFFICIENT_ACCESS);
    EXPECT_EQ(sim_->Log().Count("web"), 0u);

    // The authorisation refusal has to go first, or the second call would stop there and never
    // reach the count.
    sim_->Account()->ClearRefusals();
    sim_->Account()->Refuse("/api/count", 902, "verification quota used up", "ZR_CFC");
    EXPECT_EQ(cfc("600000.SH", "CLOSE", "FUNTYPE=CSD", &guard.table), TK_ERR_INSUFFICIENT_ACCESS);
    EXPECT_EQ(guard.table, nullptr);
    // The single post belongs to the second call: counting follows the post, so a refused count
    // still leaves a request at the service while the caller gets no table.
    EXPECT_EQ(sim_->Log().Count("web"), 1u);
}

TEST_F(IndicatorVerify, AServiceThatCannotAnswerGivesTheHttpCode) {
    const tavrin_sim::WebServiceMode modes[] = {tavrin_sim::WebServiceMode::Down, tavrin_sim::WebServiceMode::Empty};
    for (tavrin_sim::WebServiceMode mode : modes) {
        sim_->Web()->SetMode(mode);
        TableGuard guard;
        EXPECT_EQ(cfc("600000.SH", "CLOSE", "FUNTYPE=CSD", &guard.table), TK_ERR_HTTP);
        EXPECT_EQ(guard.table, nullptr);
    }
    // Both modes return the same code, so the log lines tell a failed post from an empty answer.
    EXPECT_GE(LinesWith("http post fail, nret:"), 1);
    EXPECT_EQ(LinesWith("http post ret string is empty."), 1);
    EXPECT_EQ(Counted("ZR_CFC"), 0);

    sim_->Web()->SetMode(tavrin_sim::WebServiceMode::NonJson);
    TableGuard guard;
    EXPECT_EQ(cfc("600000.SH", "CLOSE", "FUNTYPE=CSD", &guard.table), TK_ERR_PARSE_DATA);
    EXPECT_EQ(LinesWith("ret is not json, parse fail."), 1);
}

TEST(IndicatorVerifyReply, DecodingRules) {
    struct Case {
        const char* name;
        const char* reply;
        const char* funtype;
        int code;
        std::vector<std::string> codes;  // per row
    };
    // A wrong type fails the whole reply, but an element with missing or null members is merely
    // skipped; if none is left the result is no data. The limit on codes depends on funtype: seven
    // pass for CSS and exceed it for CSES.
    const Case cases[] = {
        {"empty array", "[]", "CSS", TK_ERR_NO_DATA, {}},
        {"object", "{}", "CSS", TK_ERR_PARSE_DATA, {}},
        {"not JSON", "[{", "CSS", TK_ERR_PARSE_DATA, {}},
        {"element without indicates",
         "[{\"category\":\"A\",\"codes\":[\"1.SH\"]},{\"category\":\"B\",\"codes\":[\"2.SH\"],\"indicates\":[\"X\"]}]",
         "CSS", 0, {"2.SH"}},
        {"nothing kept", "[{\"codes\":null,\"indicates\":[\"X\"]}]", "CSS", TK_ERR_NO_DATA, {}},
        {"seven codes for css",
         "[{\"codes\":[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\"],\"indicates\":[\"X\"]}]", "CSS", 0,
         {"1,2,3,4,5,6,7"}},
        {"seven codes for cses",
         "[{\"codes\":[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\"],\"indicates\":[\"X\"]}]", "CSES",
         TK_ERR_SUBSCRIPTION_LIMIT, {}},
        {"an entry that is no text", "[{\"codes\":[1],\"indicates\":[\"X\"]}]", "CSS", TK_ERR_PARSE_DATA, {}},
        {"a category that is no text", "[{\"category\":[],\"codes\":[\"1\"],\"indicates\":[\"X\"]}]", "CSS",
         TK_ERR_PARSE_DATA, {}},
    };
    for (const Case& c : cases) {
        _tagTKCtrData* table = nullptr;
        EXPECT_EQ(tavrin::DecodeVerifyReply(c.reply, c.funtype, &table), c.code) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(table, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(table, nullptr) << c.name;
        ASSERT_EQ(table->rowCount, static_cast<int>(c.codes.size())) << c.name;
        for (int r = 0; r < table->rowCount; ++r) {
            // INDEX numbers the rows kept, not the reply's elements: 2.SH comes from the second
            // element but gets 1.
            EXPECT_EQ(TableCell(*table, r, 0).value.intValue, r + 1);
            EXPECT_EQ(TableText(*table, r, 1), c.codes[static_cast<size_t>(r)]) << c.name;
            EXPECT_EQ(TableText(*table, r, 2), "X") << c.name;
        }
        releasedata(table);
    }
}

}  // namespace
}  // namespace metered_test
