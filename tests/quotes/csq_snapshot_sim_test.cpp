// csqsnapshot against the simulator's quote server: values, wire lists, the per-group frequency
// limit, usage authorisation and counting, answers that come late, out of order, without a code
// or never, and stop during a wait; the trading-status cache and the type reports behind csq and
// csqsnapshot.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "core/timing.h"
#include "interface/code_info_mgr.h"
#include "interface/session_calls_fixture.h"
#include "quotes/quote_sim_net.h"
#include "platform/clock.h"
#include "quotes/csq_mgr.h"
#include "quotes/quote_frames.h"
#include "requests/trade_status.h"
#include "session/notice_thread.h"
#include "sim/account_service.h"
#include "sim/css_handlers.h"
#include "sim/quote_server.h"

namespace csq_snapshot_sim_test {

using session_calls_test::WaitUntil;

constexpr const char* kSnapshotSubject = "ZR_CSQSNAPSHOT";

double Number(const _tagTKVARIENT& v) {
    switch (v.vtype) {
        case TKVT_INT: return v.value.intValue;
        case TKVT_INT64: return static_cast<double>(v.value.int64Value);
        case TKVT_FLOAT: return v.value.floatValue;
        case TKVT_DOUBLE: return v.value.doubleValue;
        default: return NAN;
    }
}

// A result record freed with releasedata, as a caller frees it.
struct Result {
    _tagTKDATA* data = nullptr;
    ~Result() { releasedata(data); }
};

class CsqSnapshotSimTest : public session_calls_test::SessionSimTest {
protected:
    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.snapshotFrequenceMs = frequencyMs_;
        return scenario;
    }

    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        // Each test begins with a fresh authorisation and an empty clock.
        tavrin::GetCsqMgr().SnapshotUsage().authorised.store(0);
        tavrin::GetCsqMgr().SetSnapshotTickSource([this] { return tick_.load(); });
        sim_->Account()->ResetCounts();
    }

    void TearDown() override {
        tavrin::GetCsqMgr().SetSnapshotTickSource(nullptr);
        SessionSimTest::TearDown();
    }

    // Every call is a new slot of the frequency limit unless a test moves the clock itself.
    int Snapshot(const char* codes, const char* fields, const char* options, Result& result) {
        tick_ += 100000;
        return csqsnapshot(codes, fields, options, &result.data);
    }

    int64_t KeyOf(const char* code) const { return tavrin_sim::SimQuoteKey(*sim_->market().Find(code)); }

    std::vector<tavrin_sim::ReceivedRequest> SnapshotFrames() const { return sim_->Log().Find("quote", "snapshot"); }

    // The frame the client should have sent for the latest snapshot.
    std::string ExpectedFrame(uint16_t msgType, std::vector<int64_t> keys, std::vector<int16_t> ids) const {
        const auto frames = SnapshotFrames();
        const int32_t serial = frames.empty() ? 0 : tavrin::QuoteReqHead::ReadFrom(frames.back().bytes.data()).serialId;
        return tavrin::BuildQuoteSubscribeFrame(msgType, serial, tavrin::kSnapshotKind, keys, ids);
    }

    int ExpectedStatus(const char* code) const {
        const tavrin_sim::Security* security = sim_->market().Find(code);
        return tavrin::TradeStatusNames().at(
            tavrin_sim::TradeStatusText(sim_->market(), code, security->securityType, tavrin::LocalDateInt()));
    }

    std::vector<std::string> StatusQueries() const {
        std::vector<std::string> texts;
        for (const auto& request : sim_->Log().Find("business", "zr_css")) {
            const size_t at = request.text.find("$secucode=");
            if (at != std::string::npos) texts.push_back(request.text.substr(at, request.text.find('\n', at) - at + 1));
        }
        return texts;
    }

    // A snapshot of 600000.SH NOW that the server never answers, running on its own thread.
    // The answer wait is long, so that only a stop or a failure can end the call early.
    std::future<int> SnapshotLeftUnanswered(Result& result) {
        tavrin::OverrideTiming(tavrin::Timing::SnapshotAnswerWaitMs, 60000);
        tavrin_sim::QuoteServer::SnapshotScript silent;
        silent.silent = true;
        sim_->Quote().SetSnapshotScript(silent);
        return std::async(std::launch::async, [this, &result] { return Snapshot("600000.SH", "NOW", "", result); });
    }

    // The "typeCodes" of every type report, in order.
    std::vector<std::string> UploadedTypeTexts() const {
        std::vector<std::string> texts;
        for (const auto& request : sim_->Log().Find("account", "/quote/upload")) {
            Json::Value body;
            if (Json::Reader().parse(request.text, body)) texts.push_back(body["typeCodes"].asString());
        }
        return texts;
    }

    int frequencyMs_ = 0;  // 0: the client's default of 3000 ms
    std::atomic<uint32_t> tick_{1000};
};

TEST_F(CsqSnapshotSimTest, AnswersNowChangeAndTradeStatusOfEveryCode) {
    Result result;
    ASSERT_EQ(Snapshot("600000.SH,000001.SZ", "NOW,CHANGE,TRADESTATUS", "", result), TK_SUCCESS);
    ASSERT_NE(result.data, nullptr);
    ASSERT_EQ(result.data->valueCount, 6);
    ASSERT_EQ(result.data->codeArray.size, 2);
    ASSERT_EQ(result.data->indicatorArray.size, 3);
    EXPECT_STREQ(result.data->codeArray.entries[1].pChar, "000001.SZ");
    EXPECT_STREQ(result.data->indicatorArray.entries[1].pChar, "CHANGE");
    int row = 0;
    for (const char* code : {"600000.SH", "000001.SZ"}) {
        const _tagTKVARIENT* values = result.data->valueArray + row++ * 3;
        const float now = static_cast<float>(sim_->Quote().SnapshotValue(KeyOf(code), 8002));
        const float preClose = static_cast<float>(sim_->Quote().SnapshotValue(KeyOf(code), 8044));
        EXPECT_FLOAT_EQ(Number(values[0]), now) << code;
        EXPECT_EQ(values[1].vtype, TKVT_FLOAT);
        EXPECT_FLOAT_EQ(Number(values[1]), now - preClose) << code;
        EXPECT_EQ(values[2].vtype, TKVT_INT);
        EXPECT_EQ(values[2].value.intValue, ExpectedStatus(code)) << code;
    }
    // One frame: the sources of CHANGE first, NOW only once; kind 512, the quote group.
    ASSERT_EQ(SnapshotFrames().size(), 1u);
    EXPECT_EQ(SnapshotFrames()[0].refusal, "");
    EXPECT_EQ(SnapshotFrames()[0].bytes, ExpectedFrame(tavrin::kQuoteFields, {KeyOf("600000.SH"), KeyOf("000001.SZ")},
                                                       {8044, 8002, 8265, 8006, 8061}));
    EXPECT_EQ(StatusQueries(), std::vector<std::string>{"$secucode=1:600000.SH#2:000001.SZ\r\n"});
    // One authorisation up front, the six cells counted afterwards, the types reported at once.
    ASSERT_TRUE(WaitUntil([&] { return sim_->Account()->Counts().counted[kSnapshotSubject] == 6; }));
    const tavrin_sim::AccountCounts counts = sim_->Account()->Counts();
    EXPECT_EQ(counts.auths.at(kSnapshotSubject), 2u);  // the authorisation, then the count's own
    ASSERT_TRUE(WaitUntil([&] { return sim_->Account()->Counts().uploadedTypes == "1|2"; }));

    // The next snapshot on the same connection is authorised already: no further /api/auth first.
    Result again;
    ASSERT_EQ(Snapshot("600000.SH", "NOW", "", again), TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Account()->Counts().counted[kSnapshotSubject] == 7; }));
    EXPECT_EQ(sim_->Log().Count("quote", "login"), 1u);
    EXPECT_EQ(sim_->Account()->Counts().calls["/quote/upload"], 1u);  // the same types: no new report
}

TEST_F(CsqSnapshotSimTest, WireListsOfLoneTradeStatusFundValuationAndTime) {
    Result status;
    ASSERT_EQ(Snapshot("000002.SZ", "TRADESTATUS", "", status), TK_SUCCESS);
    EXPECT_EQ(SnapshotFrames().back().bytes,
              ExpectedFrame(tavrin::kQuoteFields, {KeyOf("000002.SZ")}, {8044, 8002, 8265, 8006, 8061}));
    ASSERT_EQ(status.data->valueCount, 1);
    EXPECT_EQ(status.data->valueArray[0].value.intValue, ExpectedStatus("000002.SZ"));

    Result fund;
    ASSERT_EQ(Snapshot("510300.SH", "date, price", "KOVR=1", fund), TK_SUCCESS);
    EXPECT_EQ(SnapshotFrames().back().bytes, ExpectedFrame(tavrin::kQuoteFields, {KeyOf("510300.SH")}, {8533, 8531}));
    ASSERT_EQ(fund.data->valueCount, 2);
    EXPECT_EQ(fund.data->valueArray[0].vtype, TKVT_INT);
    EXPECT_FLOAT_EQ(Number(fund.data->valueArray[1]), static_cast<float>(sim_->Quote().SnapshotValue(KeyOf("510300.SH"), 8531)));

    // TIME alone is a quote field: its frame is of the quote group, never type 0.
    Result time;
    ASSERT_EQ(Snapshot("600000.SH", "TIME", "", time), TK_SUCCESS);
    EXPECT_EQ(SnapshotFrames().back().bytes, ExpectedFrame(tavrin::kQuoteFields, {KeyOf("600000.SH")}, {8103}));

    struct Case {
        const char* codes;
        const char* fields;
        const char* options;
        int code;
    } refused[] = {{"510300.SH", "NOW", "KOVR=1", TK_ERR_INVALID_INDICATOR},
                   {"510300.SH", "DATE,DATE", "KOVR=1", TK_ERR_INDICATOR_REPEAT},
                   {"600000.SH", "PRICE", "KOVR=1", TK_ERR_UNSUPPORTED_MARKET},
                   {"600000.SH", "NOW,SUPINFLOW", "", TK_ERR_MIXED_INDICATOR},
                   {"600000.SH", "NOPE", "", TK_ERR_INVALID_INDICATOR},
                   {"", "NOW", "", TK_ERR_IN_PARAM_NULL},
                   {"600000.SH", nullptr, "", TK_ERR_IN_PARAM_NULL}};
    const size_t frames = SnapshotFrames().size();
    for (const Case& c : refused) {
        Result none;
        EXPECT_EQ(Snapshot(c.codes, c.fields, c.options, none), c.code) << c.fields;
        EXPECT_EQ(none.data, nullptr);
    }
    EXPECT_EQ(SnapshotFrames().size(), frames);
}

TEST_F(CsqSnapshotSimTest, FrequencyLimitPerGroupKeepsTheSlotOfAFailedCall) {
    Result first;
    tick_ = 10000;
    ASSERT_EQ(csqsnapshot("600000.SH", "NOW", "", &first.data), TK_SUCCESS);
    tick_ = 11000;
    Result refused;
    EXPECT_EQ(csqsnapshot("600000.SH", "NOW", "", &refused.data), TK_ERR_REQUEST_FREQUENCY);
    EXPECT_EQ(LinesWith("csqsnapshot frequence is limit to 3000 millisecond. past 1000 millisecond"), 1);
    Result flow;  // another group has its own slot
    EXPECT_EQ(csqsnapshot("600000.SH", "SUPINFLOW", "", &flow.data), TK_SUCCESS);
    tick_ = 13000;
    EXPECT_EQ(csqsnapshot("600000.SH", "NOW", "", &refused.data), TK_ERR_REQUEST_FREQUENCY);
    tick_ = 13001;
    Result later;
    EXPECT_EQ(csqsnapshot("600000.SH", "NOW", "", &later.data), TK_SUCCESS);

    // A call refused by the account service still took its slot.
    tavrin_test::ForgetSnapshotAuthorisation(tavrin::GetCsqMgr().SnapshotUsage());
    sim_->Account()->Refuse("/api/auth", 4031, "no right", kSnapshotSubject);
    tick_ = 20000;
    Result denied;
    EXPECT_EQ(csqsnapshot("600000.SH", "NOW", "", &denied.data), TK_ERR_INSUFFICIENT_ACCESS);
    sim_->Account()->ClearRefusals();
    tick_ = 21000;
    EXPECT_EQ(csqsnapshot("600000.SH", "NOW", "", &denied.data), TK_ERR_REQUEST_FREQUENCY);
    EXPECT_EQ(denied.data, nullptr);

    // Ticks of a new clock do not compare with the old one's: every group's limit starts again.
    tavrin::GetCsqMgr().SetSnapshotTickSource([] { return 21000u; });
    Result fresh;
    EXPECT_EQ(csqsnapshot("600000.SH", "NOW", "", &fresh.data), TK_SUCCESS);
}

TEST_F(CsqSnapshotSimTest, FailedUsageCountMakesTheNextCallAuthoriseFirst) {
    sim_->Account()->Refuse("/api/count", 4032, "over quota", kSnapshotSubject);
    Result first;
    ASSERT_EQ(Snapshot("600000.SH", "NOW", "", first), TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return tavrin::GetCsqMgr().SnapshotUsage().authorised.load() == 0 &&
                                       sim_->Account()->Counts().calls["/api/count"] == 1; }));
    const size_t auths = sim_->Account()->Counts().calls["/api/auth"];
    sim_->Account()->Refuse("/api/auth", 4031, "no right", kSnapshotSubject);
    Result second;
    EXPECT_EQ(Snapshot("600000.SH", "NOW", "", second), TK_ERR_INSUFFICIENT_ACCESS);
    EXPECT_EQ(sim_->Account()->Counts().calls["/api/auth"], auths + 1);
    EXPECT_EQ(SnapshotFrames().size(), 1u);
}

TEST_F(CsqSnapshotSimTest, NoAnswerTimesOutAndTheLateAnswerIsDropped) {
    // Connected first: the short answer wait must not also cover the quote login, which is spaced
    // from the manager's previous one (another test's, in this process).
    Result connected;
    ASSERT_EQ(Snapshot("600036.SH", "NOW", "", connected), TK_SUCCESS);
    tavrin::OverrideTiming(tavrin::Timing::SnapshotAnswerWaitMs, 300);
    tavrin_sim::QuoteServer::SnapshotScript late;
    late.delayMs = 700;
    sim_->Quote().SetSnapshotScript(late);
    Result timedOut;
    EXPECT_EQ(Snapshot("600000.SH", "NOW", "", timedOut), TK_ERR_NET_RECV_TIMEOUT);
    EXPECT_EQ(timedOut.data, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Quote().SnapshotsAnswered() == 1; }));
    sim_->Quote().SetSnapshotScript({});
    tavrin::OverrideTiming(tavrin::Timing::SnapshotAnswerWaitMs, 5000);
    Result next;
    ASSERT_EQ(Snapshot("000001.SZ", "NOW", "", next), TK_SUCCESS);
    EXPECT_STREQ(next.data->codeArray.entries[0].pChar, "000001.SZ");
    EXPECT_EQ(sim_->Log().Count("quote", "login"), 1u);  // the connection stayed
}

TEST_F(CsqSnapshotSimTest, TwoGroupsAtOnceGetTheirOwnAnswersInAnyOrder) {
    tavrin_sim::QuoteServer::SnapshotScript reversed;
    reversed.holdForReverse = 2;
    sim_->Quote().SetSnapshotScript(reversed);
    Result quote, flow;
    tick_ = 5000;
    auto first = std::async(std::launch::async, [&] { return csqsnapshot("600000.SH", "NOW", "", &quote.data); });
    auto second =
        std::async(std::launch::async, [&] { return csqsnapshot("000001.SZ", "SUPINFLOW", "", &flow.data); });
    ASSERT_EQ(first.get(), TK_SUCCESS);
    ASSERT_EQ(second.get(), TK_SUCCESS);
    EXPECT_STREQ(quote.data->codeArray.entries[0].pChar, "600000.SH");
    EXPECT_STREQ(quote.data->indicatorArray.entries[0].pChar, "NOW");
    EXPECT_FLOAT_EQ(Number(quote.data->valueArray[0]), static_cast<float>(sim_->Quote().SnapshotValue(KeyOf("600000.SH"), 8002)));
    EXPECT_STREQ(flow.data->codeArray.entries[0].pChar, "000001.SZ");
    EXPECT_EQ(flow.data->valueArray[0].vtype, TKVT_INT64);
    EXPECT_EQ(flow.data->valueArray[0].value.int64Value,
              static_cast<int64_t>(sim_->Quote().SnapshotValue(KeyOf("000001.SZ"), 9008)));
    const auto frames = SnapshotFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_NE(tavrin::QuoteReqHead::ReadFrom(frames[0].bytes.data()).serialId,
              tavrin::QuoteReqHead::ReadFrom(frames[1].bytes.data()).serialId);
}

TEST_F(CsqSnapshotSimTest, CodeLeftOutOfTheAnswerKeepsAnEmptyRow) {
    tavrin_sim::QuoteServer::SnapshotScript omit;
    omit.omitKey = KeyOf("000001.SZ");
    sim_->Quote().SetSnapshotScript(omit);
    Result result;
    ASSERT_EQ(Snapshot("000001.SZ,600000.SH", "NOW,VOLUME", "", result), TK_SUCCESS);
    ASSERT_EQ(result.data->valueCount, 4);
    EXPECT_EQ(result.data->valueArray[0].vtype, TKVT_EMPTY);
    EXPECT_EQ(result.data->valueArray[1].vtype, TKVT_EMPTY);
    EXPECT_EQ(Number(result.data->valueArray[3]), sim_->Quote().SnapshotValue(KeyOf("600000.SH"), 8006));
}

TEST_F(CsqSnapshotSimTest, StopDuringAWaitReturnsNotLoggedInAtOnce) {
    Result result;
    auto waiting = SnapshotLeftUnanswered(result);
    ASSERT_TRUE(WaitUntil([&] { return SnapshotFrames().size() == 1; }));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(stop(), TK_SUCCESS);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), TK_ERR_NOT_LOGGED_IN);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(result.data, nullptr);
}

TEST_F(CsqSnapshotSimTest, RefusedQuoteLoginNoticeFailsAWaitingSnapshotAtOnce) {
    Result result;
    auto waiting = SnapshotLeftUnanswered(result);
    ASSERT_TRUE(WaitUntil([&] { return SnapshotFrames().size() == 1; }));
    tavrin::GetNoticeThread().Push(TK_ERR_QUOTE_LOGIN_VALIDATION);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), TK_ERR_NOT_LOGGED_IN);
    // The caller is failed as the connection ends; the notice thread then joins the usage thread.
    EXPECT_FALSE(tavrin::GetCsqMgr().SnapshotConnection().IsStarted());
    EXPECT_TRUE(WaitUntil([] { return !tavrin::GetCsqMgr().SnapshotUsage().IsStarted(); }));
}

TEST_F(CsqSnapshotSimTest, AnswerAboveTheCapIsDrainedAndFailsItsCaller) {
    tavrin::OverrideTiming(tavrin::Timing::SnapshotAnswerWaitMs, 60000);  // 64 MiB take a while on a busy machine
    Result result;
    auto waiting = SnapshotLeftUnanswered(result);
    ASSERT_TRUE(WaitUntil([&] { return SnapshotFrames().size() == 1; }));
    const int32_t serial = tavrin::QuoteReqHead::ReadFrom(SnapshotFrames()[0].bytes.data()).serialId;
    const std::string huge = tavrin_sim::BuildQuoteReply(
        tavrin::kQuoteFields, serial, std::string(static_cast<size_t>(tavrin::kMaxQuoteBodyBytes) + 1, '\0'));
    ASSERT_EQ(sim_->Quote().SendRaw(huge), 1);
    EXPECT_EQ(waiting.get(), TK_ERR_PARSE_DATA);
    EXPECT_LT(tavrin::GetCsqMgr().SnapshotConnection().ReceiveBufferBytes(), tavrin::kMaxQuoteBodyBytes);
    // The connection read past it and still answers.
    sim_->Quote().SetSnapshotScript({});
    Result next;
    EXPECT_EQ(Snapshot("600000.SH", "NOW", "", next), TK_SUCCESS);
    EXPECT_EQ(sim_->Log().Count("quote", "login"), 1u);
}

TEST_F(CsqSnapshotSimTest, RepeatedListFetchesItsCodesAgainOnceTheCodeCacheChangesOrExpires) {
    tavrin::CCodeInfoMgr& cache = tavrin::GetCodeInfoMgr();
    auto fetches = [this] { return sim_->Log().Find("business", "Code_Type").size(); };
    const char* codes = "600000.SH,000001.SZ";
    Result first, again, cleared, expired;
    ASSERT_EQ(Snapshot(codes, "NOW", "", first), TK_SUCCESS);
    const size_t before = fetches();
    ASSERT_EQ(Snapshot(codes, "NOW", "", again), TK_SUCCESS);
    EXPECT_EQ(fetches(), before);  // fresh records: no request
    cache.Clear();
    ASSERT_EQ(Snapshot(codes, "NOW", "", cleared), TK_SUCCESS);
    EXPECT_EQ(fetches(), before + 1);
    const int expiry = cache.ExpirySeconds();
    cache.SetExpirySeconds(0);  // every call asks again
    const int code = Snapshot(codes, "NOW", "", expired);
    cache.SetExpirySeconds(expiry);
    ASSERT_EQ(code, TK_SUCCESS);
    EXPECT_EQ(fetches(), before + 2);
    EXPECT_STREQ(expired.data->codeArray.entries[1].pChar, "000001.SZ");
}

TEST_F(CsqSnapshotSimTest, MoreCodesThanOneFrameCountsAreRefusedBeforeSending) {
    std::string codes;
    for (int i = 0; i <= tavrin::kMaxCodesPerFrame; ++i) codes += "600000.SH,";
    Result result;
    EXPECT_EQ(Snapshot(codes.c_str(), "NOW", "", result), TK_ERR_PARAMETER);
    EXPECT_TRUE(SnapshotFrames().empty());
}

TEST_F(CsqSnapshotSimTest, IdleConnectionClosesAndTheNextSnapshotConnectsAgain) {
    tavrin::OverrideTiming(tavrin::Timing::SnapshotIdleMs, 200);
    Result first;
    ASSERT_EQ(Snapshot("600000.SH", "NOW", "", first), TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([] { return !tavrin::GetCsqMgr().SnapshotConnection().IsStarted(); }));
    // An idle connection tells the usage thread to stop as it ends; that thread ends on its own.
    EXPECT_TRUE(WaitUntil([] { return !tavrin::GetCsqMgr().SnapshotUsage().IsStarted(); }));
    Result second;
    ASSERT_EQ(Snapshot("600000.SH", "NOW", "", second), TK_SUCCESS);
    EXPECT_EQ(sim_->Log().Count("quote", "login"), 2u);
}

// ---- Trading status and type reports behind csq ---------------------------------------------

int Ignore(const _tagTKMSG*, void*) { return 0; }

struct Statuses {
    std::mutex mutex;
    std::vector<int> values;  // TRADESTATUS of each data message
};

int CollectStatus(const _tagTKMSG* message, void* user) {
    auto* statuses = static_cast<Statuses*>(user);
    if (message->data == nullptr || message->data->valueCount < 1) return 0;
    std::lock_guard<std::mutex> lock(statuses->mutex);
    statuses->values.push_back(static_cast<int>(Number(message->data->valueArray[0])));
    return 0;
}

TEST_F(CsqSnapshotSimTest, TradeStatusCacheAsksOnceGroupsByTypeAndRefreshes) {
    tavrin::OverrideTiming(tavrin::Timing::TradeStatusRefreshMs, 150);
    Statuses statuses;
    int err = -1;
    const int serial = csq("000002.SZ", "TRADESTATUS", "PUSHTYPE=2", CollectStatus, &statuses, &err);
    ASSERT_EQ(err, 0);
    // TRADESTATUS alone travels with TIME; its column follows the service's status.
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "subscribe") == 1; }));
    const auto frames = sim_->Log().Find("quote", "subscribe");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, tavrin::BuildQuoteSubscribeFrame(tavrin::kQuoteFields, serial, tavrin::kSubscribeKind,
                                                                {KeyOf("000002.SZ")}, {8103}));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(statuses.mutex);
        return !statuses.values.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(statuses.mutex);
        EXPECT_EQ(statuses.values[0], ExpectedStatus("000002.SZ"));
    }

    // A(1), C(216), B(1): one query grouped by type; the unsupported index reads 14, never asked.
    tavrin::CCsqMgr& manager = tavrin::GetCsqMgr();
    std::vector<tavrin::CodeInfo> records;
    ASSERT_EQ(tavrin::GetCodeInfoMgr().GetCodeInfos("600000.SH,300015.SZ,600009.SH,000001.SH", records, true), 0);
    manager.TradeStatus().Query(records);
    const std::vector<std::string> queries = StatusQueries();
    EXPECT_EQ(std::count(queries.begin(), queries.end(), "$secucode=1:600000.SH,600009.SH#216:300015.SZ\r\n"), 1);
    EXPECT_EQ(manager.TradeStatus().GetStatus("000001.SH"), tavrin::kTradeStatusInvalidQuery);
    EXPECT_EQ(manager.TradeStatus().GetStatus("300015.SZ"), ExpectedStatus("300015.SZ"));
    // Known codes are not asked for again by a query; the refresh asks for all of them.
    manager.TradeStatus().Query(records);
    ASSERT_TRUE(WaitUntil([&] {
        for (const std::string& q : StatusQueries()) {
            if (q.find("000002.SZ") != std::string::npos && q.find("600009.SH") != std::string::npos) return true;
        }
        return false;
    }));
    for (const std::string& q : StatusQueries()) EXPECT_EQ(q.find("000001.SH"), std::string::npos) << q;
    EXPECT_EQ(csqcancel(serial), TK_SUCCESS);
}

// The cache belongs to the session: after stop, the next session neither reads the old statuses
// nor refreshes the old codes.
TEST_F(CsqSnapshotSimTest, StopEmptiesTheTradeStatusCache) {
    tavrin::CTradeStatusMgr& cache = tavrin::GetCsqMgr().TradeStatus();
    Result first;
    ASSERT_EQ(Snapshot("600000.SH", "TRADESTATUS", "", first), TK_SUCCESS);
    ASSERT_NE(ExpectedStatus("600000.SH"), 0);
    EXPECT_EQ(cache.GetStatus("600000.SH"), ExpectedStatus("600000.SH"));
    ASSERT_EQ(stop(), TK_SUCCESS);
    EXPECT_EQ(cache.GetStatus("600000.SH"), 0);

    tavrin::OverrideTiming(tavrin::Timing::TradeStatusRefreshMs, 100);
    ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    Result second;
    ASSERT_EQ(Snapshot("000001.SZ", "TRADESTATUS", "", second), TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return StatusQueries().size() >= 3; }));  // the new code's query, then a refresh
    const std::vector<std::string> queries = StatusQueries();
    for (size_t i = 1; i < queries.size(); ++i) EXPECT_EQ(queries[i], queries[1]) << i;
    EXPECT_EQ(queries[1].find("600000.SH"), std::string::npos) << queries[1];
}

TEST_F(CsqSnapshotSimTest, TypeReportsGoOutOnceAndLeaveFundValuationsOut) {
    tavrin::OverrideTiming(tavrin::Timing::TypeReportPeriodMs, 50);
    int err = -1;
    const int shares = csq("600000.SH,000001.SZ", "NOW", "", Ignore, nullptr, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Account()->Counts().uploadedTypes == "1|2"; }));
    const int again = csq("600036.SH", "NOW", "", Ignore, nullptr, &err);
    ASSERT_EQ(err, 0);
    const int fund = csq("510300.SH", "PRICE", "KOVR=1", Ignore, nullptr, &err);
    ASSERT_EQ(err, 0);
    // The daily report names the counted subscriptions' types only.
    EXPECT_EQ(tavrin::GetCsqMgr().GetSubscribedTypesText(), "1|2");
    // A new type waits for the next periodic wake; the wakes before it sent nothing.
    const int index = csq("000001.SH", "NOW", "", Ignore, nullptr, &err);
    ASSERT_EQ(err, 0);
    // The request log takes the upload after the account's counts do: wait on the log itself.
    ASSERT_TRUE(WaitUntil([&] { return UploadedTypeTexts().size() >= 2; }));
    EXPECT_EQ(UploadedTypeTexts(), (std::vector<std::string>{"1|2", "1|2|3"}));
    for (int serial : {shares, again, fund, index}) EXPECT_EQ(csqcancel(serial), TK_SUCCESS);
}

}  // namespace csq_snapshot_sim_test
