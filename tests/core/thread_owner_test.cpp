// The owning-thread check: silent on the owner, fatal elsewhere, and compiled out of release builds.
#include "core/thread_owner.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrin {
namespace {

void CheckFromAnotherThreadThan(const ThreadOwner& owner) {
    std::thread other([&] { TAVRIN_ASSERT_OWNING_THREAD(owner); });
    other.join();
}

TEST(ThreadOwnerCheck, PassesOnTheOwnerAndAbortsElsewhere) {
    ThreadOwner owner;
    owner.Bind();
    EXPECT_TRUE(owner.IsOwner());
    TAVRIN_ASSERT_OWNING_THREAD(owner);  // the owner itself: no effect

    bool otherIsOwner = true;
    std::thread([&] { otherIsOwner = owner.IsOwner(); }).join();
    EXPECT_FALSE(otherIsOwner);

    if (!kThreadChecksActive) GTEST_SKIP() << "the check is compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CheckFromAnotherThreadThan(owner), "runs off its owning thread");
    owner.Release();
    EXPECT_DEATH(TAVRIN_ASSERT_OWNING_THREAD(owner), "runs off its owning thread");
}

}  // namespace
}  // namespace tavrin
