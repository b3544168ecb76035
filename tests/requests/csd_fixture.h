#pragma once
// csd against the simulator in-process: one simulator per suite, the process-wide server-list
// manager pointed at it, a logged-in session store, the log lines captured, the percent list asked
// for on every call, and helpers to script answers, build answer bodies and read records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log_writer.h"
#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "interface/data_cell.h"
#include "session/login_info_mgr.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "sim/csd_handlers.h"
#include "sim/sim_service.h"
#include "sim/table_encoder.h"
#include "sim/web_service.h"

namespace csd_test {

constexpr int kDataServerType = 3;
constexpr const char* kCsdName = "zr_csd_2";
constexpr const char* kPercentName = "ZR_API_PERCENTFLAG";

struct CapturedLog {
    std::mutex mutex;
    std::vector<std::string> lines;
};

inline CapturedLog& Captured() {
    static CapturedLog log;
    return log;
}

inline int CaptureLine(const char* line) {
    std::lock_guard<std::mutex> lock(Captured().mutex);
    Captured().lines.emplace_back(line);
    return 0;
}

inline int LinesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(Captured().mutex);
    int count = 0;
    for (const std::string& line : Captured().lines) count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

inline void ClearCapturedLog() {
    std::lock_guard<std::mutex> lock(Captured().mutex);
    Captured().lines.clear();
}

// A record handed back with releasedata when the test ends.
struct RecordGuard {
    _tagTKDATA* record = nullptr;
    ~RecordGuard() { releasedata(record); }
};

inline std::vector<std::string> Texts(const TKStringArray& array) {
    std::vector<std::string> texts;
    for (int i = 0; i < array.size; ++i) texts.emplace_back(array.entries[i].pChar ? array.entries[i].pChar : "");
    return texts;
}

inline std::vector<std::string> SlashDates(const std::vector<int>& days) {
    std::vector<std::string> texts;
    for (int day : days) texts.push_back(tavrin_sim::CsdDateText(day));
    return texts;
}

// A csd answer table: columns code, date, value (or as many as asked for).
inline tavrin_sim::TableEncoder CsdTable(const std::string& name,
                                         tavrin_sim::WireType valueType = tavrin_sim::WireType::Double) {
    tavrin_sim::TableEncoder table(name);
    table.AddColumn("SECUCODE", tavrin_sim::WireType::Utf8)
        .AddColumn("TRADEDATE", tavrin_sim::WireType::Utf8)
        .AddColumn("VALUE", valueType);
    return table;
}

inline tavrin_sim::CellValue Text(const std::string& text) { return tavrin_sim::CellValue::Text(text); }
inline tavrin_sim::CellValue Real(double value) { return tavrin_sim::CellValue::Real(value); }

class CsdSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-csd-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        folder_ = std::make_unique<std::string>(pattern + "/");
        sim_ = std::make_unique<tavrin_sim::SimService>();
        std::string error;
        ASSERT_TRUE(sim_->Start(*folder_, &error)) << error;
    }

    static void TearDownTestSuite() {
        if (sim_) sim_->Stop();
        sim_.reset();
        std::error_code ignored;
        if (folder_) std::filesystem::remove_all(*folder_, ignored);
        folder_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(sim_) << "the simulator did not start";
        tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
        manager.SetServerListPath(folder_->c_str());
        ASSERT_EQ(manager.ParseConfigJson(sim_->DocumentText()), 0);
        for (int type : tavrin_sim::kBusinessServerTypes) tavrin::SwitchToNet(manager, type, 1);
        sim_->Faults().Clear();
        sim_->Log().Clear();
        sim_->Web()->SetMode(tavrin_sim::WebServiceMode::Normal);
        sim_->Web()->ClearRefusals();
        ClearCapturedLog();
        tavrin::GetLogWriter().SetCallbackAndLevel(CaptureLine, tavrin::kLogDebug);
        tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateLoggedIn);
        // Every csd asks for the percent list again, so each test sees it fetched and written.
        tavrin::OverrideTiming(tavrin::Timing::PercentFlagRefreshMs, 0);
    }

    void TearDown() override {
        tavrin::OverrideTiming(tavrin::Timing::PercentFlagRefreshMs, 3600000);
        tavrin::GetLoginInfoMgr().Reset();
        tavrin::GetLogWriter().SetCallbackAndLevel(nullptr, tavrin::kLogInfo);
        if (sim_) sim_->Faults().Clear();
    }

    static void AddFault(const std::string& name, tavrin_sim::Fault fault) {
        tavrin_sim::FaultRule rule;
        rule.serverType = kDataServerType;
        rule.name = name;
        rule.fault = std::move(fault);
        sim_->Faults().Add(rule);
    }

    // The next csd request is answered with these tables.
    static void ScriptCsdAnswer(const std::vector<tavrin_sim::TableEncoder>& tables) {
        ScriptCsdBody(tavrin_sim::EncodeAnswerBody(tables));
    }

    static void ScriptCsdBody(const std::string& body) {
        tavrin_sim::Fault fault;
        fault.kind = tavrin_sim::FaultKind::Answer;
        fault.text = body;
        AddFault(kCsdName, fault);
    }

    static std::vector<std::string> Received(const std::string& name) {
        std::vector<std::string> texts;
        for (const auto& request : sim_->Log().Find("business", name)) texts.push_back(request.text);
        return texts;
    }

    static const tavrin_sim::Market& TheMarket() { return sim_->market(); }

    static std::unique_ptr<std::string> folder_;
    static std::unique_ptr<tavrin_sim::SimService> sim_;
};

inline std::unique_ptr<std::string> CsdSimTest::folder_;
inline std::unique_ptr<tavrin_sim::SimService> CsdSimTest::sim_;

}  // namespace csd_test
