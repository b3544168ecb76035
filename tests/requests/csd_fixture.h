#pragma once
// csd against the simulator in-process: one simulator per suite, the process-wide server-list
// manager pointed at it, a logged-in session store, the log lines captured, the percent list asked
// for on every call, and helpers to script answers, build answer bodies and read records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "interface/data_cell.h"
#include "sim/csd_handlers.h"
#include "sim/sim_service.h"
#include "sim/table_encoder.h"
#include "sim/web_service.h"
#include "tests/log_capture.h"
#include "tests/requests/request_sim_fixture.h"

namespace csd_test {

constexpr int kDataServerType = 3;
constexpr const char* kCsdName = "zr_csd_2";
constexpr const char* kPercentName = "ZR_API_PERCENTFLAG";

using request_sim_test::LinesWith;

inline void ClearCapturedLog() { tavrin_test::LogCapture::Clear(); }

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

class CsdSimTest : public request_sim_test::RequestSimTest<CsdSimTest> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-csd-";

protected:
    void SetUp() override {
        RequestSimTest::SetUp();
        if (HasFatalFailure()) return;
        sim_->Web()->SetMode(tavrin_sim::WebServiceMode::Normal);
        sim_->Web()->ClearRefusals();
        // Every csd asks for the percent list again, so each test sees it fetched and written.
        tavrin::OverrideTiming(tavrin::Timing::PercentFlagRefreshMs, 0);
    }

    void TearDown() override {
        tavrin::OverrideTiming(tavrin::Timing::PercentFlagRefreshMs, 3600000);
        RequestSimTest::TearDown();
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

    static const tavrin_sim::Market& TheMarket() { return sim_->market(); }
};

}  // namespace csd_test
