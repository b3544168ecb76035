#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "core/base_thread.h"
#include "core/block_queue.h"
#include "thread_wait_until.h"

namespace tavrin {
namespace {

using testing_support::WaitUntil;

TEST(BlockQueue, PopsInPushOrderWithTheCountLeft) {
    CBlockQueue<int> queue;
    for (int item : {7, 8, 9}) queue.Push(item);
    int item = 0;
    EXPECT_EQ(queue.Pop(item), 2);
    EXPECT_EQ(item, 7);
    EXPECT_EQ(queue.Pop(item), 1);
    EXPECT_EQ(item, 8);
    EXPECT_EQ(queue.Pop(item), 0);
    EXPECT_EQ(item, 9);
}

TEST(BlockQueue, InactiveQueueKeepsItsItemsUntilActivated) {
    CBlockQueue<int> queue;
    queue.Deactivate();
    queue.Push(5);  // still queued while inactive
    int item = -999;
    EXPECT_EQ(queue.Pop(item), -1);
    EXPECT_EQ(item, -999);

    queue.Activate();
    EXPECT_EQ(queue.Pop(item), 0);
    EXPECT_EQ(item, 5);
}

TEST(BlockQueue, TakeAllHandsOverEverythingInOrder) {
    CBlockQueue<std::string> queue;
    std::deque<std::string> taken{"stale"};
    EXPECT_EQ(queue.TakeAll(taken), 0);
    EXPECT_TRUE(taken.empty());

    queue.Deactivate();  // TakeAll ignores the active flag
    for (const char* text : {"a", "b", "c"}) queue.Push(text);
    taken = {"stale"};
    EXPECT_EQ(queue.TakeAll(taken), 3);
    EXPECT_EQ(taken, (std::deque<std::string>{"a", "b", "c"}));
    std::deque<std::string> rest;
    EXPECT_EQ(queue.TakeAll(rest), 0);
}

TEST(BlockQueue, BlockedPopEndsOnPushOrDeactivate) {
    CBlockQueue<int> queue;
    int item = 0;
    auto pushed = std::async(std::launch::async, [&] { return queue.Pop(item); });
    queue.Push(42);
    EXPECT_EQ(pushed.get(), 0);
    EXPECT_EQ(item, 42);

    // The event is still set from a push whose item is gone: the pop must wait again, not invent one.
    queue.Push(1);
    EXPECT_EQ(queue.Pop(item), 0);
    item = -999;
    auto stopped = std::async(std::launch::async, [&] { return queue.Pop(item); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    queue.Deactivate();
    EXPECT_EQ(stopped.get(), -1);
    EXPECT_EQ(item, -999);
}

// PushAll appends a run in order; PopAll takes everything queued at once, waits (spinning first)
// while the queue is empty and ends with -1, taking nothing, once it is inactive.
TEST(BlockQueue, PopAllTakesEveryItemInPushOrder) {
    CBlockQueue<int> queue;
    queue.SetSpinBeforeWait(std::chrono::microseconds(50));
    queue.Push(1);
    queue.PushAll(std::vector<int>{2, 3, 4});
    std::deque<int> taken{99};
    EXPECT_EQ(queue.PopAll(taken), 4);
    EXPECT_EQ(taken, (std::deque<int>{1, 2, 3, 4}));
    EXPECT_EQ(queue.Size(), 0);

    auto woken = std::async(std::launch::async, [&] { return queue.PopAll(taken); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    queue.PushAll(std::vector<int>{5, 6});
    EXPECT_EQ(woken.get(), 2);
    EXPECT_EQ(taken, (std::deque<int>{5, 6}));

    auto stopped = std::async(std::launch::async, [&] { return queue.PopAll(taken); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    queue.Deactivate();
    EXPECT_EQ(stopped.get(), -1);
    EXPECT_TRUE(taken.empty());
    queue.PushAll(std::vector<int>{7});  // kept while inactive, not taken
    EXPECT_EQ(queue.PopAll(taken), -1);
    EXPECT_EQ(queue.Size(), 1);
}

// A spinning pop takes an item pushed during its spin or after it has gone to sleep, and ends
// with -1 on a deactivation at once, however long the spin.
TEST(BlockQueue, SpinningPopTakesItemsAndEndsOnDeactivate) {
    for (const auto spin : {std::chrono::microseconds(50), std::chrono::microseconds(5000000)}) {
        SCOPED_TRACE(spin.count());
        CBlockQueue<int> queue;
        queue.SetSpinBeforeWait(spin);
        int item = 0;
        auto popped = std::async(std::launch::async, [&] { return queue.Pop(item); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        queue.Push(42);
        EXPECT_EQ(popped.get(), 0);
        EXPECT_EQ(item, 42);

        item = -999;
        auto stopped = std::async(std::launch::async, [&] { return queue.Pop(item); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        queue.Deactivate();
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        EXPECT_EQ(stopped.get(), -1);
        EXPECT_EQ(item, -999);
    }
}

// RemoveIf shows every item once, front to back, takes out the ones picked and keeps the rest in
// their order, also for a chooser that picks by what it has seen before.
TEST(BlockQueue, RemoveIfTakesOutThePickedItemsAndKeepsTheRestInOrder) {
    CBlockQueue<int> queue;
    for (int item = 1; item <= 8; ++item) queue.Push(item);
    std::vector<int> seen;
    bool pastSix = false;
    EXPECT_EQ(queue.RemoveIf([&](const int& item) {
        seen.push_back(item);
        pastSix = pastSix || item == 6;
        return !pastSix && item % 2 == 0;
    }), 2);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(queue.Size(), 6);
    std::deque<int> rest;
    EXPECT_EQ(queue.TakeAll(rest), 6);
    EXPECT_EQ(rest, (std::deque<int>{1, 3, 5, 6, 7, 8}));
    EXPECT_EQ(queue.RemoveIf([](const int&) { return true; }), 0);
}

// WaitForItem takes nothing: it ends once an item is queued (at once when one is), when its time
// has passed, or with false when the queue is deactivated.
TEST(BlockQueue, WaitForItemEndsOnAnItemItsTimeOrDeactivate) {
    CBlockQueue<int> queue;
    EXPECT_FALSE(queue.WaitForItem(20));
    auto arrived = std::async(std::launch::async, [&] { return queue.WaitForItem(600000); });
    queue.Push(42);
    EXPECT_TRUE(arrived.get());
    EXPECT_TRUE(queue.WaitForItem(0));
    int item = 0;
    EXPECT_EQ(queue.Pop(item), 0);
    EXPECT_EQ(item, 42);

    auto stopped = std::async(std::launch::async, [&] { return queue.WaitForItem(600000); });
    queue.Deactivate();
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
}

// The consumer pattern of the library: a worker pops until its stop request deactivates the queue.
class Consumer : public CBaseThread {
public:
    CBlockQueue<int> queue;
    std::vector<int> received;  // written by the consumer; read after the join
    std::atomic<size_t> receivedCount{0};

    int StopMe() override {
        int previous = CBaseThread::StopMe();
        queue.Deactivate();
        return previous;
    }

protected:
    unsigned DoThreadProc() override {
        queue.Activate();
        while (!IsStop()) {
            int item = 0;  // no producer sends 0
            if (queue.Pop(item) < 0 || item == 0) continue;
            received.push_back(item);
            ++receivedCount;
        }
        return 0;
    }
};

TEST(BlockQueue, ConsumerDrainsFourProducersAndEndsOnStop) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    constexpr int kProducerBase = 100000;
    Consumer consumer;
    ASSERT_EQ(consumer.ThreadStart(), 0);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&consumer, p] {
            for (int i = 1; i <= kPerProducer; ++i) consumer.queue.Push(p * kProducerBase + i);
        });
    }
    for (auto& producer : producers) producer.join();
    ASSERT_TRUE(WaitUntil([&] { return consumer.receivedCount.load() == kProducers * kPerProducer; }));

    // The consumer now blocks in Pop without limit: only the stop request's deactivation ends it.
    consumer.StopMe();
    ASSERT_TRUE(WaitUntil([&] { return !consumer.IsStarted(); }));
    consumer.WaitThreadStop();

    std::vector<int> lastSeen(kProducers, 0);
    for (int item : consumer.received) {
        int producer = item / kProducerBase;
        int sequence = item % kProducerBase;
        ASSERT_EQ(sequence, lastSeen[producer] + 1) << "producer " << producer;
        lastSeen[producer] = sequence;
    }
    EXPECT_EQ(lastSeen, std::vector<int>(kProducers, kPerProducer));
}

}  // namespace
}  // namespace tavrin
