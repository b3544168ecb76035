// Base64 and gzip helpers against their floor over the same bytes: memcpy of the bytes for
// Base64, zlib's own inflate into a preallocated buffer for gzip. Each "Ratio" case times the
// helper and its floor in every iteration and reports helper time / floor time as "ratio".
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "core/gzip.h"
#include "core/text_helpers.h"

namespace {


std::vector<uint8_t> RandomBytes(size_t size) {
    std::mt19937 generator(7);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

// Text shaped like an answer table: codes, dates and numbers separated by commas.
std::string AnswerText(size_t size) {
    std::mt19937 generator(11);
    std::string text;
    text.reserve(size + 64);
    while (text.size() < size) {
        text += "60" + std::to_string(generator() % 10000) + ".SH,2024/" + std::to_string(generator() % 12 + 1) +
                "/" + std::to_string(generator() % 28 + 1) + "," + std::to_string(generator() % 100000) + "." +
                std::to_string(generator() % 100) + ";";
    }
    text.resize(size);
    return text;
}

std::string GzipOf(const std::string& plain) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, plain.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// ---- The measured operations --------------------------------------------------------------

struct Base64Case {
    explicit Base64Case(size_t size)
        : bytes(RandomBytes(size)),
          text(tavrin::Base64EncodeToString(bytes.data(), static_cast<int>(bytes.size()))),
          textOut(text.size()),
          bytesOut(bytes.size()) {}

    void Encode() {
        int capacity = static_cast<int>(textOut.size());
        tavrin::Base64Encode(bytes.data(), static_cast<int>(bytes.size()), textOut.data(), capacity);
        benchmark::DoNotOptimize(textOut.data());
    }
    void Decode() {
        int capacity = static_cast<int>(bytesOut.size());
        tavrin::Base64Decode(text.data(), static_cast<int>(text.size()), bytesOut.data(), capacity);
        benchmark::DoNotOptimize(bytesOut.data());
    }
    void DecodeToBuffer() {
        int length = 0;
        auto buffer = tavrin::Base64DecodeToBuffer(text, length);
        benchmark::DoNotOptimize(buffer.get());
    }
    // The floor: moving the encoded text, or the decoded bytes, once.
    void CopyText() {
        std::memcpy(textOut.data(), text.data(), text.size());
        benchmark::DoNotOptimize(textOut.data());
    }
    void CopyBytes() {
        std::memcpy(bytesOut.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(bytesOut.data());
    }

    std::vector<uint8_t> bytes;
    std::string text;
    std::vector<char> textOut;
    std::vector<uint8_t> bytesOut;
};

struct GzipCase {
    explicit GzipCase(size_t size) : plain(AnswerText(size)), gz(GzipOf(plain)), out(size + 1) {}

    void Helper() {
        size_t capacity = out.size();
        const int code = tavrin::GzipDecompress(out.data(), capacity, gz.data(), gz.size());
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(out.data());
    }
    void RawZlib() {
        z_stream stream{};
        inflateInit2(&stream, 31);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
        stream.avail_in = static_cast<uInt>(gz.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int code = inflate(&stream, Z_FINISH);
        inflateEnd(&stream);
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(out.data());
    }

    std::string plain;
    std::string gz;
    std::vector<char> out;
};

template <typename Case, typename Measured, typename Floor>
void RunRatio(benchmark::State& state, Case& c, Measured measured, Floor floor, int64_t bytesPerIteration) {
    tavrin_bench::TimeAgainstFloor(state, [&] { (c.*measured)(); }, [&] { (c.*floor)(); });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytesPerIteration);
}

template <typename Case, typename Operation>
void RunAlone(benchmark::State& state, Case& c, Operation operation, int64_t bytesPerIteration) {
    for (auto _ : state) (c.*operation)();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytesPerIteration);
}

// ---- Base64 ---------------------------------------------------------------------------------

void BM_Base64Encode_Helper(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunAlone(state, c, &Base64Case::Encode, state.range(0));
}
void BM_Base64Encode_Memcpy(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunAlone(state, c, &Base64Case::CopyText, state.range(0));
}
void BM_Base64Encode_Ratio(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunRatio(state, c, &Base64Case::Encode, &Base64Case::CopyText, state.range(0));
}

void BM_Base64Decode_Helper(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunAlone(state, c, &Base64Case::Decode, state.range(0));
}
void BM_Base64Decode_Memcpy(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunAlone(state, c, &Base64Case::CopyBytes, state.range(0));
}
void BM_Base64Decode_Ratio(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunRatio(state, c, &Base64Case::Decode, &Base64Case::CopyBytes, state.range(0));
}
// What the file readers call: a fresh buffer per text.
void BM_Base64DecodeToBuffer_Ratio(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunRatio(state, c, &Base64Case::DecodeToBuffer, &Base64Case::CopyBytes, state.range(0));
}

// ---- Gzip -----------------------------------------------------------------------------------

void BM_GzipInflate_Helper(benchmark::State& state) {
    GzipCase c(static_cast<size_t>(state.range(0)));
    RunAlone(state, c, &GzipCase::Helper, state.range(0));
}
void BM_GzipInflate_RawZlib(benchmark::State& state) {
    GzipCase c(static_cast<size_t>(state.range(0)));
    RunAlone(state, c, &GzipCase::RawZlib, state.range(0));
}
void BM_GzipInflate_Ratio(benchmark::State& state) {
    GzipCase c(static_cast<size_t>(state.range(0)));
    RunRatio(state, c, &GzipCase::Helper, &GzipCase::RawZlib, state.range(0));
}

constexpr int64_t kSmall = 4 * 1024;
constexpr int64_t kLarge = 1024 * 1024;

BENCHMARK(BM_Base64Encode_Helper)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Encode_Memcpy)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Encode_Ratio)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Decode_Helper)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Decode_Memcpy)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Decode_Ratio)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64DecodeToBuffer_Ratio)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_GzipInflate_Helper)->Arg(64 * 1024)->Arg(4 * kLarge);
BENCHMARK(BM_GzipInflate_RawZlib)->Arg(64 * 1024)->Arg(4 * kLarge);
BENCHMARK(BM_GzipInflate_Ratio)->Arg(64 * 1024)->Arg(4 * kLarge);

}  // namespace
