// The financial-indicator check: the verdict read from a reply, and the walk over the web
// service's URLs (a dead one first, the simulator's second).
#include <json/json.h>

#include <sstream>

#include "requests/financial_check.h"
#include "session/server_files.h"
#include "sim/tcp_listener.h"
#include "tests/requests/csd_fixture.h"

namespace csd_test {
namespace {

TEST(FinancialCheckVerdict, RepliesAreReadAsTheExchangeSays) {
    const std::vector<std::string> indicators = {"ROE", "EPS"};
    struct Case {
        const char* reply;
        int expected;
    };
    const Case cases[] = {
        {R"({"ROE":{"code":0},"EPS":{"code":0,"message":"","isFinancialIndicate":true}})", 0},
        {R"({"ROE":{"message":"no code"},"EPS":{"isFinancialIndicate":false}})", 0},
        {R"({"ROE":{"code":0},"EPS":{"code":1}})", TK_ERR_INVALID_INDICATOR},
        {R"({"ROE":{"code":0}})", TK_ERR_INVALID_INDICATOR},                  // a member missing
        {R"({"ROE":{"code":0},"EPS":{}})", TK_ERR_INVALID_INDICATOR},         // an empty member
        {R"({"ROE":{"code":0},"EPS":null})", TK_ERR_INVALID_INDICATOR},
        {"{}", TK_ERR_INVALID_INDICATOR},
        {"[]", TK_ERR_INVALID_INDICATOR},
        {"null", TK_ERR_INVALID_INDICATOR},
        {"[1]", TK_ERR_PARSE_DATA},
        {"42", TK_ERR_PARSE_DATA},
        {R"("text")", TK_ERR_PARSE_DATA},
        {R"({"ROE":5,"EPS":{}})", TK_ERR_PARSE_DATA},                         // a member of another kind
        {R"({"ROE":{"code":"0"},"EPS":{"code":0}})", TK_ERR_PARSE_DATA},      // a code as text
        {R"({"ROE":{"message":3},"EPS":{"code":0}})", TK_ERR_PARSE_DATA},     // a message as number
        {"<html>busy</html>", TK_ERR_PARSE_DATA},
    };
    for (const Case& c : cases) EXPECT_EQ(tavrin::FinancialCheckVerdict(c.reply, indicators), c.expected) << c.reply;
}

class FinancialCheck : public CsdSimTest {
protected:
    // Server type 203 gets a refusing address as net 1 and the simulator's service as net 2, with
    // a trailing "/" that must not double.
    void SetUp() override {
        CsdSimTest::SetUp();
        Json::Value document;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream text(sim_->DocumentText());
        ASSERT_TRUE(Json::parseFromStream(builder, text, &document, &errors)) << errors;
        Json::Value urls(Json::arrayValue);
        for (const Json::Value& entry : document["UrlServerList"]) {
            if (entry["Type"].asInt() != 203) {
                urls.append(entry);
                continue;
            }
            Json::Value dead = entry;
            dead["URL"] = "http://127.0.0.1:" + std::to_string(ClosedPort());
            urls.append(dead);
            Json::Value live = entry;
            live["Net"] = 2;
            live["URL"] = entry["URL"].asString() + "/";
            urls.append(live);
        }
        document["UrlServerList"] = urls;
        ASSERT_EQ(tavrin::GetServerListMgr().ParseConfigJson(tavrin::FormatCompactJson(document)), 0);
        tavrin::GetServerListMgr().SwitchToNet(203, 1);
    }

    // A loopback port that nothing listens on.
    static uint16_t ClosedPort() {
        tavrin_sim::TcpListener listener([](tavrin_sim::SimSocket&) {});
        if (!listener.Start(0)) return 1;
        const uint16_t port = listener.Port();
        listener.Stop();
        return port;
    }

    static int CurrentNet() {
        auto groups = tavrin::GetServerListMgr().GetServerGroups();
        const auto& group = groups[203];
        return group.Nets[group.CurrentIndex()].Net;
    }
};

TEST_F(FinancialCheck, TheSecondUrlAnswersAndBecomesCurrent) {
    EXPECT_EQ(tavrin::CheckFinancialIndicators({"ROE", "EPS"}, {1, 216}), 0);
    EXPECT_EQ(CurrentNet(), 2);
    const auto posted = sim_->Log().Find("web", tavrin::kFinancialCheckPath);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].text,
              "[{\"name\":\"ROE\",\"typeCodes\":[1,216]},{\"name\":\"EPS\",\"typeCodes\":[1,216]}]\n");
    EXPECT_EQ(LinesWith("http post fail, nret:"), 1);

    // A refusal from the second URL is the verdict, and still moves the net.
    tavrin::GetServerListMgr().SwitchToNet(203, 1);
    sim_->Web()->RefuseIndicator("EPS");
    EXPECT_EQ(tavrin::CheckFinancialIndicators({"ROE", "EPS"}, {1}), TK_ERR_INVALID_INDICATOR);
    EXPECT_EQ(CurrentNet(), 2);
}

TEST_F(FinancialCheck, EmptyAndNonJsonRepliesEndAsTheirCodes) {
    sim_->Web()->SetMode(tavrin_sim::WebServiceMode::Empty);
    EXPECT_EQ(tavrin::CheckFinancialIndicators({"ROE"}, {1}), TK_ERR_HTTP);
    EXPECT_EQ(LinesWith("http post ret string is empty."), 1);
    EXPECT_EQ(CurrentNet(), 1);

    sim_->Web()->SetMode(tavrin_sim::WebServiceMode::NonJson);
    EXPECT_EQ(tavrin::CheckFinancialIndicators({"ROE"}, {1}), TK_ERR_PARSE_DATA);
    EXPECT_EQ(LinesWith("ret is not json, parse fail."), 1);
    EXPECT_EQ(CurrentNet(), 1);
}

}  // namespace
}  // namespace csd_test
