// The one delivery path into callers' callbacks: a closed subscription gets nothing more (nor does
// the main callback in its place), the callback runs inside the callback scope, and builds with
// thread checks abort a delivery made off the subscription's delivering thread.
#include "session/callback_delivery.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/callback_scope.h"
#include "session/notice_thread.h"

namespace tavrin {
namespace {

struct Seen {
    int calls = 0;
    int depth = 0;  // LibraryCallbackDepth inside the last call
};

int Record(const _tagTKMSG*, void* user) {
    auto* seen = static_cast<Seen*>(user);
    ++seen->calls;
    seen->depth = LibraryCallbackDepth();
    return 0;
}

int g_mainCalls = 0;
int CountMain(const _tagTKMSG*, void*) { return ++g_mainCalls; }

TEST(CallbackDelivery, ClosedRecordDeliversNothingAndOpenOneRunsInsideTheScope) {
    Seen seen;
    CallBackRecord record;
    record.callback = Record;
    record.user = &seen;
    record.firstDelivery = 0;  // no first-delivery pause
    const _tagTKMSG message{kMessageVersion, 2, 0, 10000, 7, nullptr};
    EXPECT_EQ(DeliverResult(message, &record), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.depth, 1);
    record.closed = true;
    EXPECT_EQ(DeliverResult(message, &record), -1);
    EXPECT_EQ(seen.calls, 1);

    // Without a callback of its own the record's messages go to the main callback, until closed.
    g_mainCalls = 0;
    {
        CriticalSectionGuard guard(MainCallbackLock());
        MainCallback() = CountMain;
    }
    CallBackRecord mainOnly;
    EXPECT_EQ(DeliverResult(message, &mainOnly), 1);
    mainOnly.closed = true;
    EXPECT_EQ(DeliverResult(message, &mainOnly), -1);
    EXPECT_EQ(g_mainCalls, 1);
    CriticalSectionGuard guard(MainCallbackLock());
    MainCallback() = nullptr;
}

void DeliverFromAnotherThread(CallBackRecord& record, const _tagTKMSG& message) {
    std::thread other([&] { DeliverResult(message, &record); });
    other.join();
}

TEST(CallbackDelivery, DeliveryOffTheDeliveringThreadAborts) {
    Seen seen;
    CallBackRecord record;
    record.callback = Record;
    record.user = &seen;
    record.firstDelivery = 0;
    record.deliverer.Bind();
    const _tagTKMSG message{kMessageVersion, 2, 0, 10000, 7, nullptr};
    EXPECT_EQ(DeliverResult(message, &record), 0);  // on its own thread
    EXPECT_EQ(seen.calls, 1);
    if (!kThreadChecksActive) GTEST_SKIP() << "the check is compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(DeliverFromAnotherThread(record, message), "runs off its owning thread");
}

}  // namespace
}  // namespace tavrin
