// Quote pushes over loopback: the same kind of stream as bench/quote_push.cpp (200 push blocks of 1
// or 10 codes, or of every share the simulator has (21, argument 0); gzip or zlib; begin packs only,
// or one begin pack and following packs), sent on the quote connection of a real csq subscription
// by the in-process simulator, timed from the send until the subscription's callback has seen the
// last block (connection thread, frame reader, queue, decode thread, callback). The floor sends the
// same bytes over a plain loopback connection to a thread that reads them in 64 KiB reads and
// inflates each body as soon as it is whole with the decoder's own inflater (one reused
// decompressor, a warm buffer). Both sides' work is on other threads than the caller's, so
// "process_cpu_ratio" compares the process's CPU time (the simulator only writes the pre-built
// bytes, as the floor's sender does). IdleSubscription gives the CPU one subscription costs while
// nothing comes (its floor is none).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio.h"
#include "bench/sim_side.h"
#include "interface/TavrinAPI.h"
#include "quotes/inflate_block.h"
#include "quotes/quote_frames.h"
#include "session/server_types.h"
#include "sim/quote_server.h"
#include "tests/sim_settings.h"

namespace {

constexpr int kFramesPerRun = 200;
constexpr size_t kReadBytes = 64 << 10;

std::atomic<int> g_delivered{0};

int CountBlock(const _tagTKMSG* message, void* user) {
    if (message->data != nullptr) *static_cast<double*>(user) += message->data->valueArray[0].value.floatValue;
    g_delivered.fetch_add(1, std::memory_order_release);
    return 0;
}

struct Stream {
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> bodies;  // offset and length of each body in `bytes`
};

// Packs of every code of the subscription, as the simulator builds them: begin packs only, or one
// begin pack followed by following packs whose price moves.
Stream BuildStream(const tavrin_sim::QuoteServer::Subscription& subscription, uint8_t compress, bool following) {
    const auto& securities = tavrin_sim::Market::Default().Securities();
    Stream stream;
    for (int f = 0; f < kFramesPerRun; ++f) {
        const bool begin = f == 0 || !following;
        std::vector<tavrin_sim::SimPushRecord> records;
        for (int64_t key : subscription.keys) {
            tavrin_sim::SimPushRecord record;
            record.key = key;
            record.mask = (int64_t(1) << subscription.ids.size()) - 1;
            const double price = securities.front().basePrice + (begin ? 0 : 0.01 * (f % 50));
            for (int16_t id : subscription.ids) {
                record.values += tavrin_sim::QuoteCell(tavrin_sim::QuoteFieldWireType(id), price);
            }
            records.push_back(record);
        }
        const std::string body = tavrin_sim::BuildQuotePushBody(begin, subscription.ids, records);
        const std::string frame =
            tavrin_sim::BuildQuoteReply(subscription.msgType, subscription.serialId, body, compress);
        stream.bodies.emplace_back(stream.bytes.size() + tavrin::kQuoteRspHeadBytes,
                                   frame.size() - tavrin::kQuoteRspHeadBytes);
        stream.bytes += frame;
    }
    return stream;
}

// The floor's receiving side: a loopback connection whose reader thread takes 64 KiB reads and
// inflates every body of the stream once it is whole, then reports the round done.
class FloorReceiver {
public:
    FloorReceiver(const Stream& stream, uint8_t compress) : stream_(stream), compress_(compress) {
        tavrin_bench::ConnectLoopbackPair(sender_, receiver_);
        received_.reset(new char[stream_.bytes.size()]);
        std::memset(received_.get(), 0, stream_.bytes.size());
        thread_ = std::thread([this] { Run(); });
    }
    ~FloorReceiver() {
        ::shutdown(sender_, SHUT_RDWR);
        ::close(sender_);
        thread_.join();
        ::close(receiver_);
    }

    void Round() {
        const int target = rounds_.load() + 1;
        if (!tavrin_bench::WriteAll(sender_, stream_.bytes.data(), stream_.bytes.size())) std::abort();
        while (rounds_.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }

private:
    void Run() {
        while (true) {
            size_t filled = 0;
            size_t next = 0;
            while (next < stream_.bodies.size()) {
                const size_t want = std::min(kReadBytes, stream_.bytes.size() - filled);
                const ssize_t got = ::recv(receiver_, received_.get() + filled, want, 0);
                if (got <= 0) return;
                filled += static_cast<size_t>(got);
                while (next < stream_.bodies.size() &&
                       stream_.bodies[next].first + stream_.bodies[next].second <= filled) {
                    Inflate(stream_.bodies[next]);
                    ++next;
                }
            }
            rounds_.fetch_add(1, std::memory_order_release);
        }
    }

    void Inflate(const std::pair<size_t, size_t>& body) {
        const char* out = nullptr;
        int64_t outLength = 0;
        if (inflater_.Inflate(received_.get() + body.first, static_cast<int32_t>(body.second), compress_, out,
                              outLength) != 0) {
            std::abort();
        }
        benchmark::DoNotOptimize(out);
    }

    const Stream& stream_;
    const uint8_t compress_;
    int sender_ = -1;
    int receiver_ = -1;
    std::unique_ptr<char[]> received_;
    tavrin::InflateBlock inflater_;
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

// The simulator in-process, logged in, with one csq subscription of `quotes` codes (0: every share).
class PushSide {
public:
    explicit PushSide(int quotes) : sim_(tavrin_sim::Scenario::Default()) {
        if (!tavrin_bench::StartQuoteSide(sim_, "tavrin-bench-quote-", folder_)) return;
        std::string codes;
        int added = 0;
        for (const auto& security : sim_.market().Securities()) {
            if (quotes != 0 && added == quotes) break;
            if (security.securityType != 1 && security.securityType != 2) continue;  // shares: csq types
            codes += (added++ == 0 ? "" : ",") + security.code;
        }
        int err = -1;
        g_delivered = 0;
        serial_ = csq(codes.c_str(), "NOW,VOLUME,PRECLOSE,HIGH,LOW,OPEN", "PUSHTYPE=2", CountBlock, &sum_, &err);
        if (err != 0) return;
        for (int wait = 0; wait < 5000 && g_delivered.load() < 1; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (const auto& subscription : sim_.Quote().Subscriptions()) {
            if (subscription.serialId == serial_) subscription_ = subscription;
        }
        ready_ = g_delivered.load() == 1 && static_cast<int>(subscription_.keys.size()) == added;
        codes_ = added;
    }
    ~PushSide() {
        csqcancel(0);
        stop();
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    bool Ready() const { return ready_; }
    int Codes() const { return codes_; }
    const tavrin_sim::QuoteServer::Subscription& Subscription() const { return subscription_; }

    // Ends the subscription (its thread's work with it).
    void Cancel() { csqcancel(serial_); }

    void Round(const Stream& stream) {
        const int target = g_delivered.load() + kFramesPerRun;
        if (sim_.Quote().SendRaw(stream.bytes) != 1) std::abort();
        while (g_delivered.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }

private:
    tavrin_sim::SimService sim_;
    std::string folder_;
    int serial_ = 0;
    double sum_ = 0;
    tavrin_sim::QuoteServer::Subscription subscription_;
    bool ready_ = false;
    int codes_ = 0;
};

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void PushOverLoopback(benchmark::State& state) {
    const int quotes = static_cast<int>(state.range(0));
    const uint8_t compress = static_cast<uint8_t>(state.range(1));
    PushSide side(quotes);
    if (!side.Ready()) {
        state.SkipWithError("simulator or subscription");
        return;
    }
    const Stream stream = BuildStream(side.Subscription(), compress, state.range(2) == 1);
    FloorReceiver floor(stream, compress);
    side.Round(stream);  // warm: queues, arenas and the inflate buffer
    floor.Round();
    double stageCpu = 0;
    double floorCpu = 0;
    tavrin_bench::TimeAgainstFloor(
        state,
        [&] {
            const double before = ProcessCpuSeconds();
            side.Round(stream);
            stageCpu += ProcessCpuSeconds() - before;
        },
        [&] {
            const double before = ProcessCpuSeconds();
            floor.Round();
            floorCpu += ProcessCpuSeconds() - before;
        });
    state.counters["process_cpu_ratio"] = floorCpu > 0 ? stageCpu / floorCpu : 0;
    state.counters["process_cpu_us_per_push"] =
        stageCpu * 1e6 / (static_cast<double>(state.iterations()) * kFramesPerRun);
    state.counters["codes"] = side.Codes();
    state.SetLabel(std::to_string(side.Codes()) + (quotes == 0 ? " codes: every share of the simulator" : " codes"));
}

// The share of a core the process used over `interval` of wall time.
double CoreShareOver(std::chrono::milliseconds interval) {
    const double cpuBefore = ProcessCpuSeconds();
    const auto before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(interval);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - before;
    return (ProcessCpuSeconds() - cpuBefore) / wall.count();
}

// One csq subscription of one code that receives nothing: the process's CPU over quiet intervals
// with it, against as many intervals after it was cancelled (the simulator's idle threads and the
// session's keep-alive are in both). "subscription_core_percent" is the difference.
void IdleSubscription(benchmark::State& state) {
    constexpr std::chrono::milliseconds kInterval{100};
    PushSide side(1);
    if (!side.Ready()) {
        state.SkipWithError("simulator or subscription");
        return;
    }
    double with = 0;
    for (auto _ : state) with += CoreShareOver(kInterval);
    side.Cancel();
    double without = 0;
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) without += CoreShareOver(kInterval);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["with_core_percent"] = with * 100 / iterations;
    state.counters["without_core_percent"] = without * 100 / iterations;
    state.counters["subscription_core_percent"] = (with - without) * 100 / iterations;
}

BENCHMARK(IdleSubscription)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: codes a pack (0: every share the simulator has, 21), compression (1 gzip, 2 zlib),
// packs (0 begin packs only, 1 following packs after the first).
BENCHMARK(PushOverLoopback)
    ->ArgNames({"codes", "compress", "following"})
    ->ArgsProduct({{1, 10, 0}, {1, 2}, {0, 1}})
    ->UseManualTime();

}  // namespace
