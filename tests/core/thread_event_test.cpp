/*
 * Tests when waits on Event and CBlockEvent succeed, and how a pool passes CBlockEvents from one
 * owner to the next. An Event stays set until a wait or Reset clears it, depending on its mode,
 * while a CBlockEvent also keeps a pending mark that a wait must find to succeed. A signal meant
 * for an event's former owner must be gone when the pool hands it out again. The tests with a
 * second thread hold whichever thread gets ahead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/block_event.h"
#include "platform/event.h"
#include "thread_wait_until.h"

namespace tavrin {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing_support::WaitUntil;

TEST(Event, AutoResetWakesOneWaitPerSet) {
    Event event(EventReset::Auto);
    EXPECT_EQ(event.Wait(0), WaitResult::TimedOut);
    event.Set();
    event.Set();  // a second Set before a wait does not count twice
    EXPECT_EQ(event.Wait(0), WaitResult::Signalled);
    EXPECT_EQ(event.Wait(0), WaitResult::TimedOut);
}

TEST(Event, ManualResetStaysSetAndWakesEveryWaiter) {
    Event event(EventReset::Manual);
    std::vector<std::future<WaitResult>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::async(std::launch::async, [&event] { return event.Wait(kInfinite); }));
    }
    event.Set();
    // Collecting the results first makes sure that each waiter has returned. A Reset before that
    // could leave a late one waiting for ever.
    for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), WaitResult::Signalled);
    EXPECT_EQ(event.Wait(0), WaitResult::Signalled);
    event.Reset();
    EXPECT_EQ(event.Wait(0), WaitResult::TimedOut);
    EXPECT_TRUE(Event(EventReset::Manual, true).IsSet());
}

TEST(Event, TimedWaitLastsItsTimeOut) {
    Event event(EventReset::Auto);
    auto begin = steady_clock::now();
    EXPECT_EQ(event.Wait(30), WaitResult::TimedOut);
    EXPECT_GE(steady_clock::now() - begin, milliseconds(30));
}

TEST(Event, SignalObjectAndWaitReleasesTheMutexWhileWaiting) {
    std::mutex mutex;
    Event event(EventReset::Auto);
    std::unique_lock<std::mutex> held(mutex);
    // The mutex is locked before this thread starts, so Set cannot run until the wait below lets
    // go of it.
    auto signaller = std::async(std::launch::async, [&] {
        // Only possible while the waiter has released the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        event.Set();
    });
    EXPECT_EQ(SignalObjectAndWait(held, event, kInfinite), WaitResult::Signalled);
    EXPECT_TRUE(held.owns_lock());
    signaller.get();

    EXPECT_EQ(SignalObjectAndWait(held, event, 5), WaitResult::TimedOut);
    EXPECT_TRUE(held.owns_lock());

    held.unlock();
    // Waiting without holding the mutex fails at once and leaves it unlocked.
    EXPECT_EQ(SignalObjectAndWait(held, event, 0), WaitResult::Failed);
    EXPECT_FALSE(held.owns_lock());
}

TEST(BlockEvent, SignalBeforeWaitIsKeptForOneWait) {
    CBlockEvent event;
    EXPECT_FALSE(event.Wait(0));
    event.Signal();
    EXPECT_TRUE(event.IsSignalPending());
    EXPECT_TRUE(event.Wait(kInfinite));
    // The leftover set event has no pending mark: the next wait runs its full time-out.
    auto begin = steady_clock::now();
    EXPECT_FALSE(event.Wait(20));
    EXPECT_GE(steady_clock::now() - begin, milliseconds(20));
}

TEST(BlockEvent, SignalFromAnotherThreadWakesTheWaiter) {
    CBlockEvent event;
    auto waiter = std::async(std::launch::async, [&event] { return event.Wait(static_cast<uint32_t>(-1)); });
    event.Signal();
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(event.IsSignalPending());
}

TEST(BlockEvent, RearmDropsAPendingSignal) {
    CBlockEvent event;
    event.Signal();
    event.Rearm();
    EXPECT_FALSE(event.Wait(0));
}

TEST(BlockEvent, CloseEndsAWaitWithFalse) {
    CBlockEvent event;
    // The flag goes up just before the wait, so Close may come shortly before it or during it; the
    // result must be false either way.
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
        waiting = true;
        return event.Wait(kInfinite);
    });
    ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
    event.Close();
    EXPECT_FALSE(waiter.get());
    event.Signal();
    EXPECT_FALSE(event.Wait(0));
}

TEST(EventPool, StaleSignalNeverReachesTheNextOwner) {
    CPool<CBlockEvent> pool;
    auto event = pool.Get();
    // The raw pointer identifies the object later and lets the test signal it after ownership has
    // gone back to the pool, which keeps it alive.
    CBlockEvent* first = event.get();
    // The answer came, but the request had already given up and returns its event.
    event->Signal();
    pool.Put(event);
    EXPECT_EQ(event, nullptr);

    auto reused = pool.Get();
    ASSERT_EQ(reused.get(), first);
    EXPECT_FALSE(reused->Wait(0));

    // A late answer that lands while the event sits idle in the pool.
    pool.Put(reused);
    first->Signal();
    // This signal came after Put, so clearing the event on return alone would not be enough; it
    // must also be cleared when handed out.
    auto again = pool.Get();
    ASSERT_EQ(again.get(), first);
    EXPECT_FALSE(again->Wait(0));
}

TEST(EventPool, KeepsUpToOneMoreThanItsLimit) {
    CPool<CBlockEvent> pool;
    std::vector<std::unique_ptr<CBlockEvent>> events;
    for (int i = 0; i < 53; ++i) events.push_back(pool.Get());
    EXPECT_EQ(pool.IdleCount(), 0u);

    // Taken now because Put empties the pointer passed to it, even when the event is freed instead
    // of kept.
    CBlockEvent* oldest = events[0].get();
    for (int i = 0; i < 50; ++i) pool.Put(events[i]);
    EXPECT_EQ(pool.IdleCount(), 50u);
    pool.Put(events[50]);  // holding 50: kept
    EXPECT_EQ(pool.IdleCount(), 51u);
    pool.Put(events[51]);  // holding 51: freed
    EXPECT_EQ(events[51], nullptr);
    EXPECT_EQ(pool.IdleCount(), 51u);

    auto first = pool.Get();
    EXPECT_EQ(first.get(), oldest);  // handed out oldest first
    EXPECT_EQ(pool.IdleCount(), 50u);
}

TEST(EventPool, ProcessPoolHandsOutArmedEvents) {
    auto event = GetBlockEventPool().Get();
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(event->IsSignalPending());
    // The pool is shared by the whole process, so the event goes back without a signal left on it.
    GetBlockEventPool().Put(event);
}

}  // namespace
}  // namespace tavrin
