// csc of one stock, PERIOD=1, ISHISTORY=1, about two years of one-minute bars (about 120,000 bars ×
// 8 indicators, 1e6 cells), from the call to the record, against its floor measured in the same
// run. A call makes the bar exchange and the account service's posts over HTTPS (for csc an
// authorisation before the request, then an authorisation and a count, posted from a thread of
// their own while the record is built). Both go to peers in this process that answer with bytes
// recorded once: the bar reply built once from the simulator's bars and compressed once, and each
// post's answer as the simulator's account service gave it once. The floor replays the same
// exchanges in the order the call makes them: the recorded posts on a kept TLS connection (the
// hand-shake made once, outside the timing, as libcurl keeps its connection), the bar request on a
// fresh loopback connection, its reply read into a warm buffer and inflated into a warm buffer.
// The call adds the code, option and window checks, building and reading the posts, the receive,
// the inflation in the shared decode buffer (lent to the decoder, not copied) and the record built
// from it in one sweep (about 36 MB of cells, date entries and texts). "ratio_bars_only" and
// "cpu_ratio_bars_only" set the call against the bar exchange alone, as the floor was before the
// posts joined it.
//   BM_Csc_Ratio/0       warm: arena blocks kept by the chunk pool between calls
//   BM_Csc_Ratio/1       cold: the pool trimmed before each call, so every arena page is fresh
//   BM_Csc_AccountShare  the three account-service posts alone against the whole call
//   BM_Csc_PostsRatio    the library's three posts against the same posts replayed
//   BM_Cmc_Ratio         cmc of the same stock over its whole window (today minus 29 days to
//                        yesterday: about 20 trading days, 4,800 bars, 40k cells), warm
//   BM_Chmc_Ratio        chmc of the same two years as csc (about 1e6 cells, authorised with the
//                        market-year list before the request), warm
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/ratio.h"
#include "bench/replay_peer.h"
#include "bench/sim_side.h"
#include "core/base_thread.h"
#include "core/dates.h"
#include "core/log_writer.h"
#include "core/memory_chunk_pool.h"
#include "core/settings.h"
#include "interface/TavrinAPI.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "sim/account_service.h"
#include "sim/bar_server.h"
#include "sim/quote_server.h"
#include "sim/server_table.h"
#include "sim/test_ca.h"

namespace {

constexpr int kBarServerType = 10;
constexpr const char* kCode = "600000.SH";
constexpr const char* kIndicators = "DATE,TIME,OPEN,HIGH,LOW,CLOSE,VOLUME,AMOUNT";

// Answers every connection's 45-byte request with the same reply bytes and closes it.
class BarReplayPeer {
public:
    explicit BarReplayPeer(std::string reply) : reply_(std::move(reply)) {
        port_ = tavrin_bench::ListenOnLoopback(listener_, 16);
        if (port_ != 0) thread_ = std::thread([this] { Serve(); });
    }
    ~BarReplayPeer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    uint16_t Port() const { return port_; }

    // When the last request was read whole.
    std::chrono::steady_clock::time_point LastServed() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(servedAt_.load()));
    }

private:
    void Serve() {
        char frame[45];
        while (!stop_) {
            const int fd = tavrin_bench::AcceptOn(listener_);
            if (fd < 0) continue;
            if (tavrin_bench::ReadAll(fd, frame, sizeof frame)) {
                servedAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
                tavrin_bench::WriteAll(fd, reply_.data(), reply_.size());
            }
            ::close(fd);
        }
    }

    const std::string reply_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::chrono::steady_clock::rep> servedAt_{0};
    std::thread thread_;
};

std::string Iso(int date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date / 10000, date / 100 % 100, date % 100);
    return text;
}

// The bar call a side makes.
enum class BarCall { Csc, Cmc, Chmc };

class SimSide {
public:
    explicit SimSide(BarCall call) : call_(call), sim_(MakeScenario()) {
        folder_ = tavrin_bench::MakeTempFolder("tavrin-bench-csc-");
        if (folder_.empty() || !sim_.Start(folder_)) return;
        // Up to yesterday: two years (inside csc's three-year window), or cmc's whole window.
        const int today = tavrin::GetTodayInt();
        end_ = Iso(tavrin::AddDays(today, -1));
        start_ = Iso(call_ == BarCall::Cmc ? tavrin::AddDays(today, -29) : tavrin::AddYears(today, -2));
        const tavrin_sim::Security* security = sim_.market().Find(kCode);
        const std::vector<tavrin_sim::SimBar> bars = tavrin_sim::RequestBars(
            sim_.market(), *security, tavrin::ParseDateText(start_), tavrin::ParseDateText(end_), 1);
        bars_ = bars.size();
        reply_ = tavrin_sim::BuildQuoteReply(17260, 1, tavrin_sim::BarReplyBody(bars), 2);
        peer_ = std::make_unique<BarReplayPeer>(reply_);
        started_ = peer_->Port() != 0;
    }
    ~SimSide() {
        floorAccount_.reset();
        account_.reset();
        peer_.reset();
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    // The manager on the simulator, the bar servers on the replay peer, and a real login (the
    // account service accepts only the tokens its login server issued). Then the account service
    // on the canned account peer, made from the posts of one call on first use and again after a
    // login that gave another token (the posts carry it).
    bool Use() {
        if (!started_ || !tavrin_bench::PointManagerAt(sim_, folder_, tavrin_sim::kLoginServerType)) return false;
        if (!UseDocument(false) || !tavrin_bench::LogInOn(sim_)) return false;
        const std::string token = tavrin::GetLoginInfoMgr().GetToken();
        if ((!account_ || token != recordedToken_) && !RecordPosts()) return false;
        recordedToken_ = token;
        return UseDocument(true);
    }

    void Call() {
        _tagTKDATA* record = nullptr;
        const char* options = "PERIOD=1,ISHISTORY=1";
        const int code = call_ == BarCall::Csc   ? csc(kCode, kIndicators, start_.c_str(), end_.c_str(), options, &record)
                         : call_ == BarCall::Cmc ? cmc(kCode, kIndicators, start_.c_str(), end_.c_str(), options, &record)
                                                 : chmc(kCode, kIndicators, start_.c_str(), end_.c_str(), options, &record);
        if (code != 0) std::abort();
        benchmark::DoNotOptimize(record->valueArray);
        releasedata(record);
    }

    // The floor: the recorded posts and the bar exchange in the call's order; the bar exchange is
    // timed alone as well.
    void Floor() {
        for (const std::string& post : postsBefore_) Post(post);
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = tavrin_bench::ThreadCpuSeconds();
        RoundTrip();
        barsOnlyCpu_ += tavrin_bench::ThreadCpuSeconds() - cpuStart;
        barsOnlyTime_ += std::chrono::steady_clock::now() - start;
        for (const std::string& post : postsAfter_) Post(post);
    }

    // The floor's posts alone, in the call's order.
    void FloorPosts() {
        for (const std::string& post : postsBefore_) Post(post);
        for (const std::string& post : postsAfter_) Post(post);
    }

    // The time the floor's bar exchanges took since the last call, wall and calling thread's CPU, in
    // seconds.
    std::pair<double, double> TakeBarsOnlyTimes() {
        const std::pair<double, double> times(barsOnlyTime_.count(), barsOnlyCpu_);
        barsOnlyTime_ = std::chrono::duration<double>::zero();
        barsOnlyCpu_ = 0;
        return times;
    }
    size_t Posts() const { return postsBefore_.size() + postsAfter_.size(); }
    size_t PostsBefore() const { return postsBefore_.size(); }

    // A fresh connection to the replay peer, the reply read and inflated into warm buffers.
    void RoundTrip() {
        const int fd = tavrin_bench::ConnectTo(peer_->Port());
        if (fd < 0) std::abort();
        const char frame[45] = {};
        if (!tavrin_bench::WriteAll(fd, frame, sizeof frame)) std::abort();
        received_.resize(reply_.size());
        if (!tavrin_bench::ReadAll(fd, &received_[0], received_.size())) std::abort();
        ::close(fd);
        inflated_.resize(tavrin_sim::BarReplyBody({}).size() + 60 * bars_);
        size_t actual = 0;
        if (libdeflate_zlib_decompress(decompressor_, received_.data() + 17, received_.size() - 17, &inflated_[0],
                                       inflated_.size(), &actual) != LIBDEFLATE_SUCCESS)
            std::abort();
        benchmark::DoNotOptimize(inflated_.data());
    }

    // The account-service posts one call makes.
    void AccountPosts() {
        const std::string token = tavrin::GetLoginInfoMgr().GetToken();
        if (tavrin::FlowAuthAndCount(tavrin::GetCscFlowAccess(), token.c_str(), 0, 1, nullptr) != 0 ||
            tavrin::FlowAuthAndCount(tavrin::GetCscFlowAccess(), token.c_str(), static_cast<int>(bars_), 1, nullptr) != 0)
            std::abort();
    }

    size_t Bars() const { return bars_; }
    size_t ReplyBytes() const { return reply_.size(); }

private:
    // The simulator's document with the bar servers on the replay peer and, with `accountPeer`,
    // the account service on the canned account peer.
    bool UseDocument(bool accountPeer) {
        Json::Value document;
        Json::Reader().parse(sim_.DocumentText(), document);
        for (Json::Value& server : document["ServerList"]) {
            if (server["Type"].asInt() == kBarServerType) server["Port"] = peer_->Port();
        }
        for (Json::Value& server : document["UrlServerList"]) {
            if (accountPeer && server["Type"].asInt() == tavrin_sim::kAccountServerType) {
                const std::string url = server["URL"].asString();
                server["URL"] = url.substr(0, url.rfind(':') + 1) + std::to_string(account_->Port());
            }
        }
        tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
        if (manager.ParseConfigJson(Json::FastWriter().write(document)) != 0) return false;
        manager.SwitchToNet(kBarServerType, 1);
        return true;
    }

    // One call against the simulator's account service; its posts (those that reached the service
    // before the bar request did go before the bar exchange) are asked once more to record their
    // answers, which the canned account peer then gives.
    bool RecordPosts() {
        sim_.Log().Clear();
        Call();
        const std::chrono::steady_clock::time_point barRequest = peer_->LastServed();
        const std::vector<tavrin_sim::ReceivedRequest> posts = sim_.Log().Find("account");
        std::unique_ptr<tavrin_bench::Channel> sim = tavrin_bench::OpenChannel(sim_.Account()->Port(), true);
        if (posts.empty() || !sim) return false;
        postsBefore_.clear();
        postsAfter_.clear();
        std::map<std::string, std::string> answers;
        for (const tavrin_sim::ReceivedRequest& post : posts) {
            (post.received < barRequest ? postsBefore_ : postsAfter_).push_back(post.bytes);
            std::string& answer = answers[post.bytes];
            if (answer.empty() && !tavrin_bench::HttpExchange(*sim, post.bytes, answer)) return false;
        }
        floorAccount_.reset();
        account_.reset();
        if (!tls_) tls_ = tavrin_bench::ServerTls(sim_.Ca()->ServerCertFile(), sim_.Ca()->ServerKeyFile());
        if (!tls_) return false;
        account_ = std::make_unique<tavrin_bench::CannedPeer>(answers, tls_.get());
        floorAccount_ = tavrin_bench::OpenChannel(account_->Port(), true);
        return account_->Port() != 0 && floorAccount_ != nullptr;
    }

    void Post(const std::string& request) {
        if (!tavrin_bench::HttpExchange(*floorAccount_, request, answer_)) std::abort();
    }

    static tavrin_sim::Scenario MakeScenario() {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.netsPerType = 1;
        return scenario;
    }

    BarCall call_;
    std::string folder_;
    tavrin_sim::SimService sim_;
    std::unique_ptr<BarReplayPeer> peer_;
    bool started_ = false;
    std::string start_, end_, reply_;
    size_t bars_ = 0;
    std::string received_, inflated_;
    std::unique_ptr<SSL_CTX, tavrin_bench::SslFree> tls_;
    std::unique_ptr<tavrin_bench::CannedPeer> account_;
    std::unique_ptr<tavrin_bench::Channel> floorAccount_;
    std::vector<std::string> postsBefore_, postsAfter_;
    std::string recordedToken_;
    std::string answer_;
    std::chrono::duration<double> barsOnlyTime_{0};
    double barsOnlyCpu_ = 0;
    libdeflate_decompressor* decompressor_ = libdeflate_alloc_decompressor();
};

SimSide* Side(BarCall call = BarCall::Csc) {
    tavrin_bench::InitTlsBeforeStaticSides();
    static std::map<BarCall, std::unique_ptr<SimSide>> sides;
    std::unique_ptr<SimSide>& side = sides[call];
    if (!side) side = std::make_unique<SimSide>(call);
    return side->Use() ? side.get() : nullptr;
}

// The shape, the posts and the call against the bar exchange alone.
void ReportCounters(benchmark::State& state, SimSide& side) {
    state.counters["bars"] = static_cast<double>(side.Bars());
    state.counters["cells"] = static_cast<double>(side.Bars() * 8);
    state.counters["posts"] = static_cast<double>(side.Posts());
    state.counters["posts_before_bars"] = static_cast<double>(side.PostsBefore());
    const std::pair<double, double> barsOnly = side.TakeBarsOnlyTimes();
    const double iterations = static_cast<double>(state.iterations());
    state.counters["bars_only_ms"] = barsOnly.first * 1e3 / iterations;
    state.counters["bars_only_cpu_ms"] = barsOnly.second * 1e3 / iterations;
    if (barsOnly.first > 0) state.counters["ratio_bars_only"] = state.counters["stage_ms"] * 1e-3 * iterations / barsOnly.first;
    if (barsOnly.second > 0) {
        state.counters["cpu_ratio_bars_only"] = state.counters["stage_cpu_ms"] * 1e-3 * iterations / barsOnly.second;
    }
}

void BM_Csc_Ratio(benchmark::State& state) {
    SimSide* side = Side();
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    const bool cold = state.range(0) == 1;
    side->Call();  // the code cache and the decode buffer as earlier calls leave them
    side->Floor();  // and the floor's buffers as warm
    side->TakeBarsOnlyTimes();
    tavrin_bench::TimeAgainstFloor(
        state,
        [&] {
            if (cold) {
                tavrin::ChunkBlockPool::Instance().Trim();
                malloc_trim(0);
            }
            side->Call();
        },
        [&] { side->Floor(); });
    ReportCounters(state, *side);
    state.counters["reply_bytes"] = static_cast<double>(side->ReplyBytes());
}

void BM_Csc_AccountShare(benchmark::State& state) {
    SimSide* side = Side();
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    side->Call();
    // "ratio" here is the share of the whole call that the account-service posts take.
    tavrin_bench::TimeAgainstFloor(state, [&] { side->AccountPosts(); }, [&] { side->Call(); });
}

// The account-service posts of one csc call made by the library (through FlowAuthAndCount, as the
// call makes them) against the same recorded posts replayed on the floor's kept TLS connection:
// what the library's HTTPS client adds to each post.
void BM_Csc_PostsRatio(benchmark::State& state) {
    SimSide* side = Side();
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    side->AccountPosts();
    side->FloorPosts();
    tavrin_bench::TimeAgainstFloor(state, [&] { side->AccountPosts(); }, [&] { side->FloorPosts(); });
    state.counters["posts"] = static_cast<double>(side->Posts());
}

// cmc and chmc, warm, against the same floor.
void RunWarm(benchmark::State& state, BarCall call) {
    SimSide* side = Side(call);
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    side->Call();  // both sides warm: the call's caches and the floor's buffers
    side->Floor();
    side->TakeBarsOnlyTimes();
    tavrin_bench::TimeAgainstFloor(state, [&] { side->Call(); }, [&] { side->Floor(); });
    ReportCounters(state, *side);
}

void BM_Cmc_Ratio(benchmark::State& state) { RunWarm(state, BarCall::Cmc); }
void BM_Chmc_Ratio(benchmark::State& state) { RunWarm(state, BarCall::Chmc); }

BENCHMARK(BM_Csc_Ratio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cmc_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Chmc_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Csc_AccountShare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Csc_PostsRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
