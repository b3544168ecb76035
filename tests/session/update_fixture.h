#pragma once
// The update-check tests: the simulator in-process, the process-wide manager pointed at its data
// folder (without the plain "config", so that "config.e" is the configuration in use) and a
// logged-in session whose token the account service accepts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/settings.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"
#include "sim/account_service.h"
#include "sim/sim_service.h"
#include "sim/test_ca.h"
#include "tests/session/server_list_fixture.h"

namespace tavrin_test {

constexpr const char* kUpdateToken = "update-test-token";

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(folder.Dir(), &error)) << error;
        setenv(tavrin::SettingVariable(tavrin::Setting::CaFile), sim.Ca()->CaCertFile().c_str(), 1);
        setenv(tavrin::SettingVariable(tavrin::Setting::AccountRsaPublicKey),
               sim.Account()->RsaPublicKeyBase64().c_str(), 1);
        std::remove(folder.File(tavrin_sim::SimService::kConfigFile).c_str());
        tavrin::CServerListMgr& mgr = tavrin::GetServerListMgr();
        mgr.SetServerListPath(folder.Dir().c_str());
        ASSERT_EQ(mgr.ParseConfigJson(sim.DocumentText()), 0);
        sim.Account()->SetAcceptedToken(kUpdateToken);
        LogIn();
    }
    void TearDown() override {
        tavrin::GetLoginInfoMgr().Reset();
        sim.Stop();
    }

    // A session with the token the service accepts and one CFFEX type code (40) that has lapsed.
    static void LogIn() {
        const std::string answer = std::string(R"({"Code":"0","Msg":"success","Data":{"BaseInfo":{)") +
                                   R"("UniqueId":"U-1","UniqueId_N":"N-1","Ctoken":"c","Utoken":"u","Token":")" +
                                   kUpdateToken + R"(","SessionID":"s","NowDate":"2024-03-05 09:30:00"},)"
                                   // CFFEX type code 40 has a subject without any permission: lapsed.
                                   R"("SubscriptionList":[{"ParentCode":"500","List":[)"
                                   R"({"SubjectId":"SX","Additional":"40","Limit":"0"}]}]}})";
        ASSERT_EQ(tavrin::GetLoginInfoMgr().ParseLoginResult(answer, false), 0);
    }

    // The "sign" members of the "/api/file/content" requests so far, in order.
    std::vector<std::string> SentSigns() {
        std::vector<std::string> signs;
        for (const auto& request : sim.Log().Find("account", "/api/file/content")) {
            const size_t at = request.text.find("\"sign\":\"");
            signs.push_back(at == std::string::npos
                                ? std::string("(none)")
                                : request.text.substr(at + 8, request.text.find('"', at + 8) - at - 8));
        }
        return signs;
    }

    ScratchFolder folder;
    tavrin_sim::SimService sim;
};

}  // namespace tavrin_test
