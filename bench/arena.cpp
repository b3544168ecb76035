// Cost of building a result record of 1e6 cells in its arena, against the floor of the same bytes
// from the heap: calloc, and malloc + memset, each followed by the same writes of every cell.
// "Cold" frees the arena's blocks to the system between iterations, so every page is fresh;
// "Warm" lets the arena reuse the blocks it kept (the normal case for repeated requests).
// Report the ratios of the medians (Arena time / Calloc time, warm and cold) from
//   bench_arena --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory_chunk_pool.h"
#include "core/result_arena.h"

namespace {

constexpr int kCodes = 1000;
constexpr int kIndicators = 1;
constexpr int kDates = 1000;
constexpr int64_t kCells = int64_t{kCodes} * kIndicators * kDates;

// The byte budget a request class gives its arena (share of text cells 0.1).
int64_t Budget() {
    float cells = static_cast<float>(kCells);
    return static_cast<int64_t>((cells + 2) * 32 + (kCodes + kIndicators + kDates) * 48 + cells * 32 * 0.1f);
}

void FillCells(_tagTKVARIENT* values) {
    for (int64_t i = 0; i < kCells; ++i) {
        values[i].vtype = TKVT_DOUBLE;
        values[i].value.doubleValue = static_cast<double>(i);
    }
}

bool CopyTexts(tavrin::clistchunkwraper& arena, TKStringArray& array, int count, const char* prefix) {
    if (!arena.AllocStrings(&array.entries, count)) return false;
    array.size = count;
    char text[32];
    for (int i = 0; i < count; ++i) {
        int length = std::snprintf(text, sizeof text, "%s%06d", prefix, i) + 1;
        if (!arena.AllocBytes(&array.entries[i].pChar, length)) return false;
        std::memcpy(array.entries[i].pChar, text, static_cast<size_t>(length));
        array.entries[i].length = length;
    }
    return true;
}

void BuildAndReleaseRecord(benchmark::State& state) {
    auto arena = tavrin::clistchunkwraper::Create(Budget());
    _tagTKDATA* record = nullptr;
    if (!arena || !arena->AllocDataHeader(&record) || !CopyTexts(*arena, record->codeArray, kCodes, "C.") ||
        !CopyTexts(*arena, record->indicatorArray, kIndicators, "I.") ||
        !CopyTexts(*arena, record->dateArray, kDates, "D.") || !arena->AllocValues(&record->valueArray, kCells)) {
        state.SkipWithError("arena allocation failed");
        return;
    }
    record->valueCount = static_cast<int>(kCells);
    FillCells(record->valueArray);
    benchmark::DoNotOptimize(record);
    arena.release();
    releasedata(record);
}

void BM_ArenaRecordWarm(benchmark::State& state) {
    BuildAndReleaseRecord(state);  // leaves the blocks kept
    for (auto _ : state) BuildAndReleaseRecord(state);
    state.SetBytesProcessed(state.iterations() * Budget());
}

void BM_ArenaRecordCold(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        tavrin::ChunkBlockPool::Instance().Trim();
        malloc_trim(0);
        state.ResumeTiming();
        BuildAndReleaseRecord(state);
    }
    state.SetBytesProcessed(state.iterations() * Budget());
}

// Floors: the same bytes from the heap, the same cell writes.
void BM_CallocSameBytes(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        state.ResumeTiming();
        void* block = std::calloc(static_cast<size_t>(Budget()), 1);
        FillCells(static_cast<_tagTKVARIENT*>(block));
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetBytesProcessed(state.iterations() * Budget());
}

void BM_MallocMemsetSameBytes(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        state.ResumeTiming();
        void* block = std::malloc(static_cast<size_t>(Budget()));
        std::memset(block, 0, static_cast<size_t>(Budget()));
        FillCells(static_cast<_tagTKVARIENT*>(block));
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetBytesProcessed(state.iterations() * Budget());
}

// The warm floor: zeroing and filling a block that is already resident.
void BM_MemsetResidentBytes(benchmark::State& state) {
    std::vector<char> block(static_cast<size_t>(Budget()));
    for (auto _ : state) {
        std::memset(block.data(), 0, block.size());
        FillCells(reinterpret_cast<_tagTKVARIENT*>(block.data()));
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(state.iterations() * Budget());
}

BENCHMARK(BM_CallocSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MallocMemsetSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemsetResidentBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArenaRecordCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArenaRecordWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
