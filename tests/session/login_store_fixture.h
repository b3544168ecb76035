#pragma once
// A login-session store of its own for each test: a clock the test moves, a temporary data
// folder, the request records it was offered, and the log lines written meanwhile.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dates.h"
#include "core/log_writer.h"
#include "session/login_info_mgr.h"
#include "tests/log_capture.h"

namespace tavrin {
namespace testing_store {

struct Record {
    std::string name;
    std::string text;
    int serverType;
};

// Compact JSON text of a value, as the service sends it.
inline std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

class LoginStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/loginstore-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        folder_ = root_ + "/";
        log_.emplace();

        LoginStoreServices services;
        services.tickMs = [this] { return tick_.load(); };
        services.wallClock = [this] { return wall_.load(); };
        services.dataFolder = [this] { return folder_; };
        services.recorder = [this](const std::string& name, const std::string& text, int serverType) {
            std::lock_guard<std::mutex> lock(recordsMutex_);
            records_.push_back({name, text, serverType});
        };
        store_ = std::make_unique<CLoginInfoMgr>(services);
    }

    void TearDown() override {
        log_.reset();
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }

    CLoginInfoMgr& store() { return *store_; }
    std::string TokenFilePath() const { return folder_ + kTokenFileName; }

    std::vector<std::string> LogLines() { return tavrin_test::LogCapture::Lines(); }
    void ClearLog() { tavrin_test::LogCapture::Clear(); }
    // The number of log lines that contain `part`.
    int LinesWith(const std::string& part) { return tavrin_test::LogCapture::Count(part); }

    // A successful answer: BaseInfo with the three token-file texts and NowDate; tests add to it.
    static Json::Value SuccessAnswer(const std::string& nowDate = "2024-03-05 09:30:00") {
        Json::Value base(Json::objectValue);
        base["UniqueId"] = "U-1001";
        base["UniqueId_N"] = "N-1001";
        base["Ctoken"] = "ctoken-abc";
        base["Utoken"] = "utoken-def";
        base["Token"] = "session-token-42";
        base["SessionID"] = "sid-77";
        base["NowDate"] = nowDate;
        Json::Value answer(Json::objectValue);
        answer["Code"] = "0";
        answer["Msg"] = "success";
        answer["Data"]["BaseInfo"] = base;
        return answer;
    }

    static Json::Value Permission(const std::string& type, const std::string& start, const std::string& end) {
        Json::Value permission(Json::objectValue);
        permission["PermissionType"] = type;
        permission["PermissionName"] = "name " + type;
        permission["StartTime"] = start;
        permission["EndTime"] = end;
        return permission;
    }

    static Json::Value Subject(const std::string& id, const std::string& additional, const std::string& limit = "0") {
        Json::Value subject(Json::objectValue);
        subject["SubjectId"] = id;
        subject["Additional"] = additional;
        subject["Limit"] = limit;
        return subject;
    }

    std::optional<tavrin_test::LogCapture> log_;
    std::string root_;
    std::string folder_;  // the store's data folder; a test may point it elsewhere under root_
    std::atomic<uint64_t> tick_{7000000};
    std::atomic<int64_t> wall_{MakeTime64(2030, 1, 2, 3, 4, 5)};
    std::mutex recordsMutex_;
    std::vector<Record> records_;
    std::unique_ptr<CLoginInfoMgr> store_;
};

}  // namespace testing_store
}  // namespace tavrin
