// cfn, cfnquery, cnq and cnqcancel against the simulator's information server: the JSON it
// judges, the tables as the caller receives them, pushes, leases, limits, rebuilt connections,
// time-outs on a fast process timer, and the malformed answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "interface/session_calls_fixture.h"
#include "news/info_mgr.h"
#include "platform/codepage.h"
#include "session/login_info_mgr.h"
#include "sim/account_service.h"
#include "sim/info_server.h"
#include "tests/sanitized.h"

namespace news_sim_test {

using session_calls_test::WaitUntil;
using tavrin_sim::InfoServer;

struct Push {
    int msgtype, err, requestid, serialid;
    std::string infoCode, code;
    std::chrono::steady_clock::time_point at;
};

struct Pushes {
    std::mutex mutex;
    std::vector<Push> seen;
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
};

std::string Text(const _tagTKDATA* table, int row, int column) {
    const _tagTKVARIENT& v = table->valueArray[column + table->indicatorArray.size * row];
    return v.vtype == TKVT_TEXT ? std::string(v.buffer.pChar) : std::string("<empty>");
}

int Collect(const _tagTKMSG* message, void* user) {
    auto* pushes = static_cast<Pushes*>(user);
    Push push{message->msgtype, message->err, message->requestid, message->serialid, "", "",
              std::chrono::steady_clock::now()};
    if (message->data != nullptr && message->data->codeArray.size > 0) {
        push.infoCode = Text(message->data, 0, 5);
        push.code = Text(message->data, 0, 2);
    }
    std::lock_guard<std::mutex> lock(pushes->mutex);
    pushes->seen.push_back(push);
    return 0;
}

class NewsSimTest : public session_calls_test::SessionSimTest {
protected:
    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin::GetServerListMgr().SwitchToNet(tavrin_sim::kInfoServerType, 1);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        setcallback(session_calls_test::CaptureMessage);
    }

    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        tavrin_sim::Account other;
        other.account = "otheruser";
        other.password = "otherpass";
        other.phone = "13800000002";
        tavrin_sim::CompleteAccount(other);
        scenario.accounts.push_back(other);
        return scenario;
    }

    std::string KeyOf(const char* code) const {
        return std::to_string(tavrin_sim::SimQuoteKey(*sim_->market().Find(code)));
    }

    std::vector<tavrin_sim::ReceivedRequest> Info(const std::string& name) const {
        return sim_->Log().Find("info", name);
    }

    Json::Value Body(const tavrin_sim::ReceivedRequest& request) const {
        Json::Value json;
        Json::Reader().parse(request.text, json);
        return json;
    }

    void ExpectAllServed() {
        for (const auto& request : sim_->Log().Find("info")) EXPECT_EQ(request.refusal, "") << request.text;
    }

    int NoticeCount(int code) {
        int count = 0;
        for (const _tagTKMSG& m : Messages()) count += m.err == code ? 1 : 0;
        return count;
    }

    int64_t LeaseHeld(const char* module) {
        const std::string key = std::string(module) + "/" + tavrin::GetLoginInfoMgr().GetLocationId();
        const auto counts = sim_->Account()->Counts();
        auto found = counts.leaseCodes.find(key);
        return found == counts.leaseCodes.end() ? 0 : found->second;
    }

    static void AddFault(tavrin_sim::SimService& sim, const char* name, tavrin_sim::Fault fault, int count = 1) {
        tavrin_sim::FaultRule rule;
        rule.serverType = tavrin_sim::kInfoServerType;
        rule.name = name;
        rule.fault = fault;
        rule.count = count;
        sim.Faults().Add(rule);
    }

    Pushes pushes_;
};

class NewsQueryTest : public NewsSimTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        setenv("TAVRIN_ANSI_CODEPAGE", GetParam(), 1);
        NewsSimTest::SetUp();
    }
    void TearDown() override {
        NewsSimTest::TearDown();
        unsetenv("TAVRIN_ANSI_CODEPAGE");
    }
};

TEST_P(NewsQueryTest, MenuAndNewsTablesAsTheServerSentThem) {
    _tagTKDATA* menu = nullptr;
    ASSERT_EQ(cfnquery("", &menu), TK_SUCCESS);
    ASSERT_EQ(menu->codeArray.size, static_cast<int>(InfoServer::MenuLeafIds().size()));
    EXPECT_EQ(std::string(menu->codeArray.entries[0].pChar), "BK0001");
    EXPECT_EQ(Text(menu, 0, 1), tavrin::Utf8ToAnsi("\xe9\x93\xb6\xe8\xa1\x8c"));  // its name, in the ANSI page
    EXPECT_EQ(Text(menu, 0, 2), tavrin::Utf8ToAnsi("\xe8\xa1\x8c\xe4\xb8\x9a"));
    releasedata(menu);

    _tagTKDATA* news = nullptr;
    ASSERT_EQ(cfn("600000.SH,000001.SZ", "companynews,report", 2, "count=5", &news), TK_SUCCESS);
    const auto queries = Info("quanInformationQuery");
    ASSERT_EQ(queries.size(), 1u);
    const Json::Value query = Body(queries[0]);
    // The code keys, not the security ids: they differ for 600000.SH.
    EXPECT_EQ(query["secuVarietyCodes"].asString(), KeyOf("600000.SH") + "," + KeyOf("000001.SZ"));
    EXPECT_NE(KeyOf("600000.SH"), std::to_string(sim_->market().Find("600000.SH")->securityId));
    EXPECT_EQ(query["types"].asString(), "27,29");
    EXPECT_EQ(query["mode"].asString(), "2");
    EXPECT_EQ(query["count"].asString(), "5");
    EXPECT_EQ(query["cid"].asString(), tavrin::GetLoginInfoMgr().GetUniqueId());

    const auto feed = sim_->Info().Feed({KeyOf("600000.SH"), KeyOf("000001.SZ")}, "27,29", false);
    ASSERT_EQ(news->codeArray.size, 5);
    ASSERT_EQ(news->valueCount, 40);
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(std::string(news->codeArray.entries[row].pChar), feed[row].code);
        EXPECT_EQ(Text(news, row, 0), feed[row].datetime);
        EXPECT_EQ(Text(news, row, 2), feed[row].code);
        EXPECT_EQ(Text(news, row, 3), feed[row].content == "27" ? "companynews" : "report");
        EXPECT_EQ(Text(news, row, 4), tavrin::Utf8ToAnsi(feed[row].title));
        EXPECT_EQ(Text(news, row, 6), tavrin::Utf8ToAnsi(feed[row].mediaName));
    }
    releasedata(news);

    // Mode 1 by time range, and sector news, checked against the block menu first.
    ASSERT_EQ(cfn("600000.SH", "tradeinfo", 1, "starttime=2024-06-01,endtime=2024-06-03", &news), TK_SUCCESS);
    EXPECT_EQ(news->codeArray.size, 3);
    releasedata(news);
    ASSERT_EQ(cfn("bk1001", "sectornews", 1, "starttime=2024-06-07", &news), TK_SUCCESS);
    EXPECT_EQ(Text(news, 0, 2), "BK1001");
    EXPECT_EQ(Body(Info("quanInformationQuery").back())["menuIds"].asString(), "BK1001");
    releasedata(news);
    EXPECT_EQ(cfn("hy", "sectornews", 1, "starttime=2024-06-07", &news), 10003023);  // an inner node
    EXPECT_EQ(Info("quanInformationQuery").size(), 3u);
    ExpectAllServed();

    // ZR_CFN authorises every query and counts the codes of each table.
    const auto counts = sim_->Account()->Counts();
    EXPECT_EQ(counts.counted.at("ZR_CFN"), 5 + 3 + 1);
}

INSTANTIATE_TEST_SUITE_P(CodePages, NewsQueryTest, ::testing::Values("65001", "936"));

TEST_F(NewsSimTest, FailuresBeforeSendingSendNothing) {
    _tagTKDATA* news = nullptr;
    EXPECT_EQ(cfn("600000.SH", "companynews", 2, "", &news), 10003001);
    EXPECT_EQ(cfn("600000.SH", "companynews", 3, "count=1", &news), 10003003);
    EXPECT_EQ(cfn("600000.SH", "weather", 2, "count=1", &news), 10003010);
    EXPECT_EQ(Info("").size(), 0u);
}

TEST_F(NewsSimTest, MalformedAnswersGiveTheirCodes) {
    using tavrin_sim::FaultKind;
    struct Case {
        const char* name;
        tavrin_sim::Fault fault;
        int code;
    };
    auto answer = [](const char* text) {
        tavrin_sim::Fault f;
        f.kind = FaultKind::Answer;
        f.text = text;
        return f;
    };
    tavrin_sim::Fault badCompress;
    badCompress.kind = FaultKind::BadCompress;
    badCompress.compressType = 1;
    tavrin_sim::Fault corrupt;
    corrupt.kind = FaultKind::CorruptGzip;
    tavrin_sim::Fault headOnly;
    headOnly.kind = FaultKind::HeaderOnly;
    const Case cases[] = {
        {"201", answer(R"({"code":201})"), 10003024},
        {"500", answer(R"({"code":500})"), 10003025},
        {"count 0", answer(R"({"code":200,"count":0})"), 10000009},
        {"records not objects", answer(R"({"code":200,"count":2,"record":[1,"a"]})"), 10000009},
        {"count True", answer(R"({"code":200,"count":"True"})"), 10000004},
        {"not json", answer("<html>"), 10000004},
        {"compression 1", badCompress, 10000013},
        {"corrupt gzip", corrupt, 10000005},
        {"total 13", headOnly, 10000013},
    };
    for (const Case& c : cases) {
        AddFault(*sim_, "quanInformationQuery", c.fault);
        _tagTKDATA* news = nullptr;
        EXPECT_EQ(cfn("600000.SH", "companynews", 2, "count=2", &news), c.code) << c.name;
        EXPECT_EQ(news, nullptr);
    }
    // The connection went on through all of them.
    EXPECT_EQ(sim_->Info().Logins(), 1);
    tavrin_sim::Fault numeric = answer(R"({"code":200,"count":1,"record":[{"content":"27","secuVarietyCode":5}]})");
    AddFault(*sim_, "quanInformationQuery", numeric);
    _tagTKDATA* news = nullptr;
    ASSERT_EQ(cfn("600000.SH", "companynews", 2, "count=2", &news), TK_SUCCESS);
    EXPECT_EQ(Text(news, 0, 2), "");  // a numeric code key names no code
    releasedata(news);

    AddFault(*sim_, "quanInformationMenu", answer("{\"NodeList\":7}"));
    _tagTKDATA* menu = nullptr;
    EXPECT_EQ(cfnquery("", &menu), 10000009);
}

TEST_F(NewsSimTest, PushesReachEachCallbackInOrder) {
    int serials[3];
    const char* codes[3] = {"600000.SH", "000001.SZ,600000.SH", "bk0001,BK0002"};
    const char* contents[3] = {"companynews", "report,tradeinfo", "sectornews"};
    for (int i = 0; i < 3; ++i) {
        int err = -1;
        serials[i] = cnq(codes[i], contents[i], nullptr, Collect, &pushes_, &err);
        ASSERT_EQ(err, TK_SUCCESS) << i;
        ASSERT_GT(serials[i], 0);
        ASSERT_TRUE(session_calls_test::SimHoldsSubscription(sim_->Info(), serials[i]));
    }
    ExpectAllServed();
    EXPECT_EQ(Body(Info("quanInformationSub")[1])["secuVarietyCodes"].asString(),
              KeyOf("000001.SZ") + "," + KeyOf("600000.SH"));
    EXPECT_EQ(Body(Info("quanInformationSub")[2])["menuIds"].asString(), "BK0001,BK0002");
    EXPECT_EQ(LeaseHeld("00000182"), 2);  // 600000.SH is held once for two subscriptions
    EXPECT_EQ(LeaseHeld("00000183"), 2);

    const auto began = std::chrono::steady_clock::now();
    const int perSubscription[3] = {334, 333, 333};
    std::vector<std::thread> pushers;
    for (int i = 0; i < 3; ++i) {
        pushers.emplace_back([&, i] { EXPECT_EQ(sim_->Info().PushNow(serials[i], perSubscription[i]), perSubscription[i]); });
    }
    for (auto& t : pushers) t.join();
    ASSERT_TRUE(WaitUntil([&] { return pushes_.Count() >= 1000; }, 20000));
    // One more push on the same connection: once it is in, nothing of the burst is still to come.
    ASSERT_EQ(sim_->Info().PushNow(serials[0], 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return pushes_.Count() >= 1001; }));
    std::lock_guard<std::mutex> lock(pushes_.mutex);
    ASSERT_EQ(pushes_.seen.size(), 1001u);
    EXPECT_EQ(pushes_.seen.back().infoCode, "PUSH" + std::to_string(serials[0]) + "-335");
    std::map<int, int> next;
    for (const Push& push : pushes_.seen) {
        EXPECT_EQ(push.msgtype, 2);
        EXPECT_EQ(push.err, 0);
        EXPECT_EQ(push.requestid, 10002);
        const int n = ++next[push.serialid];
        EXPECT_EQ(push.infoCode, "PUSH" + std::to_string(push.serialid) + "-" + std::to_string(n));
    }
    EXPECT_EQ(next[serials[0]], 335);
    EXPECT_GE(pushes_.seen.front().at - began, std::chrono::milliseconds(190));  // the first waits 200 ms

    EXPECT_EQ(cnqcancel(serials[1]), TK_SUCCESS);
    EXPECT_EQ(Body(Info("quanInformationSub").back())["operate"].asString(), "remove");
    EXPECT_EQ(LeaseHeld("00000182"), 1);
}

TEST_F(NewsSimTest, CancelAllEmptiesBothLeasesAndStopsTheThreads) {
    int err = -1;
    cnq("600000.SH", "companynews", nullptr, Collect, &pushes_, &err);
    ASSERT_EQ(err, 0);
    cnq("BK9001", "sectornews", nullptr, Collect, &pushes_, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(cnqcancel(0), TK_SUCCESS);
    const Json::Value cancel = Body(Info("quanInformationSub").back());
    EXPECT_EQ(cancel["operate"].asString(), "removeAll");
    EXPECT_EQ(cancel["subId"].asString(), "0");
    EXPECT_EQ(LeaseHeld("00000182"), 0);
    EXPECT_EQ(LeaseHeld("00000183"), 0);
    EXPECT_EQ(sim_->Account()->Counts().calls.at("/quote/reset"), 2u);
    EXPECT_FALSE(tavrin::GetInfoMgr().SubscribeThread().IsStarted());
    EXPECT_EQ(cnqcancel(0), TK_SUCCESS);  // nothing left: nothing sent
    EXPECT_EQ(Info("quanInformationSub").size(), 3u);
}

TEST_F(NewsSimTest, EleventhSubscriptionIsRefused) {
    int err = -1;
    for (int i = 0; i < 10; ++i) {
        cnq("600000.SH", "companynews", nullptr, Collect, &pushes_, &err);
        ASSERT_EQ(err, 0) << i;
    }
    EXPECT_EQ(cnq("000001.SZ", "companynews", nullptr, Collect, &pushes_, &err), -1);  // no subscription
    EXPECT_EQ(err, 10003013);
    EXPECT_EQ(Info("quanInformationSub").size(), 10u);
    EXPECT_EQ(LeaseHeld("00000182"), 1);
}

TEST_F(NewsSimTest, TwoFailedLeaseBeatsEndTheSubscriptions) {
    tavrin::OverrideTiming(tavrin::Timing::InfoLeaseSecondMs, 5);
    tavrin::OverrideTiming(tavrin::Timing::NoticeSubscriptionPauseMs, 10);
    int err = -1;
    cnq("600000.SH", "companynews", nullptr, Collect, &pushes_, &err);
    ASSERT_EQ(err, 0);
    sim_->Account()->Refuse("/quote/heartbeat", 500, "lease lost", "00000182");
    ASSERT_TRUE(WaitUntil([&] { return NoticeCount(10001025) == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return tavrin::GetInfoMgr().SubscriptionCount() == 0; }));
    // The subscription threads stop with the last subscription, the lease beat with them: no
    // failed beat can follow.
    EXPECT_TRUE(WaitUntil([&] { return !tavrin::GetInfoMgr().SubscribeThread().IsStarted(); }));
    EXPECT_EQ(NoticeCount(10001025), 1);
}

// While the main callback holds the notice thread, the server refuses the subscription
// connection's next logins: each cnq then fails, and each refusal's notice (10001024) waits. A cnq
// is then taken on a connection that logs in again. The notices, acted on after it, end only the
// runs whose login failed: the later subscription keeps delivering, and the refusals are told
// (folded into one notice).
TEST_F(NewsSimTest, RefusedLoginNoticesLeaveASubscriptionTakenAfterThem) {
    tavrin::OverrideTiming(tavrin::Timing::NoticeSubscriptionPauseMs, 10);
    tavrin::OverrideTiming(tavrin::Timing::InfoFirstPushPauseMs, 0);
    for (const int refused : {1, 2}) {
        SCOPED_TRACE(refused);
        const int noticesBefore = NoticeCount(TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION);
        Pushes later;
        int serial = 0;
        {
            session_calls_test::NoticeHold hold;
            ASSERT_TRUE(WaitUntil([] { return session_calls_test::NoticeHold::Holding(); }));
            sim_->Info().SetRefuseLogin(true);
            for (int i = 0; i < refused; ++i) {
                int err = -1;
                cnq("600000.SH", "companynews", nullptr, Collect, &pushes_, &err);
                EXPECT_EQ(err, TK_ERR_NET_CONNECT);
            }
            sim_->Info().SetRefuseLogin(false);
            tavrin::GetServerListMgr().SwitchToNet(tavrin_sim::kInfoServerType, 1);  // a refusal moved it on
            int err = -1;
            serial = cnq("000001.SZ", "companynews", nullptr, Collect, &later, &err);
            ASSERT_EQ(err, TK_SUCCESS);
            ASSERT_TRUE(session_calls_test::SimHoldsSubscription(sim_->Info(), serial));
        }
        ASSERT_TRUE(WaitUntil(
            [&] { return NoticeCount(TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION) == noticesBefore + 1; }));
        EXPECT_EQ(tavrin::GetInfoMgr().SubscriptionCount(), 1u);
        ASSERT_EQ(sim_->Info().PushNow(serial, 2), 2);
        EXPECT_TRUE(WaitUntil([&] { return later.Count() == 2; }));
        EXPECT_EQ(cnqcancel(0), TK_SUCCESS);
    }
}

TEST_F(NewsSimTest, LostSubscriptionConnectionIsRebuiltWithTheSameSubscriptions) {
    tavrin::OverrideTiming(tavrin::Timing::InfoFirstPushPauseMs, 0);
    int err = -1;
    const int serial = cnq("600000.SH,000001.SZ", "companynews", nullptr, Collect, &pushes_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(session_calls_test::SimHoldsSubscription(sim_->Info(), serial));
    ASSERT_EQ(sim_->Info().PushNow(serial, 3), 3);
    ASSERT_TRUE(WaitUntil([&] { return pushes_.Count() == 3; }));

    sim_->Info().SetPushPeriod(5);  // pushes go on during the resubscription
    sim_->Info().CloseAll();
    ASSERT_TRUE(WaitUntil([&] { return NoticeCount(10002013) >= 1; }));
    ASSERT_TRUE(WaitUntil([&] { return Info("quanInformationSub").size() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return sim_->Info().Subscriptions().size() == 1; }));
    const auto adds = Info("quanInformationSub");
    EXPECT_EQ(adds[1].text, adds[0].text);  // the identical subscription JSON
    EXPECT_EQ(sim_->Info().Logins(), 2);
    const size_t before = pushes_.Count();
    ASSERT_TRUE(WaitUntil([&] { return pushes_.Count() >= before + 5; }));
    sim_->Info().SetPushPeriod(0);
    ExpectAllServed();
}

TEST_F(NewsSimTest, StopAmidPushesJoinsEveryNewsThread) {
    tavrin::OverrideTiming(tavrin::Timing::InfoFirstPushPauseMs, 0);
    int err = -1;
    cnq("600000.SH", "companynews", nullptr, Collect, &pushes_, &err);
    ASSERT_EQ(err, 0);
    sim_->Info().SetPushPeriod(1);
    ASSERT_TRUE(WaitUntil([&] { return pushes_.Count() >= 20; }));
    ASSERT_EQ(stop(), TK_SUCCESS);
    const size_t after = pushes_.Count();
    // Pushes go on until the simulator sees the subscription's connection go.
    EXPECT_TRUE(WaitUntil([&] { return sim_->Info().Subscriptions().empty(); }));
    EXPECT_EQ(pushes_.Count(), after);  // no callback once stop returned
    sim_->Info().SetPushPeriod(0);
    EXPECT_FALSE(tavrin::GetInfoMgr().SubscribeThread().IsStarted());
    EXPECT_FALSE(tavrin::GetInfoMgr().SubscribeWorker().IsStarted());
    EXPECT_EQ(tavrin::GetInfoMgr().SubscriptionCount(), 0u);
}

TEST_F(NewsSimTest, NewsLoginCarriesTheSessionOfEachStart) {
    _tagTKDATA* menu = nullptr;
    ASSERT_EQ(cfnquery("", &menu), TK_SUCCESS);
    releasedata(menu);
    const std::string firstLocation = tavrin::GetLoginInfoMgr().GetLocationId();
    ASSERT_EQ(stop(), TK_SUCCESS);
    const _tagTKLoginInfo other = session_calls_test::LoginRecord("otheruser", "otherpass");
    ASSERT_EQ(start(&other, "", session_calls_test::CaptureLine), TK_SUCCESS);
    ASSERT_EQ(cfnquery("", &menu), TK_SUCCESS);
    releasedata(menu);
    const auto logins = Info("quanInformationLogin");
    ASSERT_EQ(logins.size(), 2u);
    const Json::Value second = Body(logins[1]);
    EXPECT_EQ(second["cid"].asString(), tavrin::GetLoginInfoMgr().GetUniqueId());
    EXPECT_NE(second["cid"].asString(), Body(logins[0])["cid"].asString());
    EXPECT_EQ(second["locationID"].asString(), tavrin::GetLoginInfoMgr().GetLocationId());
    EXPECT_NE(second["locationID"].asString(), firstLocation);
    EXPECT_EQ(second["types"].asString(), "query");
}

class NewsTimerTest : public NewsSimTest {
protected:
    void SetUp() override {
        tavrin::OverrideTiming(tavrin::Timing::ProcessTimerPeriodMs, 2);
        NewsSimTest::SetUp();
    }
};

TEST_F(NewsTimerTest, QueryTimesOutAfterItsTicksAndTheLateAnswerIsDropped) {
    tavrin_sim::Fault late;
    late.kind = tavrin_sim::FaultKind::Delay;
    late.delayMs = 4000;
    AddFault(*sim_, "quanInformationQuery", late);
    _tagTKDATA* news = nullptr;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(cfn("600000.SH", "companynews", 2, "count=1", &news), 10000015);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3500));
    // The simulator reads a connection's requests one after another: a heart it reads after the
    // time-out was read once the late answer had gone out, which the next query must not take.
    const size_t hearts = Info("quanInformationHeart").size();
    ASSERT_TRUE(WaitUntil([&] { return Info("quanInformationHeart").size() > hearts; }));
    ASSERT_EQ(cfn("600000.SH", "companynews", 2, "count=1", &news), TK_SUCCESS);
    EXPECT_EQ(news->codeArray.size, 1);
    releasedata(news);
}

TEST_F(NewsTimerTest, SilentHeartsRebuildTheSubscriptionConnection) {
    int err = -1;
    cnq("600000.SH", "companynews", nullptr, Collect, &pushes_, &err);
    ASSERT_EQ(err, 0);
    tavrin_sim::Fault silent;
    silent.kind = tavrin_sim::FaultKind::Silent;
    AddFault(*sim_, "quanInformationHeart", silent, 0);
    ASSERT_TRUE(WaitUntil([&] { return NoticeCount(10002013) >= 1; }));
    ASSERT_TRUE(WaitUntil([&] { return Info("quanInformationSub").size() >= 2; }));
}

TEST_F(NewsTimerTest, IdleQueryConnectionStopsAndStartsAgain) {
    _tagTKDATA* menu = nullptr;
    ASSERT_EQ(cfnquery("", &menu), TK_SUCCESS);
    releasedata(menu);
    ASSERT_TRUE(WaitUntil([&] { return !tavrin::GetInfoMgr().QueryThread().IsStarted(); }));
    EXPECT_GE(Info("quanInformationHeart").size(), 1u);  // hearts went out and did not keep it
    ASSERT_EQ(cfnquery("", &menu), TK_SUCCESS);
    releasedata(menu);
    EXPECT_EQ(sim_->Info().Logins(), 2);
}

// A process timer of 250 ms: the countdown of a query (300 ticks) runs 75 s, and a subscription
// waits 30 s for its answer, both far beyond the bound of a call whose connection went away.
class NewsLostConnectionTest : public NewsSimTest {
protected:
    void SetUp() override {
        tavrin::OverrideTiming(tavrin::Timing::ProcessTimerPeriodMs, 250);
        NewsSimTest::SetUp();
    }

    // The call that sends `request`: its code (a subscription taken is cancelled again).
    int Call(const std::string& request) {
        _tagTKDATA* table = nullptr;
        int code = -1;
        if (request == "quanInformationQuery") {
            code = cfn("600000.SH", "companynews", 2, "count=1", &table);
        } else if (request == "quanInformationMenu") {
            code = cfnquery("", &table);
        } else {
            const int serial = cnq("600000.SH", "companynews", nullptr, Collect, &pushes_, &code);
            if (serial > 0) {
                EXPECT_EQ(cnqcancel(serial), TK_SUCCESS);
            }
        }
        releasedata(table);
        return code;
    }
};

// The server closes the connection instead of answering, once or twice in a row: each call ends at
// once with the code of the close (it is not sent again), and the next one answers on the rebuilt
// connection.
TEST_F(NewsLostConnectionTest, DroppedRequestEndsAtOnceAndTheNextAnswers) {
    struct Case {
        const char* request;
        int drops;
    };
    // A subscription dropped twice in a row could have its second drop taken by the resubscription.
    const Case cases[] = {{"quanInformationQuery", 1}, {"quanInformationQuery", 2}, {"quanInformationMenu", 1},
                          {"quanInformationMenu", 2},  {"quanInformationSub", 1}};
    tavrin_sim::Fault drop;
    drop.kind = tavrin_sim::FaultKind::Drop;
    for (const Case& c : cases) {
        const size_t sent = Info(c.request).size();
        AddFault(*sim_, c.request, drop, c.drops);
        for (int i = 0; i < c.drops; ++i) {
            const auto began = std::chrono::steady_clock::now();
            // A close that leaves bytes of ours unread (a heart sent behind the request) reaches
            // us as a reset: 10002001 from the socket's error, or 10002007 from the receive.
            EXPECT_THAT(Call(c.request), ::testing::AnyOf(TK_ERR_NET_CLOSED_ON_RECV, TK_ERR_NET, TK_ERR_NET_RECV))
                << c.request << " drop " << i;
            const auto spent = std::chrono::steady_clock::now() - began;
            ASSERT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 10000)
                << c.request << " drop " << i;
        }
        EXPECT_EQ(Call(c.request), TK_SUCCESS) << c.request << " after " << c.drops;
        if (std::string(c.request) != "quanInformationSub") {
            EXPECT_EQ(Info(c.request).size(), sent + c.drops + 1) << c.request;  // none sent twice
        }
    }
}

}  // namespace news_sim_test

namespace news_sim_test {

TEST_F(NewsSimTest, UnansweredSubscriptionLeavesNothingBehind) {
    tavrin::OverrideTiming(tavrin::Timing::InfoSubscribeWaitMs, 300);
    tavrin_sim::Fault silent;
    silent.kind = tavrin_sim::FaultKind::Silent;
    AddFault(*sim_, "quanInformationSub", silent);
    int err = -1;
    EXPECT_EQ(cnq("600000.SH", "companynews", nullptr, Collect, &pushes_, &err), -1);
    EXPECT_EQ(err, 10000015);
    EXPECT_EQ(tavrin::GetInfoMgr().SubscriptionCount(), 0u);
    EXPECT_EQ(tavrin::GetInfoMgr().StockCounter().Held(), 0);
    EXPECT_EQ(LeaseHeld("00000182"), 0);
}

// cnq, cnqcancel and stop from several threads at once (the thread sanitizer's case).
TEST_F(NewsSimTest, ConcurrentSubscribesCancelsAndStop) {
    tavrin::OverrideTiming(tavrin::Timing::InfoFirstPushPauseMs, 0);
    // A subscription queued as stop ends its connection is answered by its time-out.
    tavrin::OverrideTiming(tavrin::Timing::InfoSubscribeWaitMs, 1000);
    sim_->Info().SetPushPeriod(2);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 4 && !done; ++i) {
                int err = -1;
                const int serial = cnq(t == 2 ? "BK0001" : "600000.SH", t == 2 ? "sectornews" : "companynews",
                                       nullptr, Collect, &pushes_, &err);
                ++answered;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (err == 0) cnqcancel(serial);
            }
        });
    }
    // Stop comes while the callers are at it: once three subscriptions have been answered.
    EXPECT_TRUE(WaitUntil([&] { return answered.load() >= 3; }));
    EXPECT_EQ(stop(), TK_SUCCESS);
    done = true;
    for (auto& c : callers) c.join();
    sim_->Info().SetPushPeriod(0);
    EXPECT_EQ(stop(), TK_SUCCESS);
    EXPECT_EQ(tavrin::GetInfoMgr().SubscriptionCount(), 0u);
    EXPECT_FALSE(tavrin::GetInfoMgr().SubscribeWorker().IsStarted());
}

}  // namespace news_sim_test

namespace news_sim_test {

int Ignore(const _tagTKMSG*, void*) { return 0; }

// Four threads take a news subscription and cancel it, again and again, with no fault, so that
// cancels keep emptying the family while another thread's cnq is under way. Every cnq and every
// cancel answers 0; between their rounds a subscription is taken beside them, and a push sent once
// the server has it is delivered.
TEST_F(NewsSimTest, SubscribeAndCancelChurnAnswersEveryCallAndASubscriptionBesideItDelivers) {
    tavrin::OverrideTiming(tavrin::Timing::InfoFirstPushPauseMs, 0);
    tavrin::OverrideTiming(tavrin::Timing::InfoSubscribeWaitMs, 5000);  // none is left to wait 30 s
    constexpr int kThreads = 4;
    // Thousands of calls; fewer under a sanitizer, whose threads run several times slower.
    constexpr int kRounds = tavrin_test::kSanitized ? 1000 : 2500;
    constexpr int kCallsBetweenBeside = 1000;
    std::atomic<int> calls{0};
    std::atomic<int> churning{kThreads};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> churners;
    for (int t = 0; t < kThreads; ++t) {
        churners.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                int err = -1;
                const int serial = cnq("600000.SH", "companynews", nullptr, Ignore, nullptr, &err);
                const int cancelled = err == TK_SUCCESS ? cnqcancel(serial) : TK_SUCCESS;
                if (err != TK_SUCCESS || cancelled != TK_SUCCESS) {
                    std::lock_guard<std::mutex> lock(mutex);
                    failures.push_back("cnq " + std::to_string(err) + ", cnqcancel " + std::to_string(cancelled));
                }
                calls += 2;
            }
            --churning;
        });
    }
    int besideRounds = 0;
    for (int next = kCallsBetweenBeside; churning.load() > 0; next += kCallsBetweenBeside) {
        if (!WaitUntil([&] { return calls.load() >= next || churning.load() == 0; })) break;
        Pushes beside;
        int err = -1;
        const int serial = cnq("000001.SZ", "companynews", nullptr, Collect, &beside, &err);
        EXPECT_EQ(err, TK_SUCCESS) << "beside round " << besideRounds;
        if (err != TK_SUCCESS) continue;
        ++besideRounds;
        EXPECT_TRUE(session_calls_test::SimHoldsSubscription(sim_->Info(), serial));
        EXPECT_EQ(sim_->Info().PushNow(serial, 1), 1);
        EXPECT_TRUE(WaitUntil([&] { return beside.Count() == 1; })) << "beside round " << besideRounds;
        EXPECT_EQ(cnqcancel(serial), TK_SUCCESS);
    }
    for (std::thread& churner : churners) churner.join();
    EXPECT_GE(besideRounds, 1);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
}

}  // namespace news_sim_test
