#pragma once
// The session exports against the simulator in-process: a fresh simulator and data folder for
// each test, the client's settings taken from the simulator's "sim.env", the process-wide
// server list pointed at it, log lines and main-callback messages captured, and stop called
// after every test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_writer.h"
#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "session/notice_thread.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "session/server_types.h"
#include "sim/sim_service.h"
#include "tests/core/thread_wait_until.h"
#include "tests/sim_settings.h"

namespace session_calls_test {

using tavrin_test::ApplySimSettings;

using tavrin::testing_support::WaitUntil;

inline _tagTKLoginInfo LoginRecord(const char* user, const char* password) {
    _tagTKLoginInfo record;
    std::memset(&record, 0, sizeof record);
    std::strncpy(record.userName, user, sizeof record.userName - 1);
    std::strncpy(record.password, password, sizeof record.password - 1);
    return record;
}

struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<_tagTKMSG> messages;
};

inline Captured& Capture() {
    static Captured captured;
    return captured;
}

inline int CaptureLine(const char* line) {
    std::lock_guard<std::mutex> lock(Capture().mutex);
    Capture().lines.emplace_back(line);
    return 0;
}

inline int CaptureMessage(const _tagTKMSG* message, void*) {
    std::lock_guard<std::mutex> lock(Capture().mutex);
    Capture().messages.push_back(*message);
    return 0;
}

// A main callback that records every message as CaptureMessage does and, while a NoticeHold is
// armed, stays inside the first message it gets until the hold lets go (or the notice thread is
// told to end): the notices raised meanwhile wait on the notice thread and are acted on after.
struct NoticeHoldState {
    std::atomic<bool> armed{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> letGo{false};
};

inline NoticeHoldState& HoldState() {
    static NoticeHoldState state;
    return state;
}

inline int CaptureAndHold(const _tagTKMSG* message, void* user) {
    CaptureMessage(message, user);
    NoticeHoldState& state = HoldState();
    if (state.armed.exchange(false)) {
        state.holding = true;
        tavrin::testing_support::WaitUntil(
            [&] { return state.letGo.load() || !tavrin::GetNoticeThread().OwnRunFlagSet(); }, 60000);
        state.holding = false;
    }
    return 0;
}

// Holds the notice thread for its scope: the holding main callback is armed and gets a notice
// that nothing acts on (kHeldNotice), so every notice raised from here on is acted on only once
// the hold lets go. Its end (also a failed assertion's) lets go and sets CaptureMessage back.
class NoticeHold {
public:
    static constexpr int kHeldNotice = TK_ERR_QUOTE_RECONNECT_FAIL;

    NoticeHold() {
        HoldState().letGo = false;
        HoldState().armed = true;
        setcallback(CaptureAndHold);
        tavrin::GetNoticeThread().Push(kHeldNotice);
    }
    ~NoticeHold() {
        Release();
        tavrin::testing_support::WaitUntil([] { return !HoldState().holding.load(); });
        HoldState().armed = false;
        setcallback(CaptureMessage);
    }
    NoticeHold(const NoticeHold&) = delete;
    NoticeHold& operator=(const NoticeHold&) = delete;

    // The main callback is inside the held notice.
    static bool Holding() { return HoldState().holding.load(); }
    static void Release() { HoldState().letGo = true; }
};

// Waits until the simulator holds a subscription, before a test pushes to it or drops the
// connection that carries it: a subscribe that returned, or a notice told, says nothing of what
// the server has (a quote subscription goes out from its link's thread after the call returned).
// The quote server's also has its begin pack out, so that a following pack comes behind it.
inline ::testing::AssertionResult SimHoldsSubscription(tavrin_sim::QuoteServer& quotes, int32_t serialId) {
    if (WaitUntil([&] { return quotes.ReadyForPushes(serialId); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the quote server never held subscription " << serialId
                                         << " with its begin pack sent";
}

inline ::testing::AssertionResult SimHoldsSubscription(tavrin_sim::InfoServer& news, int subId) {
    const bool held = WaitUntil([&] {
        for (const tavrin_sim::InfoServer::Subscription& subscription : news.Subscriptions()) {
            if (subscription.subId == subId) return true;
        }
        return false;
    });
    if (held) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the information server never held subscription " << subId;
}

class SessionSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-session-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        folder_ = pattern + "/";
        sim_ = std::make_unique<tavrin_sim::SimService>(Scenario());
        std::string error;
        ASSERT_TRUE(sim_->Start(folder_, &error)) << error;
        ApplySimSettings(sim_->SettingsText());

        setserverlistdir(folder_.c_str());
        UseDocument(sim_->DocumentText());
        {
            std::lock_guard<std::mutex> lock(Capture().mutex);
            Capture().lines.clear();
            Capture().messages.clear();
        }
    }

    void TearDown() override {
        EXPECT_EQ(stop(), TK_SUCCESS);
        {
            tavrin::CriticalSectionGuard guard(tavrin::MainCallbackLock());
            tavrin::MainCallback() = nullptr;
        }
        tavrin::ResetTimings();
        tavrin::GetLogWriter().SetCallbackAndLevel(nullptr, tavrin::kLogInfo);
        if (sim_) sim_->Stop();
        sim_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    virtual tavrin_sim::Scenario Scenario() const { return tavrin_sim::Scenario::Default(); }

    // Makes `document` the server list both in force and in the data folder, so that start finds
    // it whether or not it reads the folder again; the first net of every type is current.
    void UseDocument(const std::string& document) {
        std::ofstream(folder_ + tavrin_sim::SimService::kServerListFile, std::ios::binary | std::ios::trunc)
            << document;
        tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
        ASSERT_EQ(manager.ParseConfigJson(document), 0);
        manager.SwitchToNet(tavrin::kServerXDLFW, 1);
        manager.SwitchToNet(tavrin::kServerXTFW, 1);
    }

    int StartWithAccount(const char* options = "") {
        const _tagTKLoginInfo account = LoginRecord("simuser", "simpass");
        return start(&account, options, CaptureLine);
    }

    std::vector<std::string> LoginTexts() const {
        std::vector<std::string> texts;
        for (const auto& request : sim_->Log().Find("login")) texts.push_back(request.text);
        return texts;
    }

    // The mode digit of each login message: 3 stored token, 4 phone message, 5 account.
    std::vector<char> LoginModes() const {
        std::vector<char> modes;
        for (const std::string& text : LoginTexts()) {
            const size_t body = text.find("${");
            modes.push_back(body != std::string::npos && body >= 1 ? text[body - 1] : '?');
        }
        return modes;
    }

    static int LinesWith(const std::string& part) {
        std::lock_guard<std::mutex> lock(Capture().mutex);
        int count = 0;
        for (const std::string& line : Capture().lines) count += line.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

    static std::vector<_tagTKMSG> Messages() {
        std::lock_guard<std::mutex> lock(Capture().mutex);
        return Capture().messages;
    }

    std::string folder_;
    std::unique_ptr<tavrin_sim::SimService> sim_;
};

}  // namespace session_calls_test
