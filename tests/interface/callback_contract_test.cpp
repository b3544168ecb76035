// The callback contract of the four push families (csq, chq, cst, cnq) against the simulator, as
// one table: rows are the families, columns the calls made from a subscription's first data
// callback (stop, start, a cancel of the own subscription with a body in flight, a cancel of
// another subscription whose callback runs at the same time, a subscribe of the same and of
// another family). Each call returns within a bound and leaves the session as the header
// promises; afterwards the family still delivers and stop ends every subscription.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/timing.h"
#include "deadlock_bound.h"
#include "interface/session_calls_fixture.h"
#include "news/info_mgr.h"
#include "quotes/chq_mgr.h"
#include "quotes/csq_mgr.h"
#include "quotes/quote_sim_net.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"
#include "sim/info_server.h"
#include "sim/quote_server.h"

namespace {

using session_calls_test::WaitUntil;
using tavrin_test::CallWithinBound;
using tavrin_test::EndIfStuck;
constexpr auto kBound = tavrin_test::kDeadlockBound;

// A gate that callbacks wait at (within the bound) until every party has come.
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

// One push family as these tests drive it: a subscription of one code and what the family has.
struct Family {
    const char* name;
    int (*subscribe)(TKCallback callback, void* user, int* err);
    int (*cancel)(int serialId);  // null: the family has none (a cst subscription ends with its series)
    size_t (*live)();             // its live subscriptions; null where they end by themselves
    // Makes data come for a subscription (null: the server sends it by itself).
    void (*push)(tavrin_sim::SimService& sim, int serialId);
    // The first data message comes with a body cut short behind it, and the server then holds the
    // connection: the connection thread is reading that body when the callback acts (null: none).
    void (*bodyInFlight)(tavrin_sim::SimService& sim);
    // cnq and cnqcancel inside a cnq callback are refused with 10000012: their answers would wait
    // for the thread that runs the callback.
    bool ownCallsRefused;
    const char* beside;   // a family whose callback can run at the same time as this one's
    const char* partner;  // the other family of the cross-family subscribe
};

int CstOf(const char* codes, TKCallback callback, void* user, int* err) {
    return cst(codes, "NOW", "20240603093000", "20240603094000", "", callback, user, err);
}

void CutTheFollowingQuotePack(tavrin_sim::SimService& sim) {
    tavrin_sim::Fault fault;
    fault.kind = tavrin_sim::FaultKind::Stall;
    fault.keepBytes = 4;
    sim.Faults().Add({tavrin_sim::kQuoteServerType, "subscribe", fault, 1});
}

const Family kFamilies[] = {
    {"csq",
     [](TKCallback callback, void* user, int* err) { return csq("600000.SH", "NOW,VOLUME", "", callback, user, err); },
     csqcancel, [] { return tavrin::GetCsqMgr().Registry().Size(); }, nullptr, CutTheFollowingQuotePack, false,
     "csq", "chq"},
    {"chq",
     [](TKCallback callback, void* user, int* err) { return chq("510300.SH", "PDNUM,PAMT", "", callback, user, err); },
     chqcancel, [] { return tavrin::GetChqMgr().Registry().Size(); }, nullptr, CutTheFollowingQuotePack, false,
     "chq", "csq"},
    {"cst", [](TKCallback callback, void* user, int* err) { return CstOf("600000.SH", callback, user, err); },
     nullptr, nullptr, nullptr, nullptr, false, nullptr, "cstFutures"},
    // Futures codes: the other intraday family, with a decode thread of its own.
    {"cstFutures", [](TKCallback callback, void* user, int* err) { return CstOf("IF2412.CFE", callback, user, err); },
     nullptr, nullptr, nullptr, nullptr, false, nullptr, "cst"},
    {"cnq",
     [](TKCallback callback, void* user, int* err) { return cnq("600000.SH", "companynews", nullptr, callback, user, err); },
     cnqcancel, [] { return tavrin::GetInfoMgr().SubscriptionCount(); },
     [](tavrin_sim::SimService& sim, int serialId) {
         EXPECT_TRUE(session_calls_test::SimHoldsSubscription(sim.Info(), serialId));
         sim.Info().PushNow(serialId, 1);
     },
     nullptr, true,
     // Every cnq callback runs on one thread: the callback running beside one is another family's.
     "csq", "csq"},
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

// ---- The calls -------------------------------------------------------------------------------

enum class Action { Stop, Start, CancelOwn, CancelBeside, SubscribeSame, SubscribePartner };

struct Column {
    const char* name;
    Action action;
    bool bodyInFlight;  // where the family can script one
    // Two subscriptions whose first callbacks meet at a barrier and then act at once, each on the
    // other: of the family and of its `beside` family (CancelBeside) or its partner (SubscribePartner).
    bool pair;
};

const Column kColumns[] = {
    {"Stop", Action::Stop, true, false},
    {"Start", Action::Start, true, false},
    {"CancelOwnWithBodyInFlight", Action::CancelOwn, true, false},
    {"CancelAnotherWhoseCallbackRuns", Action::CancelBeside, false, true},
    {"SubscribeSameFamily", Action::SubscribeSame, false, false},
    {"SubscribeAnotherFamilyAtOnce", Action::SubscribePartner, false, true},
};

struct Cell {
    const Family* family;
    const Column* column;
};

// The table: every family of the header by every call it has.
std::vector<Cell> Cells() {
    std::vector<Cell> cells;
    for (const char* name : {"csq", "chq", "cst", "cnq"}) {
        const Family& family = FamilyNamed(name);
        for (const Column& column : kColumns) {
            const bool cancels = column.action == Action::CancelOwn || column.action == Action::CancelBeside;
            if (cancels && family.cancel == nullptr) continue;
            cells.push_back({&family, &column});
        }
    }
    return cells;
}

// One subscription's callback: on its first data message it acts once and records the result.
struct Probe {
    Action action = Action::Stop;
    const Family* target = nullptr;  // the family its cancel or subscribe goes to
    Barrier* meet = nullptr;         // both callbacks run before either acts
    Barrier* acted = nullptr;        // and both stay in their callbacks until both have acted
    std::atomic<int> otherSerial{0};
    std::atomic<int> calls{0};
    std::atomic<int> errors{0};  // messages that tell a failure
    std::atomic<bool> done{false};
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
        case Action::CancelOwn: return probe.target->cancel(ownSerial);
        case Action::CancelBeside: return probe.target->cancel(probe.otherSerial.load());
        case Action::SubscribeSame:
        case Action::SubscribePartner: {
            int err = -1;
            probe.freshSerial = probe.target->subscribe(CountData, &probe.fresh, &err);
            return err;
        }
    }
    return -1;
}

int ActOnFirstData(const _tagTKMSG* message, void* user) {
    auto* probe = static_cast<Probe*>(user);
    if (message->err != 0) ++probe->errors;
    if (message->data == nullptr || probe->calls.fetch_add(1) != 0) return 0;
    if (probe->meet != nullptr) probe->meet->ArriveAndWait();
    probe->result = Act(*probe, message->serialid);
    probe->done = true;
    if (probe->acted != nullptr) probe->acted->ArriveAndWait();
    return 0;
}

class CallbackContractTest : public session_calls_test::SessionSimTest,
                             public ::testing::WithParamInterface<Cell> {
protected:
    void SetUp() override {
        tavrin::OverrideTiming(tavrin::Timing::InfoFirstPushPauseMs, 0);
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        tavrin_test::UseFirstQuoteNet();
        for (int type : {8, 9, 21, tavrin_sim::kInfoServerType}) tavrin::GetServerListMgr().SwitchToNet(type, 1);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
        setcallback(session_calls_test::CaptureMessage);
    }

    int Subscribe(const Family& family, TKCallback callback, void* user) {
        int err = -1;
        const int serial = family.subscribe(callback, user, &err);
        EXPECT_EQ(err, TK_SUCCESS) << family.name;
        if (err == TK_SUCCESS && family.push != nullptr) family.push(*sim_, serial);
        return serial;
    }

    // A new subscription from the test's thread gets its data: the family works after the case.
    void ExpectDelivers(const Family& family) {
        DataCount count;
        const int serial = Subscribe(family, CountData, &count);
        EXPECT_TRUE(WaitUntil([&] { return count.messages.load() >= 1; }, kBound)) << family.name;
        if (family.cancel != nullptr) {
            EXPECT_EQ(CallWithinBound("cancel", [&] { return family.cancel(serial); }), TK_SUCCESS);
        }
    }

    void ExpectLive(const Family& family, size_t count) {
        if (family.live != nullptr) {
            EXPECT_EQ(family.live(), count) << family.name;
        }
    }

    // The data of a subscription made from a callback comes.
    void ExpectFreshData(Probe& probe) {
        ASSERT_GT(probe.freshSerial.load(), 0);
        if (probe.target->push != nullptr) probe.target->push(*sim_, probe.freshSerial.load());
        EXPECT_TRUE(WaitUntil([&] { return probe.fresh.messages.load() >= 1; }, kBound)) << probe.target->name;
    }
};

TEST_P(CallbackContractTest, CallFromTheFirstDataCallback) {
    const Family& family = *GetParam().family;
    const Column& column = *GetParam().column;
    const Family* other = nullptr;  // the family of the second subscription of a pair
    if (column.action == Action::CancelBeside) other = &FamilyNamed(family.beside);
    if (column.action == Action::SubscribePartner) other = &FamilyNamed(family.partner);
    if (column.bodyInFlight && family.bodyInFlight != nullptr) family.bodyInFlight(*sim_);

    Barrier meet(3);  // both callbacks and the test, once it has told each the other's serial id
    Barrier acted(2);
    Probe first, second;
    first.action = second.action = column.action;
    first.target = &family;
    if (other != nullptr) {
        first.meet = second.meet = &meet;
        first.acted = second.acted = &acted;
        first.target = other;
        second.target = &family;
    }

    const int serial = Subscribe(family, ActOnFirstData, &first);
    ASSERT_GT(serial, 0);
    if (other != nullptr) {
        const int otherSerial = Subscribe(*other, ActOnFirstData, &second);
        ASSERT_GT(otherSerial, 0);
        first.otherSerial = otherSerial;
        second.otherSerial = serial;
        meet.Arrive();
    }
    EndIfStuck(WaitUntil([&] { return first.done.load() && (other == nullptr || second.done.load()); }, kBound),
               std::string(family.name) + " callback's " + column.name);

    // What the call returned, and the session after it.
    const bool refused = family.ownCallsRefused &&
                         (column.action == Action::CancelOwn || column.action == Action::SubscribeSame);
    switch (column.action) {
        case Action::Stop:
        case Action::Start:
            // Refused and nothing done: the session and the subscription live on.
            EXPECT_EQ(first.result.load(), TK_ERR_OPERATION);
            EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
            ExpectLive(family, 1);
            EXPECT_EQ(first.errors.load(), 0);
            break;
        case Action::CancelOwn:
            EXPECT_EQ(first.result.load(), refused ? TK_ERR_OPERATION : TK_SUCCESS);
            ExpectLive(family, refused ? 1 : 0);
            ExpectDelivers(family);  // a connection told to stop from the callback is started anew
            break;
        case Action::CancelBeside: {
            EXPECT_EQ(first.result.load(), TK_SUCCESS);
            EXPECT_EQ(second.result.load(), TK_SUCCESS);
            ExpectLive(family, 0);
            ExpectLive(*other, 0);
            const int calls = first.calls.load() + second.calls.load();
            ExpectDelivers(family);
            ExpectDelivers(*other);
            EXPECT_EQ(first.calls.load() + second.calls.load(), calls);  // no callback of theirs began since
            break;
        }
        case Action::SubscribeSame:
            if (refused) {
                EXPECT_EQ(first.result.load(), TK_ERR_OPERATION);
                EXPECT_EQ(first.freshSerial.load(), -1);
                ExpectLive(family, 1);
                ExpectDelivers(family);
                break;
            }
            EXPECT_EQ(first.result.load(), TK_SUCCESS);
            ExpectFreshData(first);
            ExpectLive(family, 2);
            break;
        case Action::SubscribePartner:
            EXPECT_EQ(first.result.load(), TK_SUCCESS);
            EXPECT_EQ(second.result.load(), TK_SUCCESS);
            ExpectFreshData(first);
            ExpectFreshData(second);
            ExpectLive(family, 2);
            ExpectLive(*other, 2);
            break;
    }
    // Also with a body in flight, stop returns promptly and ends every subscription.
    EXPECT_EQ(CallWithinBound("stop", [] { return stop(); }), TK_SUCCESS);
    ExpectLive(family, 0);
    if (other != nullptr) ExpectLive(*other, 0);
}

INSTANTIATE_TEST_SUITE_P(PushFamilies, CallbackContractTest, ::testing::ValuesIn(Cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                             return std::string(info.param.family->name) + "_" + info.param.column->name;
                         });

}  // namespace
