// The one frame reader against real loopback peers that announce more than they should: the bound
// is checked before any memory is taken, and error answers a login does not read take none.
#include "interface/frame_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "core/proxy_connect.h"
#include "core/sock_conn.h"
#include "interface/TavrinAPI.h"
#include "session/logins.h"
#include "sim/frames.h"
#include "sim/tcp_peer.h"
#include "tests/address_space.h"
#include "tests/log_capture.h"

namespace tavrin {
namespace {

using tavrin_sim::TcpPeer;

using tavrin_test::AddressSpaceBytes;
using tavrin_test::kSanitized;

constexpr int64_t kMiB = 1048576;

// A reply head announcing `total` bytes in all, of answer kind `kind` and compress type 0.
std::string ReplyHead(uint32_t total, char kind) {
    std::string head(kReplyHeadBytes, '\0');
    for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<char>((total >> (8 * i)) & 0xFF);
    head[9] = kind;
    return head;
}

class FrameReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        CriticalSectionGuard guard(GlobalProxyLock());
        InitProxySetting(GlobalProxySetting());
    }

    // A connection to a peer that sends `bytes` and then holds the connection without a word more.
    void ConnectTo(TcpPeer& peer, CSockConn& conn) {
        ASSERT_TRUE(peer.Start());
        conn.sendTimeoutSec = 2;
        conn.recvTimeoutSec = 2;
        ASSERT_EQ(kConnectOk, ConnectSock(conn, "127.0.0.1", peer.Port(), 2));
    }

    // The code ReadAnswer gives, in a child that may grow by 64 MiB only, for a peer that sends
    // `greeting` and then holds the connection.
    int AnswerCodeWithinHeadroom(const std::string& greeting, const char* name, const IErrorAnswerMapper* mapper,
                                 int64_t bound = kMaxAnswerBodyBytes) {
        tavrin_sim::TcpPeerScript script;
        script.greeting = greeting;
        TcpPeer peer(script);
        CSockConn conn;
        ConnectTo(peer, conn);
        return CodeWithinHeadroom(64 * kMiB, [&] {
            tavrin::WarmBytes answer;
            int64_t answerLength = 0;
            return CFrameReader(conn).ReadAnswer(name, answer, answerLength, mapper, bound);
        });
    }

    // Runs `attempt` in a child whose address space may grow by no more than `headroom` bytes, so
    // that any allocation of the announced size fails there; returns the code the child got.
    static int CodeWithinHeadroom(int64_t headroom, const std::function<int()>& attempt) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return -1;
        const pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            // Read once: the size may shrink between two reads, and a soft limit above the hard
            // one is refused.
            const rlim_t bound = static_cast<rlim_t>(AddressSpaceBytes() + headroom);
            const rlimit limit{bound, bound};
            int code = -2;
            if (setrlimit(RLIMIT_AS, &limit) == 0) code = attempt();
            const ssize_t ignored = write(pipeFds[1], &code, sizeof code);
            (void)ignored;
            _exit(0);
        }
        close(pipeFds[1]);
        int code = -3;
        if (read(pipeFds[0], &code, sizeof code) != sizeof code) code = -4;
        close(pipeFds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return code;
    }
};

TEST_F(FrameReaderTest, AHeadClaimingTwoGigabytesIsRefusedBeforeAnyAllocation) {
    tavrin_sim::TcpPeerScript script;
    script.greeting = ReplyHead(0x7FFFFFFF, 'd');
    TcpPeer claiming(script);
    CSockConn conn;
    ConnectTo(claiming, conn);

    tavrin_test::LogCapture log;
    tavrin::WarmBytes answer;
    int64_t answerLength = 0;
    EXPECT_EQ(CFrameReader(conn).ReadAnswer("probe", answer, answerLength), TK_ERR_NET_RECV);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(tavrin_test::LogCapture::Count("[probe] answer announces 2147483634 bytes, above the bound of "
                                             "2097152000 bytes; refused."),
              1);
}

TEST_F(FrameReaderTest, TheRefusalTakesNoMemoryOfTheAnnouncedSize) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an address-space limit";
    struct Case {
        const char* label;
        uint32_t total;
        int64_t bound;
    };
    // Two gigabytes against the answer bound, and a bound of the reader's caller (the keep-alive's).
    const Case cases[] = {{"2 GB head", 0x7FFFFFFF, kMaxAnswerBodyBytes}, {"1.5 GB head", 0x60000000, kMiB}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        // An allocation of the announced size would give 10000003.
        EXPECT_EQ(AnswerCodeWithinHeadroom(ReplyHead(row.total, 'd'), "probe", nullptr, row.bound), TK_ERR_NET_RECV);
    }
}

TEST_F(FrameReaderTest, LoginRefusalsOfAHugeAnnouncedSizeAreMappedUnreadAndTakeNoMemory) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an address-space limit";
    cautologin login;
    for (char kind : {'e', 'f', 'k'}) {
        SCOPED_TRACE(kind);
        const std::string head = ReplyHead(static_cast<uint32_t>(256 * kMiB + kReplyHeadBytes), kind);
        EXPECT_EQ(AnswerCodeWithinHeadroom(head, "autologin", &login), TK_ERR_LOGIN_SERVICE);
    }
}

TEST_F(FrameReaderTest, ALoginErrorTextIsReadAndMappedAsForDataRequests) {
    cautologin login;
    const std::string text = "busy [10002]";
    tavrin_sim::TcpPeerScript script;
    script.greeting = ReplyHead(static_cast<uint32_t>(kReplyHeadBytes + text.size()), 'g') + text;
    TcpPeer peer(script);
    CSockConn conn;
    ConnectTo(peer, conn);
    tavrin::WarmBytes answer;
    int64_t answerLength = 0;
    EXPECT_EQ(CFrameReader(conn).ReadAnswer("autologin", answer, answerLength, &login), TK_ERR_REQUEST_FREQUENCY);
}

// A gzip body that fits a lent place is received there and inflated into a block of its own; one
// that does not fit, or a plain body, leaves the place untouched. The answer is the same each way.
// Each way, the reader says once that the answer's bytes are all in before it makes the answer
// of them (the exchange closes its connection there).
TEST_F(FrameReaderTest, AGzipBodyFittingTheLentPlaceIsReceivedThere) {
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "row " + std::to_string(i * 7919 % 10007) + ";";
    const std::string gzipReply = tavrin_sim::BuildDataReply(body, true);
    const int64_t gzipBytes = static_cast<int64_t>(gzipReply.size()) - kReplyHeadBytes;
    struct Case {
        const char* label;
        bool gzip;
        int64_t placeBytes;
        bool placeUsed;
    };
    const Case cases[] = {{"gzip, place of its size", true, gzipBytes, true},
                          {"gzip, place one byte short", true, gzipBytes - 1, false},
                          {"plain body", false, static_cast<int64_t>(body.size()) * 2, false}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        tavrin_sim::TcpPeerScript script;
        script.greeting = row.gzip ? gzipReply : tavrin_sim::BuildDataReply(body, false);
        TcpPeer peer(script);
        CSockConn conn;
        ConnectTo(peer, conn);
        std::string place(static_cast<size_t>(row.placeBytes), '#');
        CFrameReader reader(conn);
        reader.LendGzipPlace(&place[0], row.placeBytes);
        tavrin::WarmBytes answer;
        int64_t answerLength = 0;
        int receivedCalls = 0;
        reader.WhenReceived([&] {
            ++receivedCalls;
            EXPECT_EQ(answer.get(), nullptr);
            EXPECT_EQ(answerLength, 0);
            if (row.placeUsed) {
                EXPECT_EQ(place, gzipReply.substr(kReplyHeadBytes));
            }
        });
        ASSERT_EQ(reader.ReadAnswer("probe", answer, answerLength), 0);
        EXPECT_EQ(receivedCalls, 1);
        EXPECT_EQ(std::string(answer.get(), static_cast<size_t>(answerLength)), body);
        EXPECT_NE(static_cast<const void*>(answer.get()), static_cast<const void*>(place.data()));
        if (row.placeUsed) {
            EXPECT_EQ(place, gzipReply.substr(kReplyHeadBytes));
        } else {
            EXPECT_EQ(place, std::string(place.size(), '#'));
        }
    }
}

}  // namespace
}  // namespace tavrin
