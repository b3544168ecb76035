// The lifecycle of the real-time quote families against the simulator: subscriptions that race
// stop end with it (no record, no decode thread, no callback of an earlier session; every slot free
// in the next), and a subscription made while another thread's cancel empties its family keeps its
// link and delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deadlock_bound.h"
#include "thread_count.h"
#include "interface/session_calls_fixture.h"
#include "quotes/chq_mgr.h"
#include "quotes/csq_mgr.h"
#include "quotes/quote_families.h"
#include "quotes/quote_sim_net.h"
#include "sim/account_service.h"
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

}  // namespace quote_lifecycle_sim_test
