// The ratio every benchmark reports: a stage against its floor, timed over the same bytes in the
// same iteration so that both see the same cache and page state.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

namespace tavrin_bench {

// CPU time of the calling thread, in seconds.
inline double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU time of every thread of the process, in seconds.
inline double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `measured` then `floor` in each iteration and sets the counter "ratio" to measured time /
// floor time (wall) and "cpu_ratio" to the same for the calling thread's CPU time; "stage_ms",
// "floor_ms", "stage_cpu_ms" and "floor_cpu_ms" give the averages per iteration.
// With `processCpu`, "process_cpu_ratio" counts every thread of the process as well, with
// "stage_process_cpu_ms" and "floor_process_cpu_ms" beside it (work a stage hands to a thread of its
// own shows there, and so does whatever else the process runs meanwhile, a peer thread included);
// off by default, since reading that clock is a system call that would weigh on stages of
// microseconds. The iteration time (both together) is also set, for cases that UseManualTime.
template <typename Measured, typename Floor>
void TimeAgainstFloor(benchmark::State& state, Measured measured, Floor floor, bool processCpu = false) {
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> measuredTime{0};
    std::chrono::duration<double> floorTime{0};
    double measuredCpu = 0;
    double floorCpu = 0;
    double measuredProcessCpu = 0;
    double floorProcessCpu = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double cpuStart = ThreadCpuSeconds();
        const double processStart = processCpu ? ProcessCpuSeconds() : 0;
        measured();
        const auto middle = Clock::now();
        const double cpuMiddle = ThreadCpuSeconds();
        const double processMiddle = processCpu ? ProcessCpuSeconds() : 0;
        floor();
        const auto end = Clock::now();
        const double cpuEnd = ThreadCpuSeconds();
        const double processEnd = processCpu ? ProcessCpuSeconds() : 0;
        measuredTime += middle - start;
        floorTime += end - middle;
        measuredCpu += cpuMiddle - cpuStart;
        floorCpu += cpuEnd - cpuMiddle;
        measuredProcessCpu += processMiddle - processStart;
        floorProcessCpu += processEnd - processMiddle;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ratio"] = measuredTime.count() / floorTime.count();
    state.counters["cpu_ratio"] = floorCpu > 0 ? measuredCpu / floorCpu : 0;
    if (processCpu) {
        state.counters["process_cpu_ratio"] = floorProcessCpu > 0 ? measuredProcessCpu / floorProcessCpu : 0;
        state.counters["stage_process_cpu_ms"] = measuredProcessCpu * 1e3 / iterations;
        state.counters["floor_process_cpu_ms"] = floorProcessCpu * 1e3 / iterations;
    }
    state.counters["stage_ms"] = measuredTime.count() * 1e3 / iterations;
    state.counters["floor_ms"] = floorTime.count() * 1e3 / iterations;
    state.counters["stage_cpu_ms"] = measuredCpu * 1e3 / iterations;
    state.counters["floor_cpu_ms"] = floorCpu * 1e3 / iterations;
}

}  // namespace tavrin_bench
