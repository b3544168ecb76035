// The indicator web service: the quarterly-indicator check, the verification groups, and the
// down, empty and non-JSON modes.
#include <gtest/gtest.h>

#include "sim/web_service.h"
#include "tests/sim/http_test_client.h"

namespace tavrin_sim {
namespace {

// Each test gets its own service, so refused indicators and modes do not carry over.
class WebServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.Start()); }
    // This member hides the free function of the same name, so the call inside has to name its
    // namespace.
    sim_http_test::HttpResult Post(const char* path, const std::string& body) {
        return sim_http_test::Post(service_.Url() + path, body);
    }
    // gtest's ASSERT macros cannot be used in a function that returns a value, so after a failed
    // check the caller still gets a reply, possibly a null one.
    Json::Value PostJson(const char* path, const std::string& body) {
        sim_http_test::HttpResult result = Post(path, body);
        EXPECT_EQ(result.status, 200) << result.body;
        Json::Value reply;
        EXPECT_TRUE(ParseJsonText(result.body, reply)) << result.body;
        return reply;
    }

    // The service holds a pointer to the log, so the log comes first and is destroyed last.
    RequestLog log_;
    WebService service_{&log_};
};

const char kCheckBody[] = "[{\"name\":\"NETPROFIT\",\"typeCodes\":[1,2]},{\"name\":\"ROE\",\"typeCodes\":[1,2]}]\n";
// The Shenzhen code stands between the two Shanghai ones, so the grouping has to collect codes
// that are not neighbours.
const char kVerifyBody[] =
    "{\"codes\":[\"600000.SH\",\"000001.SZ\",\"600036.SH\"],\"functype\":\"CSS\",\"indicates\":[\"CLOSE\",\"ROE\"],"
    "\"token\":\"T\"}\n";

TEST_F(WebServiceTest, CheckPassesEveryIndicatorButTheRefusedOnes) {
    Json::Value reply = PostJson(WebService::kCheckPath, kCheckBody);
    EXPECT_EQ(reply["NETPROFIT"]["code"].asInt(), 0);
    EXPECT_EQ(reply["ROE"]["code"].asInt(), 0);

    // The refusal holds for later requests and gives only this indicator the code and message; the
    // other one in the same request still passes with 0.
    service_.RefuseIndicator("ROE", 7, "quarterly only for stocks");
    reply = PostJson(WebService::kCheckPath, kCheckBody);
    EXPECT_EQ(reply["NETPROFIT"]["code"].asInt(), 0);
    EXPECT_EQ(reply["ROE"]["code"].asInt(), 7);
    EXPECT_EQ(reply["ROE"]["message"].asString(), "quarterly only for stocks");
    EXPECT_EQ(log_.Count("web", WebService::kCheckPath), 2u);
}

TEST_F(WebServiceTest, VerifyGroupsCodesByMarketWithTheIndicatorsNotRefused) {
    Json::Value reply = PostJson(WebService::kVerifyPath, kVerifyBody);
    ASSERT_TRUE(reply.isArray());
    // Three codes with two suffixes make two groups. Within a group the codes keep the order of
    // the request, and each group repeats the indicators that were not refused.
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0]["category"].asString(), "SH");
    EXPECT_EQ(WriteJsonCompact(reply[0]["codes"]), "[\"600000.SH\",\"600036.SH\"]");
    EXPECT_EQ(WriteJsonCompact(reply[1]["codes"]), "[\"000001.SZ\"]");
    EXPECT_EQ(WriteJsonCompact(reply[1]["indicates"]), "[\"CLOSE\",\"ROE\"]");

    service_.RefuseIndicator("ROE");
    EXPECT_EQ(WriteJsonCompact(PostJson(WebService::kVerifyPath, kVerifyBody)[0]["indicates"]), "[\"CLOSE\"]");
    service_.RefuseIndicator("CLOSE");
    // With both indicators refused the answer is an empty array, not groups with empty lists. The
    // array type is spelled out because a default Json::Value is null and would not compare equal.
    EXPECT_EQ(PostJson(WebService::kVerifyPath, kVerifyBody), Json::Value(Json::arrayValue));
}

TEST_F(WebServiceTest, MalformedRequestsGet400) {
    // In order, the check gets an object instead of an array, a type code as text and an entry
    // without a name; the verification gets another functype, a code that is a number and no
    // token.
    const std::pair<const char*, const char*> cases[] = {
        {WebService::kCheckPath, "{}"},
        {WebService::kCheckPath, "[{\"name\":\"ROE\",\"typeCodes\":[\"1\"]}]"},
        {WebService::kCheckPath, "[{\"typeCodes\":[1]}]"},
        {WebService::kVerifyPath, "{\"codes\":[\"A.SH\"],\"functype\":\"CSQ\",\"indicates\":[\"X\"],\"token\":\"T\"}"},
        {WebService::kVerifyPath, "{\"codes\":[1],\"functype\":\"CSS\",\"indicates\":[\"X\"],\"token\":\"T\"}"},
        {WebService::kVerifyPath, "{\"codes\":[\"A.SH\"],\"functype\":\"CSS\",\"indicates\":[\"X\"]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(Post(c.first, c.second).status, 400) << c.second;
}

TEST_F(WebServiceTest, ModesTakeTheServiceDownOrSpoilItsAnswers) {
    struct Case {
        WebServiceMode mode;
        CURLcode code;
        const char* body;
    };
    // Down refuses the connection, so there is no answer at all. The other two modes are
    // successful transfers whose content a client cannot use.
    const Case cases[] = {
        {WebServiceMode::Down, CURLE_COULDNT_CONNECT, ""},
        {WebServiceMode::Empty, CURLE_OK, ""},
        {WebServiceMode::NonJson, CURLE_OK, WebService::kNonJsonBody},
    };
    for (const Case& c : cases) {
        // The first case leaves the service down, so the change to the next mode must also make it
        // listen again.
        service_.SetMode(c.mode);
        for (const char* path : {WebService::kCheckPath, WebService::kVerifyPath}) {
            // Compares pointers, not text, which works because `path` was taken from these same
            // constants.
            sim_http_test::HttpResult result = Post(path, path == WebService::kCheckPath ? kCheckBody : kVerifyBody);
            EXPECT_EQ(result.code, c.code) << path;
            EXPECT_EQ(result.body, c.body) << path;
        }
    }
    service_.SetMode(WebServiceMode::Normal);
    EXPECT_EQ(PostJson(WebService::kCheckPath, kCheckBody)["ROE"]["code"].asInt(), 0);
}

}  // namespace
}  // namespace tavrin_sim
