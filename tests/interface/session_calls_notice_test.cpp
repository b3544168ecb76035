// The connection notices of a session end with it. A stop that comes while the main callback is
// still busy with one notice leaves others queued behind it; a lost session may have others
// queued behind the loss while the main callback logs in again. Neither kind reaches the next
// session: that session hears only its own notices, answers data calls and delivers its csq.
// Within a session, no notice waits behind refused logins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quotes/quote_sim_net.h"
#include "session/notice_thread.h"
#include "sim/info_server.h"
#include "sim/quote_server.h"
#include "sim/system_server.h"
#include "tests/interface/session_calls_fixture.h"

namespace session_calls_test {
namespace session_calls_notice_test {

// A code no connection raises: pushed in the new session, it arrives after everything queued
// before it, so once it is delivered every older notice has been.
constexpr int kMarker = TK_ERR_QUOTE_RECONNECT_FAIL;
constexpr const char* kDroppedLine = "connection notices of the ended session dropped.";

// The main callback records every message; armed, it stays busy with the next notice it gets until
// stop has told the notice thread to end (as a slow callback is when stop comes) or the test lets
// it go. Armed to log in again, it calls start when a lost-session notice reaches it.
struct MainCallbackState {
    std::atomic<bool> busyNext{false};
    std::atomic<bool> busy{false};
    std::atomic<bool> letGo{false};
    std::atomic<bool> logInOnLoss{false};
    std::atomic<int> loginCode{-1};
};

MainCallbackState& State() {
    static MainCallbackState state;
    return state;
}

int RecordNotice(const _tagTKMSG* message, void* user) {
    CaptureMessage(message, user);
    MainCallbackState& state = State();
    if (state.busyNext.exchange(false)) {
        state.busy = true;
        WaitUntil([&] { return !tavrin::GetNoticeThread().OwnRunFlagSet() || state.letGo.load(); });
        state.busy = false;
    }
    const bool loss = message->err == TK_ERR_LOGIN_DISCONNECT || message->err == TK_ERR_LOGIN_COUNT_LIMIT;
    if (loss && state.logInOnLoss.exchange(false)) state.loginCode = start(nullptr, "", CaptureLine);
    return 0;
}

int CountData(const _tagTKMSG* message, void* user) {
    if (message->data != nullptr) static_cast<std::atomic<int>*>(user)->fetch_add(1);
    return 0;
}

std::vector<int> Codes(const std::vector<_tagTKMSG>& messages) {
    std::vector<int> codes;
    for (const _tagTKMSG& message : messages) codes.push_back(message.err);
    return codes;
}

class SessionNoticeEndTest : public SessionSimTest {
protected:
    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.csqLoginFrequenceMs = 10;  // the quote connection logs in again at once after a drop
        return scenario;
    }

    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        tavrin::GetServerListMgr().SwitchToNet(tavrin_sim::kInfoServerType, 1);
        tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, 10);
        State().busyNext = false;
        State().letGo = false;
        State().logInOnLoss = false;
        State().loginCode = -1;
        ASSERT_EQ(setcallback(RecordNotice), TK_SUCCESS);
    }

    // The last line about dropped notices; empty when there is none.
    static std::string DroppedLine() {
        std::lock_guard<std::mutex> lock(Capture().mutex);
        for (auto line = Capture().lines.rbegin(); line != Capture().lines.rend(); ++line) {
            if (line->find(kDroppedLine) != std::string::npos) return *line;
        }
        return std::string();
    }

    void ClearMessages() {
        std::lock_guard<std::mutex> lock(Capture().mutex);
        Capture().messages.clear();
    }

    // A csq subscription that has delivered, and a cnq subscription the server holds.
    void Subscribe() {
        int err = -1;
        const int before = csqData_.load();
        ASSERT_GE(csq("600000.SH", "NOW", "", CountData, &csqData_, &err), 0);
        ASSERT_EQ(err, TK_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return csqData_.load() > before; }));
        const int news = cnq("600000.SH", "companynews", "", CountData, &newsData_, &err);
        ASSERT_GE(news, 0);
        ASSERT_EQ(err, TK_SUCCESS);
        ASSERT_TRUE(SimHoldsSubscription(sim_->Info(), news));
    }

    // The quote connection dropped; its notice keeps the main callback busy until stop.
    void DropQuotesWhileTheCallbackIsBusy() {
        const int logins = sim_->Quote().Logins();
        State().busyNext = true;
        sim_->DropConnections(tavrin_sim::kQuoteServerType);
        ASSERT_TRUE(WaitUntil([] { return State().busy.load(); }));
        ASSERT_TRUE(WaitUntil([&] { return sim_->Quote().Logins() > logins; }));  // logged in again
    }

    // The session as the caller sees it once every notice queued before now has been delivered:
    // the notices it received, and whether data calls and a new csq work.
    void ExpectAWholeSessionThatHeardOnly(const std::vector<int>& own) {
        tavrin::GetNoticeThread().Push(kMarker);
        ASSERT_TRUE(WaitUntil([] {
            const std::vector<int> codes = Codes(Messages());
            return !codes.empty() && codes.back() == kMarker;
        }));
        std::vector<int> expected = own;
        expected.push_back(kMarker);
        EXPECT_EQ(Codes(Messages()), expected);
        _tagTKDATA* dates = nullptr;
        EXPECT_EQ(tradedates("2024-02-01", "2024-02-29", "", &dates), TK_SUCCESS);
        if (dates != nullptr) releasedata(dates);
        int err = -1;
        const int before = csqData_.load();
        EXPECT_GE(csq("000001.SZ", "NOW", "", CountData, &csqData_, &err), 0);
        EXPECT_EQ(err, TK_SUCCESS);
        EXPECT_TRUE(WaitUntil([&] { return csqData_.load() > before; }));
    }

    std::atomic<int> csqData_{0};
    std::atomic<int> newsData_{0};
};

// Each round: the quote connection dropped, and while the main callback is busy with its notice
// another event of the round queues a notice behind it; stop comes, then the next start.
TEST_F(SessionNoticeEndTest, StopDropsTheNoticesQueuedBehindABusyCallback) {
    struct Case {
        const char* name;
        std::function<void(tavrin_sim::SimService&)> queueAnother;
    };
    const Case cases[] = {
        {"quote connection dropped again",
         [](tavrin_sim::SimService& sim) { sim.DropConnections(tavrin_sim::kQuoteServerType); }},
        {"news connection dropped", [](tavrin_sim::SimService& sim) { sim.Info().CloseAll(); }},
        {"disconnected", [](tavrin_sim::SimService& sim) { sim.System().Push(tavrin_sim::SystemNotice::Disconnected); }},
        {"logged in elsewhere",
         [](tavrin_sim::SimService& sim) { sim.System().Push(tavrin_sim::SystemNotice::LoggedInElsewhere); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        Subscribe();
        DropQuotesWhileTheCallbackIsBusy();
        if (HasFatalFailure()) return;
        c.queueAnother(*sim_);
        ASSERT_TRUE(WaitUntil([] { return tavrin::GetNoticeThread().Queue().Size() > 0; }));
        const int droppedLines = LinesWith(kDroppedLine);
        ASSERT_EQ(stop(), TK_SUCCESS);
        EXPECT_EQ(LinesWith(kDroppedLine), droppedLines + 1);
        EXPECT_NE(DroppedLine().find(":stop: "), std::string::npos) << DroppedLine();
        EXPECT_EQ(Codes(Messages()), std::vector<int>{TK_ERR_QUOTE_RECONNECT});

        ClearMessages();
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        ExpectAWholeSessionThatHeardOnly({});
        ASSERT_EQ(stop(), TK_SUCCESS);
        ClearMessages();
    }
}

// While the main callback is busy with the quote connection's notice, the server ends the session
// and the quote connection is dropped once more: that second notice waits behind the loss. The
// callback logs in again as the loss reaches it; the new session never hears the old notice.
TEST_F(SessionNoticeEndTest, NoticesBehindALossNeverReachTheSessionLoggedInFromTheLoss) {
    ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    Subscribe();
    DropQuotesWhileTheCallbackIsBusy();
    if (HasFatalFailure()) return;
    sim_->System().Push(tavrin_sim::SystemNotice::Disconnected);
    ASSERT_TRUE(WaitUntil([] { return tavrin::GetNoticeThread().Queue().Size() >= 1; }));
    sim_->DropConnections(tavrin_sim::kQuoteServerType);
    ASSERT_TRUE(WaitUntil([] { return tavrin::GetNoticeThread().Queue().Size() >= 2; }));

    State().logInOnLoss = true;
    State().letGo = true;
    ASSERT_TRUE(WaitUntil([] { return State().loginCode.load() != -1; }));
    EXPECT_EQ(State().loginCode.load(), TK_SUCCESS);
    EXPECT_NE(DroppedLine().find(":session lost: "), std::string::npos) << DroppedLine();
    ExpectAWholeSessionThatHeardOnly({TK_ERR_QUOTE_RECONNECT, TK_ERR_LOGIN_DISCONNECT});
}

// The system server ends the session. The program sees a data call fail and logs in again at
// once from its own thread, without stop, while the notice thread still pauses after the loss:
// the new session never hears of the old loss, which is dropped and counted. A start that is
// refused opens no session, and when nobody logs in again the loss is told.
TEST_F(SessionNoticeEndTest, ALossIsToldOnlyWhileNoLaterSessionHasLoggedIn) {
    struct Case {
        const char* name;
        tavrin_sim::SystemNotice notice;
        int code;
        const char* password;  // of the start made once a data call has failed; null: none
        bool told;
    };
    using tavrin_sim::SystemNotice;
    const Case cases[] = {
        {"disconnected, logged in again", SystemNotice::Disconnected, TK_ERR_LOGIN_DISCONNECT, "simpass", false},
        {"elsewhere, logged in again", SystemNotice::LoggedInElsewhere, TK_ERR_LOGIN_COUNT_LIMIT, "simpass", false},
        {"disconnected, start refused", SystemNotice::Disconnected, TK_ERR_LOGIN_DISCONNECT, "wrongpass", true},
        {"disconnected, nobody logs in", SystemNotice::Disconnected, TK_ERR_LOGIN_DISCONNECT, nullptr, true},
        {"elsewhere, nobody logs in", SystemNotice::LoggedInElsewhere, TK_ERR_LOGIN_COUNT_LIMIT, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Longer than any start: one that logs in ends the pause at once. A refused start that
        // outlasts it on a slow machine only finds the loss told earlier.
        tavrin::OverrideTiming(tavrin::Timing::NoticeSessionLossPauseMs, c.told ? 2000 : 600000);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        ClearMessages();
        sim_->System().Push(c.notice);
        ASSERT_TRUE(WaitUntil([] {
            _tagTKDATA* dates = nullptr;
            const int code = tradedates("2024-02-01", "2024-02-29", "", &dates);
            if (dates != nullptr) releasedata(dates);
            return code != TK_SUCCESS;
        }));
        const int droppedLines = LinesWith(kDroppedLine);
        if (c.password != nullptr) {
            const _tagTKLoginInfo account = LoginRecord("simuser", c.password);
            EXPECT_EQ(start(&account, "", CaptureLine) == TK_SUCCESS, !c.told);
        }
        if (c.told) {
            ASSERT_TRUE(WaitUntil([] { return !Messages().empty(); }));
            EXPECT_EQ(Codes(Messages()), std::vector<int>{c.code});
            ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
            ClearMessages();
        } else {
            ASSERT_TRUE(WaitUntil([&] { return LinesWith(kDroppedLine) > droppedLines; }));
            EXPECT_NE(DroppedLine().find(":session opened: 1 "), std::string::npos) << DroppedLine();
        }
        ExpectAWholeSessionThatHeardOnly({});
        ASSERT_EQ(stop(), TK_SUCCESS);
        ClearMessages();
    }
}

// Refused logins never hold back a later notice. With the library's own pauses in force, the
// system server's "disconnected" reaches the main callback within seconds, whether a burst of
// refused first logins queued notices before it or a refused login that ended a subscription is
// still pausing before its notice is told; the refusals are told before the loss.
class NoticeBacklogTest : public SessionNoticeEndTest {
protected:
    static constexpr std::chrono::milliseconds kLossToldWithin{3000};

    void SetUp() override {
        SessionNoticeEndTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin::ResetTimings();  // the pause after a loss too
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    }

    // The system server ends the session; true when the main callback hears it in time.
    bool LossToldInTime() {
        sim_->System().Push(tavrin_sim::SystemNotice::Disconnected);
        return WaitUntil(
            [] {
                const std::vector<int> codes = Codes(Messages());
                return std::find(codes.begin(), codes.end(), TK_ERR_LOGIN_DISCONNECT) != codes.end();
            },
            kLossToldWithin);
    }

    static void ExpectToldBeforeTheLoss(int code) {
        const std::vector<int> codes = Codes(Messages());
        const auto loss = std::find(codes.begin(), codes.end(), TK_ERR_LOGIN_DISCONNECT);
        EXPECT_TRUE(std::find(codes.begin(), loss, code) != loss) << code << " was not told before the loss";
    }
};

TEST_F(NoticeBacklogTest, ALossAfterABurstOfRefusedFirstLoginsIsToldWithinSeconds) {
    sim_->Info().SetRefuseLogin(true);
    for (int i = 0; i < 30; ++i) {
        tavrin::GetServerListMgr().SwitchToNet(tavrin_sim::kInfoServerType, 1);  // a refusal moves it on
        int err = -1;
        cnq("600000.SH", "companynews", "", CountData, &newsData_, &err);
        ASSERT_EQ(err, TK_ERR_NET_CONNECT) << i;
    }
    ASSERT_TRUE(LossToldInTime());
    ExpectToldBeforeTheLoss(TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION);
}

TEST_F(NoticeBacklogTest, ALossDuringThePauseAfterAnEndedSubscriptionIsToldWithinSeconds) {
    int err = -1;
    ASSERT_GE(csq("600000.SH", "NOW", "", CountData, &csqData_, &err), 0);
    ASSERT_EQ(err, TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return sim_->Log().Count("quote", "subscribe") == 1; }));
    sim_->Quote().SetRefuseLogin(true);
    sim_->DropConnections(tavrin_sim::kQuoteServerType);
    // Logged once the refusal's notice has ended the subscription, as its pause begins.
    ASSERT_TRUE(WaitUntil([] { return LinesWith("all csq subscriptions have stopped pushing.") == 1; }));
    ASSERT_TRUE(LossToldInTime());
    ExpectToldBeforeTheLoss(TK_ERR_QUOTE_LOGIN_VALIDATION);
}

}  // namespace session_calls_notice_test
}  // namespace session_calls_test
