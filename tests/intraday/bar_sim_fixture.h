#pragma once
// The bar calls against the simulator in-process, on the cross-section fixture (one simulator per
// suite, logged in with the token its login server issues, log lines captured, faults scripted):
// "today" pinned on the bar calls' clock, the account service trusted, the bar servers' first nets
// current, and helpers for the bars and frames the simulator serves.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "interface/TavrinAPI.h"
#include "intraday/bar_request.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"
#include "sim/bar_server.h"
#include "sim/css_handlers.h"
#include "sim/frames.h"
#include "sim/table_encoder.h"
#include "sim/quote_server.h"
#include "sim/sim_service.h"
#include "sim/test_ca.h"
#include "tests/requests/cross_section_fixture.h"

namespace bar_sim_test {

using request_sim_test::LinesWith;

constexpr int kToday = 20240329;

using cross_section_test::RecordGuard;
using cross_section_test::Texts;

class BarSimTest : public cross_section_test::CrossSectionSimTest {
protected:
    void SetUp() override {
        CrossSectionSimTest::SetUp();
        if (HasFatalFailure()) return;
        // The account service answers over HTTPS under the simulator's own CA.
        setenv(tavrin::SettingVariable(tavrin::Setting::CaFile), sim_->Ca()->CaCertFile().c_str(), 1);
        for (int type : {tavrin_sim::kBarHistoryServerType, tavrin_sim::kBarRealServerType})
            tavrin::GetServerListMgr().SwitchToNet(type, 1);
        PinToday(kToday);
        sim_->Log().Clear();
    }

    void TearDown() override {
        tavrin::GetCsc().SetTodaySource(nullptr);
        CrossSectionSimTest::TearDown();
    }

    static void PinToday(int today) {
        tavrin::GetCsc().SetTodaySource([today] { return today; });
    }

    static const tavrin_sim::Security& Security(const std::string& code) {
        const tavrin_sim::Security* security = sim_->market().Find(code);
        EXPECT_NE(security, nullptr) << code;
        return *security;
    }

    // The bars the simulator serves for a request.
    static std::vector<tavrin_sim::SimBar> SimBars(const std::string& code, int64_t from, int64_t to, int period) {
        return tavrin_sim::RequestBars(sim_->market(), Security(code), from, to, period);
    }

    // The 45 bytes a request for these values must carry.
    static std::string ExpectedFrame(const std::string& code, int period, int64_t start, int64_t end) {
        std::string frame;
        tavrin_sim::Append<int32_t>(frame, 31);
        tavrin_sim::Append<uint16_t>(frame, 17260);
        tavrin_sim::Append<int32_t>(frame, 0);
        tavrin_sim::Append<int32_t>(frame, 1);
        tavrin_sim::Append<int64_t>(frame, tavrin_sim::SimQuoteKey(Security(code)));
        tavrin_sim::Append<uint16_t>(frame, static_cast<uint16_t>(period));
        tavrin_sim::Append<uint8_t>(frame, 3);
        tavrin_sim::Append<int64_t>(frame, start);
        tavrin_sim::Append<int64_t>(frame, end);
        tavrin_sim::Append<int32_t>(frame, 0);
        return frame;
    }

    static std::vector<tavrin_sim::ReceivedRequest> BarRequests() { return sim_->Log().Find("bars", "bars"); }

    // Server and name of every request the service received, in order (the session's heartbeats
    // and the code cache's lookups left out).
    static std::vector<std::string> Sequence() {
        std::vector<std::string> names;
        for (const auto& request : sim_->Log().All()) {
            if (request.server == "system" || request.name == "Code_Type") continue;
            names.push_back(request.server + " " + request.name);
        }
        return names;
    }

    static tavrin_sim::Fault MakeFault(tavrin_sim::FaultKind kind) {
        tavrin_sim::Fault fault;
        fault.kind = kind;
        return fault;
    }
};

}  // namespace bar_sim_test
