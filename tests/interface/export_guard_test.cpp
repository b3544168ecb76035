// Exports whose work throws: an input that needs more memory than the process may still take gives
// the caller 10000003 and one log line, never an exception through the C interface (which ends
// the host), and no record or subscription. Each call runs in a child process logged in against
// the simulator, its address space held to a little more than it already uses.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/address_space.h"
#include "tests/interface/session_calls_fixture.h"

namespace session_calls_test {
namespace {

using tavrin_test::AddressSpaceBytes;
using tavrin_test::kSanitized;

// Far more than the headroom: any copy of it fails under the limit.
constexpr size_t kInputBytes = size_t{160} << 20;
constexpr int64_t kHeadroomBytes = int64_t{48} << 20;
constexpr int kChildWaitMs = 90000;

bool LimitAddressSpace(rlim_t bytes) {
    const rlimit limit{bytes, RLIM_INFINITY};
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// What one export gave back in the child.
struct Outcome {
    int code = -1;
    bool handedOut = true;  // a record, or a subscription's serial id other than -1
    int logLines = 0;       // lines "[name] fail: [10000003]"
};

struct Attempt {
    const char* name;
    std::function<Outcome(const char* input)> call;
};

// A data export: the out-pointer starts as a stand-in record and must come back null.
template <class Record>
Outcome DataOutcome(const std::function<int(Record**)>& call) {
    static Record standIn;
    Record* out = &standIn;
    Outcome outcome;
    outcome.code = call(&out);
    outcome.handedOut = out != nullptr;
    return outcome;
}

Outcome SubscriptionOutcome(const std::function<int(int*)>& call) {
    int err = -1;
    Outcome outcome;
    const int serial = call(&err);
    outcome.code = err;
    outcome.handedOut = serial != -1;
    return outcome;
}

int NoMessages(const _tagTKMSG*, void*) { return 0; }

using ExportsUnderMemoryLimit = SessionSimTest;

TEST_F(ExportsUnderMemoryLimit, AnInputPastTheLimitGivesOutOfMemoryWithOneLineAndNoRecord) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an address-space limit";
    using Data = std::function<int(_tagTKDATA**)>;
    using Table = std::function<int(_tagTKCtrData**)>;
    const std::vector<Attempt> attempts = {
        {"css", [](const char* in) { return DataOutcome(Data([&](auto out) { return css(in, "CLOSE", "", out); })); }},
        {"csd",
         [](const char* in) {
             return DataOutcome(Data([&](auto out) { return csd(in, "CLOSE", "2024-03-01", "2024-03-15", "", out); }));
         }},
        {"sector",
         [](const char* in) { return DataOutcome(Data([&](auto out) { return sector(in, "2024-03-15", "", out); })); }},
        {"ctr", [](const char* in) { return DataOutcome(Table([&](auto out) { return ctr(in, "CODE", "", out); })); }},
        {"cst",
         [](const char* in) {
             return SubscriptionOutcome(
                 [&](int* err) { return cst(in, "NOW", "093000", "150000", "", NoMessages, nullptr, err); });
         }},
        {"csq",
         [](const char* in) {
             return SubscriptionOutcome([&](int* err) { return csq(in, "NOW", "", NoMessages, nullptr, err); });
         }},
        {"chq",
         [](const char* in) {
             return SubscriptionOutcome([&](int* err) { return chq(in, "NOW", "", NoMessages, nullptr, err); });
         }},
        {"cnq",
         [](const char* in) {
             return SubscriptionOutcome([&](int* err) { return cnq(in, "companynews", "", NoMessages, nullptr, err); });
         }},
        {"cses", [](const char* in) { return DataOutcome(Data([&](auto out) { return cses(in, "CLOSE", "", out); })); }},
        {"edb", [](const char* in) { return DataOutcome(Data([&](auto out) { return edb(in, "", out); })); }},
    };

    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only this thread lives on here: no gtest, and _exit at the end. An exception that left an
        // export would end the child as it ends a C host.
        close(channel[0]);
        std::vector<Outcome> outcomes(attempts.size());
        [&]() noexcept {
            if (StartWithAccount() != TK_SUCCESS) return;
            std::string input;
            input.reserve(kInputBytes);
            while (input.size() + 10 <= kInputBytes) input += "600000.SH,";
            for (size_t i = 0; i < attempts.size(); ++i) {
                const std::string line = std::string("[") + attempts[i].name + "] fail: [10000003]";
                const int before = LinesWith(line);
                if (!LimitAddressSpace(static_cast<rlim_t>(AddressSpaceBytes() + kHeadroomBytes))) break;
                outcomes[i] = attempts[i].call(input.c_str());
                LimitAddressSpace(RLIM_INFINITY);
                outcomes[i].logLines = LinesWith(line) - before;
            }
        }();
        const ssize_t ignored = write(channel[1], outcomes.data(), sizeof(Outcome) * outcomes.size());
        (void)ignored;
        _exit(0);
    }
    close(channel[1]);
    std::vector<Outcome> outcomes(attempts.size());
    pollfd ready{channel[0], POLLIN, 0};
    const bool answered = poll(&ready, 1, kChildWaitMs) == 1;
    ssize_t got = 0;
    if (answered) got = read(channel[0], outcomes.data(), sizeof(Outcome) * outcomes.size());
    close(channel[0]);
    if (!answered) kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(answered) << "the child did not answer within " << kChildWaitMs << " ms";
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(Outcome) * outcomes.size()));
    for (size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_EQ(outcomes[i].code, TK_ERR_OUT_OF_MEMORY) << attempts[i].name;
        EXPECT_FALSE(outcomes[i].handedOut) << attempts[i].name;
        EXPECT_EQ(outcomes[i].logLines, 1) << attempts[i].name;
    }
}

}  // namespace
}  // namespace session_calls_test
