#pragma once
// What the request fixtures share: one simulator per suite in a temporary folder, the
// process-wide server-list manager pointed at it for each test, a session logged in through the
// simulator's login server (so request texts carry the token the service issued), the log lines
// captured, and the request texts the service received.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/base_thread.h"
#include "interface/TavrinAPI.h"
#include "session/heartbeat_thread.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "sim/sim_service.h"
#include "tests/log_capture.h"
#include "tests/sim_client.h"

namespace request_sim_test {

// The number of captured log lines that hold `part`.
inline int LinesWith(const std::string& part) { return tavrin_test::LogCapture::Count(part); }

// `Suite` names its temporary folder with `static constexpr const char* kFolderPrefix`; each
// suite has a simulator of its own.
template <typename Suite>
class RequestSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(Suite::kFolderPrefix) + "XXXXXX")).string();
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
        ASSERT_TRUE(tavrin_test::PointClientAtSim(*sim_, *folder_));
        sim_->Faults().Clear();
        ASSERT_EQ(LogIn(), TK_SUCCESS) << "the account login against the simulator failed";
        sim_->Log().Clear();
        capture_.emplace();
    }

    void TearDown() override {
        tavrin::CHeartBeatThread& keepAlive = tavrin::GetHeartBeatThread();
        keepAlive.StopMe();
        keepAlive.WaitThreadStop();
        tavrin::GetLoginInfoMgr().Reset();
        capture_.reset();
        if (sim_) sim_->Faults().Clear();
    }

    // The account login of a real client; it leaves the keep-alive running on the system server.
    static int LogIn() {
        tavrin::LibraryRunFlag.Exchange(1);
        tavrin::cuserpwdlogin login;
        return login.Run(nullptr, "simuser", "simpass", nullptr, nullptr, "RECORDLOGININFO=0", nullptr, 0);
    }

    // The token the simulator issued to the logged-in account.
    static std::string IssuedToken() { return sim_->scenario().accounts.front().token; }

    // The request texts of that name the service received, in order.
    static std::vector<std::string> Received(const std::string& name) {
        std::vector<std::string> texts;
        for (const auto& request : sim_->Log().Find("business", name)) texts.push_back(request.text);
        return texts;
    }

    static inline std::unique_ptr<std::string> folder_;
    static inline std::unique_ptr<tavrin_sim::SimService> sim_;

private:
    std::optional<tavrin_test::LogCapture> capture_;
};

}  // namespace request_sim_test
