// A login that fails for the network (the connection closed during the login exchange, no answer
// within the login's time-out) is a failed connect attempt: the link of csq, chq or cnq tries
// again and its subscriptions deliver again without being subscribed again, and no login notice
// is posted. Only a login the server refuses ends the family with its login notice. The same
// after outages of 3 s with every family live, whose first logins back meet the network fault. A
// cancel made while the link is not logged in answers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "core/timing.h"
#include "interface/session_calls_fixture.h"
#include "news/info_mgr.h"
#include "quotes/chq_mgr.h"
#include "quotes/csq_mgr.h"
#include "quotes/quote_sim_net.h"
#include "session/notice_thread.h"
#include "sim/info_server.h"
#include "sim/quote_server.h"

namespace family_relogin_test {

using session_calls_test::WaitUntil;
using tavrin_sim::Fault;
using tavrin_sim::FaultKind;

// A code no connection posts as a notice: once delivered, every notice posted before it has been.
constexpr int kMarker = TK_ERR_NET;
constexpr int kDeliveryWaitMs = 15000;

int CountData(const _tagTKMSG* message, void* user) {
    if (message->data != nullptr) static_cast<std::atomic<int>*>(user)->fetch_add(1);
    return 0;
}

// A real-time family as these tests drive it: its subscription, its link's login at the
// simulator, its notices and the client's log line of a failed login.
struct Family {
    const char* name;
    int serverType;
    const char* loginName;
    int loginNotice;
    int reconnectNotice;
    const char* loginFailedLine;
    int (*subscribe)(std::atomic<int>* delivered, int* err);
    int (*cancel)(int serialId);
    size_t (*live)();  // its registered subscriptions
};

void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

const Family kFamilies[] = {
    {"csq", tavrin_sim::kQuoteServerType, "login", TK_ERR_QUOTE_LOGIN_VALIDATION, TK_ERR_QUOTE_RECONNECT,
     "[CSQ]quote service login fail: ",
     [](std::atomic<int>* delivered, int* err) { return csq("600000.SH", "NOW", "", CountData, delivered, err); },
     csqcancel, [] { return tavrin::GetCsqMgr().Registry().Size(); }},
    {"chq", tavrin_sim::kQuoteServerType, "login", TK_ERR_CHQ_LOGIN_VALIDATION, TK_ERR_CHQ_RECONNECT,
     "[CHQ]quote service login fail: ",
     [](std::atomic<int>* delivered, int* err) { return chq("510300.SH", "PDNUM", "", CountData, delivered, err); },
     chqcancel, [] { return tavrin::GetChqMgr().Registry().Size(); }},
    {"cnq", tavrin_sim::kInfoServerType, "quanInformationLogin", TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION,
     TK_ERR_INFO_RECONNECT, "info CInfoSubscribeReqThread Login fail.",
     [](std::atomic<int>* delivered, int* err) {
         return cnq("600000.SH", "companynews", nullptr, CountData, delivered, err);
     },
     cnqcancel, [] { return static_cast<size_t>(tavrin::GetInfoMgr().SubscriptionCount()); }},
};

// A login fault, and whether it is the network's (else the server refuses the login).
struct LoginFault {
    const char* name;
    FaultKind quoteKind;  // on the quote server's "login"
    FaultKind infoKind;   // on the information server's "quanInformationLogin"
    bool network;
};

const LoginFault kLoginFaults[] = {
    {"connection closed during the login", FaultKind::Drop, FaultKind::Drop, true},
    {"no answer within the login time-out", FaultKind::Silent, FaultKind::Silent, true},
    {"login refused", FaultKind::ErrorReply, FaultKind::Answer, false},
};

tavrin_sim::FaultRule LoginFaultRule(const Family& family, const LoginFault& fault, int count) {
    Fault scripted;
    scripted.kind = family.serverType == tavrin_sim::kQuoteServerType ? fault.quoteKind : fault.infoKind;
    scripted.text = "{\"msg\":\"false\"}";  // the information server's refusal (an Answer)
    return tavrin_sim::FaultRule(family.serverType, family.loginName, scripted, count);
}

class FamilyReloginTest : public session_calls_test::SessionSimTest {
protected:
    tavrin_sim::Scenario Scenario() const override {
        tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
        scenario.csqLoginFrequenceMs = 10;  // a quote connection logs in again at once
        return scenario;
    }

    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        tavrin::GetServerListMgr().SwitchToNet(tavrin_sim::kInfoServerType, 1);
        tavrin::OverrideTiming(tavrin::Timing::InfoReconnectWaitMs, 50);
        tavrin::OverrideTiming(tavrin::Timing::InfoFirstPushPauseMs, 0);
        tavrin::OverrideTiming(tavrin::Timing::NoticeSubscriptionPauseMs, 10);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        ASSERT_EQ(setcallback(session_calls_test::CaptureMessage), TK_SUCCESS);
        // After start: a login waits 30 "seconds" of 50 ms for its answer.
        tavrin::OverrideTiming(tavrin::Timing::SocketTimeoutSecondMs, 50);
        sim_->Quote().SetStreamPeriod(50);
        sim_->Info().SetPushPeriod(50);
    }

    void TearDown() override {
        sim_->Quote().SetStreamPeriod(0);
        sim_->Info().SetPushPeriod(0);
        SessionSimTest::TearDown();
    }

    static int NoticeCount(int code) {
        int count = 0;
        for (const _tagTKMSG& message : Messages()) count += message.err == code ? 1 : 0;
        return count;
    }

    // Every notice posted so far has reached the main callback.
    static void DeliverEarlierNotices() {
        const int markers = NoticeCount(kMarker);
        tavrin::GetNoticeThread().Push(kMarker);
        ASSERT_TRUE(WaitUntil([&] { return NoticeCount(kMarker) > markers; }));
    }

    // The serial id of a subscription that has delivered.
    void Subscribe(const Family& family, std::atomic<int>& delivered, int* serial = nullptr) {
        const int before = delivered.load();
        int err = -1;
        const int made = family.subscribe(&delivered, &err);
        ASSERT_GE(made, 0) << family.name;
        ASSERT_EQ(err, TK_SUCCESS) << family.name;
        ASSERT_TRUE(WaitUntil([&] { return delivered.load() > before; }, kDeliveryWaitMs)) << family.name;
        if (serial != nullptr) *serial = made;
    }

    // Counts of the pushes delivered, per family (kFamilies' order). Members: a subscription left
    // live by a failed test still calls back until the tear-down's stop.
    std::atomic<int> delivered_[3] = {};

    // Ends the family's open connections, as a server that goes away does.
    void DropLinks(const Family& family) {
        if (family.serverType == tavrin_sim::kQuoteServerType) {
            sim_->DropConnections(tavrin_sim::kQuoteServerType);
        } else {
            sim_->Info().CloseAll();
        }
    }

    size_t Logins(const Family& family) const {
        return sim_->Log().Count(family.serverType == tavrin_sim::kQuoteServerType ? "quote" : "info",
                                 family.loginName);
    }

    // The family was not ended: it delivers again, on the subscription it had, and no login notice
    // was posted.
    void ExpectDeliveringAgain(const Family& family, std::atomic<int>& delivered) {
        const int before = delivered.load();
        EXPECT_TRUE(WaitUntil([&] { return delivered.load() > before; }, kDeliveryWaitMs)) << family.name;
        DeliverEarlierNotices();
        EXPECT_EQ(NoticeCount(family.loginNotice), 0) << family.name;
        EXPECT_EQ(family.live(), 1u) << family.name;
    }
};

class FamilyReloginEachTest : public FamilyReloginTest, public ::testing::WithParamInterface<Family> {};

// A live subscription's connection is dropped, and the re-login meets the fault once.
TEST_P(FamilyReloginEachTest, ReloginLostToTheNetworkIsRetriedAndARefusedOneEndsTheFamily) {
    const Family& family = GetParam();
    std::atomic<int>& delivered = delivered_[0];
    for (const LoginFault& fault : kLoginFaults) {
        SCOPED_TRACE(fault.name);
        Subscribe(family, delivered);
        if (HasFatalFailure()) return;
        const size_t logins = Logins(family);
        sim_->Faults().Add(LoginFaultRule(family, fault, 1));
        DropLinks(family);
        if (fault.network) {
            // The faulted login, then the one that succeeds.
            ASSERT_TRUE(WaitUntil([&] { return Logins(family) >= logins + 2; }, kDeliveryWaitMs));
            ExpectDeliveringAgain(family, delivered);
            EXPECT_GE(NoticeCount(family.reconnectNotice), 1);
        } else {
            EXPECT_TRUE(WaitUntil([&] { return NoticeCount(family.loginNotice) == 1; }, kDeliveryWaitMs));
            EXPECT_TRUE(WaitUntil([&] { return family.live() == 0; }));
        }
        ASSERT_EQ(stop(), TK_SUCCESS);
        sim_->Faults().Clear();
        {
            std::lock_guard<std::mutex> lock(session_calls_test::Capture().mutex);
            session_calls_test::Capture().messages.clear();
        }
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    }
}

// The subscribe call's own first login meets the fault: the call fails with 10002002 either way,
// but only a refusal posts the login notice; the next call subscribes and delivers.
TEST_P(FamilyReloginEachTest, FirstLoginLostToTheNetworkPostsNoLoginNotice) {
    const Family& family = GetParam();
    std::atomic<int>& delivered = delivered_[0];
    for (const LoginFault& fault : kLoginFaults) {
        SCOPED_TRACE(fault.name);
        sim_->Faults().Add(LoginFaultRule(family, fault, 1));
        int err = -1;
        EXPECT_EQ(family.subscribe(&delivered, &err), -1);
        EXPECT_EQ(err, TK_ERR_NET_CONNECT);
        DeliverEarlierNotices();
        EXPECT_EQ(NoticeCount(family.loginNotice), fault.network ? 0 : 1);
        Subscribe(family, delivered);
        if (HasFatalFailure()) return;
        ASSERT_EQ(stop(), TK_SUCCESS);
        {
            std::lock_guard<std::mutex> lock(session_calls_test::Capture().mutex);
            session_calls_test::Capture().messages.clear();
        }
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    }
}

// A live subscription's connection drops and every login back meets the fault: the link either
// keeps trying (the network's) or its run ends on the refusal, whose notice waits to be acted on.
// The subscription's cancel answers 0 at once: the server forgot it with its connection. Once the
// fault is gone the family subscribes and delivers again.
TEST_P(FamilyReloginEachTest, CancelWhileTheLinkIsNotLoggedInAnswersAtOnce) {
    const Family& family = GetParam();
    std::atomic<int>& delivered = delivered_[0];
    for (const LoginFault& fault : kLoginFaults) {
        if (fault.network && fault.quoteKind != FaultKind::Drop) continue;  // one fault of the network
        SCOPED_TRACE(fault.name);
        int serial = -1;
        Subscribe(family, delivered, &serial);
        if (HasFatalFailure()) return;
        const int failedLogins = LinesWith(family.loginFailedLine);
        {
            session_calls_test::NoticeHold hold;
            ASSERT_TRUE(WaitUntil([] { return session_calls_test::NoticeHold::Holding(); }));
            sim_->Faults().Add(LoginFaultRule(family, fault, 0));  // every login until cleared
            DropLinks(family);
            ASSERT_TRUE(WaitUntil([&] { return LinesWith(family.loginFailedLine) > failedLogins; }, kDeliveryWaitMs));
            const auto began = std::chrono::steady_clock::now();
            EXPECT_EQ(family.cancel(serial), TK_SUCCESS) << family.name;
            const auto spent = std::chrono::steady_clock::now() - began;
            EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 3000) << family.name;
            EXPECT_EQ(family.live(), 0u) << family.name;
        }
        // The refusal is still told.
        if (!fault.network) {
            EXPECT_TRUE(WaitUntil([&] { return NoticeCount(family.loginNotice) == 1; }));
        }
        sim_->Faults().Clear();
        Subscribe(family, delivered, &serial);
        if (HasFatalFailure()) return;
        ASSERT_EQ(stop(), TK_SUCCESS);
        {
            std::lock_guard<std::mutex> lock(session_calls_test::Capture().mutex);
            session_calls_test::Capture().messages.clear();
        }
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyReloginEachTest, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// Outages of 3 s (new quote and information connections refused, the open ones closed) with csq,
// chq and cnq live, reconnects 1 s apart. Each family's first login back meets the network fault
// (the connection closed during the login, or no answer); after each outage every family delivers
// again within 15 s without being subscribed again.
TEST_F(FamilyReloginTest, AfterEachOutageEveryFamilyDeliversAgain) {
    tavrin::OverrideTiming(tavrin::Timing::QuoteReconnectWaitMs, 1000);
    tavrin::OverrideTiming(tavrin::Timing::InfoReconnectWaitMs, 1000);
    for (size_t i = 0; i < 3; ++i) {
        Subscribe(kFamilies[i], delivered_[i]);
        if (HasFatalFailure()) return;
    }
    const int servers[] = {tavrin_sim::kQuoteServerType, tavrin_sim::kInfoServerType};
    for (const LoginFault& fault : kLoginFaults) {
        if (!fault.network) continue;
        SCOPED_TRACE(fault.name);
        for (int type : servers) {
            sim_->RefuseNet(type, 1);
            sim_->RefuseNet(type, 2);
        }
        // The outage's length, not a wait for another thread.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        int failedLogins[3];
        for (size_t i = 0; i < 3; ++i) {
            failedLogins[i] = LinesWith(kFamilies[i].loginFailedLine);
            sim_->Faults().Add(LoginFaultRule(kFamilies[i], fault, 0));  // every login until cleared
        }
        for (int type : servers) {
            sim_->AcceptNet(type, 1);
            sim_->AcceptNet(type, 2);
        }
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(WaitUntil([&] { return LinesWith(kFamilies[i].loginFailedLine) > failedLogins[i]; },
                                  kDeliveryWaitMs))
                << kFamilies[i].name;
        }
        sim_->Faults().Clear();
        for (size_t i = 0; i < 3; ++i) ExpectDeliveringAgain(kFamilies[i], delivered_[i]);
    }
}

}  // namespace family_relogin_test
