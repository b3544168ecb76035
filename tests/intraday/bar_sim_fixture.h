#pragma once
// The bar calls against the simulator in-process: one simulator per suite, logged in with the
// token its login server issues, "today" pinned on the bar calls' clock, the bar servers' first
// nets current, the log lines captured, and helpers to read records and script replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <stdlib.h>

#include "core/settings.h"
#include "interface/TavrinAPI.h"
#include "intraday/bar_request.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"
#include "sim/bar_server.h"
#include "sim/css_handlers.h"
#include "sim/table_encoder.h"
#include "sim/quote_server.h"
#include "sim/sim_service.h"
#include "sim/test_ca.h"
#include "tests/requests/request_sim_fixture.h"

namespace bar_sim_test {

using request_sim_test::LinesWith;

constexpr int kToday = 20240329;

struct RecordGuard {
    _tagTKDATA* record = nullptr;
    ~RecordGuard() { releasedata(record); }
};

inline std::vector<std::string> Texts(const TKStringArray& array) {
    std::vector<std::string> texts;
    for (int i = 0; i < array.size; ++i) texts.emplace_back(array.entries[i].pChar ? array.entries[i].pChar : "");
    return texts;
}

template <typename T>
void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

class BarSimTest : public request_sim_test::RequestSimTest<BarSimTest> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-bars-";

protected:
    void SetUp() override {
        RequestSimTest::SetUp();
        if (HasFatalFailure()) return;
        // The account service answers over HTTPS under the simulator's own CA.
        setenv(tavrin::SettingVariable(tavrin::Setting::CaFile), sim_->Ca()->CaCertFile().c_str(), 1);
        const std::string answer = "{\"Code\":\"0\",\"Msg\":\"success\",\"Data\":{\"BaseInfo\":{\"UniqueId\":\"U-1\","
                                   "\"UniqueId_N\":\"N-1\",\"Ctoken\":\"c-1\",\"Utoken\":\"u-1\",\"Token\":\"" +
                                   IssuedToken() + "\",\"SessionID\":\"s-1\"}}}";
        ASSERT_EQ(tavrin::GetLoginInfoMgr().ParseLoginResult(answer, false), 0);
        for (int type : {tavrin_sim::kBarHistoryServerType, tavrin_sim::kBarRealServerType})
            tavrin::GetServerListMgr().SwitchToNet(type, 1);
        PinToday(kToday);
        sim_->Log().Clear();
    }

    void TearDown() override {
        tavrin::GetCsc().SetTodaySource(nullptr);
        RequestSimTest::TearDown();
    }

    static void PinToday(int today) {
        tavrin::GetCsc().SetTodaySource([today] { return today; });
    }

    static std::string IssuedToken() {
        tavrin_sim::Account account = sim_->scenario().accounts.front();
        tavrin_sim::CompleteAccount(account);
        return account.token;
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
        Put<int32_t>(frame, 31);
        Put<uint16_t>(frame, 17260);
        Put<int32_t>(frame, 0);
        Put<int32_t>(frame, 1);
        Put<int64_t>(frame, tavrin_sim::SimQuoteKey(Security(code)));
        Put<uint16_t>(frame, static_cast<uint16_t>(period));
        Put<uint8_t>(frame, 3);
        Put<int64_t>(frame, start);
        Put<int64_t>(frame, end);
        Put<int32_t>(frame, 0);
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

    static void AddFault(int serverType, const std::string& name, tavrin_sim::Fault fault, int count = 1) {
        tavrin_sim::FaultRule rule;
        rule.serverType = serverType;
        rule.name = name;
        rule.fault = std::move(fault);
        rule.count = count;
        sim_->Faults().Add(rule);
    }

    static tavrin_sim::Fault MakeFault(tavrin_sim::FaultKind kind) {
        tavrin_sim::Fault fault;
        fault.kind = kind;
        return fault;
    }
};

}  // namespace bar_sim_test
