// The ratio every benchmark reports: a stage against its floor, timed over the same bytes in the
// same iteration so that both see the same cache and page state.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace tavrin_bench {

// Runs `measured` then `floor` in each iteration and sets the counter "ratio" to measured time /
// floor time. The iteration time (both together) is also set, for cases that UseManualTime.
template <typename Measured, typename Floor>
void TimeAgainstFloor(benchmark::State& state, Measured measured, Floor floor) {
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> measuredTime{0};
    std::chrono::duration<double> floorTime{0};
    for (auto _ : state) {
        const auto start = Clock::now();
        measured();
        const auto middle = Clock::now();
        floor();
        const auto end = Clock::now();
        measuredTime += middle - start;
        floorTime += end - middle;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["ratio"] = measuredTime.count() / floorTime.count();
}

}  // namespace tavrin_bench
