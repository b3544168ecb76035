// The callback contract of the real-time quote families against the simulator: calls made from a
// subscription's first data callback (stop, start, a cancel of the own subscription with a body in
// flight, cancels of each other's subscription while both callbacks run, a subscribe of the same
// and of the other family) return within a bound and leave the session as promised; a cancel that
// races a cancel of all leaves no callback of its subscription to begin after it returns.
//
// A call that does not come back within the bound is a deadlock of the library's threads, which
// nothing can end any more: the test program then ends with a failure instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "core/timing.h"
#include "interface/session_calls_fixture.h"
#include "quotes/quote_sim_net.h"
#include "quotes/chq_mgr.h"
#include "quotes/csq_mgr.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"
#include "sim/quote_server.h"

namespace {

using session_calls_test::WaitUntil;

// Far above what any of these calls takes, also under the thread sanitizer.
constexpr std::chrono::milliseconds kBound{20000};

void EndIfStuck(bool returned, const std::string& what) {
    if (returned) return;
    std::fprintf(stderr, "FAILED: %s did not return within %lld ms: the library is deadlocked\n", what.c_str(),
                 static_cast<long long>(kBound.count()));
    std::fflush(stderr);
    std::_Exit(1);
}

// Runs `call` on a thread of its own and waits for it within the bound.
int CallWithinBound(const std::string& what, std::function<int()> call) {
    auto result = std::async(std::launch::async, std::move(call));
    EndIfStuck(result.wait_for(kBound) == std::future_status::ready, what);
    return result.get();
}

// A gate that callbacks wait at (within the bound) until the test or the other callback opens it.
class Barrier {
public:
    explicit Barrier(int parties) : left_(parties) {}
    void Arrive() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--left_ <= 0) all_.notify_all();
    }
    void ArriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--left_ <= 0) all_.notify_all();
        all_.wait_for(lock, kBound, [&] { return left_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    int left_;
};

// ---- The families ----------------------------------------------------------------------------

// One push family as these tests drive it: a subscription of one code, its cancel and, for the
// families that keep one, the registry of its live subscriptions.
struct Family {
    const char* name;
    const char* partner;  // the family subscribed in the cross-family case
    int (*subscribe)(TKCallback callback, void* user, int* err);
    int (*cancel)(int serialId);
    tavrin::QuoteRegistry& (*registry)();
};

const Family kFamilies[] = {
    {"csq", "chq", [](TKCallback callback, void* user, int* err) { return csq("600000.SH", "NOW,VOLUME", "", callback, user, err); },
     csqcancel, []() -> tavrin::QuoteRegistry& { return tavrin::GetCsqMgr().Registry(); }},
    {"chq", "csq", [](TKCallback callback, void* user, int* err) { return chq("510300.SH", "PDNUM,PAMT", "", callback, user, err); },
     chqcancel, []() -> tavrin::QuoteRegistry& { return tavrin::GetChqMgr().Registry(); }},
};

const Family& FamilyNamed(const std::string& name) {
    for (const Family& family : kFamilies) {
        if (name == family.name) return family;
    }
    std::abort();
}

struct DataCount {
    std::atomic<int> messages{0};
};

int CountData(const _tagTKMSG* message, void* user) {
    if (message->data != nullptr) ++static_cast<DataCount*>(user)->messages;
    return 0;
}

// ---- The cases -------------------------------------------------------------------------------

enum class Action { Stop, Start, CancelOwn, CancelPartner, SubscribeSame, SubscribeOther };

struct Case {
    const char* name;
    Action action;
    // The first pack comes with a following pack cut short behind it, and the server then holds
    // the connection: the connection thread is reading that body when the callback acts.
    bool bodyInFlight;
    // Two subscriptions (of the family, or of the family and its partner for SubscribeOther) whose
    // first callbacks meet at a barrier and then act at once, each on the other.
    bool pair;
    int expected;  // the call's result (a subscribe's err)
};

const Case kCases[] = {
    {"Stop", Action::Stop, true, false, TK_ERR_OPERATION},
    {"Start", Action::Start, true, false, TK_ERR_OPERATION},
    {"CancelOwnWithBodyInFlight", Action::CancelOwn, true, false, TK_SUCCESS},
    {"CancelEachOther", Action::CancelPartner, false, true, TK_SUCCESS},
    {"SubscribeSameFamily", Action::SubscribeSame, false, false, TK_SUCCESS},
    {"SubscribeEachOthersFamily", Action::SubscribeOther, false, true, TK_SUCCESS},
};

// One subscription's callback: on its first data message it acts once and records the result.
struct Probe {
    Action action = Action::Stop;
    const Family* family = nullptr;  // its own
    const Family* target = nullptr;  // the family its subscribe goes to
    Barrier* barrier = nullptr;
    std::atomic<int> partnerSerial{0};
    std::atomic<int> calls{0};
    std::atomic<bool> acted{false};
    std::atomic<int> result{-1};
    std::atomic<int> freshSerial{0};
    DataCount fresh;  // data of the subscription made from the callback
};

int Act(Probe& probe, int ownSerial) {
    switch (probe.action) {
        case Action::Stop: return stop();
        case Action::Start: {
            const _tagTKLoginInfo account = session_calls_test::LoginRecord("simuser", "simpass");
            return start(&account, "", session_calls_test::CaptureLine);
        }
        case Action::CancelOwn: return probe.family->cancel(ownSerial);
        case Action::CancelPartner: return probe.family->cancel(probe.partnerSerial.load());
        case Action::SubscribeSame:
        case Action::SubscribeOther: {
            int err = -1;
            probe.freshSerial = probe.target->subscribe(CountData, &probe.fresh, &err);
            return err;
        }
    }
    return -1;
}

int ActOnFirstData(const _tagTKMSG* message, void* user) {
    auto* probe = static_cast<Probe*>(user);
    if (message->data == nullptr || probe->calls.fetch_add(1) != 0) return 0;
    if (probe->barrier != nullptr) probe->barrier->ArriveAndWait();
    probe->result = Act(*probe, message->serialid);
    probe->acted = true;
    return 0;
}

class QuoteCallbackTest : public session_calls_test::SessionSimTest {
protected:
    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        setcallback(session_calls_test::CaptureMessage);
    }

    // A new subscription from the test's thread gets its data: the family works after the case.
    void ExpectDelivers(const Family& family) {
        DataCount count;
        int err = -1;
        const int serial = family.subscribe(CountData, &count, &err);
        ASSERT_EQ(err, TK_SUCCESS) << family.name;
        EXPECT_TRUE(WaitUntil([&] { return count.messages.load() >= 1; }, kBound)) << family.name;
        EXPECT_EQ(CallWithinBound("cancel", [&] { return family.cancel(serial); }), TK_SUCCESS);
    }
};

class QuoteCallbackContractTest : public QuoteCallbackTest,
                                  public ::testing::WithParamInterface<std::tuple<const char*, Case>> {};

TEST_P(QuoteCallbackContractTest, CallFromTheFirstDataCallback) {
    const Family& family = FamilyNamed(std::get<0>(GetParam()));
    const Case& c = std::get<1>(GetParam());
    const Family& partner = FamilyNamed(family.partner);
    if (c.bodyInFlight) {
        tavrin_sim::Fault fault;
        fault.kind = tavrin_sim::FaultKind::Stall;
        fault.keepBytes = 4;
        sim_->Faults().Add({tavrin_sim::kQuoteServerType, "subscribe", fault, 1});
    }
    Barrier barrier(3);  // both callbacks and the test, once it has told each the other's serial id
    Probe first, second;
    first.action = second.action = c.action;
    first.family = &family;
    first.target = c.action == Action::SubscribeOther ? &partner : &family;
    second.family = c.action == Action::SubscribeOther ? &partner : &family;
    second.target = &family;
    if (c.pair) first.barrier = second.barrier = &barrier;

    int err = -1;
    const int serial = family.subscribe(ActOnFirstData, &first, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    if (c.pair) {
        const int other = second.family->subscribe(ActOnFirstData, &second, &err);
        ASSERT_EQ(err, TK_SUCCESS);
        first.partnerSerial = other;
        second.partnerSerial = serial;
        barrier.Arrive();
    }
    EndIfStuck(WaitUntil([&] { return first.acted.load() && (!c.pair || second.acted.load()); }, kBound),
               std::string(family.name) + " callback's " + c.name);
    EXPECT_EQ(first.result.load(), c.expected);
    if (c.pair) {
        EXPECT_EQ(second.result.load(), c.expected);
    }

    switch (c.action) {
        case Action::Stop:
        case Action::Start:
            // Refused and nothing done: the session and the subscription live on.
            EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
            EXPECT_EQ(family.registry().Size(), 1u);
            break;
        case Action::CancelOwn:
            EXPECT_TRUE(family.registry().Empty());
            ExpectDelivers(family);  // the connection told to stop from the callback is started anew
            break;
        case Action::CancelPartner: {
            EXPECT_TRUE(family.registry().Empty());
            const int calls = first.calls.load() + second.calls.load();
            ExpectDelivers(family);
            EXPECT_EQ(first.calls.load() + second.calls.load(), calls);  // no callback of theirs began since
            break;
        }
        case Action::SubscribeSame:
        case Action::SubscribeOther:
            EXPECT_GT(first.freshSerial.load(), 0);
            EXPECT_TRUE(WaitUntil([&] { return first.fresh.messages.load() >= 1; }, kBound));
            EXPECT_EQ(family.registry().Size(), 2u);
            if (c.pair) {
                EXPECT_TRUE(WaitUntil([&] { return second.fresh.messages.load() >= 1; }, kBound));
                EXPECT_EQ(partner.registry().Size(), 2u);
            }
            break;
    }
    // Also with a body in flight, stop returns promptly and ends every subscription.
    EXPECT_EQ(CallWithinBound("stop", [] { return stop(); }), TK_SUCCESS);
    EXPECT_TRUE(family.registry().Empty());
    EXPECT_TRUE(partner.registry().Empty());
}

INSTANTIATE_TEST_SUITE_P(QuoteFamilies, QuoteCallbackContractTest,
                         ::testing::Combine(::testing::Values("csq", "chq"), ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, Case>>& info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// ---- A cancel racing a cancel of all ---------------------------------------------------------

// A callback that holds its first call until released and counts the calls that begin after
// the cancel of its subscription has returned.
struct Held {
    std::atomic<int> calls{0};
    std::atomic<bool> inFirst{false};
    std::atomic<bool> firstReturned{false};
    std::atomic<bool> cancelReturned{false};
    std::atomic<int> lateStarts{0};
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
};

int HoldFirst(const _tagTKMSG* message, void* user) {
    auto* held = static_cast<Held*>(user);
    if (held->cancelReturned.load()) ++held->lateStarts;
    if (message->data == nullptr || held->calls.fetch_add(1) != 0) return 0;
    held->inFirst = true;
    {
        std::unique_lock<std::mutex> lock(held->mutex);
        held->opened.wait_for(lock, kBound, [&] { return held->open; });
    }
    held->firstReturned = true;
    return 0;
}

class QuoteCancelRaceTest : public QuoteCallbackTest, public ::testing::WithParamInterface<const char*> {
protected:
    int Queued(const Family& family, int serial) {
        tavrin::QuoteSubscription* record = family.registry().Find(serial);
        if (record == nullptr) return -1;
        const int queued = record->QueuedBlocks();
        record->Release();
        return queued;
    }
};

// The cancel of all takes both subscriptions out and then waits for the first one's callback; the
// cancel of the second finds nothing. Once it has returned, the second's queued blocks must not
// reach its callback.
TEST_P(QuoteCancelRaceTest, CancelThatFindsItsSubscriptionTakenByCancelAllLeavesNoCallbackToBegin) {
    const Family& family = FamilyNamed(GetParam());
    Held first, second;
    int err = -1;
    const int firstSerial = family.subscribe(HoldFirst, &first, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    const int secondSerial = family.subscribe(HoldFirst, &second, &err);
    ASSERT_EQ(err, TK_SUCCESS);
    ASSERT_LT(firstSerial, secondSerial);  // the cancel of all reaches the first one first
    ASSERT_TRUE(WaitUntil([&] { return first.inFirst.load() && second.inFirst.load(); }, kBound));
    ASSERT_EQ(sim_->Quote().PushFollowing(secondSerial, 3), 3);
    ASSERT_TRUE(WaitUntil([&] { return Queued(family, secondSerial) >= 3; }, kBound));

    auto all = std::async(std::launch::async, [&] { return family.cancel(0); });
    ASSERT_TRUE(WaitUntil([&] { return family.registry().Empty(); }, kBound));
    EXPECT_EQ(CallWithinBound("cancel", [&] { return family.cancel(secondSerial); }), TK_SUCCESS);
    second.cancelReturned = true;
    second.Release();
    ASSERT_TRUE(WaitUntil([&] { return second.firstReturned.load(); }, kBound));
    first.Release();
    EndIfStuck(all.wait_for(kBound) == std::future_status::ready, "cancel of all");
    EXPECT_EQ(all.get(), TK_SUCCESS);
    EXPECT_EQ(second.lateStarts.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(QuoteFamilies, QuoteCancelRaceTest, ::testing::Values("csq", "chq"));

}  // namespace
