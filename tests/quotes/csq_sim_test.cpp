// csq and csqcancel against the simulator's quote server: frames on the wire, pushed values as the
// caller receives them, cancels, reconnects and a refused re-login, and a callback too slow for
// the pushes.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>

#include "core/log_writer.h"
#include "interface/session_calls_fixture.h"
#include "quotes/quote_sim_net.h"
#include "quotes/csq_mgr.h"
#include "quotes/quote_frames.h"
#include "quotes/quote_subscription.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"
#include "sim/account_service.h"
#include "sim/quote_server.h"

namespace csq_sim_test {

using session_calls_test::WaitUntil;

struct Delivered {
    std::mutex mutex;
    std::vector<_tagTKMSG> messages;
    std::vector<std::map<std::string, double>> values;  // "code/FIELD" -> number, per data message
    std::atomic<bool> hold{false};  // a callback that does not return until released
    std::atomic<bool> giveBack{false};  // each callback also hands its record to releasedata
};

double Number(const _tagTKVARIENT& v) {
    switch (v.vtype) {
        case TKVT_INT: return v.value.intValue;
        case TKVT_INT64: return static_cast<double>(v.value.int64Value);
        case TKVT_FLOAT: return v.value.floatValue;
        case TKVT_DOUBLE: return v.value.doubleValue;
        default: return NAN;
    }
}

int Collect(const _tagTKMSG* message, void* user) {
    auto* delivered = static_cast<Delivered*>(user);
    std::map<std::string, double> values;
    if (const _tagTKDATA* data = message->data) {
        const int fields = data->indicatorArray.size;
        for (int c = 0; c < data->codeArray.size; ++c) {
            for (int i = 0; i < fields; ++i) {
                values[std::string(data->codeArray.entries[c].pChar) + "/" + data->indicatorArray.entries[i].pChar] =
                    Number(data->valueArray[c * fields + i]);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(delivered->mutex);
        delivered->messages.push_back(*message);
        delivered->values.push_back(values);
    }
    if (delivered->giveBack.load() && message->data != nullptr) releasedata(message->data);
    while (delivered->hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// Holds every callback of `delivered` until released or until the scope ends, so that a failed
// assertion releases them and the test fails instead of hanging in its tear-down's stop.
class HeldCallbacks {
public:
    explicit HeldCallbacks(Delivered& delivered) : delivered_(delivered) { delivered_.hold = true; }
    ~HeldCallbacks() { Release(); }
    HeldCallbacks(const HeldCallbacks&) = delete;
    HeldCallbacks& operator=(const HeldCallbacks&) = delete;
    void Release() { delivered_.hold = false; }

private:
    Delivered& delivered_;
};

class CsqSimTest : public session_calls_test::SessionSimTest {
protected:
    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        BeforeStart();
        ASSERT_EQ(StartWithAccount(StartOptions()), TK_SUCCESS);
        setcallback(session_calls_test::CaptureMessage);
    }

    // The first "TIMESTAMP=" holds for the process: a test that set one leaves versions to the next.
    void TearDown() override {
        SessionSimTest::TearDown();
        tavrin::QuoteTimeStampMode() = 0;
    }

    virtual void BeforeStart() {}
    virtual const char* StartOptions() const { return ""; }

    size_t MessageCount() {
        std::lock_guard<std::mutex> lock(delivered_.mutex);
        return delivered_.messages.size();
    }

    int64_t KeyOf(const char* code) const { return tavrin_sim::SimQuoteKey(*sim_->market().Find(code)); }

    std::vector<std::string> LogLines() {
        std::lock_guard<std::mutex> lock(session_calls_test::Capture().mutex);
        return session_calls_test::Capture().lines;
    }

    int NoticeCount(int code) {
        int count = 0;
        for (const _tagTKMSG& m : Messages()) count += m.err == code ? 1 : 0;
        return count;
    }

    Delivered delivered_;
};

TEST_F(CsqSimTest, SubscribesDecodesPushesAndCancels) {
    // The records belong to the library: one given back is refused, and the next ones stay whole.
    delivered_.giveBack = true;
    int err = -1;
    const int serial = csq("600000.SH,000001.SZ", "NOW,VOLUME,HIGH", "PUSHTYPE=2", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_GT(serial, 0);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 1; }));

    // The subscription frame, byte for byte: 2 codes by their quote keys, 3 field ids.
    auto frames = sim_->Log().Find("quote", "subscribe");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].refusal, "");
    EXPECT_EQ(frames[0].bytes, tavrin::BuildQuoteSubscribeFrame(tavrin::kQuoteFields, serial, tavrin::kSubscribeKind,
                                                                {KeyOf("600000.SH"), KeyOf("000001.SZ")},
                                                                {8002, 8006, 8028}));
    EXPECT_NE(KeyOf("600000.SH"), sim_->market().Find("600000.SH")->securityId);
    auto logins = sim_->Log().Find("quote", "login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].refusal, "");

    ASSERT_EQ(sim_->Quote().PushFollowing(serial, 3), 3);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 4; }));
    {
        std::lock_guard<std::mutex> lock(delivered_.mutex);
        for (const _tagTKMSG& m : delivered_.messages) {
            EXPECT_EQ(m.msgtype, 2);
            EXPECT_EQ(m.err, 0);
            EXPECT_EQ(m.requestid, 10000);
            EXPECT_EQ(m.serialid, serial);
        }
        const auto& last = delivered_.values.back();
        EXPECT_FLOAT_EQ(last.at("600000.SH/NOW"), sim_->Quote().LastValue(serial, KeyOf("600000.SH"), 8002));
        EXPECT_EQ(last.at("000001.SZ/VOLUME"), sim_->Quote().LastValue(serial, KeyOf("000001.SZ"), 8006));
        EXPECT_FALSE(std::isnan(last.at("000001.SZ/HIGH")));  // push type 2 repeats unchanged fields
    }

    EXPECT_EQ(csqcancel(serial), TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "cancel") == 1; }));
    EXPECT_TRUE(sim_->Quote().Subscriptions().empty());
    const size_t seen = MessageCount();
    EXPECT_EQ(sim_->Quote().PushFollowing(serial, 1), 0);
    EXPECT_EQ(MessageCount(), seen);
    EXPECT_EQ(csqcancel(serial), TK_SUCCESS);  // an unknown id is no error
}

TEST_F(CsqSimTest, DerivedFieldsAndPushTypeZero) {
    int err = -1;
    const int serial = csq("600000.SH", "CHANGE,NOW,INVOLUME", "PUSHTYPE=0", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 1; }));
    auto frames = sim_->Log().Find("quote", "subscribe");
    ASSERT_EQ(frames.size(), 1u);
    // CHANGE brings PRECLOSE and PRECLEAR, INVOLUME brings VOLUME and OUTVOLUME.
    EXPECT_EQ(frames[0].bytes, tavrin::BuildQuoteSubscribeFrame(tavrin::kQuoteFields, serial, tavrin::kSubscribeKind,
                                                                {KeyOf("600000.SH")}, {8002, 8044, 8265, 8006, 8061}));
    ASSERT_EQ(sim_->Quote().PushFollowing(serial, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 2; }));
    std::lock_guard<std::mutex> lock(delivered_.mutex);
    const auto& begin = delivered_.values[0];
    const double base = sim_->market().Find("600000.SH")->basePrice;
    EXPECT_NEAR(begin.at("600000.SH/CHANGE"), begin.at("600000.SH/NOW") - base, 1e-4);
    EXPECT_EQ(begin.at("600000.SH/INVOLUME"), 100000 - 40000);
    const auto& following = delivered_.values[1];
    EXPECT_EQ(following.at("600000.SH/INVOLUME"), 200000 - 80000);
}

TEST_F(CsqSimTest, RefusesBadRequestsWithTheirCodes) {
    int err = 0;
    struct Case {
        const char* codes;
        const char* fields;
        int code;
    } cases[] = {{"600000.SH", "NOPE", TK_ERR_INVALID_INDICATOR},       {"600000.SH", "NOW,NOW", 10003022},
                 {"600000.SH", "NOW,SUPINFLOW", TK_ERR_MIXED_INDICATOR}, {"", "NOW", TK_ERR_IN_PARAM_NULL}};
    for (const Case& c : cases) {
        EXPECT_EQ(csq(c.codes, c.fields, "", Collect, &delivered_, &err), -1) << c.fields;  // no subscription
        EXPECT_EQ(err, c.code) << c.fields;
    }
    EXPECT_EQ(sim_->Log().Count("quote", "subscribe"), 0u);
    // TIME alone goes out as a quote-field subscription, never as type 0 (a cancel).
    const int timeOnly = csq("600000.SH", "TIME", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "subscribe") == 1; }));
    EXPECT_EQ(tavrin::QuoteReqHead::ReadFrom(sim_->Log().Find("quote", "subscribe")[0].bytes.data()).msgType,
              tavrin::kQuoteFields);
    EXPECT_EQ(csqcancel(timeOnly), TK_SUCCESS);
    // The request limit: 10 subscriptions.
    for (int i = 0; i < 10; ++i) {
        csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
        ASSERT_EQ(err, 0) << i;
    }
    EXPECT_EQ(csq("600000.SH", "NOW", "", Collect, &delivered_, &err), -1);
    EXPECT_EQ(err, TK_ERR_SUBSCRIPTION_LIMIT);
    EXPECT_EQ(csqcancel(0), TK_SUCCESS);
    EXPECT_TRUE(tavrin::GetCsqMgr().Registry().Empty());
}

TEST_F(CsqSimTest, ReconnectResendsEverySubscriptionInSerialOrder) {
    int err = -1;
    const int first = csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    const int second = csq("000001.SZ", "NOW", "", Collect, &delivered_, &err);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "subscribe") == 2; }));
    sim_->DropConnections(tavrin_sim::kQuoteServerType);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "subscribe") == 4; }));
    auto logins = sim_->Log().Find("quote", "login");
    ASSERT_EQ(logins.size(), 2u);
    auto subscribes = sim_->Log().Find("quote", "subscribe");
    EXPECT_EQ(subscribes[2].connection, logins[1].connection);
    EXPECT_EQ(subscribes[3].connection, logins[1].connection);
    EXPECT_EQ(tavrin::QuoteReqHead::ReadFrom(subscribes[2].bytes.data()).serialId, first);
    EXPECT_EQ(tavrin::QuoteReqHead::ReadFrom(subscribes[3].bytes.data()).serialId, second);
    EXPECT_TRUE(WaitUntil([&] { return NoticeCount(TK_ERR_QUOTE_RECONNECT) >= 1; }));
}

TEST_F(CsqSimTest, RefusedReloginStopsTheFamilyAndPostsTheNotice) {
    int err = -1;
    csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "subscribe") == 1; }));
    sim_->Quote().SetRefuseLogin(true);
    sim_->DropConnections(tavrin_sim::kQuoteServerType);
    ASSERT_TRUE(WaitUntil([&] { return NoticeCount(TK_ERR_QUOTE_LOGIN_VALIDATION) == 1; }, 15000));
    // By the time the notice is delivered the family has stopped.
    EXPECT_TRUE(tavrin::GetCsqMgr().Registry().Empty());
    EXPECT_FALSE(tavrin::GetCsqMgr().Connection().Connected());
}

TEST_F(CsqSimTest, SilentServerCausesAReconnect) {
    tavrin::OverrideTiming(tavrin::Timing::QuoteHeartbeatLossMs, 300);
    tavrin::OverrideTiming(tavrin::Timing::QuoteHeartbeatPeriodMs, 100);
    sim_->Quote().SetHeartbeat(tavrin_sim::QuoteServer::Heartbeat::None);
    int err = -1;
    csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    EXPECT_TRUE(WaitUntil([&] { return sim_->Quote().Logins() >= 2; }));
    // Heartbeats with a body keep the connection.
    sim_->Quote().SetHeartbeat(tavrin_sim::QuoteServer::Heartbeat::WithBody);
    const int logins = sim_->Quote().Logins();
    // Ten more of the client's heartbeats (one each 100 ms) span three loss periods.
    const size_t beats = sim_->Log().Count("quote", "heartbeat");
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "heartbeat") >= beats + 10; }));
    EXPECT_LE(sim_->Quote().Logins(), logins + 1);
}

// Slow: 100 MiB pushed past a held callback (about 12 s under load).
TEST_F(CsqSimTest, SlowCallbackIsBoundedAndToldOfTheGap) {
    int err = -1;
    const int serial = csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 1; }));
    auto drained = [] {
        uint64_t count = 0;
        tavrin::GetCsqMgr().Registry().ForEach([&](tavrin::QuoteSubscription& r) { count = r.DrainedBodies(); });
        return count;
    };
    HeldCallbacks held(delivered_);
    // 100 pushes of 1 MiB each while the callback sleeps: more than the ring and the heap allowance
    // hold. The connection keeps reading; the excess is drained and counted.
    const std::string big = tavrin_sim::BuildQuoteReply(tavrin::kQuoteFields, serial, std::string(1 << 20, 'x'));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(sim_->Quote().SendRaw(big), 1);
    ASSERT_TRUE(WaitUntil([&] { return drained() >= 30; }, 20000)) << drained();
    held.Release();
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(delivered_.mutex);
            for (const _tagTKMSG& m : delivered_.messages) {
                if (m.err == TK_ERR_OUT_OF_MEMORY) return true;
            }
            return false;
        },
        20000));
    auto countErrors = [&](int code) {
        std::lock_guard<std::mutex> lock(delivered_.mutex);
        uint64_t errors = 0;
        for (const _tagTKMSG& m : delivered_.messages) errors += m.err == code ? 1 : 0;
        return errors;
    };
    // Delivered plus drained is every push.
    EXPECT_TRUE(WaitUntil([&] { return countErrors(TK_ERR_PARSE_DATA) + drained() == 100u; }, 20000))
        << countErrors(TK_ERR_PARSE_DATA) << " + " << drained();
    // Each gap the caller was told of sends the subscription again (a cancel, then a subscribe) for
    // a fresh begin pack. A slow machine can see the queue empty while the burst is still read,
    // so there may be more than one gap.
    const uint64_t gaps = countErrors(TK_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "subscribe") == 1 + gaps; }))
        << sim_->Log().Count("quote", "subscribe") << " subscribes for " << gaps << " gaps";
    EXPECT_EQ(sim_->Log().Count("quote", "cancel"), gaps);
}

// A begin pack that fails to decode leaves the subscription without a table: the following packs
// behind it are dropped (logged once), the subscription is sent again, and its new begin pack and
// the packs after it reach the caller.
TEST_F(CsqSimTest, FailedBeginPackSubscribesAgain) {
    int err = -1;
    const int serial = csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 1; }));
    tavrin_sim::SimPushRecord record;
    record.mask = 1;
    record.key = KeyOf("600000.SH");
    record.values = tavrin_sim::QuoteCell(5, 10.5);
    // A field id outside the catalogue fails the begin pack; three following packs come behind it.
    std::string frames = tavrin_sim::BuildQuoteReply(tavrin::kQuoteFields, serial,
                                                     tavrin_sim::BuildQuotePushBody(true, {1234}, {record}));
    for (int i = 0; i < 3; ++i) {
        frames += tavrin_sim::BuildQuoteReply(tavrin::kQuoteFields, serial,
                                              tavrin_sim::BuildQuotePushBody(false, {8002}, {record}));
    }
    ASSERT_EQ(sim_->Quote().SendRaw(frames), 1);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "subscribe") == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 3; }));
    ASSERT_EQ(sim_->Quote().PushFollowing(serial, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 4; }));
    EXPECT_EQ(sim_->Log().Count("quote", "cancel"), 1u);
    {
        std::lock_guard<std::mutex> lock(delivered_.mutex);
        ASSERT_EQ(delivered_.messages.size(), 4u);
        EXPECT_EQ(delivered_.messages[1].msgtype, 0);
        EXPECT_EQ(delivered_.messages[1].err, TK_ERR_INTERNAL);
        for (size_t i : {2u, 3u}) {
            EXPECT_EQ(delivered_.messages[i].msgtype, 2) << i;
            EXPECT_EQ(delivered_.messages[i].err, 0) << i;
        }
        EXPECT_FLOAT_EQ(static_cast<float>(delivered_.values[3].at("600000.SH/NOW")),
                        static_cast<float>(sim_->Quote().LastValue(serial, KeyOf("600000.SH"), 8002)));
    }
    int dropLines = 0;
    for (const std::string& line : LogLines()) dropLines += line.find("begin pack has not come") != std::string::npos;
    EXPECT_EQ(dropLines, 1);
}

TEST_F(CsqSimTest, StopDuringPushesReturnsAndNothingFollows) {
    int err = -1;
    const int serial = csq("600000.SH,000001.SZ", "NOW,VOLUME", "PUSHTYPE=1", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Quote().Subscriptions().size() == 1; }));
    std::atomic<bool> pushing{true};
    std::atomic<bool> pusherEnded{false};
    std::thread pusher([&] {
        while (pushing && sim_->Quote().PushFollowing(serial, 10) > 0) {
        }
        pusherEnded = true;
    });
    const bool flowing = WaitUntil([&] { return MessageCount() >= 20; }, 15000);
    EXPECT_TRUE(flowing);
    EXPECT_EQ(stop(), TK_SUCCESS);
    const size_t after = MessageCount();
    // The simulator pushes until it sees the connection go; then the pusher ends by itself.
    EXPECT_TRUE(WaitUntil([&] { return pusherEnded.load(); }));
    EXPECT_EQ(MessageCount(), after);
    pushing = false;
    pusher.join();
}

}  // namespace csq_sim_test

namespace csq_sim_test {

struct SelfCancel {
    std::atomic<int> calls{0};
    std::atomic<int> cancelResult{-1};
};

int CancelItself(const _tagTKMSG* message, void* user) {
    auto* state = static_cast<SelfCancel*>(user);
    if (state->calls.fetch_add(1) == 0) state->cancelResult = csqcancel(message->serialid);
    return 0;
}

TEST_F(CsqSimTest, CallbackMayCancelItsOwnSubscription) {
    SelfCancel state;
    int err = -1;
    const int serial = csq("600000.SH", "NOW", "", CancelItself, &state, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return state.cancelResult.load() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "cancel") == 1; }));
    EXPECT_EQ(sim_->Quote().PushFollowing(serial, 2), 0);
    EXPECT_EQ(state.calls.load(), 1);
    EXPECT_TRUE(tavrin::GetCsqMgr().Registry().Empty());
}

// The simulator's configuration with its CsqLoginFrequence set to `kSpacingMs`.
template <int kSpacingMs>
class CsqSimSpacedLoginsTest : public CsqSimTest {
protected:
    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.csqLoginFrequenceMs = kSpacingMs;
        return scenario;
    }
};

// While the main callback holds the notice thread, the quote server refuses logins: each such csq
// fails and its notice (10001021) waits. A csq taken next, on a connection that logs in again,
// keeps delivering once the notices have been acted on. The refusals queued together are acted on
// and told once, their count logged. The logins are spaced briefly, so that the rounds are paced
// by the calls.
using CsqSimRefusedLoginsTest = CsqSimSpacedLoginsTest<20>;

TEST_F(CsqSimRefusedLoginsTest, NoticesFoldAndLeaveASubscriptionTakenAfterThem) {
    constexpr int kMarker = TK_ERR_NET;  // no connection posts it: once told, every earlier notice is
    tavrin::OverrideTiming(tavrin::Timing::NoticeSubscriptionPauseMs, 10);
    for (const int refused : {1, 3}) {
        SCOPED_TRACE(refused);
        {
            std::lock_guard<std::mutex> lock(session_calls_test::Capture().mutex);
            session_calls_test::Capture().lines.clear();
            session_calls_test::Capture().messages.clear();
        }
        int32_t serial = 0;
        {
            session_calls_test::NoticeHold hold;
            ASSERT_TRUE(WaitUntil([] { return session_calls_test::NoticeHold::Holding(); }));
            sim_->Quote().SetRefuseLogin(true);
            for (int i = 0; i < refused; ++i) {
                tavrin_test::UseFirstQuoteNet();  // a refusal moves it on
                int err = -1;
                csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
                EXPECT_EQ(err, TK_ERR_NET_CONNECT);
            }
            sim_->Quote().SetRefuseLogin(false);
            tavrin_test::UseFirstQuoteNet();
            int err = -1;
            serial = csq("000001.SZ", "NOW", "", Collect, &delivered_, &err);
            ASSERT_EQ(err, TK_SUCCESS);
            ASSERT_TRUE(session_calls_test::SimHoldsSubscription(sim_->Quote(), serial));
        }
        tavrin::GetNoticeThread().Push(kMarker);
        ASSERT_TRUE(WaitUntil([&] { return NoticeCount(kMarker) == 1; }));
        EXPECT_EQ(NoticeCount(TK_ERR_QUOTE_LOGIN_VALIDATION), 1);
        const std::string folded =
            std::to_string(refused - 1) + " more refused-login notices 10001021 folded into one.";
        EXPECT_EQ(LinesWith("folded into one."), refused > 1 ? 1 : 0);
        EXPECT_EQ(LinesWith(folded), refused > 1 ? 1 : 0);
        EXPECT_EQ(tavrin::GetCsqMgr().Registry().Size(), 1u);
        const size_t before = MessageCount();
        ASSERT_EQ(sim_->Quote().PushFollowing(serial, 2), 2);
        EXPECT_TRUE(WaitUntil([&] { return MessageCount() >= before + 2; }));
        EXPECT_EQ(csqcancel(0), TK_SUCCESS);
    }
}

// Cancels that end the last subscription stop its connection, and the next call logs in again, at
// least CsqLoginFrequence after the last login: spaced briefly here, so that the rounds are paced by
// the calls and not by the spacing (a second a restart by default, which a loaded machine with
// sanitizers stretched past the test's bound).
using CsqSimRacingTest = CsqSimSpacedLoginsTest<20>;

TEST_F(CsqSimRacingTest, RacingCallsAndCancelAllReturn) {
    std::atomic<bool> go{true};
    std::atomic<int> rounds{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (go) {
                int err = 0;
                const int serial = csq("600000.SH,000001.SZ", "NOW,VOLUME", "PUSHTYPE=1", Collect, &delivered_, &err);
                if (err == 0) sim_->Quote().PushFollowing(serial, 2);
                if (err == 0 && serial % 2 == 0) csqcancel(serial);
                ++rounds;
            }
        });
    }
    // The cancel-all meets the callers in the middle of their calls, once they have been round four
    // times each on average (they go on calling until it has returned).
    EXPECT_TRUE(WaitUntil([&] { return rounds.load() >= 16; }));
    EXPECT_EQ(csqcancel(0), TK_SUCCESS);
    go = false;
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(csqcancel(0), TK_SUCCESS);
    EXPECT_TRUE(tavrin::GetCsqMgr().Registry().Empty());
    EXPECT_LE(static_cast<int>(tavrin::GetCsqMgr().Counter().Size()), 0);
}

}  // namespace csq_sim_test

namespace csq_sim_test {

// Pushes plain, gzip and zlib: every compression decodes to the simulator's values.
TEST_F(CsqSimTest, CompressedPushesDecodeToTheServersValues) {
    for (uint8_t compress : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(compress));
        sim_->Quote().SetCompress(compress);
        const size_t before = MessageCount();
        int err = -1;
        const int serial = csq("600000.SH,000001.SZ", "NOW,VOLUME,CHANGE", "PUSHTYPE=2", Collect, &delivered_, &err);
        ASSERT_EQ(err, 0);
        ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= before + 1; }));  // the begin pack
        ASSERT_EQ(sim_->Quote().PushFollowing(serial, 5), 5);
        ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= before + 6; }));
        std::lock_guard<std::mutex> lock(delivered_.mutex);
        for (size_t m = before; m < delivered_.messages.size(); ++m) EXPECT_EQ(delivered_.messages[m].err, 0);
        const auto& last = delivered_.values.back();
        for (const char* code : {"600000.SH", "000001.SZ"}) {
            const double now = sim_->Quote().LastValue(serial, KeyOf(code), 8002);
            EXPECT_FLOAT_EQ(last.at(std::string(code) + "/NOW"), now) << code;
            EXPECT_EQ(last.at(std::string(code) + "/VOLUME"), sim_->Quote().LastValue(serial, KeyOf(code), 8006));
            EXPECT_NEAR(last.at(std::string(code) + "/CHANGE"), now - sim_->market().Find(code)->basePrice, 1e-3);
        }
        EXPECT_EQ(csqcancel(serial), TK_SUCCESS);
    }
}

// A market notice resends the subscriptions that hold a security of that market, and only those;
// each gets a fresh begin pack. A fund-valuation subscription is never resent: it is the oldest,
// so a resend of it would come before the others.
TEST_F(CsqSimTest, MarketNoticeResubscribesThatMarketsSubscriptions) {
    int err = -1;
    csq("510300.SH", "PRICE", "KOVR=1", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    const int shanghai = csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    const int shenzhen = csq("000001.SZ", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "subscribe") == 3; }));
    struct Case {
        int16_t market;
        int32_t resent;  // 0: none
    } cases[] = {{2, shanghai}, {9, 0}, {3, shenzhen}};
    // Notices are handled in order: a resend caused by the market-9 notice would come before the
    // market-3 one and be counted there.
    size_t subscribes = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.market);
        ASSERT_EQ(sim_->Quote().SendMarketNotice(c.market), 1);
        if (c.resent == 0) continue;
        ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "subscribe") >= subscribes + 1; }));
        ++subscribes;
        const auto frames = sim_->Log().Find("quote", "subscribe");
        ASSERT_EQ(frames.size(), subscribes);
        EXPECT_EQ(tavrin::QuoteReqHead::ReadFrom(frames.back().bytes.data()).serialId, c.resent);
    }
    EXPECT_EQ(sim_->Log().Count("quote", "cancel"), 2u);  // each resend cancels first
}

// The code limit comes from the service (300 by default): a call that would hold more distinct
// codes than that is refused, codes held by another subscription cost nothing, and a cancel frees
// the codes no other subscription holds. The account service counts what the lease holds.
class CsqSimCodeLimitTest : public CsqSimTest {
protected:
    void BeforeStart() override { sim_->Account()->SetSpecialPermission(tavrin_sim::CsqSpecialPermission("3")); }
};

TEST_F(CsqSimTest, CodeLimitIsThreeHundredByDefault) {
    int err = -1;
    csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(tavrin::GetLoginInfoMgr().CsqStockCountLimit(), 300);
}

TEST_F(CsqSimCodeLimitTest, DistinctCodesAreCountedAgainstTheLimit) {
    struct Step {
        const char* codes;  // csq of these, or csqcancel of the step's serial when `cancelStep` >= 0
        int cancelStep;
        int err;
        int held;  // distinct codes held afterwards
    } steps[] = {
        {"600000.SH,000001.SZ", -1, 0, 2},
        {"000001.SZ,600036.SH", -1, 0, 3},
        {"600019.SH", -1, TK_ERR_SUBSCRIPTION_LIMIT, 3},
        {"600000.SH", -1, 0, 3},                          // held already: free
        {"600000.SH,600036.SH,600019.SH", -1, TK_ERR_SUBSCRIPTION_LIMIT, 3},
        {nullptr, 1, 0, 2},                               // 600036.SH goes; 000001.SZ stays with step 0
        {"600019.SH", -1, 0, 3},
    };
    std::vector<int> serials;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        int err = -1;
        if (step.codes != nullptr) {
            serials.push_back(csq(step.codes, "NOW", "", Collect, &delivered_, &err));
        } else {
            serials.push_back(0);
            err = csqcancel(serials[static_cast<size_t>(step.cancelStep)]);
        }
        EXPECT_EQ(err, step.err);
        EXPECT_EQ(tavrin::GetCsqMgr().Counter().Size(), step.held);
        EXPECT_EQ(tavrin::GetLoginInfoMgr().CsqStockCountLimit(), 3);
    }
    int64_t leased = 0;
    for (const auto& entry : sim_->Account()->Counts().leaseCodes) leased += entry.second;
    EXPECT_EQ(leased, 3);
}

// A lapsed CFFEX type cancels every subscription that holds it, with one log line naming them;
// others keep running. When none is left, the family's threads stop.
class CsqSimCffexTest : public CsqSimTest {
protected:
    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        tavrin_sim::Account& account = scenario.accounts.front();
        account.cffexSubjects.push_back({"50001", "12"});
        account.permissions.push_back({"50001", "CFFEX futures", "2000-01-01", "2099-12-31"});
        return scenario;
    }
};

TEST_F(CsqSimCffexTest, LapsedTypeCancelsItsSubscriptions) {
    int err = -1;
    const int first = csq("IF2612.CFE", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    const int second = csq("600000.SH,IF2612.CFE", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    const int shares = csq("000001.SZ", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Quote().Subscriptions().size() == 3; }));

    tavrin::GetCsqMgr().CsqCancelLapsedCffex({51, 12});
    ASSERT_TRUE(WaitUntil([&] { return sim_->Quote().Subscriptions().size() == 1; }));
    EXPECT_EQ(sim_->Quote().Subscriptions().front().serialId, shares);
    EXPECT_EQ(sim_->Log().Count("quote", "cancel"), 2u);
    int lines = 0;
    for (const std::string& line : LogLines()) {
        if (line.find("has CFFEX type is not within the validity period") == std::string::npos) continue;
        ++lines;
        const std::string named = "[" + std::to_string(first) + "] [" + std::to_string(second) + "]";
        EXPECT_NE(line.find(named), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(tavrin::GetCsqMgr().Connection().Connected());

    // The last subscriptions lapse: the connection ends with them.
    const int third = csq("IF2612.CFE", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(csqcancel(shares), TK_SUCCESS);
    tavrin::GetCsqMgr().CsqCancelLapsedCffex({12});
    EXPECT_TRUE(tavrin::GetCsqMgr().Registry().Empty());
    EXPECT_TRUE(WaitUntil([] { return !tavrin::GetCsqMgr().Connection().Connected(); }));
    // The service drops a connection's subscriptions once it has read the connection's end, which
    // may come a moment after the client closed it.
    EXPECT_TRUE(WaitUntil([&] { return sim_->Quote().Subscriptions().empty(); }));
    EXPECT_EQ(sim_->Quote().PushFollowing(third, 1), 0);
}

TEST_F(CsqSimTest, FutureWithoutCffexAccessIsRefused) {
    int err = -1;
    csq("IF2612.CFE", "NOW", "", Collect, &delivered_, &err);
    EXPECT_EQ(err, TK_ERR_INSUFFICIENT_ACCESS);
}

// Two failed lease beats in a row post 10001022 and cancel the counted subscriptions: the service
// refusing the beat, or the "HeartFailFlag" file under HEARTFAILFLAG=1 (then no beat is sent).
struct LeaseCase {
    const char* name;
    bool flagFile;
};

class CsqSimLeaseTest : public CsqSimTest, public ::testing::WithParamInterface<LeaseCase> {
protected:
    void BeforeStart() override {
        std::string document = sim_->DocumentText();
        const std::string period = "\"CsqHeartSecond\" : 40";
        ASSERT_NE(document.find(period), std::string::npos);
        document.replace(document.find(period), period.size(), "\"CsqHeartSecond\" : 10");
        leaseDocument_ = document;
        if (GetParam().flagFile) {
            std::ofstream(folder_ + "HeartFailFlag") << "1";
        } else {
            sim_->Account()->Refuse("/quote/heartbeat", 500, "lease refused");
        }
    }
    const char* StartOptions() const override { return GetParam().flagFile ? "HEARTFAILFLAG=1" : ""; }
    std::string leaseDocument_;  // the server list with a 10-second lease beat
};

TEST_P(CsqSimLeaseTest, TwoFailedBeatsCancelTheSubscriptions) {
    ASSERT_EQ(tavrin::GetServerListMgr().ParseConfigJson(leaseDocument_), 0);
    ASSERT_EQ(tavrin::GetServerListMgr().GetCsqHeartSecond(), 10);
    tavrin::OverrideTiming(tavrin::Timing::QuoteLeaseSecondMs, 5);  // a 10-second beat in 50 ms
    tavrin::OverrideTiming(tavrin::Timing::NoticeSubscriptionPauseMs, 10);
    int err = -1;
    csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return NoticeCount(TK_ERR_QUOTE_FLOW_VALIDATION) == 1; }));
    EXPECT_TRUE(WaitUntil([] { return tavrin::GetCsqMgr().Registry().Empty(); }));
    size_t beats = 0;
    for (const auto& entry : sim_->Account()->Counts().heartbeats) beats += entry.second;
    EXPECT_EQ(beats, 0u);  // refused beats are not counted, flagged ones never sent
    const size_t refused = sim_->Account()->Counts().calls["/quote/heartbeat"];
    EXPECT_EQ(refused, GetParam().flagFile ? 0u : 2u);
    int flagged = 0;
    for (const std::string& line : LogLines()) flagged += line.find("HeartFailFlag exist.") != std::string::npos ? 1 : 0;
    EXPECT_EQ(flagged, GetParam().flagFile ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(CsqSim, CsqSimLeaseTest,
                         ::testing::Values(LeaseCase{"ServiceRefuses", false}, LeaseCase{"FlagFile", true}),
                         [](const ::testing::TestParamInfo<LeaseCase>& info) { return info.param.name; });

}  // namespace csq_sim_test

namespace csq_sim_test {

// Pushes scripted by the scenario file alone: zlib bodies, three following packs after each begin
// pack, with no command from the test.
class CsqSimScriptedTest : public CsqSimTest {
protected:
    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario;
        std::string error;
        EXPECT_TRUE(tavrin_sim::Scenario::FromJson(R"({"quotes": {"compress": 2, "followingAfterBegin": 3}})",
                                                   scenario, error))
            << error;
        return scenario;
    }
};

TEST_F(CsqSimScriptedTest, ScenarioPushesFollowEachBeginPack) {
    int err = -1;
    const int serial = csq("600000.SH", "NOW,VOLUME", "PUSHTYPE=2", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 4; }));
    const double lastVolume = sim_->Quote().LastValue(serial, KeyOf("600000.SH"), 8006);
    // Once the cancel has returned no callback of the subscription runs any more.
    EXPECT_EQ(csqcancel(serial), TK_SUCCESS);
    std::lock_guard<std::mutex> lock(delivered_.mutex);
    ASSERT_EQ(delivered_.messages.size(), 4u);
    for (const _tagTKMSG& m : delivered_.messages) EXPECT_EQ(m.err, 0);
    EXPECT_EQ(delivered_.values.back().at("600000.SH/VOLUME"), lastVolume);
    EXPECT_EQ(delivered_.values.back().at("600000.SH/VOLUME"), 400000);  // the third following pack
    EXPECT_EQ(sim_->Quote().PacksPushed(), 4u);
}

}  // namespace csq_sim_test

namespace csq_sim_test {

constexpr int kLoginSpacingMs = 300;  // the configuration's CsqLoginFrequence in these tests

using CsqSimLoginSpacingTest = CsqSimSpacedLoginsTest<kLoginSpacingMs>;

// The subscription and snapshot connections of csq log in spaced as one family, at least
// CsqLoginFrequence apart (the gap is measured where the simulator received the two logins).
TEST_F(CsqSimLoginSpacingTest, SubscriptionAndSnapshotLoginsAreSpacedTogether) {
    int err = -1;
    const int serial = csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    _tagTKDATA* snapshot = nullptr;
    ASSERT_EQ(csqsnapshot("600000.SH", "NOW", "", &snapshot), TK_SUCCESS);
    releasedata(snapshot);
    const auto logins = sim_->Log().Find("quote", "login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_NE(logins[0].connection, logins[1].connection);
    // At least half the spacing, whatever delays the first login's bytes met on their way; the
    // logins came a few milliseconds apart when each connection kept its own spacing.
    EXPECT_GE(logins[1].received - logins[0].received, std::chrono::milliseconds(kLoginSpacingMs / 2));
    EXPECT_EQ(csqcancel(serial), TK_SUCCESS);
}

// The lease asks the account service for 85 s (twice the 40-second beat, plus 5): in the flow
// calls a subscription makes and in every beat.
TEST_F(CsqSimTest, LeaseCallsAskForEightyFiveSeconds) {
    ASSERT_EQ(tavrin::GetServerListMgr().GetCsqHeartSecond(), 40);
    int err = -1;
    const int serial = csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("account", "/quote/heartbeat") >= 1; }));
    EXPECT_EQ(csqcancel(serial), TK_SUCCESS);
    size_t leased = 0;
    for (const auto& request : sim_->Log().Find("account")) {
        const std::string& path = request.name;
        if (path != "/quote/auth" && path != "/quote/count" && path != "/quote/heartbeat") continue;
        SCOPED_TRACE(request.name + " " + request.text);
        ++leased;
        Json::Value body;
        ASSERT_TRUE(Json::Reader().parse(request.text, body));
        EXPECT_EQ(body["existTime"].asString(), "85");
    }
    EXPECT_GE(leased, 3u);  // the count of the subscription, its cancel, and a beat
}

// A pull notice (16001) is only logged: nothing is sent again and the pushes go on.
TEST_F(CsqSimTest, PullNoticeIsOnlyLogged) {
    int err = -1;
    const int serial = csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() == 1; }));
    ASSERT_EQ(sim_->Quote().SendPullNotice(77), 1);
    ASSERT_TRUE(WaitUntil([&] { return LinesWith("need pull requestid is:77") == 1; }));
    ASSERT_EQ(sim_->Quote().PushFollowing(serial, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() == 2; }));
    EXPECT_EQ(sim_->Log().Count("quote", "subscribe"), 1u);
    EXPECT_EQ(sim_->Log().Count("quote", "cancel"), 0u);
    std::lock_guard<std::mutex> lock(delivered_.mutex);
    for (const _tagTKMSG& m : delivered_.messages) EXPECT_EQ(m.err, 0);
}

// Each subscription's first message waits 200 ms before it reaches the callback, counted here
// from the moment the simulator had the subscription (its begin pack follows that).
struct FirstArrival {
    std::atomic<bool> seen{false};
    std::chrono::steady_clock::time_point at;
};

int NoteFirstArrival(const _tagTKMSG*, void* user) {
    auto* first = static_cast<FirstArrival*>(user);
    if (!first->seen.load()) {
        first->at = std::chrono::steady_clock::now();
        first->seen = true;
    }
    return 0;
}

TEST_F(CsqSimTest, FirstMessageIsDelayedByTwoHundredMilliseconds) {
    FirstArrival first;
    int err = -1;
    csq("600000.SH", "NOW", "", NoteFirstArrival, &first, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return first.seen.load(); }));
    const auto subscribes = sim_->Log().Find("quote", "subscribe");
    ASSERT_EQ(subscribes.size(), 1u);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(first.at - subscribes[0].received);
    EXPECT_GE(waited.count(), 200);
}

// "TIMESTAMP=" other than 0 makes every later message carry the time of day (HHMMSSmmm) in
// place of the version, for every subscription; the first such value holds, 0 changes nothing.
TEST_F(CsqSimTest, TimeStampOptionReplacesTheVersion) {
    int err = -1;
    const int plain = csq("600000.SH", "NOW", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() == 1; }));
    const int before = tavrin::GetTimeOfDayInt();
    csq("000001.SZ", "NOW", "TIMESTAMP=3", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    csq("600036.SH", "NOW", "TIMESTAMP=0", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(sim_->Quote().PushFollowing(plain, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() == 4; }));
    const int after = tavrin::GetTimeOfDayInt();
    std::lock_guard<std::mutex> lock(delivered_.mutex);
    EXPECT_EQ(delivered_.messages[0].version, 2546);
    ASSERT_LE(before, after) << "the day turned during the test";
    for (size_t i = 1; i < delivered_.messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(delivered_.messages[i].version, before);
        EXPECT_LE(delivered_.messages[i].version, after);
    }
    EXPECT_EQ(tavrin::QuoteTimeStampMode().load(), 3);
}

// "WARNSIZE=" sets the queue length from which the decode thread warns that blocks wait; 0 never
// warns. The callback is held until the pushes have queued behind it.
struct WarnCase {
    const char* name;
    const char* options;
    bool warns;
};

class CsqSimWarnSizeTest : public CsqSimTest, public ::testing::WithParamInterface<WarnCase> {};

TEST_P(CsqSimWarnSizeTest, QueuedBlocksWarnFromTheirSize) {
    int err = -1;
    const int serial = csq("600000.SH", "NOW", GetParam().options, Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() == 1; }));
    HeldCallbacks held(delivered_);
    ASSERT_EQ(sim_->Quote().PushFollowing(serial, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() == 2; }));  // held inside this callback
    ASSERT_EQ(sim_->Quote().PushFollowing(serial, 4), 4);
    auto queued = [] {
        int blocks = 0;
        tavrin::GetCsqMgr().Registry().ForEach([&](tavrin::QuoteSubscription& r) { blocks = r.QueuedBlocks(); });
        return blocks;
    };
    ASSERT_TRUE(WaitUntil([&] { return queued() == 4; })) << queued() << " blocks queued, " << MessageCount()
                                                          << " messages";
    held.Release();
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() == 6; }));
    const std::string warning = "[serialid:" + std::to_string(serial) + "] has 3 data wait process.";
    EXPECT_EQ(LinesWith(warning), GetParam().warns ? 1 : 0);
    EXPECT_EQ(LinesWith("data wait process."), GetParam().warns ? 1 : 0);  // at most once in 5 s
}

INSTANTIATE_TEST_SUITE_P(CsqSim, CsqSimWarnSizeTest,
                         ::testing::Values(WarnCase{"SizeThree", "WARNSIZE=3", true},
                                           WarnCase{"SizeFour", "WARNSIZE=4", false},
                                           WarnCase{"Default", "", false}, WarnCase{"Zero", "WARNSIZE=0", false}),
                         [](const ::testing::TestParamInfo<WarnCase>& info) { return info.param.name; });

}  // namespace csq_sim_test
