// A quote server whose begin packs do not decode (a field id the library's catalogue lacks, as
// from a server newer than the library), for both families that decode them (csq and chq): the
// subscription is sent again once at once and then once per quote reconnect pause, the run of
// failures is logged once, and the first begin pack that decodes ends the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/timing.h"
#include "interface/session_calls_fixture.h"
#include "quotes/quote_sim_net.h"
#include "sim/quote_server.h"

namespace quote_failed_begin_pack_test {

using session_calls_test::WaitUntil;
using Clock = std::chrono::steady_clock;

struct QuoteFamily {
    const char* name;
    const char* code;  // the one code subscribed
    int (*subscribe)(const char* code, TKCallback callback, void* user, int* err);
    int (*cancel)(int serialId);
};

const QuoteFamily kFamilies[] = {
    {"csq", "600000.SH",
     [](const char* code, TKCallback callback, void* user, int* err) { return csq(code, "NOW", "", callback, user, err); },
     csqcancel},
    {"chq", "510300.SH",
     [](const char* code, TKCallback callback, void* user, int* err) { return chq(code, "PDNUM", "", callback, user, err); },
     chqcancel},
};

struct Seen {
    std::atomic<int> errors{0};
    std::atomic<int> data{0};
};

int Count(const _tagTKMSG* message, void* user) {
    auto* seen = static_cast<Seen*>(user);
    if (message->err != 0) ++seen->errors;
    if (message->data != nullptr) ++seen->data;
    return 0;
}

class QuoteFailedBeginPackTest : public session_calls_test::SessionSimTest,
                                 public ::testing::WithParamInterface<QuoteFamily> {
protected:
    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        setcallback(session_calls_test::CaptureMessage);
    }

    size_t Subscribes() const { return sim_->Log().Count("quote", "subscribe"); }
};

TEST_P(QuoteFailedBeginPackTest, UndecodableBeginPacksAreSentForAgainAtThePauseAndLoggedOnce) {
    const QuoteFamily& family = GetParam();
    constexpr int kPauseMs = 300;
    constexpr int kBadPacks = 4;
    tavrin::OverrideTiming(tavrin::Timing::QuoteReconnectWaitMs, kPauseMs);
    // The first kBadPacks subscriptions get a begin pack with field 1234, which no catalogue has;
    // the next one gets the server's usual begin pack.
    tavrin_sim::Fault bad;
    bad.kind = tavrin_sim::FaultKind::Answer;
    tavrin_sim::SimPushRecord record;
    record.mask = 1;
    record.key = tavrin_sim::SimQuoteKey(*sim_->market().Find(family.code));
    record.values = tavrin_sim::QuoteCell(5, 10.5);
    bad.text = tavrin_sim::BuildQuotePushBody(true, {1234}, {record});
    sim_->Faults().Add({tavrin_sim::kQuoteServerType, "subscribe", bad, kBadPacks});

    Seen seen;
    int err = -1;
    const int serial = family.subscribe(family.code, Count, &seen, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    // The first failure sends the subscription again at once; each later one waits for the pause.
    ASSERT_TRUE(WaitUntil([&] { return Subscribes() >= 2; }));
    const Clock::time_point second = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return seen.data.load() >= 1; }))
        << Subscribes() << " subscriptions, " << seen.errors.load() << " errors";
    const auto spaced = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - second).count();

    EXPECT_EQ(Subscribes(), static_cast<size_t>(kBadPacks + 1));
    // Three pauses between the second subscription and the fifth (the one that decodes); the
    // margin is the polling's, which can only see the second one late.
    EXPECT_GE(spaced, 3 * kPauseMs - kPauseMs / 2);
    EXPECT_EQ(seen.errors.load(), kBadPacks);  // each failed begin pack is told to the caller
    EXPECT_EQ(LinesWith("begin pack decode fail"), 1);
    EXPECT_EQ(LinesWith("can't find indicatorinfo"), 1);
    EXPECT_EQ(LinesWith("begin pack decoded after 4 failed"), 1);
    EXPECT_EQ(family.cancel(serial), TK_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(QuoteFamilies, QuoteFailedBeginPackTest, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<QuoteFamily>& info) { return std::string(info.param.name); });

}  // namespace quote_failed_begin_pack_test
