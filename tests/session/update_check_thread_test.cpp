// The update-check thread with its period shortened through the timing table.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "core/thread_wait_until.h"
#include "core/timing.h"
#include "session/check_update_thread.h"
#include "session/server_list_mgr.h"
#include "session/service_hooks.h"
#include "tests/session/update_fixture.h"

namespace tavrin {
namespace {

using tavrin::testing_support::WaitUntil;
using tavrin_test::LogCapture;
using tavrin_test::UpdateTest;

class UpdateCheckThread : public UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        // "CheckSecond" 300 of the document becomes 300 ms; a wake-up every 10 ms.
        OverrideTiming(Timing::UpdateCheckSecondMs, 1);
        OverrideTiming(Timing::UpdateCheckMinPeriodMs, 100);
        OverrideTiming(Timing::UpdateCheckWaitMs, 10);
    }
    void TearDown() override {
        GetCheckUpdateThread().StopMe();
        GetCheckUpdateThread().WaitThreadStop();
        InstallServiceHooks(ServiceHooks());
        ResetTimings();
        UpdateTest::TearDown();
    }

    size_t ContentCalls() { return sim.Log().Count("account", "/api/file/content"); }
};

TEST_F(UpdateCheckThread, WritesAndReloadsTheConfigurationAndThenKeepsIt) {
    // The service's configuration differs from the one in use in one visible value.
    std::string document = sim.DocumentText();
    document.insert(document.rfind('}'), ",\"BlockcodeLimit\":9");
    sim.Account()->SetConfigDocument(document);
    ASSERT_EQ(GetServerListMgr().GetBlockcodeLimit(), 6);

    // The pass hands the lapsed CFFEX type codes to the quote subsystem (on the update thread).
    static std::mutex cancelledMutex;
    static std::vector<int> cancelled;
    {
        std::lock_guard<std::mutex> lock(cancelledMutex);
        cancelled.clear();
    }
    ServiceHooks hooks;
    hooks.cancelLapsedCffex = [](std::vector<int> codes) {
        std::lock_guard<std::mutex> lock(cancelledMutex);
        cancelled = std::move(codes);
    };
    InstallServiceHooks(hooks);

    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(GetCheckUpdateThread().ThreadStart(), 0);
    ASSERT_TRUE(WaitUntil([] { return GetServerListMgr().GetBlockcodeLimit() == 9; })) << log.All();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300))
        << "the first pass comes one period after the start";
    EXPECT_EQ(folder.Read("config.e"), sim.Account()->ConfigFileText());
    {
        std::lock_guard<std::mutex> lock(cancelledMutex);
        EXPECT_EQ(cancelled, std::vector<int>{40});
    }

    // Later passes send the sign of the file in use and get nothing to write.
    ASSERT_TRUE(WaitUntil([this] { return ContentCalls() >= 3; })) << log.All();
    const std::vector<std::string> signs = SentSigns();
    EXPECT_EQ(signs.front(), "xxx");
    for (size_t i = 1; i < signs.size(); ++i) EXPECT_EQ(signs[i], sim.Account()->ConfigFileSign());
    size_t successes = 0;
    for (size_t at = log.All().find("Config.e update success."); at != std::string::npos;
         at = log.All().find("Config.e update success.", at + 1)) {
        ++successes;
    }
    EXPECT_EQ(successes, 1u);
}

TEST_F(UpdateCheckThread, PassesAreNeverCloserThanTheFloor) {
    // "CheckSecond" 300 of the document, one second = `secondMs`; the floor is 400 ms. A period
    // below the floor (here 0) runs at the floor, one above it (600 ms) as configured.
    OverrideTiming(Timing::UpdateCheckMinPeriodMs, 400);
    struct Case {
        uint32_t secondMs;
        std::chrono::milliseconds least;
    } cases[] = {{0, std::chrono::milliseconds(400)}, {2, std::chrono::milliseconds(600)}};
    for (const Case& c : cases) {
        OverrideTiming(Timing::UpdateCheckSecondMs, c.secondMs);
        sim.Log().Clear();
        ASSERT_EQ(GetCheckUpdateThread().ThreadStart(), 0);
        // The mean gap between the content calls of five passes, as the simulator took them in.
        // The period counts from the start of a pass and the call comes a little later in it, so
        // one gap may fall short of the period by the difference of two passes' first steps, which
        // a loaded machine stretches to a good part of the period; over four gaps only the first
        // and last passes' delays remain, a quarter each. 100 ms covers that, while a period
        // without its floor would show gaps of about the 10 ms wake-up, and the 600 ms period
        // stays above the floor.
        constexpr size_t kPasses = 5;
        ASSERT_TRUE(WaitUntil([this] { return ContentCalls() >= kPasses; }));
        const auto calls = sim.Log().Find("account", "/api/file/content");
        ASSERT_GE(calls.size(), kPasses) << c.secondMs;
        const auto meanGap = (calls[kPasses - 1].received - calls[0].received) / (kPasses - 1);
        EXPECT_GE(meanGap, c.least - std::chrono::milliseconds(100)) << c.secondMs;
        GetCheckUpdateThread().StopMe();
        GetCheckUpdateThread().WaitThreadStop();
    }
}

TEST_F(UpdateCheckThread, StopDuringTheWaitEndsTheThreadWithoutAPass) {
    OverrideTiming(Timing::UpdateCheckWaitMs, 60000);
    ASSERT_EQ(GetCheckUpdateThread().ThreadStart(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto stopping = std::chrono::steady_clock::now();
    GetCheckUpdateThread().StopMe();
    GetCheckUpdateThread().WaitThreadStop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    EXPECT_EQ(ContentCalls(), 0u);
    EXPECT_FALSE(GetCheckUpdateThread().IsStarted());
}

}  // namespace
}  // namespace tavrin
