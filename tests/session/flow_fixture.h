#pragma once
// The account-service tests: the simulator's account service on loopback (HTTPS and the
// enciphered fall-back on one port), trusted through the test CA and addressed through the
// process-wide server-list manager, with a logged-in session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "session/flow_access.h"
#include "session/login_info_mgr.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "sim/account_service.h"
#include "sim/request_log.h"
#include "sim/test_ca.h"
#include "tests/session/server_list_fixture.h"

namespace tavrin_test {

constexpr const char* kFlowToken = "flow-test-token";

class FlowServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<ScratchFolder>();
        std::string error;
        ca_ = tavrin_sim::TestCa::Create(folder_->Dir() + "ca", &error);
        ASSERT_TRUE(ca_) << error;
        log_ = std::make_unique<tavrin_sim::RequestLog>();
        service_ = std::make_unique<tavrin_sim::AccountService>(log_.get());
        ASSERT_TRUE(service_->Start(*ca_));
        setenv(tavrin::SettingVariable(tavrin::Setting::CaFile), ca_->CaCertFile().c_str(), 1);
        setenv(tavrin::SettingVariable(tavrin::Setting::AccountRsaPublicKey), service_->RsaPublicKeyBase64().c_str(),
               1);
        tavrin::GetServerListMgr().SetServerListPath(folder_->Dir().c_str());
    }
    static void TearDownTestSuite() {
        service_.reset();
        log_.reset();
        ca_.reset();
        folder_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(service_);
        service_->ClearRefusals();
        service_->Http().ClearFaults();
        service_->Http().SetRejectTls(false);
        service_->ResetCounts();
        log_->Clear();
        // The trailing "/" must not give "//api/auth".
        LoadAccountUrls({service_->HttpsUrl() + "/"});
        tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateLoggedIn);
    }
    void TearDown() override { tavrin::GetLoginInfoMgr().Reset(); }

    // Makes `urls` the nets 1, 2, ... of the account service's server type, net 1 current. Security
    // type 1 maps to market index 1 for the market body.
    static void LoadAccountUrls(const std::vector<std::string>& urls) {
        std::string entries;
        for (size_t i = 0; i < urls.size(); ++i) {
            if (i > 0) entries += ",";
            entries += "{\"Type\":202,\"Net\":" + std::to_string(i + 1) + ",\"URL\":\"" + urls[i] + "\",\"BAK\":0}";
        }
        const std::string document =
            DocumentJson(ServerJson(3, 1, "127.0.0.1", 1),
                         ",\"UrlServerList\":[" + entries +
                             "],\"GetStockIndexByType\":[{\"name\":\"share\",\"value\":1,\"types\":[1]}]");
        ASSERT_EQ(tavrin::GetServerListMgr().ParseConfigJson(document), 0) << document;
    }

    // The Net number now current for the account service.
    static int CurrentAccountNet() {
        std::vector<tavrin::serverurl> urls;
        if (tavrin::GetServerUrls(tavrin::GetServerListMgr(), tavrin::kServerHQXFW, urls) != 0) return 0;
        return urls.front().Net;
    }

    // The raw request lines ("POST /api/auth HTTP/1.1") the account service received, in order.
    static std::vector<std::string> RequestLines() {
        std::vector<std::string> lines;
        for (const auto& request : log_->Find("account")) lines.push_back(request.bytes.substr(0, request.bytes.find("\r\n")));
        return lines;
    }

    static std::unique_ptr<ScratchFolder> folder_;
    static std::unique_ptr<tavrin_sim::TestCa> ca_;
    static std::unique_ptr<tavrin_sim::RequestLog> log_;
    static std::unique_ptr<tavrin_sim::AccountService> service_;
};

inline std::unique_ptr<ScratchFolder> FlowServiceTest::folder_;
inline std::unique_ptr<tavrin_sim::TestCa> FlowServiceTest::ca_;
inline std::unique_ptr<tavrin_sim::RequestLog> FlowServiceTest::log_;
inline std::unique_ptr<tavrin_sim::AccountService> FlowServiceTest::service_;

}  // namespace tavrin_test
