// csqsnapshot of 100 codes x 10 fields on the open snapshot connection, the in-process simulator
// answering every request with the same gzip answer built once (it only writes the bytes under the
// request's serial id): the call's checks and frame, the connection thread, the read, the inflation,
// the decode into a caller's record and its release. The floor sends the same request bytes over a
// persistent loopback connection to a peer that only writes the same answer bytes back, reads them
// into a warm buffer and inflates them.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio.h"
#include "bench/sim_side.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_inflater.h"
#include "quotes/csq_mgr.h"
#include "session/server_types.h"
#include "sim/quote_server.h"
#include "tests/sim_settings.h"

namespace {

constexpr int kCodes = 100;
constexpr const char* kFields = "NOW,VOLUME,PRECLOSE,HIGH,LOW,OPEN,PRECLEAR,OUTVOLUME,NAME,TIME";
constexpr size_t kRequestHead = 14;
constexpr size_t kAnswerHead = 17;
constexpr uint8_t kGzip = 1;

int32_t BodyLength(const char* head) {
    int32_t length = 0;
    std::memcpy(&length, head, sizeof length);
    return length;
}

// The simulator in-process, logged in, its snapshot answers fixed after the first; one snapshot
// made, so that the connection is open and the request and answer bytes are known.
class SnapshotSide {
public:
    SnapshotSide() : sim_(Scenario()) {
        if (!tavrin_bench::StartQuoteSide(sim_, "tavrin-bench-snapshot-", folder_)) return;
        // The market has a few dozen securities: its shares are named in turn until there are
        // 100 codes (a call may name a code more than once).
        std::vector<std::string> shares;
        for (const auto& security : sim_.market().Securities()) {
            if (security.securityType == 1 || security.securityType == 2) shares.push_back(security.code);
        }
        if (shares.empty()) return;
        for (int c = 0; c < kCodes; ++c) codes_ += (c == 0 ? "" : ",") + shares[static_cast<size_t>(c) % shares.size()];
        // The loop asks far more often than the lowest limit of 1 ms allows, so it steps the
        // limit's clock itself: every call finds its group's slot free, as a paced caller would.
        tavrin::GetCsqMgr().SetSnapshotTickSource([this] { return tick_ += 1000; });
        tavrin_sim::QuoteServer::SnapshotScript script;
        script.repeatFirstAnswer = true;
        sim_.Quote().SetSnapshotScript(script);
        if (!Snapshot()) return;
        const auto frames = sim_.Log().Find("quote", "snapshot");
        if (frames.empty()) return;
        request_ = frames.back().bytes;
        answer_ = sim_.Quote().RepeatedSnapshot();
        ready_ = request_.size() > kRequestHead && answer_.size() > kAnswerHead &&
                 static_cast<uint8_t>(answer_[12]) == kGzip;
    }
    ~SnapshotSide() {
        tavrin::GetCsqMgr().SetSnapshotTickSource(nullptr);
        stop();
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    bool Ready() const { return ready_; }
    const std::string& Request() const { return request_; }
    const std::string& Answer() const { return answer_; }

    // One call, its record checked for every code and released.
    bool Snapshot() {
        _tagTKDATA* data = nullptr;
        const int result = csqsnapshot(codes_.c_str(), kFields, "", &data);
        const bool whole = result == TK_SUCCESS && data != nullptr && data->codeArray.size == kCodes;
        benchmark::DoNotOptimize(data);
        releasedata(data);
        return whole;
    }

private:
    static tavrin_sim::Scenario Scenario() {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.snapshotFrequenceMs = 1;
        scenario.quotes.compress = kGzip;
        return scenario;
    }

    tavrin_sim::SimService sim_;
    std::string folder_;
    std::string codes_;
    std::atomic<uint32_t> tick_{1000};
    std::string request_;
    std::string answer_;
    bool ready_ = false;
};

// The floor: one persistent loopback connection; its peer thread reads each request frame and
// writes the answer bytes, the caller's side reads the answer into a warm buffer and inflates it.
class FloorExchange {
public:
    FloorExchange(const std::string& request, const std::string& answer) : request_(request), answer_(answer) {
        tavrin_bench::ConnectLoopbackPair(client_, peer_);
        body_.reset(new char[answer_.size()]);
        inflated_.reset(new char[kInflatedBytes]);
        std::memset(body_.get(), 0, answer_.size());
        std::memset(inflated_.get(), 0, kInflatedBytes);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FloorExchange() {
        ::shutdown(client_, SHUT_RDWR);
        ::close(client_);
        thread_.join();
        ::close(peer_);
    }

    void Round() {
        char head[kAnswerHead];
        if (!tavrin_bench::WriteAll(client_, request_.data(), request_.size()) ||
            !tavrin_bench::ReadAll(client_, head, kAnswerHead)) {
            std::abort();
        }
        const int32_t bodyBytes = BodyLength(head);
        if (bodyBytes < 0 || static_cast<size_t>(bodyBytes) > answer_.size() ||
            !tavrin_bench::ReadAll(client_, body_.get(), static_cast<size_t>(bodyBytes))) {
            std::abort();
        }
        int64_t produced = 0;
        if (tavrin::InflateGzipInto(body_.get(), bodyBytes, inflated_.get(), kInflatedBytes, produced) != 0) std::abort();
        benchmark::DoNotOptimize(inflated_.get());
    }

private:
    static constexpr int64_t kInflatedBytes = 4 << 20;

    void Serve() {
        std::string frame(request_.size(), '\0');
        while (true) {
            if (!tavrin_bench::ReadAll(peer_, &frame[0], kRequestHead)) return;
            const int32_t bodyBytes = BodyLength(frame.data());
            if (bodyBytes < 0) return;
            frame.resize(kRequestHead + static_cast<size_t>(bodyBytes));
            if (!tavrin_bench::ReadAll(peer_, &frame[kRequestHead], static_cast<size_t>(bodyBytes)) ||
                !tavrin_bench::WriteAll(peer_, answer_.data(), answer_.size())) {
                return;
            }
        }
    }

    const std::string& request_;
    const std::string& answer_;
    int client_ = -1;
    int peer_ = -1;
    std::unique_ptr<char[]> body_, inflated_;
    std::thread thread_;
};

void SnapshotOverLoopback(benchmark::State& state) {
    SnapshotSide side;
    if (!side.Ready()) {
        state.SkipWithError("simulator or first snapshot");
        return;
    }
    FloorExchange floor(side.Request(), side.Answer());
    floor.Round();  // warm: the floor's buffers and its peer thread
    if (!side.Snapshot()) {
        state.SkipWithError("snapshot");
        return;
    }
    tavrin_bench::TimeAgainstFloor(
        state,
        [&] {
            if (!side.Snapshot()) std::abort();
        },
        [&] { floor.Round(); });
    state.counters["answer_bytes"] = static_cast<double>(side.Answer().size());
}

BENCHMARK(SnapshotOverLoopback)->UseManualTime();

}  // namespace
