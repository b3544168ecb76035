// chq, chqcancel and chqsnapshot against the simulator's quote server and account service: frames
// under the code key on a connection of chq's own, messages with request id 10003, refused
// requests, the subscription limit, cancels, a refused ZR_CHQ authorisation and quote login, a
// callback that cancels itself, stop during pushes, and snapshots with their frequency limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/timing.h"
#include "interface/session_calls_fixture.h"
#include "quotes/quote_sim_net.h"
#include "quotes/chq_mgr.h"
#include "quotes/csq_mgr.h"
#include "quotes/quote_frames.h"
#include "session/server_list_mgr.h"
#include "sim/account_service.h"
#include "sim/quote_server.h"

namespace chq_sim_test {

using session_calls_test::WaitUntil;

constexpr const char* kChqSubject = "ZR_CHQ";
constexpr const char* kChqSnapshotSubject = "ZR_CHQSNAPSHOT";
constexpr int16_t kPdNum = 8535, kPAmt = 8537, kIopv = 8550;

double Number(const _tagTKVARIENT& v) {
    switch (v.vtype) {
        case TKVT_INT: return v.value.intValue;
        case TKVT_INT64: return static_cast<double>(v.value.int64Value);
        case TKVT_FLOAT: return v.value.floatValue;
        case TKVT_DOUBLE: return v.value.doubleValue;
        default: return NAN;
    }
}

struct Delivered {
    std::mutex mutex;
    std::vector<_tagTKMSG> messages;
    std::vector<std::map<std::string, double>> values;  // "code/FIELD" -> number, per message
};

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
    std::lock_guard<std::mutex> lock(delivered->mutex);
    delivered->messages.push_back(*message);
    delivered->values.push_back(values);
    return 0;
}

int Ignore(const _tagTKMSG*, void*) { return 0; }

// A result record freed with releasedata, as a caller frees it.
struct Result {
    _tagTKDATA* data = nullptr;
    ~Result() { releasedata(data); }
};

class ChqSimTest : public session_calls_test::SessionSimTest {
protected:
    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        setcallback(session_calls_test::CaptureMessage);
        tavrin::GetChqMgr().SnapshotUsage().authorised.store(0);
        tavrin::GetChqMgr().SetSnapshotTickSource([this] { return tick_.load(); });
        sim_->Account()->ResetCounts();
    }

    void TearDown() override {
        tavrin::GetChqMgr().SetSnapshotTickSource(nullptr);
        SessionSimTest::TearDown();
    }

    size_t MessageCount() {
        std::lock_guard<std::mutex> lock(delivered_.mutex);
        return delivered_.messages.size();
    }

    int64_t KeyOf(const char* code) const { return tavrin_sim::SimQuoteKey(*sim_->market().Find(code)); }

    int NoticeCount(int code) {
        int count = 0;
        for (const _tagTKMSG& m : Messages()) count += m.err == code ? 1 : 0;
        return count;
    }

    std::vector<tavrin_sim::ReceivedRequest> Frames(const char* name) const { return sim_->Log().Find("quote", name); }

    tavrin::CChqMgr& Chq() { return tavrin::GetChqMgr(); }

    Delivered delivered_;
    std::atomic<uint32_t> tick_{1000};
};

TEST_F(ChqSimTest, SubscribesUnderTheCodeKeyAndDeliversRequestId10003) {
    int err = -1;
    const int serial = chq("510300.SH,159915.SZ", " pdnum, Pamt ", "PUSHTYPE=2", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_GT(serial, 0);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 1; }));
    const auto frames = Frames("subscribe");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].refusal, "");
    EXPECT_EQ(frames[0].bytes, tavrin::BuildQuoteSubscribeFrame(tavrin::kQuoteFields, serial, tavrin::kSubscribeKind,
                                                                {KeyOf("510300.SH"), KeyOf("159915.SZ")},
                                                                {kPdNum, kPAmt}));
    ASSERT_EQ(sim_->Quote().PushFollowing(serial, 3), 3);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 4; }));
    {
        std::lock_guard<std::mutex> lock(delivered_.mutex);
        for (const _tagTKMSG& m : delivered_.messages) {
            EXPECT_EQ(m.msgtype, 2);
            EXPECT_EQ(m.err, 0);
            EXPECT_EQ(m.requestid, 10003);
            EXPECT_EQ(m.serialid, serial);
        }
        const auto& last = delivered_.values.back();
        for (const char* code : {"510300.SH", "159915.SZ"}) {
            EXPECT_EQ(last.at(std::string(code) + "/PDNUM"), sim_->Quote().LastValue(serial, KeyOf(code), kPdNum));
            EXPECT_EQ(last.at(std::string(code) + "/PAMT"), sim_->Quote().LastValue(serial, KeyOf(code), kPAmt));
        }
    }
    // A csq subscription at the same time runs on a connection of its own.
    const int quotes = csq("600000.SH", "NOW", "", Ignore, nullptr, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return Frames("subscribe").size() == 2; }));
    EXPECT_EQ(Frames("subscribe")[1].refusal, "");
    EXPECT_NE(Frames("subscribe")[0].connection, Frames("subscribe")[1].connection);
    // The first subscription reported the fund type text at once; the daily report names it too.
    // (csq reports its own types on the same path, before or after.)
    auto fundTypesUploaded = [&] {
        for (const auto& upload : sim_->Log().Find("account", "/quote/upload")) {
            if (upload.text.find("\"typeCodes\":\"FUNDPR\"") != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil(fundTypesUploaded));
    EXPECT_EQ(Chq().GetReportTypes(), "FUNDPR");

    EXPECT_EQ(chqcancel(serial), TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return Frames("cancel").size() == 1u; }));
    EXPECT_EQ(tavrin::QuoteReqHead::ReadFrom(Frames("cancel")[0].bytes.data()).serialId, serial);
    // The last chq subscription went: its connection closes, csq's stays.
    EXPECT_TRUE(WaitUntil([&] { return !Chq().Connection().Connected(); }));
    EXPECT_TRUE(tavrin::GetCsqMgr().Connection().Connected());
    EXPECT_EQ(Chq().GetReportTypes(), "");
    EXPECT_EQ(csqcancel(quotes), TK_SUCCESS);
}

// csq and chq draw their serial ids apart, so the client's two quote connections may each hold a
// subscription of one id: a csq cancel of that id leaves the chq subscription running.
// While the main callback holds the notice thread, the quote server refuses a login: that chq
// fails and its notice (10001027) waits. A chq taken next, on a connection that logs in again,
// keeps delivering once the notice has been acted on and told.
TEST_F(ChqSimTest, RefusedLoginNoticeLeavesASubscriptionTakenAfterIt) {
    tavrin::OverrideTiming(tavrin::Timing::NoticeSubscriptionPauseMs, 10);
    int serial = 0;
    {
        session_calls_test::NoticeHold hold;
        ASSERT_TRUE(WaitUntil([] { return session_calls_test::NoticeHold::Holding(); }));
        sim_->Quote().SetRefuseLogin(true);
        int err = -1;
        chq("510300.SH", "pdnum", "", Collect, &delivered_, &err);
        EXPECT_EQ(err, TK_ERR_NET_CONNECT);
        sim_->Quote().SetRefuseLogin(false);
        tavrin_test::UseFirstQuoteNet();  // the refusal moved it on
        serial = chq("159915.SZ", "pdnum", "", Collect, &delivered_, &err);
        ASSERT_EQ(err, TK_SUCCESS);
    }
    ASSERT_TRUE(WaitUntil([&] { return NoticeCount(TK_ERR_CHQ_LOGIN_VALIDATION) == 1; }));
    EXPECT_EQ(Chq().Registry().Size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Quote().Subscriptions().size() == 1; }));
    const size_t before = MessageCount();
    ASSERT_EQ(sim_->Quote().PushFollowing(serial, 2), 2);
    EXPECT_TRUE(WaitUntil([&] { return MessageCount() >= before + 2; }));
}

TEST_F(ChqSimTest, ChqAndCsqSubscriptionsMayShareASerialId) {
    int err = -1;
    // Subscriptions that keep both connections up while ids are drawn.
    const int chqKept = chq("510300.SH", "PDNUM", "", Ignore, nullptr, &err);
    ASSERT_EQ(err, 0);
    const int csqKept = csq("600000.SH", "NOW", "", Ignore, nullptr, &err);
    ASSERT_EQ(err, 0);
    // The family that is behind draws ids until both hold a subscription of one id.
    int chqSerial = chq("510300.SH", "PDNUM", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    int csqSerial = csq("600000.SH", "NOW", "", Ignore, nullptr, &err);
    ASSERT_EQ(err, 0);
    while (chqSerial != csqSerial) {
        if (chqSerial < csqSerial) {
            ASSERT_EQ(chqcancel(chqSerial), TK_SUCCESS);
            chqSerial = chq("510300.SH", "PDNUM", "", Collect, &delivered_, &err);
        } else {
            ASSERT_EQ(csqcancel(csqSerial), TK_SUCCESS);
            csqSerial = csq("600000.SH", "NOW", "", Ignore, nullptr, &err);
        }
        ASSERT_EQ(err, 0);
    }
    const int shared = chqSerial;
    auto chqData = [&] {
        std::lock_guard<std::mutex> lock(delivered_.mutex);
        return std::count_if(delivered_.messages.begin(), delivered_.messages.end(),
                             [&](const _tagTKMSG& m) { return m.serialid == shared && m.err == 0; });
    };
    auto csqCancelsOfShared = [&] {
        int cancels = 0;
        for (const auto& frame : Frames("cancel")) {
            cancels += tavrin::QuoteReqHead::ReadFrom(frame.bytes.data()).serialId == shared ? 1 : 0;
        }
        return cancels;
    };
    ASSERT_TRUE(WaitUntil([&] { return chqData() >= 1; }));

    EXPECT_EQ(csqcancel(csqSerial), TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return csqCancelsOfShared() == 1; }));
    ASSERT_EQ(sim_->Quote().PushFollowing(shared, 2), 2);
    EXPECT_TRUE(WaitUntil([&] { return chqData() >= 3; }));

    EXPECT_EQ(chqcancel(chqSerial), TK_SUCCESS);
    EXPECT_EQ(chqcancel(chqKept), TK_SUCCESS);
    EXPECT_EQ(csqcancel(csqKept), TK_SUCCESS);
}

// A begin pack that names a field the chq catalogue lacks (NOW, a csq field) fails with 10000007
// under request id 10003; the subscription is sent again, and its new begin pack decodes.
TEST_F(ChqSimTest, BeginPackWithAFieldOutsideTheChqCatalogueFails) {
    int err = -1;
    const int serial = chq("510300.SH", "PDNUM", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 1; }));
    tavrin_sim::SimPushRecord record;
    record.mask = 1;
    record.key = KeyOf("510300.SH");
    record.values = tavrin_sim::QuoteCell(5, 3.9);
    const std::string body = tavrin_sim::BuildQuotePushBody(true, {8002}, {record});
    ASSERT_EQ(sim_->Quote().SendRaw(tavrin_sim::BuildQuoteReply(tavrin::kQuoteFields, serial, body)), 1);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 3; }));
    EXPECT_EQ(Frames("cancel").size(), 1u);
    EXPECT_EQ(Frames("subscribe").size(), 2u);
    std::lock_guard<std::mutex> lock(delivered_.mutex);
    const _tagTKMSG& failed = delivered_.messages[1];
    EXPECT_EQ(failed.msgtype, 0);
    EXPECT_EQ(failed.err, TK_ERR_INTERNAL);
    EXPECT_EQ(failed.requestid, 10003);
    EXPECT_EQ(failed.data, nullptr);
    EXPECT_EQ(delivered_.messages[2].err, 0);
    EXPECT_EQ(delivered_.values[2].at("510300.SH/PDNUM"), sim_->Quote().LastValue(serial, KeyOf("510300.SH"), kPdNum));
    EXPECT_EQ(LinesWith("can't find indicatorinfo."), 1);
}

// chq decodes only quote-field pushes: a capital-flow (16091) or DDX (16094) frame under its
// serial id is dropped, and the quote-field pack behind it is delivered.
TEST_F(ChqSimTest, OnlyQuoteFieldPushesAreDecoded) {
    int err = -1;
    const int serial = chq("510300.SH", "PDNUM", "", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() >= 1; }));
    tavrin_sim::SimPushRecord record;
    record.mask = 1;
    record.key = KeyOf("510300.SH");
    record.values = tavrin_sim::QuoteCell(tavrin_sim::QuoteFieldWireType(kPdNum), 12345);
    const std::string body = tavrin_sim::BuildQuotePushBody(true, {kPdNum}, {record});
    for (uint16_t type : {tavrin::kQuoteCapitalFlow, tavrin::kQuoteDdx}) {
        ASSERT_EQ(sim_->Quote().SendRaw(tavrin_sim::BuildQuoteReply(type, serial, body)), 1) << type;
    }
    ASSERT_EQ(sim_->Quote().PushFollowing(serial, 1), 1);
    const double pushed = sim_->Quote().LastValue(serial, KeyOf("510300.SH"), kPdNum);
    ASSERT_NE(pushed, 12345);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(delivered_.mutex);
        for (const auto& values : delivered_.values) {
            const auto found = values.find("510300.SH/PDNUM");
            if (found != values.end() && found->second == pushed) return true;
        }
        return false;
    }));
    std::lock_guard<std::mutex> lock(delivered_.mutex);
    EXPECT_EQ(delivered_.messages.size(), 2u);
    for (size_t i = 0; i < delivered_.messages.size(); ++i) {
        EXPECT_EQ(delivered_.messages[i].err, 0) << i;
        EXPECT_NE(delivered_.values[i].at("510300.SH/PDNUM"), 12345) << i;
    }
}

TEST_F(ChqSimTest, RefusesBadRequestsWithTheirCodes) {
    struct Case {
        const char* codes;
        const char* fields;
        int code;
    } cases[] = {
        {"510300.SH", "NOW", TK_ERR_INVALID_INDICATOR},            // a csq field
        {"510300.SH", "PDNUM,NOW", TK_ERR_INVALID_INDICATOR},
        {"510300.SH", "PDNUM,pdnum", TK_ERR_INDICATOR_REPEAT},
        {"510300.SH,600000.SH", "PDNUM", TK_ERR_UNSUPPORTED_MARKET},  // a share
        {"", "PDNUM", TK_ERR_IN_PARAM_NULL},
        {"510300.SH", nullptr, TK_ERR_IN_PARAM_NULL},
        {"510300.SH", " , ", TK_ERR_INTERNAL},  // no field left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields ? c.fields : "null");
        int err = 0;
        EXPECT_EQ(chq(c.codes, c.fields, "", Collect, &delivered_, &err), -1);  // no subscription
        EXPECT_EQ(err, c.code);
    }
    EXPECT_EQ(LinesWith("chq not support [600000.SH] : [10003019]"), 1);
    EXPECT_EQ(LinesWith("[chq] fail: [10003022]"), 1);
    EXPECT_TRUE(Frames("subscribe").empty());
    EXPECT_TRUE(Chq().Registry().Empty());
}

TEST_F(ChqSimTest, EleventhSubscriptionIsRefusedAndCancelsBehave) {
    std::vector<int> serials;
    for (int i = 0; i < 10; ++i) {
        int err = -1;
        serials.push_back(chq("510300.SH", "PDNUM", "", Ignore, nullptr, &err));
        ASSERT_EQ(err, 0) << i;
    }
    int err = -1;
    EXPECT_EQ(chq("159915.SZ", "PDNUM", "", Ignore, nullptr, &err), -1);
    EXPECT_EQ(err, TK_ERR_SUBSCRIPTION_LIMIT);
    // The refused call drew the next serial id, which its log line names.
    const int drawn = serials.back() + 1;
    EXPECT_EQ(LinesWith("chq req [serialid:" + std::to_string(drawn) + "] up to limit [now:10 / max:10]"), 1);
    ASSERT_TRUE(WaitUntil([&] { return Frames("subscribe").size() == 10; }));

    // One id: one cancel frame. Unknown and negative ids: nothing changes.
    EXPECT_EQ(chqcancel(serials[3]), TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return Frames("cancel").size() == 1; }));
    EXPECT_EQ(chqcancel(-5), TK_SUCCESS);
    EXPECT_EQ(chqcancel(drawn), TK_SUCCESS);
    EXPECT_EQ(Chq().Registry().Size(), 9u);
    // 0: the registry empties without cancel frames and the connection closes.
    EXPECT_EQ(chqcancel(0), TK_SUCCESS);
    EXPECT_TRUE(Chq().Registry().Empty());
    EXPECT_FALSE(Chq().Connection().IsStarted());
    // Once the simulator has seen the connection close it has read every frame sent on it.
    EXPECT_TRUE(WaitUntil([&] { return sim_->Pushes().OpenConnections(tavrin_sim::kQuoteServerType) == 0; }));
    EXPECT_EQ(Frames("cancel").size(), 1u);
}

// The limit is held from the check: callers racing for the last slots never pass it together.
TEST_F(ChqSimTest, RacingCallsNeverPassTheLimitTogether) {
    std::atomic<int> granted{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                int err = -1;
                chq("510300.SH", "PDNUM,IOPV", "", Ignore, nullptr, &err);
                if (err == 0) ++granted;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(granted.load(), 10);
    EXPECT_EQ(Chq().Registry().Size(), 10u);
    EXPECT_EQ(chqcancel(0), TK_SUCCESS);
}

TEST_F(ChqSimTest, RefusedAccessIsCheckedTwiceAndStopsEverySubscription) {
    int err = -1;
    chq("510300.SH", "PDNUM", "", Ignore, nullptr, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return Frames("subscribe").size() == 1; }));
    const size_t before = sim_->Account()->Counts().calls["/api/auth"];
    sim_->Account()->Refuse("/api/auth", 4031, "no right", kChqSubject);
    chq("159915.SZ", "PDNUM", "", Ignore, nullptr, &err);
    EXPECT_EQ(err, TK_ERR_INSUFFICIENT_ACCESS);
    // The call's check, then the access check twice at once; then 10001028 ends the family.
    ASSERT_TRUE(WaitUntil([&] { return NoticeCount(TK_ERR_CHQ_ACCESS) == 1; }));
    EXPECT_TRUE(Chq().Registry().Empty());
    EXPECT_FALSE(Chq().Connection().IsStarted());
    EXPECT_EQ(sim_->Account()->Counts().calls["/api/auth"], before + 3);
    EXPECT_EQ(LinesWith("can not verify chq access. errid:"), 1);
    EXPECT_EQ(LinesWith("all chq subscriptions have stopped pushing."), 1);
}

TEST_F(ChqSimTest, RefusedQuoteLoginStopsChqAndLeavesCsqRunning) {
    int err = -1;
    const int quotes = csq("600000.SH", "NOW", "", Ignore, nullptr, &err);
    ASSERT_EQ(err, 0);
    sim_->Quote().SetRefuseLogin(true);
    chq("510300.SH", "PDNUM", "", Ignore, nullptr, &err);
    EXPECT_EQ(err, TK_ERR_NET_CONNECT);
    ASSERT_TRUE(WaitUntil([&] { return NoticeCount(TK_ERR_CHQ_LOGIN_VALIDATION) == 1; }));
    EXPECT_FALSE(Chq().Connection().IsStarted());
    EXPECT_TRUE(Chq().Registry().Empty());
    EXPECT_EQ(NoticeCount(TK_ERR_QUOTE_LOGIN_VALIDATION), 0);
    EXPECT_TRUE(tavrin::GetCsqMgr().Connection().Connected());
    EXPECT_EQ(tavrin::GetCsqMgr().Registry().Size(), 1u);
    sim_->Quote().SetRefuseLogin(false);
    EXPECT_EQ(csqcancel(quotes), TK_SUCCESS);
}

TEST_F(ChqSimTest, DroppedConnectionPostsTheChqNoticeAndResubscribes) {
    int err = -1;
    const int first = chq("510300.SH", "PDNUM", "", Collect, &delivered_, &err);
    const int second = chq("159915.SZ", "IOPV", "", Collect, &delivered_, &err);
    ASSERT_TRUE(WaitUntil([&] { return Frames("subscribe").size() == 2; }));
    sim_->DropConnections(tavrin_sim::kQuoteServerType);
    ASSERT_TRUE(WaitUntil([&] { return Frames("subscribe").size() == 4; }));
    const auto frames = Frames("subscribe");
    EXPECT_EQ(tavrin::QuoteReqHead::ReadFrom(frames[2].bytes.data()).serialId, first);
    EXPECT_EQ(tavrin::QuoteReqHead::ReadFrom(frames[3].bytes.data()).serialId, second);
    EXPECT_TRUE(WaitUntil([&] { return NoticeCount(TK_ERR_CHQ_RECONNECT) >= 1; }));
    EXPECT_EQ(NoticeCount(TK_ERR_QUOTE_RECONNECT), 0);
    EXPECT_EQ(chqcancel(0), TK_SUCCESS);
}

struct SelfCancel {
    std::atomic<int> calls{0};
    std::atomic<int> cancelResult{-1};
};

int CancelItself(const _tagTKMSG* message, void* user) {
    auto* state = static_cast<SelfCancel*>(user);
    if (state->calls.fetch_add(1) == 0) state->cancelResult = chqcancel(message->serialid);
    return 0;
}

TEST_F(ChqSimTest, CallbackMayCancelItsOwnSubscription) {
    SelfCancel state;
    int err = -1;
    const int serial = chq("510300.SH", "PDNUM", "", CancelItself, &state, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return state.cancelResult.load() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return !Chq().Connection().IsStarted(); }));
    // The simulator forgets the subscription once it reads the cancel or sees the connection go,
    // which may come a moment after the connection's thread has ended.
    EXPECT_TRUE(WaitUntil([&] { return sim_->Quote().Subscriptions().empty(); }));
    EXPECT_EQ(sim_->Quote().PushFollowing(serial, 2), 0);
    EXPECT_EQ(state.calls.load(), 1);
    EXPECT_TRUE(Chq().Registry().Empty());
}

TEST_F(ChqSimTest, StopDuringPushesReturnsAndNothingFollows) {
    int err = -1;
    const int serial = chq("510300.SH,159915.SZ", "PDNUM,PAMT,IOPV", "PUSHTYPE=1", Collect, &delivered_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Quote().Subscriptions().size() == 1; }));
    std::atomic<bool> pushing{true};
    std::atomic<bool> pusherEnded{false};
    std::thread pusher([&] {
        while (pushing && sim_->Quote().PushFollowing(serial, 10) > 0) {
        }
        pusherEnded = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return MessageCount() >= 20; }, 15000));
    EXPECT_EQ(stop(), TK_SUCCESS);
    const size_t after = MessageCount();
    // The simulator pushes until it sees the connection go; then the pusher ends by itself.
    EXPECT_TRUE(WaitUntil([&] { return pusherEnded.load(); }));
    EXPECT_EQ(MessageCount(), after);
    pushing = false;
    pusher.join();
    EXPECT_TRUE(Chq().Registry().Empty());
}

// ---- chqsnapshot ---------------------------------------------------------------------------

TEST_F(ChqSimTest, SnapshotAnswersEveryValueInTheCallersOrder) {
    Result result;
    ASSERT_EQ(chqsnapshot("159915.SZ,510300.SH", "iopv,PDNUM,pamt", "", &result.data), TK_SUCCESS);
    ASSERT_NE(result.data, nullptr);
    ASSERT_EQ(result.data->valueCount, 6);
    ASSERT_EQ(result.data->codeArray.size, 2);
    ASSERT_EQ(result.data->indicatorArray.size, 3);
    ASSERT_EQ(result.data->dateArray.size, 1);
    EXPECT_STREQ(result.data->codeArray.entries[0].pChar, "159915.SZ");
    EXPECT_STREQ(result.data->indicatorArray.entries[2].pChar, "PAMT");
    int row = 0;
    for (const char* code : {"159915.SZ", "510300.SH"}) {
        const _tagTKVARIENT* values = result.data->valueArray + row++ * 3;
        EXPECT_EQ(values[0].vtype, TKVT_FLOAT);
        EXPECT_FLOAT_EQ(Number(values[0]), static_cast<float>(sim_->Quote().SnapshotValue(KeyOf(code), kIopv)));
        EXPECT_EQ(values[1].vtype, TKVT_INT64);
        EXPECT_EQ(Number(values[1]), sim_->Quote().SnapshotValue(KeyOf(code), kPdNum));
        EXPECT_EQ(values[2].vtype, TKVT_DOUBLE);
        EXPECT_EQ(Number(values[2]), sim_->Quote().SnapshotValue(KeyOf(code), kPAmt));
    }
    const auto frames = Frames("snapshot");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].refusal, "");
    const int32_t serial = tavrin::QuoteReqHead::ReadFrom(frames[0].bytes.data()).serialId;
    EXPECT_EQ(frames[0].bytes, tavrin::BuildQuoteSubscribeFrame(tavrin::kQuoteFields, serial, tavrin::kSnapshotKind,
                                                                {KeyOf("159915.SZ"), KeyOf("510300.SH")},
                                                                {kIopv, kPdNum, kPAmt}));
    // Authorised once, the six cells counted afterwards, the fund type text reported.
    ASSERT_TRUE(WaitUntil([&] { return sim_->Account()->Counts().counted[kChqSnapshotSubject] == 6; }));
    ASSERT_TRUE(WaitUntil([&] { return sim_->Account()->Counts().uploadedTypes == "FUNDPR"; }));

    // The options text changes nothing; an unsupported code is refused and named.
    for (const char* options : {"PUSHTYPE=1,anything", static_cast<const char*>(nullptr)}) {
        tick_ += 5000;
        Result again;
        ASSERT_EQ(chqsnapshot("159915.SZ,510300.SH", "iopv,PDNUM,pamt", options, &again.data), TK_SUCCESS);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(Number(again.data->valueArray[i]), Number(result.data->valueArray[i]));
    }
    tick_ += 5000;
    Result refused;
    EXPECT_EQ(chqsnapshot("600000.SH", "PDNUM", "", &refused.data), TK_ERR_UNSUPPORTED_MARKET);
    EXPECT_EQ(LinesWith("chqsnapshot not support [600000.SH]"), 1);
    EXPECT_EQ(refused.data, nullptr);
}

TEST_F(ChqSimTest, SnapshotFrequencyStartsAtNeverAndAFailedCallKeepsItsSlot) {
    tick_ = 500;  // below the frequency: the first call passes all the same
    Result first;
    ASSERT_EQ(chqsnapshot("510300.SH", "PDNUM", "", &first.data), TK_SUCCESS);
    tick_ = 1500;
    Result refused;
    EXPECT_EQ(chqsnapshot("510300.SH", "PDNUM", "", &refused.data), TK_ERR_REQUEST_FREQUENCY);
    EXPECT_EQ(LinesWith("chqsnapshot frequence is limit to 3000 millisecond. past 1000 millisecond"), 1);
    tick_ = 3501;
    Result later;
    EXPECT_EQ(chqsnapshot("159915.SZ", "IOPV", "", &later.data), TK_SUCCESS);

    // A call refused by the account service still took its slot.
    tavrin_test::ForgetSnapshotAuthorisation(Chq().SnapshotUsage());
    sim_->Account()->Refuse("/api/auth", 4031, "no right", kChqSnapshotSubject);
    tick_ = 10000;
    Result denied;
    EXPECT_EQ(chqsnapshot("510300.SH", "PDNUM", "", &denied.data), TK_ERR_INSUFFICIENT_ACCESS);
    sim_->Account()->ClearRefusals();
    tick_ = 11000;
    EXPECT_EQ(chqsnapshot("510300.SH", "PDNUM", "", &denied.data), TK_ERR_REQUEST_FREQUENCY);
    EXPECT_EQ(denied.data, nullptr);
    EXPECT_EQ(Frames("snapshot").size(), 2u);
}

// One quote net, refused once the snapshot connection stands: every reconnect attempt fails.
class ChqSimOneNetTest : public ChqSimTest {
protected:
    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.netsPerType = 1;
        return scenario;
    }
};

TEST_F(ChqSimOneNetTest, SixFailedSnapshotReconnectsPostTheQuoteCode) {
    Result first;
    ASSERT_EQ(chqsnapshot("510300.SH", "PDNUM", "", &first.data), TK_SUCCESS);
    sim_->RefuseNet(tavrin_sim::kQuoteServerType, 1);
    sim_->DropConnections(tavrin_sim::kQuoteServerType);
    ASSERT_TRUE(WaitUntil([&] { return NoticeCount(TK_ERR_QUOTE_RECONNECT_FAIL) >= 1; }, 20000)) << [] {
        std::string text;
        std::lock_guard<std::mutex> lock(session_calls_test::Capture().mutex);
        for (const std::string& line : session_calls_test::Capture().lines) text += line;
        return text;
    }();
    EXPECT_EQ(NoticeCount(TK_ERR_CHQ_RECONNECT_FAIL), 0);
    EXPECT_EQ(NoticeCount(TK_ERR_CHQ_RECONNECT), 0);  // the snapshot connection posts no reconnect notice
}

}  // namespace chq_sim_test
