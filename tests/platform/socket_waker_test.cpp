#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/socket.h"

namespace tavrin {
namespace {

// A connected pair of stream sockets, closed at the end of the test.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
    ~SocketPair() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int ends[2] = {-1, -1};
};

TEST(SocketWaker, WakeEndsAWaitWithNoTimeLimit) {
    SocketPair pair;
    SocketWaker waker;
    std::thread waking([&] { waker.Wake(); });
    EXPECT_EQ(SocketPollOrWake(pair.ends[0], POLLIN, waker, -1), kSocketPollWoken);
    waking.join();
    // Still set until cleared: a stop is not lost when it comes before the wait.
    EXPECT_EQ(SocketPollOrWake(pair.ends[0], POLLIN, waker, 0), kSocketPollWoken);
    waker.Clear();
    EXPECT_EQ(SocketPollOrWake(pair.ends[0], POLLIN, waker, 0), 0);
}

TEST(SocketWaker, AReadySocketWinsOverAWake) {
    SocketPair pair;
    SocketWaker waker;
    ASSERT_EQ(::write(pair.ends[1], "x", 1), 1);
    waker.Wake();
    EXPECT_NE(SocketPollOrWake(pair.ends[0], POLLIN, waker, -1) & POLLIN, 0);
}

}  // namespace
}  // namespace tavrin
