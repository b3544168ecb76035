// Hand-off rate of CBlockQueue between a producer and one consumer thread, against its floor: the
// same hand-off through a bare mutex, condition variable and deque. Report the ratio of the medians
// (BlockQueue time / BareMutexCondvar time) from
//   bench_block_queue --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/block_queue.h"

namespace {

constexpr int kBatch = 4096;
constexpr int kStopItem = -1;

// The floor: what any blocking hand-off needs at least.
class BareQueue {
public:
    void Push(int item) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(item);
            wake = consumerWaiting_;
        }
        if (wake) arrived_.notify_one();  // no system call while the consumer is busy
    }
    int Pop(int& item) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (items_.empty()) {
            consumerWaiting_ = true;
            arrived_.wait(lock);
            consumerWaiting_ = false;
        }
        item = items_.front();
        items_.pop_front();
        return static_cast<int>(items_.size());
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<int> items_;
    bool consumerWaiting_ = false;
};

// Each iteration hands kBatch items to the consumer and waits until it has taken them all.
template <typename Queue>
void HandOff(benchmark::State& state) {
    Queue queue;
    std::atomic<long> consumed{0};
    std::thread consumer([&] {  // the one consumer thread
        int item = 0;
        while (queue.Pop(item) >= 0 && item != kStopItem) consumed.fetch_add(1, std::memory_order_release);
    });
    long handed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) queue.Push(i);
        handed += kBatch;
        while (consumed.load(std::memory_order_acquire) != handed) std::this_thread::yield();
    }
    queue.Push(kStopItem);
    consumer.join();
    state.SetItemsProcessed(handed);
}

void BM_BlockQueueHandOff(benchmark::State& state) { HandOff<tavrin::CBlockQueue<int>>(state); }
void BM_BareMutexCondvarHandOff(benchmark::State& state) { HandOff<BareQueue>(state); }

BENCHMARK(BM_BareMutexCondvarHandOff)->UseRealTime();
BENCHMARK(BM_BlockQueueHandOff)->UseRealTime();

}  // namespace
