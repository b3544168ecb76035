// cst against the simulator's intraday series servers: the series as the caller receives it, the
// requests on the wire, counting with the account service, refusals that leave nothing behind,
// lost connections, refused nets, bad packages, and stop in the middle of a series.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include "intraday/cst_decoders.h"
#include "intraday/cst_mgr.h"
#include "intraday/cst_session_fixture.h"
#include "intraday/cst_sink.h"
#include "sim/account_service.h"
#include "sim/intraday_server.h"

namespace {

using session_calls_test::WaitUntil;

using cst_test::Collect;
using cst_test::Number;
using cst_test::Seen;
using cst_test::Sink;

bool IsNetCode(int code) { return code >= TK_ERR_NETWORK && code <= TK_ERR_QUOTE_RECONNECT_FAIL; }

class CstSimTest : public cst_test::CstSessionTest {
protected:
    void SetUp() override {
        CstSessionTest::SetUp();
        if (HasFatalFailure()) return;
        entriesBefore_ = tavrin::GetCstMgr().EntryCount();
    }

    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        // Depth permissions: full depth (7) lapsed, deep depth (6) absent, CFFEX levels 2-5 (11) present.
        auto& grants = scenario.accounts.front().permissions;
        grants.erase(std::remove_if(grants.begin(), grants.end(),
                                    [](const tavrin_sim::PermissionGrant& g) { return g.type == "6" || g.type == "7"; }),
                     grants.end());
        grants.push_back({"7", "API 7", "2020-01-01", "2020-12-31"});
        return scenario;
    }

    static tavrin::ccstbase& Stocks() { return tavrin::GetCstCustomStock(); }

    // No subscription, queued request or registry entry left by the calls of a test. An ended
    // subscription stays registered until its last callback has returned, which may be just after
    // the callback recorded its message.
    void ExpectNothingLeft() {
        for (tavrin::ccstbase* decoder : {static_cast<tavrin::ccstbase*>(&tavrin::GetCstCustomStock()),
                                          static_cast<tavrin::ccstbase*>(&tavrin::GetCstFinancialFutures())}) {
            EXPECT_TRUE(WaitUntil([&] { return decoder->RegisteredCount() == 0; })) << decoder->RegisteredCount();
            EXPECT_EQ(decoder->QueuedRequests(), 0u);
        }
        EXPECT_EQ(tavrin::GetCstMgr().EntryCount(), entriesBefore_);
    }

    int64_t CountedCst() { return sim_->Account()->Counts().counted["ZR_CST"]; }

    void AddFault(tavrin_sim::FaultKind kind, int count = 1, size_t keepBytes = 0) {
        tavrin_sim::FaultRule rule;
        rule.serverType = 8;
        rule.name = "request";
        rule.fault.kind = kind;
        rule.fault.keepBytes = keepBytes;
        rule.count = count;
        sim_->Faults().Add(rule);
    }

    Sink sink_;
    size_t entriesBefore_ = 0;
};

TEST_F(CstSimTest, TwoStocksReceiveTheSimulatorsSeries) {
    // The records belong to the library: one given back is refused, and the next ones stay whole.
    sink_.giveBack = true;
    int err = -1;
    const int serial = cst("600000.SH, 000001.SZ", "time,NOW,VOLUME,BUYPRICE1,SELLPRICE1", "20240603100000",
                           "20240603103000", "", Collect, &sink_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_GT(serial, 0);
    ASSERT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(serial); }));
    // 601 snapshots a code: two packages, one message per code and package.
    const auto seen = sink_.Copy();
    ASSERT_EQ(seen.size(), 4u);
    const std::vector<int32_t> ids = {2, 6, 9, 10, 12};
    std::map<std::string, size_t> rowsSoFar;
    for (const Seen& m : seen) {
        EXPECT_EQ(m.msgtype, 2);
        EXPECT_EQ(m.err, 0);
        EXPECT_EQ(m.serial, serial);
        EXPECT_EQ(m.names, (std::vector<std::string>{"TIME", "NOW", "VOLUME", "BUYPRICE1", "SELLPRICE1"}));
        EXPECT_EQ(m.badTexts, std::vector<std::string>{});  // every length counts the closing NUL
        const auto series = tavrin_sim::IntradaySeries(sim_->market(), *sim_->market().Find(m.code), 20240603100000,
                                                       20240603103000, false);
        size_t& done = rowsSoFar[m.code];
        for (size_t row = 0; row < m.dates.size(); ++row, ++done) {
            ASSERT_LT(done, series.size());
            char time[16];
            std::snprintf(time, sizeof time, "%06d", static_cast<int>(series[done].dateTime % 1000000));
            EXPECT_EQ(m.dates[row], time);
            for (size_t c = 0; c < ids.size(); ++c) {
                const double expected = series[done].values.at(ids[c]);
                EXPECT_NEAR(Number(m.values[c + ids.size() * row]), expected, 1e-3) << m.code << " " << m.names[c];
            }
        }
    }
    EXPECT_EQ(rowsSoFar["600000.SH"], 601u);
    EXPECT_EQ(rowsSoFar["000001.SZ"], 601u);

    // The request on the wire: kind 1, both codes, TIME first.
    const auto requests = sim_->Log().Find("intraday", "request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].refusal, "");
    EXPECT_EQ(requests[0].text, "kind=1 serial=" + std::to_string(serial) +
                                    " codes=600000.SH,000001.SZ start=20240603100000 end=20240603103000 ids=2,6,9,10,12");
    // Counted with the account service: exactly the messages delivered.
    EXPECT_TRUE(WaitUntil([&] { return CountedCst() == 4; })) << CountedCst();

    // A late package for the ended serial reaches nobody.
    tavrin_sim::IntradayServer server(8, sim_->market(), sim_->Faults(), sim_->Log(), sim_->Pushes());
    tavrin_sim::IntradayRequest again;
    again.kind = 1;
    again.serialId = serial;
    again.codes = {"600000.SH"};
    again.start = 20240603100000;
    again.end = 20240603100100;
    again.ids = {2, 6};
    EXPECT_EQ(sim_->Pushes().Push(8, server.Answer(again).front()), 1);
    // A subscription asked for after it is answered after it on the same connection: once that
    // one has ended, the late package has been handled.
    Sink after;
    int err2 = -1;
    const int next = cst("600000.SH", "NOW", "20240603093000", "20240603093100", "", Collect, &after, &err2);
    ASSERT_EQ(err2, 0);
    ASSERT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(next); }));
    ASSERT_EQ(after.Size(), 1u);
    EXPECT_EQ(sink_.Size(), 4u);
    EXPECT_TRUE(WaitUntil([&] { return CountedCst() >= 5; }));
    EXPECT_EQ(CountedCst(), 5);
    ExpectNothingLeft();
}

TEST_F(CstSimTest, AfterHoursAndRegularStocksShareOneSerial) {
    AddFault(tavrin_sim::FaultKind::Silent);  // the kind-4 request stays unanswered
    int err = -1;
    const int serial = cst("300750.SZ,600000.SH", "NOW,CLOSEDAMOUNT", "20240603145500", "20240603151000", "", Collect,
                           &sink_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("intraday", "request") == 2 && sink_.Size() == 1; }));
    const auto requests = sim_->Log().Find("intraday", "request");
    const std::string tail = " start=20240603145500 end=20240603151000 ids=";
    EXPECT_EQ(requests[0].text, "kind=4 serial=" + std::to_string(serial) + " codes=300750.SZ" + tail + "2,6,284,285");
    EXPECT_EQ(requests[1].text, "kind=1 serial=" + std::to_string(serial) + " codes=600000.SH" + tail + "2,6");
    // The plain series' end is counted with the account service once the library has handled it.
    ASSERT_TRUE(WaitUntil([&] { return CountedCst() == 1; })) << CountedCst();
    // The plain series carries the after-hours columns, empty; its end leaves the callback registered.
    const auto seen = sink_.Copy();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, "600000.SH");
    EXPECT_EQ(seen[0].names, (std::vector<std::string>{"TIME", "NOW", "CLOSEDTIME", "CLOSEDAMOUNT"}));
    for (size_t row = 0; row < seen[0].dates.size(); ++row) {
        EXPECT_EQ(seen[0].values[2 + 4 * row].vtype, TKVT_EMPTY);
        EXPECT_EQ(seen[0].values[3 + 4 * row].vtype, TKVT_EMPTY);
    }
    EXPECT_TRUE(Stocks().IsRegistered(serial));

    // The connection goes: the open subscription hears of it once and ends.
    sim_->DropConnections(8);
    ASSERT_TRUE(WaitUntil([&] { return sink_.Size() == 2; }));
    EXPECT_TRUE(IsNetCode(sink_.Copy()[1].err)) << sink_.Copy()[1].err;
    EXPECT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(serial); }));
    ExpectNothingLeft();

    // Answered in full this time: the after-hours rows follow the regular ones in one message.
    err = -1;
    const int second = cst("300750.SZ", "NOW,CLOSEDAMOUNT", "20240603145500", "20240603151000", "", Collect, &sink_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(second); }));
    const Seen last = sink_.Copy().back();
    EXPECT_EQ(last.code, "300750.SZ");
    ASSERT_FALSE(last.dates.empty());
    EXPECT_EQ(last.dates.front(), "145500");
    EXPECT_EQ(last.dates.back(), "151000");
    EXPECT_EQ(last.values[3 + 4 * (last.dates.size() - 1)].vtype, TKVT_DOUBLE);
    ExpectNothingLeft();
}

TEST_F(CstSimTest, AfterHoursStocksServeEitherSectionAlone) {
    // NOW is read only in the regular section and CLOSEDVOLUME only in the after-hours one: the
    // other section's rows carry neither a time nor a value and are left out of the message. The
    // request on the wire is the one the indicators give.
    struct Case {
        const char* indicators;
        const char* start;
        const char* ids;
        std::vector<std::string> names;
        bool afterHours;  // the section whose rows are delivered
        int err;
    } cases[] = {
        {"NOW", "20240603145500", "2,6", {"TIME", "NOW"}, false, 0},
        {"CLOSEDVOLUME", "20240603145500", "284,286", {"CLOSEDTIME", "CLOSEDVOLUME"}, true, 0},
        {"NOW", "20240603150100", "2,6", {}, false, TK_ERR_NO_DATA},  // after the close: NOW has nothing
    };
    const char* end = "20240603151000";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.indicators) + " from " + c.start);
        Sink sink;
        int err = -1;
        const int serial = cst("300750.SZ", c.indicators, c.start, end, "", Collect, &sink, &err);
        ASSERT_EQ(err, 0);
        ASSERT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(serial); }));
        EXPECT_EQ(sim_->Log().Find("intraday", "request").back().text,
                  "kind=4 serial=" + std::to_string(serial) + " codes=300750.SZ start=" + c.start +
                      " end=" + end + " ids=" + c.ids);
        const auto seen = sink.Copy();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].err, c.err);
        if (c.err != 0) continue;
        EXPECT_EQ(seen[0].names, c.names);
        EXPECT_EQ(seen[0].badTexts, std::vector<std::string>{});
        std::vector<tavrin_sim::IntradaySnapshot> expected;
        for (auto& s : tavrin_sim::IntradaySeries(sim_->market(), *sim_->market().Find("300750.SZ"),
                                                  std::stoll(c.start), std::stoll(end), true)) {
            if (s.afterHours == c.afterHours) expected.push_back(std::move(s));
        }
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(seen[0].dates.size(), expected.size());
        const int32_t timeId = c.afterHours ? 284 : 2, valueId = c.afterHours ? 286 : 6;
        for (size_t row = 0; row < expected.size(); ++row) {
            char time[16];
            std::snprintf(time, sizeof time, "%06d", static_cast<int>(expected[row].values.at(timeId)));
            EXPECT_EQ(seen[0].dates[row], time);
            EXPECT_NEAR(Number(seen[0].values[1 + 2 * row]), expected[row].values.at(valueId), 1e-3) << row;
        }
    }
    ExpectNothingLeft();
}

TEST_F(CstSimTest, RefusalsGiveTheirCodesAndLeaveNothingBehind) {
    struct Case {
        const char* codes;
        const char* indicators;
        const char* start;
        const char* end;
        int code;
    } cases[] = {
        {"", "NOW", "093000", "100000", TK_ERR_IN_PARAM_NULL},
        {"600000.SH", "NOW", "093000", "1000", TK_ERR_END_DATE_FORMAT},
        {"600000.SH", "NOW", "093000", "20240603100000", TK_ERR_DATE_FORMAT},
        {"600000.SH", "NOW", "20240603100000", "100000", TK_ERR_DATE_FORMAT},
        {"600000.SH", "NOW", "20240603", "20240603", TK_ERR_START_DATE_FORMAT},
        {"600000.SH", "NOW", "240000", "240001", TK_ERR_START_DATE_FORMAT},
        {"600000.SH", "NOW", "20241332093000", "20241231100000", TK_ERR_START_DATE_FORMAT},
        {"600000.SH", "NOW", "20240603093000", "20240603096000", TK_ERR_END_DATE_FORMAT},
        {"600000.SH", "NOW", "20240603100000", "20240603093000", TK_ERR_START_AFTER_END},
        {"600000.SH,IF2412.CFE", "NOW", "093000", "100000", TK_ERR_MIXED_MARKET},
        {"000300.SH", "NOW", "093000", "100000", TK_ERR_UNSUPPORTED_MARKET},
        {"NOPE.SH", "NOW", "093000", "100000", TK_ERR_INVALID_CODE},
        {"600000.SH,600000.sh", "NOW", "093000", "100000", TK_ERR_CODE_REPEAT},
        {"600000.SH,000001.SZ, 600000.SH", "NOW", "093000", "100000", TK_ERR_CODE_REPEAT},
        {"600000.SH", "NOW,FOO", "093000", "100000", TK_ERR_INVALID_INDICATOR},
        {"600000.SH", "CLOSEDVOLUME", "093000", "100000", TK_ERR_PARAMETER},
        {"00700.HK", "NOW,BUYPRICE1", "093000", "100000", TK_ERR_API_LV2_ACCESS_EXPIRED},
        {"600000.SH", "BUYVOLUME6", "093000", "100000", TK_ERR_NO_API_LV2_ACCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codes) + " " + c.indicators + " " + c.start + " " + c.end);
        int err = -1;
        const int serial = cst(c.codes, c.indicators, c.start, c.end, "", Collect, &sink_, &err);
        EXPECT_EQ(err, c.code);
        // Also where the failure came after a serial id was drawn: no subscription was made.
        EXPECT_EQ(serial, -1);
        ExpectNothingLeft();
    }
    EXPECT_EQ(sim_->Log().Count("intraday", "request"), 0u);
    EXPECT_EQ(sink_.Size(), 0u);

    // Levels 2 to 5 of a CFFEX future with that permission present: served.
    int err = -1;
    const int serial = cst("IF2412.CFE", "BUYPRICE2,HQOI", "20240603093000", "20240603093100", "", Collect, &sink_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return !tavrin::GetCstFinancialFutures().IsRegistered(serial); }));
    ASSERT_EQ(sink_.Size(), 1u);
    EXPECT_EQ(sink_.Copy()[0].names, (std::vector<std::string>{"TIME", "BUYPRICE2", "HQOI"}));
    ExpectNothingLeft();
}

TEST_F(CstSimTest, LostConnectionsEndEverySubscriptionAndTheThirdMovesTheNet) {
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        AddFault(tavrin_sim::FaultKind::Silent, 2);
        Sink a, b;
        int errA = -1, errB = -1;
        const int first = cst("600000.SH", "NOW", "20240603093000", "20240603100000", "", Collect, &a, &errA);
        const int second = cst("000001.SZ", "NOW", "20240603093000", "20240603100000", "", Collect, &b, &errB);
        ASSERT_EQ(errA, 0);
        ASSERT_EQ(errB, 0);
        ASSERT_NE(first, second);
        ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("intraday", "request") == static_cast<size_t>(2 * round); }));
        sim_->DropConnections(8);
        ASSERT_TRUE(WaitUntil([&] { return a.Size() == 1 && b.Size() == 1; }));
        // Once the ended run's thread is gone and both ends have been delivered, no second end
        // can come.
        ASSERT_TRUE(WaitUntil([&] { return !Stocks().RequestThread().IsStarted(); }));
        ExpectNothingLeft();
        EXPECT_EQ(a.Size(), 1u);
        EXPECT_EQ(b.Size(), 1u);
        EXPECT_TRUE(IsNetCode(a.Copy()[0].err)) << a.Copy()[0].err;
        EXPECT_EQ(a.Copy()[0].serial, first);
        EXPECT_EQ(b.Copy()[0].serial, second);
        EXPECT_EQ(a.Copy()[0].msgtype, 0);
        tavrin::servernetgroup group;
        ASSERT_TRUE(tavrin::GetServerListMgr().GetServerGroup(8, group));
        EXPECT_EQ(group.CurrentIndex(), round < 3 ? 0u : 1u);
    }
}

TEST_F(CstSimTest, ConcurrentCallsWhileEveryNetRefusesBothGetConnectFailure) {
    sim_->RefuseNet(8, 1);
    sim_->RefuseNet(8, 2);
    int codes[2] = {-1, -1};
    int serials[2] = {0, 0};
    std::thread one([&] { serials[0] = cst("600000.SH", "NOW", "093000", "100000", "", Collect, &sink_, &codes[0]); });
    std::thread two([&] { serials[1] = cst("000001.SZ", "NOW", "093000", "100000", "", Collect, &sink_, &codes[1]); });
    one.join();
    two.join();
    EXPECT_EQ(codes[0], TK_ERR_NET_CONNECT);
    EXPECT_EQ(codes[1], TK_ERR_NET_CONNECT);
    EXPECT_EQ(serials[0], -1);
    EXPECT_EQ(serials[1], -1);
    ExpectNothingLeft();
}

TEST_F(CstSimTest, BadPackagesGiveTheirMessages) {
    struct Case {
        const char* what;
        tavrin_sim::FaultKind kind;
        size_t keepBytes;
        int code;
    } cases[] = {
        {"length 14", tavrin_sim::FaultKind::ShortTotal, 0, TK_ERR_SERVICE},
        {"truncated body", tavrin_sim::FaultKind::Truncate, 40, TK_ERR_NET_CLOSED_ON_RECV},
        {"close mid-series", tavrin_sim::FaultKind::Drop, 0, TK_ERR_NET_CLOSED_ON_RECV},
        {"bad row mode", tavrin_sim::FaultKind::CorruptBody, 0, TK_ERR_PARSE_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sink sink;
        AddFault(c.kind, 1, c.keepBytes);
        int err = -1;
        const int serial = cst("600000.SH", "NOW", "20240603093000", "20240603110000", "", Collect, &sink, &err);
        ASSERT_EQ(err, 0);
        ASSERT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(serial); }));
        int errors = 0, first = 0;
        for (const Seen& m : sink.Copy()) {
            if (m.err == 0) continue;
            if (errors++ == 0) first = m.err;
        }
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(first, c.code);
        ExpectNothingLeft();
    }
}

// The first subscription of a lost connection: its end's callback takes a while (its sink's pause)
// and then calls cst again.
struct LateEnd {
    Sink sink;
    Sink inner;
    std::atomic<int> innerCode{-1};
    std::atomic<int> innerSerial{-1};
};

int CallAgainOnTheEnd(const _tagTKMSG* message, void* user) {
    auto* late = static_cast<LateEnd*>(user);
    const int result = Collect(message, &late->sink);
    if (message->err != 0 && late->innerCode.load() == -1) {
        int err = -1;
        late->innerSerial = cst("000001.SZ", "NOW", "20240603093000", "20240603100000", "", Collect, &late->inner, &err);
        late->innerCode = err;
    }
    return result;
}

TEST_F(CstSimTest, CallsWhileALostConnectionEndsGetANewConnection) {
    LateEnd late;
    late.sink.pauseMs = 300;
    AddFault(tavrin_sim::FaultKind::Drop);
    int err = -1;
    cst("600000.SH", "NOW", "20240603093000", "20240603100000", "", CallAgainOnTheEnd, &late, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return late.sink.Size() == 1; }));

    // A call from outside while the run ends, and one from the end's own callback: both join the
    // ended run (which runs no callback) and get a new connection.
    Sink next;
    const int serial = cst("000001.SZ", "NOW", "20240603093000", "20240603100000", "", Collect, &next, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return late.innerCode.load() != -1; }));
    EXPECT_EQ(late.innerCode.load(), TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] {
        return !Stocks().IsRegistered(serial) && !Stocks().IsRegistered(late.innerSerial.load());
    }));
    for (Sink* sink : {&next, &late.inner}) {
        const std::vector<Seen> seen = sink->Copy();
        ASSERT_FALSE(seen.empty());
        for (const Seen& m : seen) EXPECT_EQ(m.err, 0);
    }
    ExpectNothingLeft();
}

TEST_F(CstSimTest, StopDuringASeriesJoinsEveryThread) {
    sink_.pauseMs = 30;
    int err = -1;
    cst("600000.SH,000001.SZ", "NOW,VOLUME", "20240603093000", "20240603150000", "", Collect, &sink_, &err);
    ASSERT_EQ(err, 0);
    int errFutures = -1;
    cst("IF2412.CFE", "NOW", "20240603093000", "20240603150000", "", Collect, &sink_, &errFutures);
    ASSERT_EQ(errFutures, 0);
    ASSERT_TRUE(WaitUntil([&] { return sink_.Size() >= 2; }));
    ASSERT_EQ(stop(), TK_SUCCESS);
    sink_.closed = true;
    EXPECT_FALSE(Stocks().RequestThread().IsStarted());
    EXPECT_FALSE(tavrin::GetCstFinancialFutures().RequestThread().IsStarted());
    // Stop has joined every thread: by the time the simulator has seen both connections go, a
    // thread left delivering would have called again (each callback takes 30 ms).
    EXPECT_TRUE(WaitUntil([&] { return sim_->Pushes().OpenConnections(8) == 0 && sim_->Pushes().OpenConnections(9) == 0; }));
    EXPECT_EQ(sink_.afterClose.load(), 0);
    ExpectNothingLeft();
}

}  // namespace

namespace {

TEST_F(CstSimTest, AFrameOverOneMegabyteEndsOnlyItsRequest) {
    tavrin::ccstbase& stocks = Stocks();
    ASSERT_EQ(stocks.StartThreads(), TK_SUCCESS);
    const int32_t serial = stocks.RegisterCallback(Collect, &sink_);
    tavrin::CstRequestRecord request;
    request.serialId = serial;
    request.startTime = 20240603093000;
    request.endTime = 20240603100000;
    request.indicatorIds = {2, 6};
    request.codes.assign(110000, "600000.SH");  // 110,000 x 10 bytes: over 1 MB
    tavrin::GetCstMgr().AddPending(serial);
    stocks.PushRequest(request);
    ASSERT_TRUE(WaitUntil([&] { return !stocks.IsRegistered(serial); }));
    const auto seen = sink_.Copy();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].err, TK_ERR_PARAMETER);
    EXPECT_EQ(seen[0].msgtype, 0);
    EXPECT_EQ(sim_->Log().Count("intraday", "request"), 0u);
    // The connection stays and serves the next subscription.
    EXPECT_TRUE(stocks.RequestThread().Connected());
    int err = -1;
    const int next = cst("600000.SH", "NOW", "20240603093000", "20240603093100", "", Collect, &sink_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return !stocks.IsRegistered(next); }));
    EXPECT_EQ(sink_.Size(), 2u);
    EXPECT_EQ(sim_->Pushes().OpenConnections(8), 1);
    ExpectNothingLeft();
}

}  // namespace

namespace {

// NOW given twice asks for id 6 twice (2,6,6): a legitimate request, served like any other, and
// the connection stays for the family's next subscription.
TEST_F(CstSimTest, AnIndicatorGivenTwiceIsServed) {
    int err = -1;
    const int serial = cst("600000.SH", "NOW,NOW", "20240603093000", "20240603093100", "", Collect, &sink_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(serial); }));
    const auto requests = sim_->Log().Find("intraday", "request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].text, "kind=1 serial=" + std::to_string(serial) +
                                    " codes=600000.SH start=20240603093000 end=20240603093100 ids=2,6,6");
    EXPECT_EQ(requests[0].refusal, "");
    const auto seen = sink_.Copy();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].err, 0);
    EXPECT_EQ(seen[0].names, (std::vector<std::string>{"TIME", "NOW", "NOW"}));  // TIME comes with NOW
    const auto series =
        tavrin_sim::IntradaySeries(sim_->market(), *sim_->market().Find("600000.SH"), 20240603093000, 20240603093100, false);
    ASSERT_EQ(seen[0].dates.size(), series.size());
    ASSERT_EQ(seen[0].values.size(), 3 * series.size());
    for (size_t row = 0; row < series.size(); ++row) {
        EXPECT_NEAR(Number(seen[0].values[3 * row + 1]), series[row].values.at(6), 1e-3);
        EXPECT_NEAR(Number(seen[0].values[3 * row + 2]), series[row].values.at(6), 1e-3);
    }

    const int next = cst("000001.SZ", "NOW", "20240603093000", "20240603093100", "", Collect, &sink_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(next); }));
    ASSERT_EQ(sink_.Size(), 2u);
    EXPECT_EQ(sink_.Copy()[1].err, 0);
    EXPECT_EQ(sim_->Pushes().OpenConnections(8), 1);
    ExpectNothingLeft();
}

// The series connection sends its keep-alive when the period has passed since the last one, not
// on every turn of its loop (which comes every few milliseconds while idle).
TEST_F(CstSimTest, KeepAlivesAreSpacedByTheirPeriod) {
    constexpr int kPeriodMs = 200;
    tavrin::OverrideTiming(tavrin::Timing::IntradayKeepAliveMs, kPeriodMs);
    int err = -1;
    const int serial = cst("600000.SH", "NOW", "20240603093000", "20240603093100", "", Collect, &sink_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(serial); }));
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("intraday", "keepalive") >= 4; }));
    const auto beats = sim_->Log().Find("intraday", "keepalive");
    for (size_t i = 1; i < beats.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(beats[i].refusal, "");
        EXPECT_EQ(beats[i].connection, beats[0].connection);
        // Half the period: the log's clock reads arrivals, which a loaded machine may bunch.
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(beats[i].received - beats[i - 1].received);
        EXPECT_GE(gap.count(), kPeriodMs / 2);
    }
    EXPECT_EQ(sink_.Size(), 1u);
}

}  // namespace
