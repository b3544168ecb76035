#pragma once
// The request framework against the simulator in-process: one simulator per test suite, the
// process-wide server-list manager pointed at it before each test, the log lines captured, and a
// request kind of the tests' own ("FrameworkEcho") whose answer echoes the request text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "interface/TavrinAPI.h"
#include "interface/frame_exchange.h"
#include "interface/answer_inflater.h"
#include "interface/request_record.h"
#include "interface/quant_business.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "sim/sim_service.h"
#include "tests/log_capture.h"
#include "tests/sim_client.h"

namespace framework_test {

constexpr int kDataServerType = 3;
constexpr const char* kEchoName = "FrameworkEcho";
constexpr const char* kEchoPrefix = "echo:";

inline std::vector<std::string> LogLines() { return tavrin_test::LogCapture::Lines(); }
inline int LinesWith(const std::string& part) { return tavrin_test::LogCapture::Count(part); }

// The request text of the test kind for one value.
inline std::string EchoText(const std::string& value) {
    return "$-rpt\r\n$name=FrameworkEcho\r\n$secucode=\r\n$value=" + value;
}

// A data request of the tests' own: builds a record in an arena and the echo text, keeps the
// answer it was handed. With a null first argument it fails with 10003001 after building its
// record, as a parameter check that comes late would.
class EchoRequest : public tavrin::cquantbusiness {
public:
    EchoRequest() {
        SetName("frameworkecho");
        SetServerType(kDataServerType);
    }

    int BuildRequest(void** result, std::string& request, const char* arg1, const char*, const char*, const char*,
                     const char*, const void*, int) override {
        auto arena = tavrin::clistchunkwraper::Create(4096);
        _tagTKDATA* record = nullptr;
        if (!arena || !arena->AllocDataHeader(&record)) return TK_ERR_OUT_OF_MEMORY;
        arena.release();  // the record owns its arena from here on
        *result = record;
        builtRecord = record;
        if (arg1 == nullptr) return TK_ERR_IN_PARAM_NULL;
        request = EchoText(arg1);
        return TK_SUCCESS;
    }

    int ParseAnswer(void**, const char* answer, int64_t answerLength) override {
        answerBody.assign(answer, static_cast<size_t>(answerLength));
        answerTerminated = answer[answerLength] == '\0';
        return parseCode;
    }

    int CheckFlow() override { return flowCode; }

    void* builtRecord = nullptr;
    std::string answerBody;
    bool answerTerminated = false;
    int parseCode = TK_SUCCESS;
    int flowCode = TK_SUCCESS;
};

// The simulator of a suite, with the echo handler registered.
class FrameworkSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<std::string>(MakeFolder());
        sim_ = std::make_unique<tavrin_sim::SimService>();
        sim_->Handlers().Add("rpt", kEchoName, [](const tavrin_sim::BusinessRequest& request, const tavrin_sim::Market&) {
            return tavrin_sim::Answer::Data(kEchoPrefix + request.frame.text, false);
        });
        std::string error;
        ASSERT_TRUE(sim_->Start(*folder_, &error)) << error;
    }

    static void TearDownTestSuite() {
        sim_->Stop();
        sim_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(*folder_, ignored);
        folder_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(sim_) << "the simulator did not start";
        ASSERT_TRUE(tavrin_test::PointClientAtSim(*sim_, *folder_));
        sim_->Faults().Clear();
        sim_->Log().Clear();
        log_.emplace();
        tavrin::SetRecordCommandSwitch(0);
    }

    void TearDown() override {
        log_.reset();
        tavrin::SetRecordCommandSwitch(0);
        sim_->Faults().Clear();
    }

    static void AddFault(tavrin_sim::Fault fault, int count = 1) {
        tavrin_sim::FaultRule rule;
        rule.serverType = kDataServerType;
        rule.name = kEchoName;
        rule.fault = std::move(fault);
        rule.count = count;
        sim_->Faults().Add(rule);
    }

    static size_t CurrentNetIndex(int type) {
        auto groups = tavrin::GetServerListMgr().GetServerGroups();
        return groups.count(type) ? groups[type].CurrentIndex() : static_cast<size_t>(-1);
    }

    static std::string MakeFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-framework-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr) return std::string();
        return pattern + "/";
    }

    std::optional<tavrin_test::LogCapture> log_;

    static std::unique_ptr<std::string> folder_;
    static std::unique_ptr<tavrin_sim::SimService> sim_;
};

inline std::unique_ptr<std::string> FrameworkSimTest::folder_;
inline std::unique_ptr<tavrin_sim::SimService> FrameworkSimTest::sim_;

}  // namespace framework_test
