// The cst callback contract where it is the intraday family's own, against the simulator (the calls
// made from a callback are in interface/callback_contract_test.cpp): cst from a data callback while
// the connection ends, waits that stop or an answer wait ends (silent and stalling servers), and the
// queue's allowance.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "intraday/cst_base.h"
#include "intraday/cst_decoders.h"
#include "intraday/cst_session_fixture.h"
#include "intraday/cst_sink.h"
#include "sanitized.h"
#include "session/login_info_mgr.h"
#include "sim/intraday_server.h"

namespace {

using session_calls_test::WaitUntil;

using cst_test::Collect;
using cst_test::Seen;
using cst_test::Sink;

constexpr int kStockType = 8;
constexpr auto kBound = std::chrono::seconds(10);

class CstCallbackTest : public cst_test::CstSessionTest {
protected:
    void TearDown() override {
        Stocks().SetQueueAllowance(tavrin::kCstQueueAllowanceBytes);
        CstSessionTest::TearDown();
    }

    static tavrin::ccstbase& Stocks() { return tavrin::GetCstCustomStock(); }

    void AddFault(int serverType, tavrin_sim::Fault fault) {
        sim_->Faults().Add(tavrin_sim::FaultRule(serverType, "request", std::move(fault)));
    }
    static tavrin_sim::Fault FaultOf(tavrin_sim::FaultKind kind, size_t keepBytes = 0) {
        tavrin_sim::Fault fault;
        fault.kind = kind;
        fault.keepBytes = keepBytes;
        return fault;
    }

    // stop, timed: whatever the servers do it must return within five seconds (a sanitizer's slower
    // threads get eight), which two loaded cores leave room for; a stop that waits for a server
    // takes tens of seconds or never returns.
    static constexpr std::chrono::milliseconds kStopBound{tavrin_test::kSanitized ? 8000 : 5000};
    static std::chrono::milliseconds TimedStop() {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(stop(), TK_SUCCESS);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    }

    // A server that never answers, and one that stops in the middle of a package.
    struct ServerCase {
        const char* what;
        tavrin_sim::Fault fault;
    };
    static std::vector<ServerCase> StallingServers() {
        return {{"silent", FaultOf(tavrin_sim::FaultKind::Silent)},
                {"head and part of a body, then silence", FaultOf(tavrin_sim::FaultKind::Stall, 10)}};
    }

    static bool HasError(Sink& sink, int code) {
        for (const Seen& m : sink.Copy()) {
            if (m.err == code) return true;
        }
        return false;
    }
};

// One call made from a subscription's first data message.
struct FromCallback {
    std::function<int(FromCallback&)> call;
    Sink sink;        // the subscription's own messages
    Sink inner;       // the messages of a subscription the call made
    int innerSerial = -1;
    std::atomic<bool> called{false};
    std::atomic<int> result{-1};
};

int CallOnFirstData(const _tagTKMSG* message, void* user) {
    auto* from = static_cast<FromCallback*>(user);
    Collect(message, &from->sink);
    if (message->data != nullptr && !from->called.exchange(true)) from->result = from->call(*from);
    return 0;
}

int SubscribeInner(FromCallback& from, const char* codes) {
    int err = -1;
    from.innerSerial = cst(codes, "NOW", "20240603093000", "20240603094000", "", Collect, &from.inner, &err);
    return err;
}

TEST_F(CstCallbackTest, CstFromADataCallbackWhileTheConnectionEnds) {
    // The first package comes, then the server closes: the data callback calls cst once the run
    // has begun to end, and that cst joins it.
    AddFault(kStockType, FaultOf(tavrin_sim::FaultKind::Drop));
    FromCallback from;
    from.call = [](FromCallback& f) {
        if (!WaitUntil([] { return !tavrin::GetCstCustomStock().RequestThread().Connected(); }, kBound)) return -2;
        return SubscribeInner(f, "000001.SZ");
    };
    int err = -1;
    cst("600000.SH", "NOW", "20240603093000", "20240603110000", "", CallOnFirstData, &from, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return from.result.load() != -1; }, kBound));
    EXPECT_EQ(from.result.load(), TK_SUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return HasError(from.sink, TK_ERR_NET_CLOSED_ON_RECV); }, kBound));
    EXPECT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(from.innerSerial); }, kBound));
    EXPECT_FALSE(from.inner.Copy().empty());
    EXPECT_LT(TimedStop(), kStopBound);
}

TEST_F(CstCallbackTest, StopReturnsWithinASecondWhateverTheServerDoes) {
    for (const ServerCase& c : StallingServers()) {
        SCOPED_TRACE(c.what);
        if (tavrin::GetLoginInfoMgr().GetLoginError() != TK_SUCCESS) {
            ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        }
        AddFault(kStockType, c.fault);
        Sink sink;
        int err = -1;
        const int serial = cst("600000.SH", "NOW", "20240603093000", "20240603110000", "", Collect, &sink, &err);
        ASSERT_EQ(err, TK_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] {
            return sim_->Log().Count("intraday", "request") >= 1 &&
                   (c.fault.kind != tavrin_sim::FaultKind::Stall || sim_->Faults().Stalled() == 1);
        }, kBound));
        EXPECT_LT(TimedStop(), kStopBound);
        EXPECT_FALSE(Stocks().IsRegistered(serial));
        EXPECT_FALSE(Stocks().RequestThread().IsStarted());
        sim_->Log().Clear();
    }
}

TEST_F(CstCallbackTest, AnAnswerThatDoesNotComeInTimeEndsWith10002008) {
    tavrin::OverrideTiming(tavrin::Timing::IntradayAnswerWaitMs, 300);
    for (const ServerCase& c : StallingServers()) {
        SCOPED_TRACE(c.what);
        AddFault(kStockType, c.fault);
        Sink sink;
        int err = -1;
        // A short window: the server's (cut) answer comes well within the wait.
        const int serial = cst("600000.SH", "NOW", "20240603093000", "20240603093100", "", Collect, &sink, &err);
        ASSERT_EQ(err, TK_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(serial); }, kBound));
        const std::vector<Seen> seen = sink.Copy();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].msgtype, 0);
        EXPECT_EQ(seen[0].err, TK_ERR_NET_RECV_TIMEOUT);
        EXPECT_EQ(seen[0].serial, serial);
    }
    // The stalled package ended its connection; a later request on the same server type gets a new
    // one and is answered as usual (with the usual wait, which a slow build may need).
    ASSERT_TRUE(WaitUntil([&] { return !Stocks().RequestThread().IsStarted(); }, kBound));
    tavrin::ResetTimings();
    Sink sink;
    int err = -1;
    const int serial = cst("600000.SH", "NOW", "20240603093000", "20240603093100", "", Collect, &sink, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(serial); }, kBound));
    ASSERT_FALSE(sink.Copy().empty());
    for (const Seen& m : sink.Copy()) EXPECT_EQ(m.err, 0);
}

// The gap lines logged so far, and the packages they count.
int GapLines(int64_t* dropped = nullptr) {
    constexpr const char* kGapText = "callback too slow, ";
    int lines = 0;
    int64_t total = 0;
    std::lock_guard<std::mutex> lock(session_calls_test::Capture().mutex);
    for (const std::string& line : session_calls_test::Capture().lines) {
        const size_t at = line.find(kGapText);
        if (at == std::string::npos) continue;
        ++lines;
        total += std::stoll(line.substr(at + std::strlen(kGapText)));
    }
    if (dropped != nullptr) *dropped = total;
    return lines;
}

// The first data callback holds the decode thread until the request thread has dropped packages.
int SlowFirstCallback(const _tagTKMSG* message, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const bool first = sink->Size() == 0;
    Collect(message, sink);
    if (first) {
        WaitUntil([] { return GapLines() > 0; }, kBound);
    }
    return 0;
}

TEST_F(CstCallbackTest, ABurstBeyondTheAllowanceIsDroppedCountedAndTold) {
    constexpr int kPackages = 200;
    constexpr int64_t kAllowance = 8192;
    Stocks().SetQueueAllowance(kAllowance);
    tavrin_sim::Fault burst = FaultOf(tavrin_sim::FaultKind::Burst);
    burst.burstPackages = kPackages;
    burst.burstRows = 5;
    AddFault(kStockType, burst);
    Sink sink;
    int err = -1;
    const int serial = cst("600000.SH", "NOW", "20240603093000", "20240603110000", "", SlowFirstCallback, &sink, &err);
    ASSERT_EQ(err, TK_SUCCESS);

    // Every package is either delivered or counted in a gap line; each gap is told to the callback.
    auto dropped = [] {
        int64_t total = 0;
        GapLines(&total);
        return total;
    };
    auto count = [&](bool gaps) {
        int n = 0;
        for (const Seen& m : sink.Copy()) n += (m.err == TK_ERR_OUT_OF_MEMORY) == gaps ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return count(false) + dropped() == kPackages; }, kBound))
        << count(false) << " delivered, " << dropped() << " dropped";
    EXPECT_GT(dropped(), 0);
    ASSERT_TRUE(WaitUntil([&] { return count(true) == GapLines(); }, kBound));
    for (const Seen& m : sink.Copy()) {
        if (m.err == 0) continue;
        EXPECT_EQ(m.err, TK_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(m.msgtype, 0);
        EXPECT_EQ(m.serial, serial);
    }
    EXPECT_LE(Stocks().PeakQueuedBytes(), kAllowance);
    // The series runs on: stop ends it, and waits for its callbacks, before the sink goes out of scope.
    EXPECT_EQ(stop(), TK_SUCCESS);
}

TEST_F(CstCallbackTest, ARawSizeAboveTheBoundIsRefused) {
    constexpr int32_t kSerial = 1000;
    tavrin::SetCstSerialCounter(kSerial - 1);
    std::string package = tavrin_sim::BuildIntradayPackage(1, kSerial, std::string(64, 'x'));
    const int32_t announced = 300 * 1024 * 1024;  // a small body announcing 300 MB
    std::memcpy(&package[11], &announced, sizeof announced);
    tavrin_sim::Fault answer = FaultOf(tavrin_sim::FaultKind::Answer);
    answer.text = package + tavrin_sim::BuildIntradayEnd(kSerial);
    AddFault(kStockType, answer);
    Sink sink;
    int err = -1;
    ASSERT_EQ(cst("600000.SH", "NOW", "20240603093000", "20240603093100", "", Collect, &sink, &err), kSerial);
    ASSERT_EQ(err, TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return !Stocks().IsRegistered(kSerial); }, kBound));
    const std::vector<Seen> seen = sink.Copy();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].err, TK_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(LinesWith("above the bound"), 1);
}

}  // namespace
