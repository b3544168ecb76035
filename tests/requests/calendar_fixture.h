#pragma once
// The calendar requests against the simulator in-process: one simulator per suite, the
// process-wide server-list manager pointed at it, a logged-in session store, the log lines
// captured, and helpers to script an answer and read the request texts the service received.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log_writer.h"
#include "interface/TavrinAPI.h"
#include "session/login_info_mgr.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "sim/sim_service.h"

namespace calendar_test {

constexpr int kCalendarServerType = 3;
constexpr const char* kTradeDatesName = "Const_TradeDate";
constexpr const char* kTradeDatesNumName = "100000000022053";
constexpr const char* kGetDateName = "100000000016831";
constexpr const char* kStartDateName = "100000000000871";
constexpr const char* kGroupStartDateName = "100000000021487";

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

// "%d/%d/%d" of a yyyymmdd date, the form the service writes its trading dates in.
inline std::string SlashDate(int date) {
    char text[16];
    std::snprintf(text, sizeof text, "%d/%d/%d", date / 10000, date / 100 % 100, date % 100);
    return text;
}

class CalendarSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-calendar-XXXXXX").string();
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
        {
            std::lock_guard<std::mutex> lock(Captured().mutex);
            Captured().lines.clear();
        }
        tavrin::GetLogWriter().SetCallbackAndLevel(CaptureLine, tavrin::kLogDebug);
        tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateLoggedIn);
    }

    void TearDown() override {
        tavrin::GetLoginInfoMgr().Reset();
        tavrin::GetLogWriter().SetCallbackAndLevel(nullptr, tavrin::kLogInfo);
        if (sim_) sim_->Faults().Clear();
    }

    // The next request of that name is answered with `body` instead of the calendar's answer.
    static void ScriptAnswer(const std::string& name, const std::string& body) {
        tavrin_sim::FaultRule rule;
        rule.serverType = kCalendarServerType;
        rule.name = name;
        rule.fault.kind = tavrin_sim::FaultKind::Answer;
        rule.fault.text = body;
        sim_->Faults().Add(rule);
    }

    // The request texts of that name the service received, in order.
    static std::vector<std::string> Received(const std::string& name) {
        std::vector<std::string> texts;
        for (const auto& request : sim_->Log().Find("business", name)) texts.push_back(request.text);
        return texts;
    }

    static size_t BusinessRequests() { return sim_->Log().Count("business"); }

    static std::vector<std::string> RecordDates(const _tagTKDATA* record) {
        std::vector<std::string> dates;
        for (int i = 0; i < record->dateArray.size; ++i)
            dates.emplace_back(record->dateArray.entries[i].pChar);
        return dates;
    }

    static std::vector<std::string> SlashDates(const std::vector<int>& days) {
        std::vector<std::string> texts;
        for (int day : days) texts.push_back(SlashDate(day));
        return texts;
    }

    static std::unique_ptr<std::string> folder_;
    static std::unique_ptr<tavrin_sim::SimService> sim_;
};

inline std::unique_ptr<std::string> CalendarSimTest::folder_;
inline std::unique_ptr<tavrin_sim::SimService> CalendarSimTest::sim_;

}  // namespace calendar_test
