// Calls made from inside the log callback that would wait for a library thread (which may itself be
// waiting for the log lock that the log callback runs under) refuse at once with 10000012 and log
// nothing; the session goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "interface/session_calls_fixture.h"
#include "session/login_info_mgr.h"

namespace {

using session_calls_test::CaptureLine;

constexpr std::chrono::milliseconds kBound{20000};
constexpr const char* kTriggerLine = "pfnCallback is null";

int Ignore(const _tagTKMSG*, void*) { return 0; }

// The result of a subscribing call: its err when it made no subscription, else a mark that fails.
int Refusal(const std::function<int(int*)>& subscribe) {
    int err = 0;
    const int serial = subscribe(&err);
    return serial == -1 ? err : -serial;
}

struct Call {
    const char* name;
    std::function<int()> run;
};

const std::vector<Call>& WaitingCalls() {
    static const std::vector<Call> calls = {
        {"csq", [] { return Refusal([](int* err) { return csq("600000.SH", "NOW", "", Ignore, nullptr, err); }); }},
        {"csqcancel", [] { return csqcancel(0); }},
        {"csqsnapshot", [] { _tagTKDATA* out = nullptr; return csqsnapshot("600000.SH", "NOW", "", &out); }},
        {"chq", [] { return Refusal([](int* err) { return chq("510300.SH", "PDNUM", "", Ignore, nullptr, err); }); }},
        {"chqcancel", [] { return chqcancel(0); }},
        {"chqsnapshot", [] { _tagTKDATA* out = nullptr; return chqsnapshot("510300.SH", "PDNUM", "", &out); }},
        {"cnq", [] { return Refusal([](int* err) { return cnq("600000.SH", "1", "", Ignore, nullptr, err); }); }},
        {"cnqcancel", [] { return cnqcancel(0); }},
        {"cfn", [] { _tagTKDATA* out = nullptr; return cfn("600000.SH", "1", 1, "", &out); }},
        {"cfnquery", [] { _tagTKDATA* out = nullptr; return cfnquery("", &out); }},
        {"cst", [] {
             return Refusal([](int* err) { return cst("600000.SH", "NOW", "093000", "100000", "", Ignore, nullptr, err); });
         }},
        {"setcallback", [] { return setcallback(Ignore); }},
    };
    return calls;
}

struct LogProbe {
    std::atomic<bool> armed{false};
    std::atomic<bool> running{false};
    std::atomic<bool> done{false};
    std::atomic<int> nestedLines{0};
    std::vector<std::pair<std::string, int>> results;  // written by the acting callback only
};

LogProbe& Probe() {
    static LogProbe probe;
    return probe;
}

// On the trigger line, runs every waiting call; counts the lines that reach it meanwhile.
int CallFromLogLine(const char* line) {
    CaptureLine(line);
    LogProbe& probe = Probe();
    if (probe.running.load()) {
        ++probe.nestedLines;  // the log lock is held by the acting call: only its own lines get here
        return 0;
    }
    if (std::string(line).find(kTriggerLine) == std::string::npos || !probe.armed.exchange(false)) return 0;
    probe.running = true;
    for (const Call& call : WaitingCalls()) probe.results.emplace_back(call.name, call.run());
    probe.running = false;
    probe.done = true;
    return 0;
}

class LogCallbackCallsTest : public session_calls_test::SessionSimTest {};

TEST_F(LogCallbackCallsTest, CallsThatWaitForLibraryThreadsAreRefusedWithoutALine) {
    const _tagTKLoginInfo account = session_calls_test::LoginRecord("simuser", "simpass");
    ASSERT_EQ(start(&account, "", CallFromLogLine), TK_SUCCESS);
    Probe().armed = true;
    // No quote, news or intraday connection runs yet: before the refusal, the first of these
    // calls waited for a connection thread that waited for the log lock.
    auto trigger = std::async(std::launch::async, [] { return setcallback(nullptr); });
    if (trigger.wait_for(kBound) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: a call from the log callback did not return within %lld ms\n",
                     static_cast<long long>(kBound.count()));
        std::_Exit(1);
    }
    EXPECT_EQ(trigger.get(), TK_ERR_PARAMETER);
    ASSERT_TRUE(Probe().done.load());
    for (const auto& result : Probe().results) EXPECT_EQ(result.second, TK_ERR_OPERATION) << result.first;
    EXPECT_EQ(Probe().results.size(), WaitingCalls().size());
    EXPECT_EQ(Probe().nestedLines.load(), 0);
    // Nothing was done: the session lives on, and the same calls run outside the log callback.
    EXPECT_EQ(tavrin::GetLoginInfoMgr().GetLoginError(), TK_SUCCESS);
    EXPECT_EQ(setcallback(Ignore), TK_SUCCESS);
}

}  // namespace
