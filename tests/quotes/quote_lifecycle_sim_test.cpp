// The lifecycle of the real-time quote families against the simulator: subscriptions and
// snapshots that race stop end with it (no record, no thread, no callback of an earlier session;
// every slot free in the next), a subscription made while another thread's cancel empties its
// family keeps its link and delivers, and one whose link's run ends while it is under way starts
// the link again or fails, never answering 0 on the ended run.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <ostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base_thread.h"
#include "deadlock_bound.h"
#include "thread_count.h"
#include "interface/session_calls_fixture.h"
#include "platform/clock.h"
#include "quotes/chq_mgr.h"
#include "quotes/csq_mgr.h"
#include "quotes/quote_families.h"
#include "quotes/quote_sim_net.h"
#include "interface/code_info_mgr.h"
#include "sim/account_service.h"
#include "sim/business_server.h"
#include "sim/quote_server.h"
#include "sim/update_site.h"
#include "sim/web_service.h"

namespace quote_lifecycle_sim_test {

using session_calls_test::WaitUntil;
constexpr auto kBound = tavrin_test::kDeadlockBound;

// ---- The families ----------------------------------------------------------------------------

using quote_families::Family;
using quote_families::FamilyNamed;
using quote_families::kFamilies;

using tavrin_test::ThreadCount;

// Briefly spaced logins: each round and trial starts links again, paced by the calls and not by
// the spacing (a second by default).
class QuoteLifecycleTest : public session_calls_test::SessionSimTest {
protected:
    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        // Each connection of the simulator's web services ends with its answer, so that its
        // thread does not wait for a next request.
        sim_->Account()->Http().SetKeepAlive(false);
        sim_->Web()->Http().SetKeepAlive(false);
        if (sim_->Update() != nullptr) sim_->Update()->Http().SetKeepAlive(false);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        setcallback(session_calls_test::CaptureMessage);
    }

    // The client's threads: the simulator in this process serves each connection on a thread.
    int ClientThreads() { return ThreadCount() - sim_->ServingConnections(); }

    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.csqLoginFrequenceMs = 20;
        return scenario;
    }
};

// ---- Stop racing subscribes and cancels ------------------------------------------------------

// What the callbacks of one session's subscriptions saw: every call, and the calls that began
// after the stop that ended the session had returned.
struct Session {
    std::atomic<bool> ended{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
};

int CountForSession(const _tagTKMSG*, void* user) {
    auto* session = static_cast<Session*>(user);
    if (session->ended.load()) ++session->late;
    ++session->calls;
    return 0;
}

// Every slot of each family is free: ten subscriptions are taken, each delivers, and go again.
void ExpectEverySlotFree(Session& session) {
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        std::vector<int> serials;
        for (int i = 0; i < 10; ++i) {
            int err = -1;
            const int serial = family.subscribe(CountForSession, &session, &err);
            EXPECT_EQ(err, TK_SUCCESS) << "subscription " << i;
            if (err == TK_SUCCESS) serials.push_back(serial);
        }
        for (int serial : serials) EXPECT_EQ(family.cancel(serial), TK_SUCCESS);
        EXPECT_TRUE(family.registry().Empty());
    }
}

// Threads subscribe and cancel in both families while stop runs; each stop ends what they made.
// Round after round: no record is left when stop returns, the threads come back to what a quiet
// stop leaves, no callback of an ended session comes (the next session's links send everything
// they find registered), and every slot is free in the next session.
TEST_F(QuoteLifecycleTest, SubscriptionsRacingStopEndWithIt) {
    constexpr int kRounds = 6;
    constexpr int kCallersPerFamily = 3;
    std::vector<std::unique_ptr<Session>> sessions;
    sessions.push_back(std::make_unique<Session>());
    ExpectEverySlotFree(*sessions.back());
    ASSERT_EQ(stop(), TK_SUCCESS);
    sessions.back()->ended = true;
    const int baseline = ClientThreads();

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        sessions.push_back(std::make_unique<Session>());
        Session& session = *sessions.back();
        ExpectEverySlotFree(session);

        std::atomic<bool> stopped{false};
        std::atomic<int> made{0};
        std::vector<std::thread> callers;
        for (const Family& family : kFamilies) {
            for (int t = 0; t < kCallersPerFamily; ++t) {
                callers.emplace_back([&, t] {
                    // Until stop has returned, and a few calls past it.
                    for (int after = 0; after < 3;) {
                        int err = -1;
                        const int serial = family.subscribe(CountForSession, &session, &err);
                        if (err == TK_SUCCESS) {
                            ++made;
                            if ((serial + t) % 2 == 0) family.cancel(serial);
                        }
                        if (stopped.load()) ++after;
                    }
                });
            }
        }
        // The stop meets the callers in the middle of their calls.
        EXPECT_TRUE(WaitUntil([&] { return made.load() >= 12; }, 20000));
        EXPECT_EQ(stop(), TK_SUCCESS);
        session.ended = true;
        stopped = true;
        for (std::thread& caller : callers) caller.join();
        for (const Family& family : kFamilies) EXPECT_TRUE(family.registry().Empty()) << family.name;
        EXPECT_TRUE(WaitUntil([&] { return ClientThreads() <= baseline; }, 5000))
            << ClientThreads() << " threads, " << baseline << " after a quiet stop";
    }
    ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    sessions.push_back(std::make_unique<Session>());
    ExpectEverySlotFree(*sessions.back());
    for (size_t s = 0; s + 1 < sessions.size(); ++s) EXPECT_EQ(sessions[s]->late.load(), 0) << "session " << s;
}

// ---- Snapshots racing stop ---------------------------------------------------------------------

// The frequency limit's clock of both families, which can hold the calls that read it: such a call
// has passed its login check and starts the family's snapshot threads next. A family's clock is
// read under its lock, so one call of each family is held and the others queue behind it.
class HeldSnapshotClock {
public:
    HeldSnapshotClock() {
        tavrin::GetCsqMgr().SetSnapshotTickSource([this] { return Tick(); });
        tavrin::GetChqMgr().SetSnapshotTickSource([this] { return Tick(); });
    }
    ~HeldSnapshotClock() {
        Release();
        tavrin::GetCsqMgr().SetSnapshotTickSource(nullptr);
        tavrin::GetChqMgr().SetSnapshotTickSource(nullptr);
    }

    // From now on every call that reads the clock waits there until Release.
    void Hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        released_.notify_all();
    }
    int Held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    // Whether the calling thread's latest call was held; asking clears it.
    static bool TakeWasHeld() { return std::exchange(t_wasHeld, false); }

private:
    uint32_t Tick() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (holding_) {
            t_wasHeld = true;
            ++held_;
            released_.wait_for(lock, kBound, [this] { return !holding_; });
            --held_;
        }
        return tavrin::GetTickCount32();
    }

    static thread_local bool t_wasHeld;
    std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    int held_ = 0;
};

thread_local bool HeldSnapshotClock::t_wasHeld = false;

// Snapshots one call per millisecond and group (the configuration's SnapshotFrequence).
class SnapshotLifecycleTest : public QuoteLifecycleTest {
protected:
    static constexpr int kDefaultFrequenceMs = 3000;

    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = QuoteLifecycleTest::Scenario();
        scenario.snapshotFrequenceMs = 1;
        return scenario;
    }

    // The client keeps a configured frequency until a configuration names another one: the next
    // test gets the default back.
    void TearDown() override {
        Json::Value document;
        const bool read = sim_ && Json::Reader().parse(sim_->DocumentText(), document);
        EXPECT_TRUE(read);
        document["SnapshotFrequence"] = kDefaultFrequenceMs;
        QuoteLifecycleTest::TearDown();
        if (!read) return;
        const std::string text = Json::writeString(Json::StreamWriterBuilder(), document);
        EXPECT_EQ(tavrin::GetServerListMgr().ParseConfigJson(text), 0);
    }
};

// Main-callback messages that come after a stop has returned, before the next start.
std::atomic<bool> g_afterStop{false};
std::atomic<int> g_lateMessages{0};

int CountLateMessage(const _tagTKMSG*, void*) {
    if (g_afterStop.load()) ++g_lateMessages;
    return 0;
}

// Twelve threads take csq snapshots of two field groups and chq snapshots while stop runs, at a
// seeded moment 20 to 400 ms into the round. Each stop also meets one call of each family that
// passed its login check before it and goes on only once it has returned (held at the frequency
// limit's clock); in every fourth round only once the next start has returned too. Those calls
// start no thread and answer 10001001. Round after round the run flag stays down after stop, the
// threads come back to what a quiet stop leaves (no snapshot link, usage, trading-status or
// type-report thread outlives stop), and no message comes between a stop and the next start.
TEST_F(SnapshotLifecycleTest, SnapshotsRacingStopStartNoThreadAfterIt) {
    constexpr int kRounds = 16;
    constexpr int kCallers = 12;
    struct Caller {
        const char* name;
        int (*snapshot)(_tagTKDATA** out);
    };
    const Caller kSnapshots[] = {
        {"csqsnapshot NOW", [](_tagTKDATA** out) { return csqsnapshot("600000.SH", "NOW,VOLUME", "", out); }},
        {"csqsnapshot SUPINFLOW", [](_tagTKDATA** out) { return csqsnapshot("600000.SH", "SUPINFLOW", "", out); }},
        {"chqsnapshot", [](_tagTKDATA** out) { return chqsnapshot("510300.SH", "PDNUM,PAMT", "", out); }},
    };
    HeldSnapshotClock clock;
    setcallback(CountLateMessage);
    // Every thread a snapshot starts has run once before the baseline is taken.
    for (const Caller& snapshot : kSnapshots) {
        _tagTKDATA* out = nullptr;
        ASSERT_EQ(snapshot.snapshot(&out), TK_SUCCESS) << snapshot.name;
        releasedata(out);
    }
    ASSERT_EQ(stop(), TK_SUCCESS);
    const int baseline = ClientThreads();

    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> stopAfterMs(20, 400);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool heldIntoNextSession = round % 4 == 3;
        g_afterStop = false;
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        std::atomic<bool> stopped{false};
        std::mutex heldMutex;
        std::vector<std::string> heldCalls;  // name and code of each held call
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t) {
            const Caller& snapshot = kSnapshots[t % 3];
            callers.emplace_back([&, snapshot] {
                // Until the round's last stop has returned, and a few calls past it.
                for (int after = 0; after < 3;) {
                    _tagTKDATA* out = nullptr;
                    const int code = snapshot.snapshot(&out);
                    releasedata(out);
                    if (HeldSnapshotClock::TakeWasHeld()) {
                        std::lock_guard<std::mutex> lock(heldMutex);
                        heldCalls.push_back(std::string(snapshot.name) + " " + std::to_string(code));
                    }
                    if (stopped.load()) ++after;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs(random)));
        clock.Hold();
        EXPECT_TRUE(WaitUntil([&] { return clock.Held() == 2; }, 20000));
        EXPECT_EQ(stop(), TK_SUCCESS);
        g_afterStop = true;
        if (heldIntoNextSession) {
            g_afterStop = false;
            ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
            clock.Release();
            EXPECT_TRUE(WaitUntil([&] { return clock.Held() == 0; }, 20000));
            EXPECT_EQ(stop(), TK_SUCCESS);
            g_afterStop = true;
        }
        stopped = true;
        clock.Release();
        for (std::thread& caller : callers) caller.join();
        EXPECT_EQ(tavrin::LibraryRunFlag.Load(), 0) << "a thread start raised the run flag after stop";

        // One call of each family: "chqsnapshot ..." sorts first.
        std::sort(heldCalls.begin(), heldCalls.end());
        ASSERT_EQ(heldCalls.size(), 2u);
        EXPECT_EQ(heldCalls[0], "chqsnapshot " + std::to_string(TK_ERR_NOT_LOGGED_IN));
        EXPECT_EQ(heldCalls[1].rfind("csqsnapshot ", 0), 0u) << heldCalls[1];
        EXPECT_EQ(heldCalls[1].substr(heldCalls[1].rfind(' ') + 1), std::to_string(TK_ERR_NOT_LOGGED_IN))
            << heldCalls[1];
        EXPECT_TRUE(WaitUntil([&] { return ClientThreads() <= baseline; }, 5000))
            << ClientThreads() << " threads, " << baseline << " after a quiet stop";
        EXPECT_EQ(g_lateMessages.load(), 0);
        if (HasFailure()) return;
    }
}

// ---- A subscription made while a cancel empties its family --------------------------------

// A callback that can hold its first message, and counts data messages.
struct Subscriber {
    std::atomic<int> data{0};
    std::atomic<bool> holdFirst{false};
    std::atomic<bool> inFirst{false};
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
};

int Subscribed(const _tagTKMSG* message, void* user) {
    auto* subscriber = static_cast<Subscriber*>(user);
    if (message->data == nullptr) return 0;
    if (subscriber->data.fetch_add(1) == 0 && subscriber->holdFirst.load()) {
        subscriber->inFirst = true;
        std::unique_lock<std::mutex> lock(subscriber->mutex);
        subscriber->opened.wait_for(lock, kBound, [&] { return subscriber->open; });
    }
    return 0;
}

class QuoteCancelEmptiesTest : public QuoteLifecycleTest, public ::testing::WithParamInterface<const char*> {};

// The last subscription is cancelled while a new one is made, 40 times. In even trials the cancel
// has taken the old subscription out and waits for its running callback while the new one is made
// (the window between the family's "empty" and its link's stop); in odd ones both calls start
// together. Each new subscription keeps a link: a pack pushed after the cancel returned reaches it.
TEST_P(QuoteCancelEmptiesTest, SubscriptionMadeWhileACancelEmptiesTheFamilyDelivers) {
    const Family& family = FamilyNamed(GetParam());
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const bool held = trial % 2 == 0;
        Subscriber old, fresh;
        old.holdFirst = held;
        int err = -1;
        const int oldSerial = family.subscribe(Subscribed, &old, &err);
        ASSERT_EQ(err, TK_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return old.data.load() > 0; }, 20000));

        std::atomic<bool> go{false};
        auto cancel = std::async(std::launch::async, [&] {
            while (!go.load()) std::this_thread::yield();
            return family.cancel(oldSerial);
        });
        int freshSerial = -1;
        int freshErr = -1;
        if (held) {
            go = true;
            ASSERT_TRUE(WaitUntil([&] { return family.registry().Empty(); }, 20000));
            freshSerial = family.subscribe(Subscribed, &fresh, &freshErr);
            old.Release();
        } else {
            go = true;
            freshSerial = family.subscribe(Subscribed, &fresh, &freshErr);
        }
        tavrin_test::EndIfStuck(cancel.wait_for(kBound) == std::future_status::ready, "cancel");
        EXPECT_EQ(cancel.get(), TK_SUCCESS);
        ASSERT_EQ(freshErr, TK_SUCCESS);
        // Its begin pack first, then a pack pushed once the cancel has returned.
        ASSERT_TRUE(WaitUntil([&] { return fresh.data.load() >= 1; }, 20000));
        EXPECT_EQ(sim_->Quote().PushFollowing(freshSerial, 1), 1);
        EXPECT_TRUE(WaitUntil([&] { return fresh.data.load() >= 2; }, 20000));
        EXPECT_EQ(family.cancel(freshSerial), TK_SUCCESS);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(QuoteFamilies, QuoteCancelEmptiesTest, ::testing::Values("csq", "chq"));

// ---- A subscribe under way while its link's run ends -----------------------------------------

// Holds the code lookups ("Code_Type") that ask for one code at the simulator until released: a
// subscribe call of that code waits there once it has found its link running, before it is
// registered. The simulator's own handler answers them then.
class HeldCodeLookup {
public:
    HeldCodeLookup(tavrin_sim::HandlerRegistry& handlers, const std::string& code)
        : handlers_(handlers), original_(*handlers.Find("rpt", "Code_Type")) {
        // Shared with the handler, which a simulator thread may still be leaving when this ends.
        auto state = state_;
        const tavrin_sim::BusinessHandler answer = original_.handler;
        handlers_.Add(*original_.grammar, [state, answer, code](const tavrin_sim::BusinessRequest& request,
                                                                 const tavrin_sim::Market& market) {
            if (request.text.Param("secucode").find(code) != std::string::npos) state->Hold();
            return answer(request, market);
        });
    }
    ~HeldCodeLookup() {
        Release();
        handlers_.Add(*original_.grammar, original_.handler);
    }

    int Held() { return state_->Held(); }
    void Release() { state_->Release(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
        int held = 0;

        void Hold() {
            std::unique_lock<std::mutex> lock(mutex);
            ++held;
            released.wait_for(lock, kBound, [this] { return open; });
        }
        int Held() {
            std::lock_guard<std::mutex> lock(mutex);
            return held;
        }
        void Release() {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
            released.notify_all();
        }
    };

    tavrin_sim::HandlerRegistry& handlers_;
    const tavrin_sim::HandlerRegistry::Entry original_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A family with a second code to subscribe, which the first subscription does not hold.
struct SecondCode {
    const char* family;
    const char* code;
    int (*subscribe)(TKCallback callback, void* user, int* err);  // a subscription of `code`
    tavrin::CBaseThread& (*companion)();  // a thread that lives while the family has subscriptions
};

void PrintTo(const SecondCode& second, std::ostream* out) { *out << second.family; }

const SecondCode kSecondCodes[] = {
    {"csq", "000001.SZ",
     [](TKCallback callback, void* user, int* err) { return csq("000001.SZ", "NOW,VOLUME", "", callback, user, err); },
     []() -> tavrin::CBaseThread& { return tavrin::GetCsqMgr().Lease(); }},
    {"chq", "159915.SZ",
     [](TKCallback callback, void* user, int* err) { return chq("159915.SZ", "PDNUM,PAMT", "", callback, user, err); },
     []() -> tavrin::CBaseThread& { return tavrin::GetChqMgr().AccessCheck(); }},
};

// The family, and how many of the quote logins from the drop on are refused: 1, or every one (0).
class QuoteRunEndedTest : public QuoteLifecycleTest,
                          public ::testing::WithParamInterface<std::tuple<SecondCode, int>> {};

// A subscription is live while a second subscribe of the family, past its link's start, waits in
// its code lookup. The link's connection drops, the login back is refused, and the refusal's
// notice ends the live subscription. The second call then goes on: it starts the link again and
// delivers, or, when that login is refused too, fails as a subscribe does on a refused login, and
// the family's threads end with it. It never answers 0 on the ended run.
TEST_P(QuoteRunEndedTest, SubscribeWhoseRunEndedStartsTheLinkAgainOrFails) {
    const SecondCode& second = std::get<0>(GetParam());
    const int refusedLogins = std::get<1>(GetParam());
    const Family& family = FamilyNamed(second.family);
    tavrin::OverrideTiming(tavrin::Timing::NoticeSubscriptionPauseMs, 10);
    Subscriber live;
    int err = -1;
    family.subscribe(Subscribed, &live, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return live.data.load() > 0; }, 20000));

    tavrin::GetCodeInfoMgr().Clear();  // the second call looks its code up at the simulator
    HeldCodeLookup lookup(sim_->Handlers(), second.code);
    Subscriber later;
    auto call = std::async(std::launch::async, [&] {
        int code = -1;
        const int serial = second.subscribe(Subscribed, &later, &code);
        return std::make_pair(serial, code);
    });
    ASSERT_TRUE(WaitUntil([&] { return lookup.Held() == 1; }, 20000));
    tavrin_sim::Fault refusal;
    refusal.kind = tavrin_sim::FaultKind::ErrorReply;
    sim_->Faults().Add(tavrin_sim::FaultRule(tavrin_sim::kQuoteServerType, "login", refusal, refusedLogins));
    sim_->DropConnections(tavrin_sim::kQuoteServerType);
    // The refusal's notice has been acted on: it ended the live subscription.
    ASSERT_TRUE(WaitUntil([&] { return family.registry().Empty(); }, 20000));
    lookup.Release();
    tavrin_test::EndIfStuck(call.wait_for(kBound) == std::future_status::ready, second.family);
    const auto [serial, code] = call.get();
    if (refusedLogins == 1) {
        ASSERT_EQ(code, TK_SUCCESS);
        // Its begin pack, then a pack pushed once the simulator has it.
        ASSERT_TRUE(WaitUntil([&] { return later.data.load() >= 1; }, 20000)) << "answered 0 without delivering";
        EXPECT_EQ(sim_->Quote().PushFollowing(serial, 1), 1);
        EXPECT_TRUE(WaitUntil([&] { return later.data.load() >= 2; }, 20000));
        EXPECT_EQ(family.cancel(serial), TK_SUCCESS);
    } else {
        EXPECT_EQ(serial, -1);
        EXPECT_EQ(code, TK_ERR_NET_CONNECT);
        EXPECT_TRUE(family.registry().Empty());
        // The stop that the emptied family left to the call under way is not lost.
        EXPECT_FALSE(second.companion().IsStarted());
    }
    sim_->Faults().Clear();
}

INSTANTIATE_TEST_SUITE_P(QuoteFamilies, QuoteRunEndedTest,
                         ::testing::Combine(::testing::ValuesIn(kSecondCodes), ::testing::Values(1, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<SecondCode, int>>& info) {
                             return std::string(std::get<0>(info.param).family) +
                                    (std::get<1>(info.param) == 1 ? "_RestartLogsIn" : "_EveryLoginRefused");
                         });

}  // namespace quote_lifecycle_sim_test
