// Quote pushes over loopback, the whole path a subscriber meets: pre-built frames of 200 push
// blocks of 1, 10 or 300 codes (gzip or zlib; begin packs only, or one begin pack and following
// packs) written on the quote connection of a real csq subscription, timed from the write until the
// subscription's callback has seen the last block: socket, connection thread, frame reader, queue,
// the decode thread's wake-up, inflation, decode and callback. The quote server is a peer of this
// program (QuotePeer): it takes the library's quote connection, answers its login, heartbeats and
// subscription and otherwise only writes the pre-built bytes it is handed (the simulator's own quote
// server knows only its market's few dozen shares; 300 codes are beyond it). Login, code lookups
// and the rest of the session are the in-process simulator's.
// The floor writes the same bytes on a plain loopback connection to a raw client thread that reads
// them in 64 KiB reads and inflates each body as soon as it is whole with libdeflate (the decoder's
// own InflateBlock: one reused decompressor, a warm buffer); nothing of the simulator runs in it.
// Both sides' work is on other threads than the caller's, so "process_cpu_ratio" compares the
// process's CPU time (the writing thread's work is the same bytes on both sides);
// "us_per_push"/"floor_us_per_push" give the wall time per push and "process_cpu_us_per_push" the
// process's CPU per push. IdleSubscription gives the CPU one subscription costs while nothing comes
// (its floor is none).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio.h"
#include "bench/replay_peer.h"
#include "bench/sim_side.h"
#include "interface/TavrinAPI.h"
#include "quotes/inflate_block.h"
#include "quotes/quote_frames.h"
#include "sim/quote_server.h"

namespace {

constexpr int kFramesPerRun = 200;
constexpr size_t kReadBytes = 64 << 10;
constexpr const char* kFields = "NOW,VOLUME,PRECLOSE,HIGH,LOW,OPEN";

std::atomic<int> g_delivered{0};

int CountBlock(const _tagTKMSG* message, void* user) {
    if (message->data != nullptr) *static_cast<double*>(user) += message->data->valueArray[0].value.floatValue;
    g_delivered.fetch_add(1, std::memory_order_release);
    return 0;
}

// What the library subscribed to, as its subscription frame names it.
struct PeerSubscription {
    int32_t serialId = 0;
    uint16_t msgType = 0;
    std::vector<int64_t> keys;
    std::vector<int16_t> ids;
};

// One pack of every code of the subscription: a begin pack with the base price, or a following pack
// whose price has moved by `tick` hundredths.
std::string PackFrame(const PeerSubscription& subscription, uint8_t compress, bool begin, int tick) {
    const double price = tavrin_sim::Market::Default().Securities().front().basePrice + 0.01 * (tick % 50);
    std::vector<tavrin_sim::SimPushRecord> records;
    for (int64_t key : subscription.keys) {
        tavrin_sim::SimPushRecord record;
        record.key = key;
        record.mask = (int64_t(1) << subscription.ids.size()) - 1;
        for (int16_t id : subscription.ids) {
            record.values += tavrin_sim::QuoteCell(tavrin_sim::QuoteFieldWireType(id), price);
        }
        records.push_back(record);
    }
    return tavrin_sim::BuildQuoteReply(subscription.msgType, subscription.serialId,
                                       tavrin_sim::BuildQuotePushBody(begin, subscription.ids, records), compress);
}

struct Stream {
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> bodies;  // offset and length of each body in `bytes`
};

// kFramesPerRun packs of the subscription: begin packs only, or one begin pack followed by
// following packs whose price moves.
Stream BuildStream(const PeerSubscription& subscription, uint8_t compress, bool following) {
    Stream stream;
    for (int f = 0; f < kFramesPerRun; ++f) {
        const bool begin = f == 0 || !following;
        const std::string frame = PackFrame(subscription, compress, begin, begin ? 0 : f);
        stream.bodies.emplace_back(stream.bytes.size() + tavrin::kQuoteRspHeadBytes,
                                   frame.size() - tavrin::kQuoteRspHeadBytes);
        stream.bytes += frame;
    }
    return stream;
}

int32_t LittleInt32(const char* bytes) {
    int32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The library's quote server in this program: one connection at a time, its login accepted, its
// heartbeats answered bare, its subscription kept and answered with a begin pack. Everything else
// it sends is what the benchmark hands to Send, written as it is.
class QuotePeer {
public:
    explicit QuotePeer(uint8_t compress) : compress_(compress) {
        port_ = tavrin_bench::ListenOnLoopback(listener_, 4);
        if (port_ != 0) thread_ = std::thread([this] { Serve(); });
    }
    ~QuotePeer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        }
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    QuotePeer(const QuotePeer&) = delete;
    QuotePeer& operator=(const QuotePeer&) = delete;

    uint16_t Port() const { return port_; }

    // The subscription once its frame came (waiting up to 5 s); false when none came.
    bool WaitForSubscription(PeerSubscription& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!subscribed_.wait_for(lock, std::chrono::seconds(5), [this] { return subscription_.serialId != 0; })) {
            return false;
        }
        out = subscription_;
        return true;
    }

    // Writes `bytes` on the library's connection; false when there is none or it broke.
    bool Send(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(writeMutex_);
        return connection_ >= 0 && tavrin_bench::WriteAll(connection_, bytes.data(), bytes.size());
    }

private:
    void Serve() {
        while (true) {
            const int fd = tavrin_bench::AcceptOn(listener_);
            {
                std::lock_guard<std::mutex> writing(writeMutex_);
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                if (fd < 0) continue;
                connection_ = fd;
            }
            ServeConnection(fd);
            std::lock_guard<std::mutex> writing(writeMutex_);
            std::lock_guard<std::mutex> lock(mutex_);
            connection_ = -1;
            ::close(fd);
        }
    }

    void ServeConnection(int fd) {
        char head[tavrin::kQuoteReqHeadBytes];
        std::string body;
        while (tavrin_bench::ReadAll(fd, head, sizeof head)) {
            const int32_t length = LittleInt32(head);
            uint16_t type = 0;
            std::memcpy(&type, head + 4, sizeof type);
            const int32_t serialId = LittleInt32(head + 10);
            if (length < 0 || length > (1 << 20)) return;
            body.resize(static_cast<size_t>(length));
            if (length > 0 && !tavrin_bench::ReadAll(fd, &body[0], body.size())) return;
            if (type == tavrin::kQuoteLogin) {
                Send(tavrin_sim::BuildQuoteReply(tavrin::kQuoteLogin, 1, std::string(2, '\0')));
            } else if (type == tavrin::kQuoteHeartbeat) {
                Send(tavrin_sim::BuildQuoteReply(tavrin::kQuoteHeartbeat, 0, std::string()));
            } else if (tavrin::IsQuoteDataType(type) && Subscribe(type, serialId, body)) {
                Send(PackFrame(subscription_, compress_, true, 0));
            }
        }
    }

    // Keeps a subscription frame's serial id, keys and field ids; false for anything else.
    bool Subscribe(uint16_t type, int32_t serialId, const std::string& body) {
        if (body.size() < 6) return false;
        uint16_t kind = 0;
        uint16_t codes = 0;
        std::memcpy(&kind, body.data(), sizeof kind);
        std::memcpy(&codes, body.data() + 2, sizeof codes);
        const size_t idsAt = 6 + 8 * static_cast<size_t>(codes);
        if (kind != tavrin::kSubscribeKind || body.size() < idsAt) return false;
        const size_t fields = static_cast<uint8_t>(body[idsAt - 1]);
        if (body.size() != idsAt + 2 * fields) return false;
        PeerSubscription subscription;
        subscription.serialId = serialId;
        subscription.msgType = type;
        subscription.keys.resize(codes);
        std::memcpy(subscription.keys.data(), body.data() + 4, 8 * static_cast<size_t>(codes));
        subscription.ids.resize(fields);
        std::memcpy(subscription.ids.data(), body.data() + idsAt, 2 * fields);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            subscription_ = std::move(subscription);
        }
        subscribed_.notify_all();
        return true;
    }

    const uint8_t compress_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex writeMutex_;  // one writer on the connection at a time; taken before mutex_
    std::mutex mutex_;
    std::condition_variable subscribed_;
    bool stop_ = false;
    int connection_ = -1;
    PeerSubscription subscription_;  // written by the serving thread under mutex_, read by it freely
};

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

// The simulator in-process for the session, the quote server a QuotePeer, and one csq
// subscription of `quotes` codes, all shares ("600000.SH" on; the simulator answers every code's
// type lookup as a share).
class PushSide {
public:
    PushSide(int quotes, uint8_t compress) : sim_(MakeScenario()), peer_(compress) {
        tavrin_bench::AnswerEveryCodeAsShare(sim_);
        if (peer_.Port() == 0 || !tavrin_bench::StartSessionSide(sim_, "tavrin-bench-quote-", folder_,
                                                                 tavrin_sim::kQuoteServerType, peer_.Port())) {
            return;
        }
        std::string codes;
        for (int i = 0; i < quotes; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "6%05d.SH", i);
            codes += (i == 0 ? "" : ",") + std::string(code);
        }
        int err = -1;
        g_delivered = 0;
        serial_ = csq(codes.c_str(), kFields, "PUSHTYPE=2", CountBlock, &sum_, &err);
        if (err != 0 || !peer_.WaitForSubscription(subscription_)) return;
        // The begin pack the peer answered with, after the first delivery's pause.
        for (int wait = 0; wait < 5000 && g_delivered.load() < 1; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ready_ = g_delivered.load() == 1 && static_cast<int>(subscription_.keys.size()) == quotes;
    }
    ~PushSide() {
        csqcancel(0);
        stop();
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    bool Ready() const { return ready_; }
    const PeerSubscription& Subscription() const { return subscription_; }

    // Ends the subscription (its thread's work with it).
    void Cancel() { csqcancel(serial_); }

    void Round(const Stream& stream) {
        const int target = g_delivered.load() + kFramesPerRun;
        if (!peer_.Send(stream.bytes)) std::abort();
        while (g_delivered.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }

private:
    // Quote logins spaced 1 ms apart, not the default 1 s: every case starts a session and a quote
    // connection of its own, and the spacing is no part of what is timed.
    static tavrin_sim::Scenario MakeScenario() {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.csqLoginFrequenceMs = 1;
        return scenario;
    }

    tavrin_sim::SimService sim_;
    QuotePeer peer_;
    std::string folder_;
    int serial_ = 0;
    double sum_ = 0;
    PeerSubscription subscription_;
    bool ready_ = false;
};

void PushOverLoopback(benchmark::State& state) {
    const int quotes = static_cast<int>(state.range(0));
    const uint8_t compress = static_cast<uint8_t>(state.range(1));
    PushSide side(quotes, compress);
    if (!side.Ready()) {
        state.SkipWithError("simulator, quote peer or subscription");
        return;
    }
    const Stream stream = BuildStream(side.Subscription(), compress, state.range(2) == 1);
    FloorReceiver floor(stream, compress);
    side.Round(stream);  // warm: queues, arenas and the inflate buffer
    floor.Round();
    tavrin_bench::TimeAgainstFloor(state, [&] { side.Round(stream); }, [&] { floor.Round(); }, true);
    const double pushes = kFramesPerRun;
    state.counters["us_per_push"] = state.counters["stage_ms"].value * 1e3 / pushes;
    state.counters["floor_us_per_push"] = state.counters["floor_ms"].value * 1e3 / pushes;
    state.counters["process_cpu_us_per_push"] = state.counters["stage_process_cpu_ms"].value * 1e3 / pushes;
    state.SetLabel("whole path: socket to callback");
}

// The share of a core the process used over `interval` of wall time.
double CoreShareOver(std::chrono::milliseconds interval) {
    const double cpuBefore = tavrin_bench::ProcessCpuSeconds();
    const auto before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(interval);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - before;
    return (tavrin_bench::ProcessCpuSeconds() - cpuBefore) / wall.count();
}

// One csq subscription of one code that receives nothing: the process's CPU over quiet intervals
// with it, against as many intervals after it was cancelled (the simulator's idle threads and the
// session's keep-alive are in both). "subscription_core_percent" is the difference.
void IdleSubscription(benchmark::State& state) {
    constexpr std::chrono::milliseconds kInterval{100};
    PushSide side(1, 1);
    if (!side.Ready()) {
        state.SkipWithError("simulator, quote peer or subscription");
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

// Arguments: codes a pack, compression (1 gzip, 2 zlib), packs (0 begin packs only, 1 following
// packs after the first).
BENCHMARK(PushOverLoopback)
    ->ArgNames({"codes", "compress", "following"})
    ->ArgsProduct({{1, 10, 300}, {1, 2}, {0, 1}})
    ->UseManualTime();

}  // namespace
