// Hand-written AES-CFB and MD5 against OpenSSL's EVP on the same bytes. The "Ratio" cases time
// both in each iteration and report hand-written time / OpenSSL time as the counter "ratio".
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/ratio.h"
#include "core/md5.h"
#include "core/rijndael.h"

namespace {

// The fixed seed yields the same bytes in each run, so cases of equal size work on equal input.
std::vector<uint8_t> Data(size_t size) {
    std::mt19937 generator(42);
    std::vector<uint8_t> bytes(size);
    // Each 32-bit draw gives one byte, its low eight bits: 0x12345678 would become 0x78.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

// Thirty-two bytes make a 256-bit key. The size must agree with both the length passed to MakeKey
// and the choice of EVP_aes_256_cfb128.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// CFB takes an initialisation vector of one AES block, 16 bytes, and both sides start from this
// one.
const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The cipher object and its key are set up anew in each call, so key set-up is part of the
// measured time, as it is in OpenSslCfb. The callers size out to in.size() beforehand.
void HandwrittenCfb(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    tavrin::CERijndael aes;
    aes.MakeKey(kKey, kIv, 32);
    aes.Encrypt(in.data(), out.data(), in.size(), tavrin::kCipherCfb);
}

void OpenSslCfb(EVP_CIPHER_CTX* context, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    int written = 0;
    // Initialising again restarts the chain from kIv. Without it the reused context would carry on
    // from the end of the previous message.
    EVP_EncryptInit_ex2(context, EVP_aes_256_cfb128(), kKey, kIv, nullptr);
    // CFB works as a stream, so this one update writes as many bytes as it reads and no final call
    // for padding is needed.
    EVP_EncryptUpdate(context, out.data(), &written, in.data(), static_cast<int>(in.size()));
}

// The result is a returned string, so making that string counts in the time, while OpenSslMd5
// leaves raw bytes in the caller's array.
void HandwrittenMd5(const std::vector<uint8_t>& in, std::string& digest) {
    digest = tavrin::Md5Hex(in.data(), static_cast<int>(in.size()));
}

void OpenSslMd5(const std::vector<uint8_t>& in, unsigned char* digest) {
    unsigned int length = 0;
    EVP_Digest(in.data(), in.size(), digest, &length, EVP_md5(), nullptr);
}

using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

void BM_AesCfb_Handwritten(benchmark::State& state) {
    const auto in = Data(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        HandwrittenCfb(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AesCfb_OpenSsl(benchmark::State& state) {
    const auto in = Data(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(in.size());
    // The context is allocated once, outside the timed loop, and freed on return. Only the
    // initialisation and the encryption inside OpenSslCfb are repeated.
    ContextPtr context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    for (auto _ : state) {
        OpenSslCfb(context.get(), in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AesCfb_Ratio(benchmark::State& state) {
    const auto in = Data(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(in.size());
    ContextPtr context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    tavrin_bench::TimeAgainstFloor(
        state,
        [&] {
            HandwrittenCfb(in, out);
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            OpenSslCfb(context.get(), in, out);
            benchmark::DoNotOptimize(out.data());
        });
}

void BM_Md5_Handwritten(benchmark::State& state) {
    const auto in = Data(static_cast<size_t>(state.range(0)));
    std::string digest;
    for (auto _ : state) {
        HandwrittenMd5(in, digest);
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Md5_OpenSsl(benchmark::State& state) {
    const auto in = Data(static_cast<size_t>(state.range(0)));
    // Sized for the longest digest EVP can produce; MD5 fills only the first 16 bytes.
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        OpenSslMd5(in, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Md5_Ratio(benchmark::State& state) {
    const auto in = Data(static_cast<size_t>(state.range(0)));
    std::string handDigest;
    unsigned char digest[EVP_MAX_MD_SIZE];
    tavrin_bench::TimeAgainstFloor(
        state,
        [&] {
            HandwrittenMd5(in, handDigest);
            benchmark::DoNotOptimize(handDigest.data());
        },
        [&] {
            OpenSslMd5(in, digest);
            benchmark::DoNotOptimize(digest);
        });
}

// 4 KiB is a configuration file; 1 MiB shows the steady throughput.
BENCHMARK(BM_AesCfb_Handwritten)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_AesCfb_OpenSsl)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_AesCfb_Ratio)->Arg(4096)->Arg(1 << 20)->UseManualTime();
// MD5 works in 64-byte blocks and adds a padding block to whole ones: 4096 bytes take 64 + 1 = 65
// blocks and 1 << 20 bytes take 16385, so fixed costs per call weigh far more in the small case.
BENCHMARK(BM_Md5_Handwritten)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Md5_OpenSsl)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Md5_Ratio)->Arg(4096)->Arg(1 << 20)->UseManualTime();

}  // namespace
