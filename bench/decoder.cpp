// The answer decoder filling a result record, against memcpy of the same inflated body bytes.
// Bodies: 1e6 and 1e7 double cells (10 columns x 1e5 or 1e6 rows, the argument) and 1e5 and 1e6
// text cells (10 x 1e4 or 1e5).
// "Warm" reuses one arena (Reset between answers), filled once before timing starts so that its
// pages are resident; "Cold" creates the arena per answer, as a request does, so its fresh pages
// are paid for. Each "Ratio" case times the decode and the
// memcpy in every iteration and reports decode time / memcpy time as "ratio".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "interface/answer_decoder.h"

namespace {

using namespace tavrin;

constexpr int kColumns = 10;

template <typename T>
void PutLe(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

void PutText(std::string& out, const std::string& text) {
    uint32_t n = static_cast<uint32_t>(text.size());
    while (n >= 0x80) {
        out.push_back(static_cast<char>(0x80 | (n & 0x7F)));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
    out += text;
}

// One block of `rows` rows of kColumns columns of one wire type.
std::string MakeBody(int wireType, int rows) {
    std::mt19937 generator(5);
    std::string descriptors;
    for (int c = 0; c < kColumns; ++c) {
        PutText(descriptors, "COL" + std::to_string(c));
        descriptors.push_back(static_cast<char>(wireType));
    }
    std::string inner;
    PutText(inner, "bench");
    PutLe<int16_t>(inner, static_cast<int16_t>(descriptors.size()));
    inner += descriptors;
    for (int i = 0; i < rows * kColumns; ++i) {
        if (wireType == kWireDouble) {
            PutLe<double>(inner, static_cast<double>(generator() % 1000000) / 100.0);
        } else {
            PutText(inner, std::to_string(600000 + generator() % 100000) + (i % 2 ? ".SH" : ".SZ-name"));
        }
    }
    std::string body(kAnswerHeadBytes, '\0');
    PutLe<int64_t>(body, static_cast<int64_t>(inner.size()));
    return body + inner;
}

struct DecodeCase {
    DecodeCase(int wireType, int rows)
        : body(MakeBody(wireType, rows)),
          copy(body.size()),
          cells(static_cast<int64_t>(rows) * kColumns),
          budget(ResultBudget(1, kColumns, rows, wireType == kWireDouble ? 0.0f : 1.0f)),
          warmArena(clistchunkwraper::Create(budget)) {
        for (int c = 0; c < kColumns; ++c) indicators.push_back("COL" + std::to_string(c));
        for (int r = 0; r < rows; ++r) dates.push_back(std::to_string(20000000 + r));
    }

    // What a request kind's ParseAnswer does: header, string arrays, values to be written whole,
    // then every value of the block.
    void DecodeInto(clistchunkwraper& arena) {
        _tagTKDATA* record = nullptr;
        _tagTKVARIENT* values = nullptr;
        if (!arena.AllocDataHeader(&record) || CopyStringArray(arena, record->codeArray, codes) != 0 ||
            CopyStringArray(arena, record->indicatorArray, indicators) != 0 ||
            CopyStringArray(arena, record->dateArray, dates) != 0 || !arena.AllocValuesForWrite(&values, cells)) {
            std::abort();
        }
        record->valueArray = values;
        record->valueCount = static_cast<int>(cells);
        int64_t position = kAnswerHeadBytes;
        AnswerBlock block;
        if (ReadAnswerBlockHead(body.data(), static_cast<int64_t>(body.size()), position, block) != 0) std::abort();
        if (ReadAnswerRows(arena, body.data(), position, block, values, cells) != 0) std::abort();
        benchmark::DoNotOptimize(record);
    }

    void DecodeWarm() {
        warmArena->Reset();
        DecodeInto(*warmArena);
    }
    void DecodeCold() {
        auto arena = clistchunkwraper::Create(budget);
        DecodeInto(*arena);
    }
    // The floor: moving the inflated body once.
    void Copy() {
        std::memcpy(copy.data(), body.data(), body.size());
        benchmark::DoNotOptimize(copy.data());
    }

    std::string body;
    std::vector<char> copy;
    int64_t cells;
    int64_t budget;
    std::unique_ptr<clistchunkwraper> warmArena;
    std::vector<std::string> codes{"600000.SH"};
    std::vector<std::string> indicators;
    std::vector<std::string> dates;
};

template <typename Operation>
void RunRatio(benchmark::State& state, DecodeCase& c, Operation measured) {
    tavrin_bench::TimeAgainstFloor(state, [&] { (c.*measured)(); }, [&] { c.Copy(); });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.body.size()));
}

template <typename Operation>
void RunAlone(benchmark::State& state, DecodeCase& c, Operation operation) {
    for (auto _ : state) (c.*operation)();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.body.size()));
}


void BM_DecodeDoubles_Memcpy(benchmark::State& state) {
    DecodeCase c(kWireDouble, static_cast<int>(state.range(0)));
    RunAlone(state, c, &DecodeCase::Copy);
}
void BM_DecodeDoubles_Warm(benchmark::State& state) {
    DecodeCase c(kWireDouble, static_cast<int>(state.range(0)));
    c.DecodeWarm();
    RunAlone(state, c, &DecodeCase::DecodeWarm);
}
void BM_DecodeDoubles_WarmRatio(benchmark::State& state) {
    DecodeCase c(kWireDouble, static_cast<int>(state.range(0)));
    c.DecodeWarm();
    RunRatio(state, c, &DecodeCase::DecodeWarm);
}
void BM_DecodeDoubles_ColdRatio(benchmark::State& state) {
    DecodeCase c(kWireDouble, static_cast<int>(state.range(0)));
    RunRatio(state, c, &DecodeCase::DecodeCold);
}

void BM_DecodeTexts_Memcpy(benchmark::State& state) {
    DecodeCase c(kWireUtf8, static_cast<int>(state.range(0)));
    RunAlone(state, c, &DecodeCase::Copy);
}
void BM_DecodeTexts_Warm(benchmark::State& state) {
    DecodeCase c(kWireUtf8, static_cast<int>(state.range(0)));
    c.DecodeWarm();
    RunAlone(state, c, &DecodeCase::DecodeWarm);
}
void BM_DecodeTexts_WarmRatio(benchmark::State& state) {
    DecodeCase c(kWireUtf8, static_cast<int>(state.range(0)));
    c.DecodeWarm();
    RunRatio(state, c, &DecodeCase::DecodeWarm);
}
void BM_DecodeTexts_ColdRatio(benchmark::State& state) {
    DecodeCase c(kWireUtf8, static_cast<int>(state.range(0)));
    RunRatio(state, c, &DecodeCase::DecodeCold);
}

BENCHMARK(BM_DecodeDoubles_Memcpy)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDoubles_Warm)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDoubles_WarmRatio)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDoubles_ColdRatio)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTexts_Memcpy)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTexts_Warm)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTexts_WarmRatio)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTexts_ColdRatio)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
