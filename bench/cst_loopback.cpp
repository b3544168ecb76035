// cst over loopback, the whole path a caller meets after its call: the intraday series of 10 shares
// over one trading day (3-second snapshots; TIME, NOW, VOLUME, BUYVOLUME1 and AMOUNT), received by
// the library's request thread, queued, inflated and decoded on the decode thread and handed to a
// callback that reads one cell of every message. The intraday server is a peer of this program
// (CstPeer): the first request of the series is forwarded to the in-process simulator once and its
// packages kept; every call is then answered with those bytes under its own serial id, so no side
// pays the simulator's generation or compression.
// Every call's first message waits 200 ms before its callback (the library's first-delivery pause),
// a fixed wait that would hide everything else: the peer sends the first package at once and holds
// the rest until the callback has seen every message of that package. The stage is timed from the
// release of the rest until the callback has seen the last data message: receive, queue, wake-up,
// inflation, decode, callback ("timed_messages" of them).
// The floor is the same held bytes, released the same way by a peer thread on a plain loopback
// connection, read by a raw client in 64 KiB reads and inflated package by package with the
// library's inflater (libdeflate) into a warm buffer. "ratio" is on wall time, "process_cpu_ratio"
// on the CPU of every thread of the process (the stage's work is on library threads); the call up to
// its first message, the pause included, is "call_to_first_ms" (not in the ratio).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio.h"
#include "bench/replay_peer.h"
#include "bench/sim_side.h"
#include "intraday/cst_decoders.h"
#include "intraday/cst_frames.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_inflater.h"
#include "sim/intraday_server.h"

namespace {

constexpr int kCodes = 10;
constexpr const char* kIndicators = "TIME,NOW,VOLUME,BUYVOLUME1,AMOUNT";
constexpr size_t kReadBytes = 64 << 10;
constexpr auto kLongestWait = std::chrono::seconds(10);

int32_t LittleInt32(const char* bytes) {
    int32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The packages of an answer one after the other, each under `serialId`.
std::string WithSerial(const std::vector<std::string>& packages, int32_t serialId) {
    std::string bytes;
    for (const std::string& package : packages) {
        const size_t at = bytes.size();
        bytes += package;
        std::memcpy(&bytes[at + 5], &serialId, sizeof serialId);
    }
    return bytes;
}

// Waits on `wake` until `done` holds; false after kLongestWait.
template <typename Done>
bool WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, Done done) {
    return wake.wait_for(lock, kLongestWait, done);
}

// The library's intraday server in this program: one connection at a time, keep-alives read and
// dropped, every request answered with the packages the simulator gave its first request (recorded
// then; a request of another shape is refused by closing the connection): the first package at
// once, the others once Release is called.
class CstPeer {
public:
    explicit CstPeer(tavrin_sim::SimService& upstream) : upstream_(upstream) {
        port_ = tavrin_bench::ListenOnLoopback(listener_, 4);
        if (port_ != 0) thread_ = std::thread([this] { Serve(); });
    }
    ~CstPeer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        }
        released_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    CstPeer(const CstPeer&) = delete;
    CstPeer& operator=(const CstPeer&) = delete;

    uint16_t Port() const { return port_; }

    // Lets the held packages of the request being answered go.
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }

    // The recorded packages after the first (none before a request came).
    std::vector<std::string> Held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

    // The code blocks of the first package, each a message (0 before a request came).
    int32_t FirstPackageBlocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstBlocks_;
    }

private:
    void Serve() {
        while (true) {
            const int fd = tavrin_bench::AcceptOn(listener_);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                if (fd < 0) continue;
                connection_ = fd;
            }
            ServeConnection(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            connection_ = -1;
            ::close(fd);
        }
    }

    void ServeConnection(int fd) {
        std::string frame;
        while (true) {
            frame.resize(4);
            if (!tavrin_bench::ReadAll(fd, &frame[0], 4)) return;
            const int32_t length = LittleInt32(frame.data());
            if (length < tavrin::kCstKeepAliveBytes || length > tavrin::kCstMaxFrameBytes) return;
            frame.resize(static_cast<size_t>(length));
            if (!tavrin_bench::ReadAll(fd, &frame[4], frame.size() - 4)) return;
            if (length == tavrin::kCstKeepAliveBytes) continue;
            if (!Answer(fd, frame)) return;
        }
    }

    bool Answer(int fd, std::string& frame) {
        const int32_t serialId = LittleInt32(frame.data() + 5);
        if (shape_.empty() && !Record(frame)) return false;
        std::memset(&frame[5], 0, sizeof serialId);  // the request's shape, without its serial id
        if (shape_.empty()) shape_ = frame;
        if (frame != shape_) return false;
        const std::string first = WithSerial({first_}, serialId);
        const std::string rest = WithSerial(held_, serialId);
        if (!tavrin_bench::WriteAll(fd, first.data(), first.size())) return false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!WaitFor(released_, lock, [this] { return release_ || stop_; }) || stop_) return false;
            release_ = false;
        }
        return tavrin_bench::WriteAll(fd, rest.data(), rest.size());
    }

    // The simulator's packages for `frame`, up to and with its end package.
    bool Record(const std::string& frame) {
        const int fd = tavrin_bench::ConnectTo(upstream_.Port(tavrin_sim::kIntradayStockType, 1));
        if (fd < 0) return false;
        bool done = tavrin_bench::WriteAll(fd, frame.data(), frame.size());
        std::vector<std::string> packages;
        while (done) {
            std::string package(tavrin::kCstReplyHeadBytes, '\0');
            done = tavrin_bench::ReadAll(fd, &package[0], package.size());
            if (!done) break;
            const tavrin::CstPackage head = tavrin::CstPackage::ReadHead(package.data());
            package.resize(static_cast<size_t>(std::max(head.length, tavrin::kCstReplyHeadBytes)));
            done = tavrin_bench::ReadAll(fd, &package[tavrin::kCstReplyHeadBytes], head.BodyLength());
            if (done) packages.push_back(std::move(package));
            if (head.IsEnd()) break;
        }
        ::close(fd);
        if (!done || packages.size() < 3) return false;  // a data package to hold back at least
        first_ = packages.front();
        const int32_t blocks = BlockCount(first_);
        std::lock_guard<std::mutex> lock(mutex_);
        held_.assign(packages.begin() + 1, packages.end());
        firstBlocks_ = blocks;
        return blocks > 0;
    }

    // A data package's count of code blocks, the first field of its inflated body.
    static int32_t BlockCount(const std::string& package) {
        const tavrin::CstPackage head = tavrin::CstPackage::ReadHead(package.data());
        std::unique_ptr<char[]> body(new char[static_cast<size_t>(std::max(head.rawSize, 4))]);
        int64_t produced = 0;
        if (tavrin::InflateGzipInto(package.data() + tavrin::kCstReplyHeadBytes, head.BodyLength(), body.get(),
                                    std::max(head.rawSize, 4), produced) != 0 ||
            produced < 4) {
            return 0;
        }
        return LittleInt32(body.get());
    }

    tavrin_sim::SimService& upstream_;
    uint16_t port_ = 0;
    int listener_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stop_ = false;
    bool release_ = false;
    int connection_ = -1;
    std::string shape_;  // the serving thread's, as first_ is
    std::string first_;
    std::vector<std::string> held_;  // written once by the serving thread, under mutex_
    int32_t firstBlocks_ = 0;        // the same
};

// The floor: a plain loopback connection whose peer thread writes the held bytes when released;
// the caller's thread reads them and inflates every package's body as soon as it is whole.
class FloorExchange {
public:
    explicit FloorExchange(const std::vector<std::string>& held) : bytes_(WithSerial(held, 1)) {
        tavrin_bench::ConnectLoopbackPair(client_, peer_);
        received_.reset(new char[bytes_.size()]);
        std::memset(received_.get(), 0, bytes_.size());
        for (const std::string& package : held) {
            inflatedCapacity_ = std::max<int64_t>(inflatedCapacity_, tavrin::CstPackage::ReadHead(package.data()).rawSize);
        }
        inflated_.reset(new char[static_cast<size_t>(inflatedCapacity_) + 1]);
        std::memset(inflated_.get(), 0, static_cast<size_t>(inflatedCapacity_) + 1);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FloorExchange() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        released_.notify_all();
        thread_.join();
        ::close(client_);
        ::close(peer_);
    }

    void Round() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        size_t filled = 0;
        size_t next = 0;  // the offset of the next package to inflate
        while (next < bytes_.size()) {
            const ssize_t got = ::recv(client_, received_.get() + filled, std::min(kReadBytes, bytes_.size() - filled), 0);
            if (got <= 0) std::abort();
            filled += static_cast<size_t>(got);
            while (next + tavrin::kCstReplyHeadBytes <= filled) {
                const tavrin::CstPackage head = tavrin::CstPackage::ReadHead(received_.get() + next);
                const size_t end = next + static_cast<size_t>(std::max(head.length, tavrin::kCstReplyHeadBytes));
                if (end > filled) break;
                if (head.BodyLength() > 0) Inflate(received_.get() + next + tavrin::kCstReplyHeadBytes, head.BodyLength());
                next = end;
            }
        }
    }

private:
    void Serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            released_.wait(lock, [this] { return release_ || stop_; });
            if (stop_) return;
            release_ = false;
            lock.unlock();
            if (!tavrin_bench::WriteAll(peer_, bytes_.data(), bytes_.size())) std::abort();
            lock.lock();
        }
    }

    void Inflate(const char* body, int32_t length) {
        int64_t produced = 0;
        if (tavrin::InflateGzipInto(body, length, inflated_.get(), inflatedCapacity_, produced) != 0) std::abort();
        benchmark::DoNotOptimize(inflated_.get());
    }

    const std::string bytes_;
    int client_ = -1;
    int peer_ = -1;
    std::unique_ptr<char[]> received_;
    std::unique_ptr<char[]> inflated_;
    int64_t inflatedCapacity_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    bool stop_ = false;
};

// What the callback has seen of the current call.
struct Delivered {
    std::mutex mutex;
    std::condition_variable wake;
    int64_t messages = 0;
    int64_t failures = 0;
    double sum = 0;
};

int ReadOneCell(const _tagTKMSG* message, void* user) {
    auto* delivered = static_cast<Delivered*>(user);
    {
        std::lock_guard<std::mutex> lock(delivered->mutex);
        if (message->data != nullptr && message->data->valueArray != nullptr) {
            ++delivered->messages;
            delivered->sum += message->data->valueArray[0].value.doubleValue;
        } else {
            ++delivered->failures;
        }
    }
    delivered->wake.notify_all();
    return 0;
}

// The simulator in-process for the session, the stock intraday server a CstPeer in front of it, and
// the series of 10 of its shares over the first trading day of 2024.
class CstSide {
public:
    CstSide() : sim_(tavrin_sim::Scenario::Default()), peer_(sim_) {
        if (peer_.Port() == 0 || !tavrin_bench::StartSessionSide(sim_, "tavrin-bench-cst-", folder_,
                                                                 tavrin_sim::kIntradayStockType, peer_.Port())) {
            return;
        }
        int added = 0;
        for (const auto& security : sim_.market().Securities()) {
            if (added == kCodes) break;
            if (security.securityType != 1 && security.securityType != 2) continue;
            codes_ += (added++ == 0 ? "" : ",") + security.code;
        }
        const int day = sim_.market().TradingDays(tavrin_sim::kShanghai, 20240101, 20240131).front();
        start_ = std::to_string(day) + "093000";
        end_ = std::to_string(day) + "150000";
        ready_ = added == kCodes;
    }
    ~CstSide() {
        stop();
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    bool Ready() const { return ready_; }
    std::vector<std::string> Held() { return peer_.Held(); }
    int32_t FirstPackageBlocks() { return peer_.FirstPackageBlocks(); }

    // One call up to the messages of its first package (the first-delivery pause included; 1 when
    // the peer has not counted them yet); false when it failed.
    bool CallToFirstPackage() {
        const int64_t firstMessages = std::max(peer_.FirstPackageBlocks(), 1);
        std::unique_lock<std::mutex> lock(delivered_.mutex);
        delivered_.messages = 0;
        delivered_.failures = 0;
        lock.unlock();
        int err = -1;
        cst(codes_.c_str(), kIndicators, start_.c_str(), end_.c_str(), "", ReadOneCell, &delivered_, &err);
        if (err != 0) return false;
        lock.lock();
        return WaitFor(delivered_.wake, lock,
                       [&] { return delivered_.messages >= firstMessages || delivered_.failures > 0; }) &&
               delivered_.failures == 0;
    }

    // Lets the held packages go and returns once the callback has seen `messages` data messages in
    // all; false when a failure came instead.
    bool ReleaseRest(int64_t messages) {
        peer_.Release();
        std::unique_lock<std::mutex> lock(delivered_.mutex);
        return WaitFor(delivered_.wake, lock,
                       [&] { return delivered_.messages >= messages || delivered_.failures > 0; }) &&
               delivered_.failures == 0;
    }

    // Waits until the decoder has worked off the series' end package (the series' last work,
    // after its last message); false after kLongestWait.
    bool WaitSeriesEnd() {
        const auto until = std::chrono::steady_clock::now() + kLongestWait;
        while (tavrin::GetCstCustomStock().RegisteredCount() != 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    int64_t Messages() {
        std::lock_guard<std::mutex> lock(delivered_.mutex);
        return delivered_.messages;
    }

private:
    tavrin_sim::SimService sim_;
    CstPeer peer_;
    std::string folder_;
    std::string codes_;
    std::string start_;
    std::string end_;
    Delivered delivered_;
    bool ready_ = false;
};

void CstOverLoopback(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    CstSide side;
    // Warm: one series through (the code lookups, the buffers, the recorded answer); its data
    // messages are every later call's.
    if (!side.Ready() || !side.CallToFirstPackage() || !side.ReleaseRest(1) || !side.WaitSeriesEnd()) {
        state.SkipWithError("simulator, intraday peer or first series");
        return;
    }
    const int64_t messages = side.Messages();
    const std::vector<std::string> held = side.Held();
    FloorExchange floor(held);
    floor.Round();
    std::chrono::duration<double> callToFirst{0}, stage{0}, floorTime{0};
    double stageCpu = 0, floorCpu = 0;
    for (auto _ : state) {
        const auto called = Clock::now();
        if (!side.CallToFirstPackage()) {
            state.SkipWithError("a call or its first package's messages");
            break;
        }
        const auto released = Clock::now();
        const double cpuReleased = tavrin_bench::ProcessCpuSeconds();
        if (!side.ReleaseRest(messages)) {
            state.SkipWithError("the series' messages");
            break;
        }
        const auto seen = Clock::now();
        const double cpuSeen = tavrin_bench::ProcessCpuSeconds();
        if (!side.WaitSeriesEnd()) {
            state.SkipWithError("the series' end");
            break;
        }
        const auto floorStart = Clock::now();
        const double cpuFloorStart = tavrin_bench::ProcessCpuSeconds();
        floor.Round();
        const auto floorEnd = Clock::now();
        const double cpuFloorEnd = tavrin_bench::ProcessCpuSeconds();
        callToFirst += released - called;
        stage += seen - released;
        floorTime += floorEnd - floorStart;
        stageCpu += cpuSeen - cpuReleased;
        floorCpu += cpuFloorEnd - cpuFloorStart;
        state.SetIterationTime(std::chrono::duration<double>((seen - released) + (floorEnd - floorStart)).count());
    }
    const double iterations = static_cast<double>(state.iterations());
    if (iterations == 0 || floorTime.count() <= 0) return;
    state.counters["ratio"] = stage.count() / floorTime.count();
    state.counters["process_cpu_ratio"] = floorCpu > 0 ? stageCpu / floorCpu : 0;
    state.counters["stage_ms"] = stage.count() * 1e3 / iterations;
    state.counters["floor_ms"] = floorTime.count() * 1e3 / iterations;
    state.counters["stage_process_cpu_ms"] = stageCpu * 1e3 / iterations;
    state.counters["floor_process_cpu_ms"] = floorCpu * 1e3 / iterations;
    state.counters["call_to_first_ms"] = callToFirst.count() * 1e3 / iterations;
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["packages"] = static_cast<double>(held.size() + 1);
    state.counters["timed_messages"] = static_cast<double>(messages - side.FirstPackageBlocks());
    state.SetLabel("whole path: socket to callback, after the first package");
}

// Every iteration waits out a call's first-delivery pause (200 ms, untimed): a few calls each.
BENCHMARK(CstOverLoopback)->Iterations(8)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

