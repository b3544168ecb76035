// csd of N codes × 5 indicators × D trading days, from the call to the record, in four shapes:
//   100 × 5 × 250 (125k cells), 800 × 5 × 250 (1e6 cells), 800 × 5 × 2,500 (1e7 cells) and
//   800 × 5 × 3 (1.2e4 cells: many codes, few days, where the per-code work shows),
// each against its honest floor measured in the same run. A replay peer in
// front of the simulator serves every reply recorded once (compressed once), so neither side pays
// the simulator's generation or compression. A call makes two exchanges: the trading-calendar
// request its build runs to learn the days of the range, then the csd request. The floor replays
// the frames a warm call sent, in the same order, each on a fresh loopback connection, reads each
// reply into a warm buffer and inflates it with the library's inflater into a warm buffer.
// BM_Csd_Ratio is the whole path a caller meets: the code and percent-list checks, the build, the
// receives, the inflation into blocks of its own, the decode, the date selection and the scaling.
// Ratios on wall time, on the calling thread's CPU time and on the process's: a large answer is
// decoded in two parts, one on a thread of the call's own, so the calling thread's CPU does not
// cover the call; "process_cpu_ratio" with "stage_process_cpu_ms" and "floor_process_cpu_ms" counts
// every thread (the replay peer's thread, writing the same bytes, is in both sides).
// "ratio_csd_only" and "cpu_ratio_csd_only" set the call against the floor's csd exchange alone.
// BM_CsdDecodeInner_Ratio is the inner stage alone, no socket: ccsd3's block decoder and date
// selection over the inflated body, into a fresh record, against the inflation of the same
// compressed bytes.
// Every case also reports "first_call_peak_bytes_per_cell": the first call of the shape in a fresh
// process of this program (`--first_call_peak=...`), as a user's process makes it: logged in, no
// lookup warmed, no heap trimmed; the growth of its peak resident memory over its logged-in
// resident memory, per cell. The simulator and the replay peer stay in this process, so their
// work and memory are not in the child's.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/ratio.h"
#include "bench/replay_peer.h"
#include "bench/sim_side.h"
#include "core/dates.h"
#include "core/text_helpers.h"
#include "core/result_arena.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_decoder.h"
#include "requests/csd_request.h"
#include "requests/request_text.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "session/server_list_mgr.h"
#include "sim/frames.h"
#include "sim/sim_service.h"
#include "sim/table_encoder.h"
#include "sim/tcp_listener.h"
#include "tests/sim_settings.h"

namespace {

constexpr int kServerType = 3;
constexpr const char* kIndicators = "CLOSE,OPEN,HIGH,LOW,PCTCHG";

std::string Pair(const std::string& line, const std::string& key) {
    const size_t at = line.find("," + key + "=");
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size() + 2;
    return line.substr(from, line.find(',', from) - from);
}

// The server list a first-call process reads: the simulator's, its data server moved to the replay
// peer (a file of the simulator's folder).
constexpr const char* kFirstCallServersFile = "bench-first-call-servers.json";

// "600000.SH,600001.SH,...": `count` codes, all answered as shares.
std::string CodeList(int count) {
    std::string codes;
    for (int i = 0; i < count; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "6%05d.SH", i);
        codes += (i == 0 ? "" : ",") + std::string(code);
    }
    return codes;
}

bool WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(file << text);
}

bool ReadTextFile(const std::string& path, std::string& text) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream whole;
    whole << file.rdbuf();
    text = whole.str();
    return static_cast<bool>(file);
}

// Resident and peak resident memory of the process, in bytes.
int64_t StatusBytes(const char* key) {
    FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) return 0;
    char line[256];
    long long kilobytes = 0;
    const size_t keyLength = std::strlen(key);
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, key, keyLength) == 0) kilobytes = std::atoll(line + keyLength);
    }
    std::fclose(file);
    return kilobytes * 1024;
}


class SimSide {
public:
    SimSide(int codes, int days) : codeCount_(codes), dayCount_(days), sim_(MakeScenario()) {
        folder_ = tavrin_bench::MakeTempFolder("tavrin-bench-csd-");
        if (folder_.empty()) return;
        codes_ = CodeList(codeCount_);
        const auto& market = sim_.market();
        // The range ends in 2024, so its length in trading days is the shape's.
        const std::vector<int> calendar = market.TradingDays(tavrin_sim::kShanghai, 20080101, 20241231);
        if (static_cast<int>(calendar.size()) < dayCount_) return;
        start_ = Iso(calendar[calendar.size() - static_cast<size_t>(dayCount_)]);
        end_ = Iso(calendar.back());
        // Every code is known (type 1), and its series is generated from the market's calendar.
        tavrin_bench::AnswerEveryCodeAsShare(sim_);
        sim_.Handlers().Add("api", "zr_csd_2", [this](const tavrin_sim::BusinessRequest& r,
                                                      const tavrin_sim::Market& m) { return SeriesAnswer(r, m); });
        started_ = sim_.Start(folder_);
    }

    ~SimSide() {
        replay_.reset();
        tavrin_bench::StopAndRemove(sim_, folder_);
    }

    // Points the process-wide manager at the replay peer in front of this simulator.
    bool Use() {
        return started_ && tavrin_bench::UseReplay(sim_, folder_, replay_, kServerType) && tavrin_bench::LogInOn(sim_);
    }

    void Call() {
        _tagTKDATA* record = nullptr;
        const int code = csd(codes_.c_str(), kIndicators, start_.c_str(), end_.c_str(), "", &record);
        if (code != 0) {
            std::fprintf(stderr, "csd gave %d\n", code);
            std::abort();
        }
        benchmark::DoNotOptimize(record->valueArray);
        releasedata(record);
    }

    // The floor: the frames one call sends (the trading-calendar request, then the csd one), each
    // to the replay peer on a fresh connection, its reply read and inflated into warm buffers of
    // its own, one after the other as the call makes them. The csd exchange alone is timed too.
    void RoundTrip() {
        if (callFrames_.empty()) std::abort();  // RecordCallFrames comes first
        for (size_t i = 0; i + 1 < callFrames_.size(); ++i) floors_[i].Exchange(replay_->Port(), callFrames_[i]);
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = tavrin_bench::ThreadCpuSeconds();
        floor_.Exchange(replay_->Port(), callFrames_.back());
        csdOnlyCpu_ += tavrin_bench::ThreadCpuSeconds() - cpuStart;
        csdOnlyTime_ += std::chrono::steady_clock::now() - start;
    }

    // Keeps the frames a warm call sends, in order, for the floor to replay, and replays them once
    // so that the floor's buffers are warm. A call first warms the library's code cache and percent
    // list, whose lookups a first call of a fresh process adds and later calls do not make.
    void RecordCallFrames() {
        Call();
        const size_t before = replay_->Served();
        Call();
        const size_t made = replay_->Served() - before;
        if (made == 0 || made > tavrin_bench::ReplayPeer::kRecentFrames) std::abort();
        callFrames_.clear();
        for (size_t back = made; back-- > 0;) callFrames_.push_back(replay_->RecentFrame(back));
        floors_.resize(made - 1);
        // The next call must make the same exchanges, or the floor would not be the call's.
        const size_t again = replay_->Served();
        Call();
        if (replay_->Served() - again != made) {
            std::fprintf(stderr, "a warm csd call made %zu exchanges, then %zu\n", made, replay_->Served() - again);
            std::abort();
        }
        RoundTrip();
        TakeCsdOnlyTimes();
    }

    // The time the floor's csd exchanges took since the last call, wall and calling thread's CPU, in
    // seconds.
    std::pair<double, double> TakeCsdOnlyTimes() {
        const std::pair<double, double> times(csdOnlyTime_.count(), csdOnlyCpu_);
        csdOnlyTime_ = std::chrono::duration<double>::zero();
        csdOnlyCpu_ = 0;
        return times;
    }
    size_t CallExchanges() const { return callFrames_.size(); }

    // The inflation alone, of the recorded reply's body, into the floor's warm buffer.
    void Inflate() {
        int64_t produced = 0;
        if (tavrin::InflateGzipInto(compressed_.data(), static_cast<int64_t>(compressed_.size()), &inflated_[0],
                                    static_cast<int64_t>(inflated_.size()), produced) != 0) {
            std::abort();
        }
        benchmark::DoNotOptimize(inflated_.data());
    }

    // ccsd3's decoder steps over the inflated body into a fresh record of the call's shape.
    void Decode() {
        void* slot = nullptr;
        if (tavrin::CreateDataRecord(tavrin::ResultBudget(codeCount_, 5, axis_.size(), 0.1f), codeList_, indicatorList_,
                                     axis_, TK_ERR_NO_DATA, &slot) != 0) {
            std::abort();
        }
        auto* record = static_cast<_tagTKDATA*>(slot);
        if (tavrin::DecodeCsdBlocks(record, inflated_.data(), static_cast<int64_t>(inflatedLength_), true, nullptr) !=
            0) {
            std::abort();
        }
        tavrin::SelectCsdDates(*record, tradingDates_);
        benchmark::DoNotOptimize(record->valueArray);
        releasedata(record);
    }

    void PrepareDecode() {
        RecordCsdReply();
        const std::string reply = replay_->ReplyTo(frame_);
        compressed_ = reply.substr(tavrin_bench::kReplyHead);
        inflated_.assign(floor_.Inflated(), floor_.InflatedBytes());
        inflatedLength_ = floor_.InflatedBytes();
        codeList_.clear();
        indicatorList_.clear();
        tavrin::SplitString(codes_, ",", codeList_);
        tavrin::SplitString(kIndicators, ",", indicatorList_);
    }

    size_t ReplyBytes() const { return compressed_.size(); }
    size_t BodyBytes() const { return inflatedLength_; }
    int64_t Cells() const { return static_cast<int64_t>(codeCount_) * 5 * dayCount_; }
    double FirstCallPeakBytesPerCell() const { return firstCallPeak_; }

    // The first call of the shape in a fresh process of this program, pointed at this simulator
    // and its replay peer (NaN when it failed).
    void MeasureFirstCallInFreshProcess() { firstCallPeak_ = FirstCallPeakInFreshProcess(); }

    // The csd frame built as the call builds it, sent once, so that the peer has its reply.
    void RecordCsdReply() {
        if (frame_.empty()) BuildFrame();
        floor_.Exchange(replay_->Port(), frame_);
    }

private:
    double FirstCallPeakInFreshProcess() {
        char self[PATH_MAX] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return NAN;
        if (!WriteTextFile(folder_ + kFirstCallServersFile,
                           tavrin_bench::RedirectServers(sim_.DocumentText(), kServerType, replay_->Port()))) {
            return NAN;
        }
        const std::string command = std::string("'") + self + "' --first_call_peak=" + std::to_string(codeCount_) +
                                    "," + std::to_string(dayCount_) + "," + start_ + "," + end_ + "," + folder_ +
                                    " 2>/dev/null";
        FILE* child = popen(command.c_str(), "r");
        if (child == nullptr) return NAN;
        double bytesPerCell = NAN;
        char line[256];
        while (std::fgets(line, sizeof line, child) != nullptr) {
            double value = 0;
            if (std::sscanf(line, "first_call_peak_bytes_per_cell=%lf", &value) == 1) bytesPerCell = value;
        }
        return pclose(child) == 0 ? bytesPerCell : NAN;
    }

    static tavrin_sim::Scenario MakeScenario() {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.netsPerType = 1;
        return scenario;
    }

    static std::string Iso(int date) {
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", date / 10000, date / 100 % 100, date % 100);
        return text;
    }

    // One answer per request text (without its session fields), built once: the service's own
    // generation is not what is measured.
    tavrin_sim::Answer SeriesAnswer(const tavrin_sim::BusinessRequest& request, const tavrin_sim::Market& market) {
        const std::string line = "," + request.text.Param("subfname");
        const std::string key = request.text.Param("secucode") + line.substr(0, line.find(",token="));
        std::lock_guard<std::mutex> lock(cacheMutex_);
        auto cached = answers_.find(key);
        if (cached != answers_.end()) return tavrin_sim::Answer::Data(cached->second, false);

        const int from = tavrin::ParseDateText(Pair(line, "StartDate"));
        const int to = tavrin::ParseDateText(Pair(line, "EndDate"));
        const std::vector<int> days = market.TradingDays(tavrin_sim::kShanghai, from, to);
        std::vector<std::string> codes;
        tavrin::SplitString(request.text.Param("secucode"), ",", codes);
        std::vector<std::string> indicators;
        tavrin::SplitString(line.substr(1, line.find(',', 1) - 1), "|", indicators);
        std::vector<tavrin_sim::TableEncoder> tables;
        for (size_t i = 0; i < indicators.size(); ++i) {
            tavrin_sim::TableEncoder table(indicators[i] + "#" + std::to_string(i + 1));
            table.AddColumn("SECUCODE", tavrin_sim::WireType::Utf8)
                .AddColumn("TRADEDATE", tavrin_sim::WireType::Utf8)
                .AddColumn("VALUE", tavrin_sim::WireType::Double);
            for (size_t c = 0; c < codes.size(); ++c) {
                for (int day : days) {
                    const double value = 10.0 + static_cast<double>((day * 31 + c * 17 + i * 7) % 1000) / 100.0;
                    table.AddRow({tavrin_sim::CellValue::Text(codes[c]),
                                  tavrin_sim::CellValue::Text(std::to_string(day / 10000) + "/" +
                                                              std::to_string(day / 100 % 100) + "/" +
                                                              std::to_string(day % 100)),
                                  tavrin_sim::CellValue::Real(value)});
                }
            }
            tables.push_back(std::move(table));
        }
        // The replay peer keeps what it recorded; a large answer is not kept twice.
        if (codes.size() * days.size() * indicators.size() > 2000000) {
            return tavrin_sim::Answer::Data(tavrin_sim::EncodeAnswerBody(tables), false);
        }
        return tavrin_sim::Answer::Data(answers_[key] = tavrin_sim::EncodeAnswerBody(tables), false);
    }

    // The frame a csd call sends; the build also gives the axis and the trading days it keeps.
    void BuildFrame() {
        tavrin::ccsd3 request;
        void* record = nullptr;
        std::string text;
        if (request.BuildRequest(&record, text, codes_.c_str(), kIndicators, start_.c_str(), end_.c_str(), "",
                                 nullptr, 0) != 0) {
            std::abort();
        }
        axis_ = request.AxisDates();
        releasedata(record);
        std::unique_ptr<char[]> frame;
        int64_t frameLength = 0;
        request.PackRequest(text, frame, frameLength);
        frame_.assign(frame.get(), static_cast<size_t>(frameLength));
        // The trading days of the range, as the calendar request gives them to the build.
        for (int day : sim_.market().TradingDays(tavrin_sim::kShanghai, tavrin::ParseDateText(start_),
                                                 tavrin::ParseDateText(end_))) {
            tradingDates_.insert(std::to_string(day / 10000) + "/" + std::to_string(day / 100 % 100) + "/" +
                                 std::to_string(day % 100));
        }
    }

    int codeCount_;
    int dayCount_;
    double firstCallPeak_ = 0;
    std::string folder_;
    tavrin_sim::SimService sim_;
    std::unique_ptr<tavrin_bench::ReplayPeer> replay_;
    tavrin_bench::FloorClient floor_;  // the csd exchange's
    std::vector<std::string> callFrames_;
    std::vector<tavrin_bench::FloorClient> floors_;  // one per exchange of the call before the csd one
    std::chrono::duration<double> csdOnlyTime_{0};
    double csdOnlyCpu_ = 0;
    bool started_ = false;
    std::string codes_;
    std::string start_;
    std::string end_;
    std::mutex cacheMutex_;
    std::map<std::string, std::string> answers_;
    std::string frame_;
    std::string compressed_;
    std::string inflated_;
    size_t inflatedLength_ = 0;
    std::vector<std::string> axis_;
    std::vector<std::string> codeList_;
    std::vector<std::string> indicatorList_;
    tavrin::CsdDateSet tradingDates_;
};

// `--first_call_peak=CODES,DAYS,START,END,FOLDER`, in a fresh process: a login on the simulator whose
// folder is FOLDER (its settings, and its server list with the data server moved to its replay
// peer), then the first csd call of the shape, its peak printed per cell.
int PrintFirstCallPeak(const std::string& arguments) {
    std::vector<std::string> parts;
    tavrin::SplitString(arguments, ",", parts);
    if (parts.size() != 5) return 2;
    const int codes = std::atoi(parts[0].c_str());
    const int days = std::atoi(parts[1].c_str());
    const std::string& folder = parts[4];
    std::string settings;
    std::string servers;
    if (!ReadTextFile(folder + tavrin_sim::SimService::kSettingsFile, settings) ||
        !ReadTextFile(folder + kFirstCallServersFile, servers)) {
        return 2;
    }
    tavrin_test::ApplySimSettings(settings);
    tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
    manager.SetServerListPath(folder.c_str());
    if (manager.ParseConfigJson(servers) != 0) return 2;
    manager.SwitchToNet(kServerType, 1);
    tavrin::LibraryRunFlag.Exchange(1);
    tavrin::cuserpwdlogin login;
    if (login.Run(nullptr, "simuser", "simpass", nullptr, nullptr, "RECORDLOGININFO=0", nullptr, 0) != 0) return 2;
    const std::string codeList = CodeList(codes);
    // The kernel's peak mark starts again from the logged-in resident memory.
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", clear);
        std::fclose(clear);
    }
    const int64_t before = StatusBytes("VmRSS:");
    _tagTKDATA* record = nullptr;
    if (csd(codeList.c_str(), kIndicators, parts[2].c_str(), parts[3].c_str(), "", &record) != 0) return 2;
    const int64_t peak = StatusBytes("VmHWM:");
    releasedata(record);
    std::printf("first_call_peak_bytes_per_cell=%.3f\n",
                static_cast<double>(peak - before) / (static_cast<double>(codes) * 5 * days));
    return 0;
}

// The side of a shape, made on its first use (its first call measured then, in a fresh process).
SimSide* Side(int codes, int days) {
    tavrin_bench::InitTlsBeforeStaticSides();
    static std::map<std::pair<int, int>, std::unique_ptr<SimSide>> sides;
    std::unique_ptr<SimSide>& side = sides[{codes, days}];
    const bool fresh = !side;
    if (fresh) side = std::make_unique<SimSide>(codes, days);
    if (!side->Use()) return nullptr;
    if (fresh) {
        side->MeasureFirstCallInFreshProcess();
        side->RecordCsdReply();
        side->RecordCallFrames();
    }
    return side.get();
}

SimSide* Side(benchmark::State& state) {
    SimSide* side = Side(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (side != nullptr) {
        state.counters["first_call_peak_bytes_per_cell"] = side->FirstCallPeakBytesPerCell();
        state.counters["cells"] = static_cast<double>(side->Cells());
    }
    return side;
}

template <typename Operation>
void RunAlone(benchmark::State& state, Operation operation) {
    SimSide* side = Side(state);
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    for (auto _ : state) operation(*side);
}

// The side it ran on, or null when it was skipped.
template <typename Measured, typename Floor>
SimSide* RunRatio(benchmark::State& state, Measured measured, Floor floor) {
    SimSide* side = Side(state);
    if (side == nullptr) {
        state.SkipWithError("the simulator did not start");
        return nullptr;
    }
    side->PrepareDecode();
    side->TakeCsdOnlyTimes();
    tavrin_bench::TimeAgainstFloor(state, [&] { measured(*side); }, [&] { floor(*side); }, true);
    state.counters["reply_bytes"] = static_cast<double>(side->ReplyBytes());
    state.counters["body_bytes"] = static_cast<double>(side->BodyBytes());
    return side;
}

void BM_Csd_Call(benchmark::State& state) {
    RunAlone(state, [](SimSide& side) { side.Call(); });
}
void BM_Csd_RawFloor(benchmark::State& state) {
    RunAlone(state, [](SimSide& side) { side.RoundTrip(); });
}
void BM_Csd_Ratio(benchmark::State& state) {
    SimSide* side = RunRatio(state, [](SimSide& side) { side.Call(); }, [](SimSide& side) { side.RoundTrip(); });
    if (side == nullptr) return;
    // The call against its csd exchange alone (the floor before the calendar exchange joined it).
    const std::pair<double, double> csdOnly = side->TakeCsdOnlyTimes();
    const double iterations = static_cast<double>(state.iterations());
    state.counters["exchanges"] = static_cast<double>(side->CallExchanges());
    state.SetLabel("whole path: call to record; all threads in process_cpu_ratio");
    if (csdOnly.first > 0) state.counters["ratio_csd_only"] = state.counters["stage_ms"] * 1e-3 * iterations / csdOnly.first;
    if (csdOnly.second > 0) {
        state.counters["cpu_ratio_csd_only"] = state.counters["stage_cpu_ms"] * 1e-3 * iterations / csdOnly.second;
    }
}
void BM_CsdDecodeInner_Ratio(benchmark::State& state) {
    if (RunRatio(state, [](SimSide& side) { side.Decode(); }, [](SimSide& side) { side.Inflate(); }) != nullptr) {
        state.SetLabel("inner: decode only, no socket");
    }
}

// Arguments: the number of codes and of trading days (5 indicators each).
void Shapes(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"codes", "days"});
    bench->Args({100, 250})->Args({800, 250})->Args({800, 2500})->Args({800, 3});
    bench->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Csd_Call)->Apply(Shapes);
BENCHMARK(BM_Csd_RawFloor)->Apply(Shapes);
BENCHMARK(BM_Csd_Ratio)->Apply(Shapes);
BENCHMARK(BM_CsdDecodeInner_Ratio)->Apply(Shapes);

}  // namespace

int main(int argc, char** argv) {
    const std::string firstCall = "--first_call_peak=";
    for (int i = 1; i < argc; ++i) {
        if (firstCall.compare(0, std::string::npos, argv[i], firstCall.size()) == 0) {
            return PrintFirstCallPeak(argv[i] + firstCall.size());
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
