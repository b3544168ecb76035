// A link's sends against a peer that stops reading (the simulator's "deaf" information server):
// the wait for room ends at once when the link is stopped, and after the send time-out otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "core/timing.h"
#include "interface/session_calls_fixture.h"
#include "news/info_frames.h"
#include "news/info_requests.h"
#include "sanitized.h"
#include "session/link_thread.h"
#include "session/server_list_mgr.h"
#include "sim/info_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using session_calls_test::WaitUntil;

// Far more than the buffers of both sockets hold, so the send waits for room that never comes.
constexpr size_t kBlockBytes = 64u << 20;

// A link to the information server that sends a login frame, which the server reads before it
// stops reading, and then one block.
class BulkLink : public tavrin::CLinkThread {
public:
    BulkLink() : CLinkThread(Options()) {}
    ~BulkLink() override { Stop(); }

    std::atomic<bool> sending{false};
    std::atomic<int> sendResult{-1};

private:
    static tavrin::LinkOptions Options() {
        tavrin::LinkOptions options;
        options.name = "BulkLink";
        options.serverType = tavrin_sim::kInfoServerType;
        return options;
    }

    int LogIn(int connectCode) override {
        if (connectCode != TK_SUCCESS) return connectCode;
        tavrin::CInfoLogin login;
        tavrin::InfoFrame frame;
        if (login.BuildRequest("query") != TK_SUCCESS || tavrin::BuildInfoFrame(1, &login, frame) != TK_SUCCESS) {
            return TK_ERR_INTERNAL;
        }
        return SendBytes(frame.bytes.get(), frame.length);
    }
    int Serve(bool& worked) override {
        worked = true;
        const std::string block(kBlockBytes, 'x');
        sending = true;
        sendResult = SendBytes(block.data(), static_cast<int64_t>(block.size()));
        return kEndRun;
    }
    int OnBytes(const char*, size_t) override { return TK_SUCCESS; }
    bool InFrame() const override { return false; }
    void ResetReader() override {}
};

class LinkSendTest : public session_calls_test::SessionSimTest {
protected:
    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin::GetServerListMgr().SwitchToNet(tavrin_sim::kInfoServerType, 1);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        tavrin_sim::Fault deaf;
        deaf.kind = tavrin_sim::FaultKind::Deaf;
        sim_->Faults().Add(tavrin_sim::FaultRule(tavrin_sim::kInfoServerType, "quanInformationLogin", deaf));
    }

    // The link has begun its block and the server reads no more.
    void StartBlocked(BulkLink& link) {
        ASSERT_EQ(link.StartAndWait(), TK_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return link.sending.load() && sim_->Faults().Stalled() == 1; }));
    }
};

TEST_F(LinkSendTest, StopEndsASendThatWaitsForRoomAtOnce) {
    BulkLink link;
    StartBlocked(link);
    const auto began = Clock::now();
    auto stopping = std::async(std::launch::async, [&] { link.Stop(); });
    // Within a second (a sanitizer's slower threads get five); the send time-out is 30 s.
    const bool inTime =
        stopping.wait_for(std::chrono::milliseconds(tavrin_test::kSanitized ? 5000 : 1000)) == std::future_status::ready;
    if (!inTime) sim_->Info().CloseAll();  // lets the stuck send end, so that the test goes on
    EXPECT_TRUE(inTime) << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
                        << " ms";
    stopping.get();
    EXPECT_EQ(link.sendResult.load(), TK_ERR_NET);
    EXPECT_FALSE(link.IsStarted());
}

TEST_F(LinkSendTest, ASendThatFindsNoRoomEndsAfterTheSendTimeOut) {
    tavrin::OverrideTiming(tavrin::Timing::SocketTimeoutSecondMs, 10);  // 30 "seconds": 300 ms
    BulkLink link;
    StartBlocked(link);
    EXPECT_TRUE(WaitUntil([&] { return link.sendResult.load() != -1; }));
    EXPECT_EQ(link.sendResult.load(), TK_ERR_NET_SEND_TIMEOUT);
}

}  // namespace
