#pragma once
// The logins and the keep-alive against the simulator in-process: a fresh simulator and data
// folder for each test, the process-wide server list pointed at it, the log lines captured, and
// every session thread stopped and the store reset afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base_thread.h"
#include "core/timing.h"
#include "interface/request_record.h"
#include "session/heartbeat_thread.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "session/notice_thread.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "session/service_hooks.h"
#include "sim/sim_service.h"
#include "tests/core/thread_wait_until.h"
#include "tests/log_capture.h"

namespace logins_test {

// A fixed adapter identifier, so that login messages can be compared byte for byte.
constexpr const char* kAdapterDeviceId = "0123456789ABCDEF0123456789ABCDEF";
inline std::string FixedAdapterId() { return kAdapterDeviceId; }
inline std::string NoAdapter() { return std::string(); }

using tavrin::testing_support::WaitUntil;

// Notices that reached the main callback.
struct ReceivedNotices {
    std::mutex mutex;
    std::vector<_tagTKMSG> messages;
};

inline ReceivedNotices& Notices() {
    static ReceivedNotices notices;
    return notices;
}

inline int RecordNotice(const _tagTKMSG* message, void*) {
    std::lock_guard<std::mutex> lock(Notices().mutex);
    Notices().messages.push_back(*message);
    return 0;
}

inline std::vector<_tagTKMSG> ReceivedMessages() {
    std::lock_guard<std::mutex> lock(Notices().mutex);
    return Notices().messages;
}

class LoginSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-logins-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        folder_ = pattern + "/";
        // One simulator serves the tests of a suite until a test refuses one of its nets.
        if (!sim_ || simSpoiled_) StartSimulator();
        ASSERT_TRUE(sim_) << "the simulator did not start";
        sim_->Faults().Clear();
        sim_->Log().Clear();
        sim_->System().SetSilent(false);
        sim_->System().SetFirstAnswerDelay(0);
        sim_->System().SetCheckSession(true);
        // Short idle waits, so the keep-alive notices a dropped connection at once.
        tavrin::OverrideTiming(tavrin::Timing::HeartbeatIdleWaitMs, 20);

        tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
        manager.SetServerListPath(folder_.c_str());
        ASSERT_EQ(manager.ParseConfigJson(sim_->DocumentText()), 0);
        manager.SwitchToNet(tavrin::kServerXDLFW, 1);
        manager.SwitchToNet(tavrin::kServerXTFW, 1);

        {
            std::lock_guard<std::mutex> lock(Notices().mutex);
            Notices().messages.clear();
        }
        capture_.emplace();
        tavrin::GetLoginInfoMgr().Reset();
        tavrin::LibraryRunFlag.Exchange(1);
        tavrin::GetNoticeThread().OpenSession();  // as start does
    }

    void TearDown() override {
        tavrin::CHeartBeatThread& keepAlive = tavrin::GetHeartBeatThread();
        keepAlive.StopMe();
        keepAlive.WaitThreadStop();
        tavrin::CNoticeThread& notices = tavrin::GetNoticeThread();
        notices.StopMe();
        notices.WaitThreadStop();
        notices.EndSession("stop");
        {
            tavrin::CriticalSectionGuard guard(tavrin::MainCallbackLock());
            tavrin::MainCallback() = nullptr;
        }
        tavrin::InstallServiceHooks(tavrin::ServiceHooks());
        tavrin::GetLoginInfoMgr().Reset();
        tavrin::LibraryRunFlag.Exchange(1);
        tavrin::SetRecordCommandSwitch(0);
        tavrin::ResetTimings();
        capture_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    static void TearDownTestSuite() { StopSimulator(); }

    static void StartSimulator() {
        StopSimulator();
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-logins-sim-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr) return;
        simFolder_ = pattern + "/";
        sim_ = std::make_unique<tavrin_sim::SimService>(tavrin_sim::Scenario::Default());
        std::string error;
        if (!sim_->Start(simFolder_, &error)) {
            ADD_FAILURE() << error;
            sim_.reset();
        }
        simSpoiled_ = false;
    }

    static void StopSimulator() {
        if (sim_) sim_->Stop();
        sim_.reset();
        std::error_code ignored;
        if (!simFolder_.empty()) std::filesystem::remove_all(simFolder_, ignored);
        simFolder_.clear();
    }

    // Makes the system server's nets refuse connections; the next test gets a new simulator.
    static void RefuseSystemServer() {
        simSpoiled_ = true;
        // The net in use last: refusing it drops the keep-alive's connection, and the reconnect that
        // follows at once must find the other net refused already.
        const bool onSecond = CurrentNetIndex(tavrin_sim::kSystemServerType) == 1;
        sim_->RefuseNet(tavrin_sim::kSystemServerType, onSecond ? 1 : 2);
        sim_->RefuseNet(tavrin_sim::kSystemServerType, onSecond ? 2 : 1);
    }

    const tavrin_sim::Account& SimAccount() const { return sim_->scenario().accounts.front(); }

    std::string TokenFilePath() const { return folder_ + tavrin::kTokenFileName; }

    // Writes the token file of the simulator's account, optionally with another Ctoken.
    void WriteAccountTokenFile(const std::string& ctoken = "") const {
        tavrin::TokenFileContent content;
        content.user = SimAccount().uniqueIdN;
        content.cinfo = ctoken.empty() ? SimAccount().ctoken : ctoken;
        content.uinfo = SimAccount().utoken;
        ASSERT_TRUE(tavrin::WriteTokenFile(TokenFilePath(), content));
    }

    static void ClearLog() { tavrin_test::LogCapture::Clear(); }
    static std::vector<std::string> LogLines() { return tavrin_test::LogCapture::Lines(); }
    static int LinesWith(const std::string& part) { return tavrin_test::LogCapture::Count(part); }

    static size_t CurrentNetIndex(int type) {
        auto groups = tavrin::GetServerListMgr().GetServerGroups();
        return groups.count(type) ? groups[type].CurrentIndex() : static_cast<size_t>(-1);
    }

    // The texts of the session messages the system server received.
    std::vector<std::string> SessionTexts() const {
        std::vector<std::string> texts;
        for (const auto& request : sim_->Log().Find("system", "session")) texts.push_back(request.text);
        return texts;
    }

    static void SetMainCallback(TKCallback callback) {
        tavrin::CriticalSectionGuard guard(tavrin::MainCallbackLock());
        tavrin::MainCallback() = callback;
    }

    std::string folder_;  // the test's data folder
    std::optional<tavrin_test::LogCapture> capture_;  // from SetUp to TearDown
    static std::unique_ptr<tavrin_sim::SimService> sim_;
    static std::string simFolder_;
    static bool simSpoiled_;
};

inline std::unique_ptr<tavrin_sim::SimService> LoginSimTest::sim_;
inline std::string LoginSimTest::simFolder_;
inline bool LoginSimTest::simSpoiled_ = false;

}  // namespace logins_test
