// Account-service calls against the simulated service: authorise then count, the refusal that
// stops the count, the enciphered fall-back when HTTPS is unusable and the process-wide switch
// after the third such failure, failover between addresses and the reply text of each post.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "session/flow_objects.h"
#include "sim/http_server.h"
#include "tests/session/flow_fixture.h"

namespace tavrin_test {
namespace {

using tavrin::FlowAuthAndCount;
using tavrin::FlowRequest;

class FlowCallTest : public FlowServiceTest {};

TEST_F(FlowCallTest, AuthoriseThenCountPostsTwoBodies) {
    LogCapture logs;
    ASSERT_EQ(FlowAuthAndCount(tavrin::GetCpsFlowAccess(), kFlowToken, 3, 0, nullptr), 0);

    const auto requests = log_->Find("account");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(RequestLines()[0], "POST /api/auth HTTP/1.1");
    EXPECT_EQ(requests[0].text, "{\"subjectName\":\"ZR_CPS\",\"tokenID\":\"flow-test-token\"}\n");
    EXPECT_EQ(RequestLines()[1], "POST /api/count HTTP/1.1");
    EXPECT_EQ(requests[1].text, "{\"num\":\"3\",\"subjectName\":\"ZR_CPS\",\"tokenID\":\"flow-test-token\"}\n");
    const auto counts = service_->Counts();
    EXPECT_EQ(counts.auths.at("ZR_CPS"), 1u);
    EXPECT_EQ(counts.counted.at("ZR_CPS"), 3);
    EXPECT_TRUE(logs.Has(", count use ")) << logs.All();
}

TEST_F(FlowCallTest, RefusedAuthorisationCountsNothing) {
    service_->Refuse("/api/auth", 4031, "no right to this function", "ZR_CPS");
    LogCapture logs;
    EXPECT_EQ(FlowAuthAndCount(tavrin::GetCpsFlowAccess(), kFlowToken, 3, 0, nullptr), TK_ERR_INSUFFICIENT_ACCESS);

    const auto counts = service_->Counts();
    EXPECT_EQ(counts.calls.count("/api/count"), 0u);
    EXPECT_TRUE(counts.counted.empty());
    EXPECT_TRUE(logs.Has("returnCode:4031, returnMsg:no right to this function")) << logs.All();
    EXPECT_TRUE(logs.Has("[cpsflowaccess /api/auth] fail: [10001012]")) << logs.All();
    const std::regex timing("auth use \\d+ ms \\[errid:10001012\\], count use \\d+ ms \\[errid:10001012\\]");
    EXPECT_TRUE(std::regex_search(logs.All(), timing)) << logs.All();
}

TEST_F(FlowCallTest, NothingIsPostedOutsideASessionOrWithoutToken) {
    EXPECT_EQ(FlowRequest(tavrin::GetCpsFlowAccess(), nullptr, 0, 0, nullptr), TK_ERR_PARAMETER);
    EXPECT_EQ(FlowRequest(tavrin::GetCsqFlowAccessZero(), kFlowToken, 0, 85, ""), TK_ERR_PARAMETER);
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateNotLoggedIn);
    EXPECT_EQ(FlowAuthAndCount(tavrin::GetCpsFlowAccess(), kFlowToken, 1, 0, nullptr),
              tavrin::GetLoginInfoMgr().GetLoginError());
    EXPECT_NE(tavrin::GetLoginInfoMgr().GetLoginError(), 0);
    EXPECT_TRUE(log_->All().empty());
}

TEST_F(FlowCallTest, HttpsUnusableFallsBackToTheEncipheredExchange) {
    ASSERT_EQ(tavrin::UseHttpEncrypt(), 0);
    service_->Http().SetRejectTls(true);
    const int failuresBefore = tavrin::HttpsFailCount();
    LogCapture logs;

    EXPECT_EQ(FlowAuthAndCount(tavrin::GetCpsFlowAccess(), kFlowToken, 2, 0, nullptr), 0);
    // Both posts went enciphered; each HTTPS attempt was cut during the handshake (35).
    EXPECT_EQ(service_->Counts().enciphered, 2u);
    EXPECT_EQ(service_->Counts().counted.at("ZR_CPS"), 2);
    EXPECT_EQ(RequestLines(), std::vector<std::string>(2, "POST /threshold/crypt HTTP/1.1"));
    EXPECT_EQ(log_->Find("account", "/api/count").at(0).text,
              "{\"num\":\"2\",\"subjectName\":\"ZR_CPS\",\"tokenID\":\"flow-test-token\"}\n");
    EXPECT_TRUE(logs.Has("https post fail, nret:35, use http encrypt try again")) << logs.All();
    EXPECT_EQ(tavrin::HttpsFailCount(), failuresBefore + 2);

    // A working HTTPS post forgets the failures.
    service_->Http().SetRejectTls(false);
    EXPECT_EQ(FlowRequest(tavrin::GetCpsFlowAccess(), kFlowToken, 0, 0, nullptr), 0);
    EXPECT_EQ(tavrin::HttpsFailCount(), 0);
    EXPECT_EQ(RequestLines().back(), "POST /api/auth HTTP/1.1");
    EXPECT_EQ(tavrin::UseHttpEncrypt(), 0);
}

// The switch is process-wide and never goes back, so it is driven in a child process.
TEST_F(FlowCallTest, ThirdHttpsFailureSwitchesTheProcessToEnciphered) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto drive = [] {
        LogCapture logs;
        auto call = [] { return FlowRequest(tavrin::GetCpsFlowAccess(), kFlowToken, 0, 0, nullptr); };
        service_->Http().SetRejectTls(true);
        bool ok = call() == 0 && call() == 0 && tavrin::HttpsFailCount() == 2;
        service_->Http().SetRejectTls(false);
        ok = ok && call() == 0 && tavrin::HttpsFailCount() == 0;  // the count starts again
        service_->Http().SetRejectTls(true);
        ok = ok && call() == 0 && call() == 0 && tavrin::UseHttpEncrypt() == 0;
        ok = ok && call() == 0 && tavrin::UseHttpEncrypt() == 1 &&
             logs.Has("users https environment is bad, next https request will use http encrypt directly");
        // HTTPS works again, but every object now starts enciphered.
        service_->Http().SetRejectTls(false);
        const size_t enciphered = service_->Counts().enciphered;
        ok = ok && FlowRequest(tavrin::GetCsqFlowHeartbeat(), kFlowToken, 0, 85, "location-1") == 0 &&
             service_->Counts().enciphered == enciphered + 1 &&
             RequestLines().back() == "POST /threshold/crypt HTTP/1.1";
        // _Exit: the simulator's threads may still hold a TLS session that a leak check at exit
        // would report; the child judges the switch only.
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(drive(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FlowCallTest, PlainHttpAddressIsPostedEnciphered) {
    std::string url = service_->HttpUrl();  // "http://127.0.0.1:port"
    url.replace(0, 4, "HTTP");
    LoadAccountUrls({url + "/"});
    const int failuresBefore = tavrin::HttpsFailCount();

    EXPECT_EQ(FlowRequest(tavrin::GetCsqFlowAccess(), kFlowToken, -2, 85, "location-1"), 0);
    EXPECT_EQ(RequestLines(), std::vector<std::string>{"POST /threshold/crypt HTTP/1.1"});
    EXPECT_EQ(log_->Find("account").at(0).name, "/quote/count");
    EXPECT_EQ(service_->Counts().leaseCodes.at("00000235/location-1"), -2);
    EXPECT_EQ(tavrin::HttpsFailCount(), failuresBefore);
}

// A first address that fails after sending part of an answer, then the service itself.
class FlowFailoverTest : public FlowServiceTest {
protected:
    void SetUp() override {
        FlowServiceTest::SetUp();
        flaky_ = std::make_unique<tavrin_sim::HttpServer>("flaky", &flakyLog_);
        ASSERT_TRUE(flaky_->SetTlsCertificate(ca_->ServerCertFile(), ca_->ServerKeyFile()));
        flaky_->SetNotFoundHandler([this](const tavrin_sim::HttpRequest&) {
            tavrin_sim::HttpResponse response;
            response.body = flakyBody_;
            return response;
        });
        ASSERT_TRUE(flaky_->Start(0, tavrin_sim::HttpTransport::PlainOrTls));
        LoadAccountUrls({flaky_->Url(true), service_->HttpsUrl()});
    }
    void TearDown() override {
        flaky_->Stop();
        FlowServiceTest::TearDown();
    }

    tavrin_sim::RequestLog flakyLog_;
    std::unique_ptr<tavrin_sim::HttpServer> flaky_;
    std::string flakyBody_ = "{\"code\":200,\"data\":[{\"flag\":false,\"returnCode\":1}]}";
};

TEST_F(FlowFailoverTest, AnswerFromTheSecondAddressMakesItCurrent) {
    // Part of a refusal arrives, then the connection ends (libcurl 18): not a fall-back case.
    tavrin_sim::HttpFault cut;
    cut.cutBodyAfter = 20;
    flaky_->SetFault("", cut);
    ASSERT_EQ(CurrentAccountNet(), 1);
    const int failuresBefore = tavrin::HttpsFailCount();

    // The cut-off bytes must not prefix the second address's answer.
    EXPECT_EQ(FlowRequest(tavrin::GetCpsFlowAccess(), kFlowToken, 0, 0, nullptr), 0);
    EXPECT_EQ(flakyLog_.Count("flaky"), 1u);
    EXPECT_EQ(RequestLines(), std::vector<std::string>{"POST /api/auth HTTP/1.1"});
    EXPECT_EQ(CurrentAccountNet(), 2);
    EXPECT_EQ(tavrin::HttpsFailCount(), failuresBefore);
}

// Without the account service's public key (the shipped setting) there is no enciphered form:
// an unusable HTTPS address is a failed transfer like any other. The next address is tried,
// nothing is counted towards the process-wide switch, and the reason is logged once.
TEST_F(FlowFailoverTest, WithoutThePublicKeyUnusableHttpsMovesToTheNextAddress) {
    const std::string key = tavrin::GetSetting(tavrin::Setting::AccountRsaPublicKey);
    unsetenv(tavrin::SettingVariable(tavrin::Setting::AccountRsaPublicKey));
    flaky_->SetRejectTls(true);  // the handshake is cut: 35
    const int failuresBefore = tavrin::HttpsFailCount();
    LogCapture logs;

    for (int call = 0; call < 4; ++call) {
        SCOPED_TRACE(call);
        LoadAccountUrls({flaky_->Url(true), service_->HttpsUrl()});
        EXPECT_EQ(FlowRequest(tavrin::GetCpsFlowAccess(), kFlowToken, 0, 0, nullptr), 0);
        EXPECT_EQ(CurrentAccountNet(), 2);
    }
    EXPECT_EQ(RequestLines(), std::vector<std::string>(4, "POST /api/auth HTTP/1.1"));
    EXPECT_EQ(service_->Counts().enciphered, 0u);
    EXPECT_EQ(tavrin::HttpsFailCount(), failuresBefore);
    EXPECT_EQ(tavrin::UseHttpEncrypt(), 0);
    EXPECT_EQ(logs.Count("http encrypt is not configured"), 1) << logs.All();
    EXPECT_EQ(logs.Count("use http encrypt try again"), 0) << logs.All();
    setenv(tavrin::SettingVariable(tavrin::Setting::AccountRsaPublicKey), key.c_str(), 1);
}

TEST_F(FlowFailoverTest, EmptyAnswerFailsWithoutTryingTheNextAddress) {
    flakyBody_.clear();
    LogCapture logs;
    EXPECT_EQ(FlowRequest(tavrin::GetCpsFlowAccess(), kFlowToken, 0, 0, nullptr), TK_ERR_HTTP);
    EXPECT_TRUE(log_->All().empty());
    EXPECT_EQ(CurrentAccountNet(), 1);
    EXPECT_TRUE(logs.Has("http post ret string is empty.")) << logs.All();
}

// An answer that is not JSON is the service's answer all the same: the further address is not
// tried and the address that answered stays current.
TEST_F(FlowFailoverTest, NonJsonAnswerFailsWithoutTryingTheNextAddress) {
    flakyBody_ = "<html>gateway page</html>";
    LogCapture logs;
    EXPECT_EQ(FlowRequest(tavrin::GetCpsFlowAccess(), kFlowToken, 0, 0, nullptr), TK_ERR_PARSE_DATA);
    EXPECT_EQ(flakyLog_.Count("flaky"), 1u);
    EXPECT_TRUE(log_->All().empty());
    EXPECT_EQ(CurrentAccountNet(), 1);
    EXPECT_TRUE(logs.Has("ret is not json, parse fail. ret:<html>gateway page</html>")) << logs.All();
}

TEST_F(FlowFailoverTest, EveryAddressFailingIsAnHttpError) {
    // Cut answers (libcurl 18) at both addresses: no fall-back, so no pass over plain HTTP either.
    tavrin_sim::HttpFault cut;
    cut.cutBodyAfter = 5;
    flaky_->SetFault("", cut);
    service_->Http().SetFault("", cut);
    EXPECT_EQ(FlowRequest(tavrin::GetCpsFlowAccess(), kFlowToken, 0, 0, nullptr), TK_ERR_HTTP);
    EXPECT_EQ(CurrentAccountNet(), 1);
}

TEST_F(FlowFailoverTest, EmptyUrlIsAServerListError) {
    LoadAccountUrls({""});
    EXPECT_EQ(FlowRequest(tavrin::GetCpsFlowAccess(), kFlowToken, 0, 0, nullptr), TK_ERR_SERVER_LIST);
}

}  // namespace
}  // namespace tavrin_test
