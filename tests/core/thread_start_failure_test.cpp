// Thread creation that fails must be reported, and must leave the objects ready for a retry.
// The child of a death test drops to an unprivileged user and sets its thread limit to zero, so
// that every thread creation in it fails the way it does on an exhausted system.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/base_thread.h"
#include "core/log_writer.h"
#include "core/process_timer.h"
#include "core/timing.h"

namespace tavrin {
namespace {

constexpr uid_t kNobody = 65534;

std::string g_log;

int CollectLog(const char* line) {
    g_log += line;
    return 0;
}

class IdleWorker : public CBaseThread {
protected:
    unsigned DoThreadProc() override {
        while (!IsStop()) WaitForStop(60000);
        return 0;
    }
};

bool MayChangeUser() {
    if (geteuid() != 0) return true;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caps >> 7) & 1;  // CAP_SETUID
        }
    }
    return false;
}

// Runs in the death-test child; the exit code names the first check that failed.
void CreateThreadsWithoutAnyAllowed() {
    GetLogWriter().SetCallbackAndLevel(CollectLog, kLogInfo);
    OverrideTiming(Timing::ProcessTimerPeriodMs, 60000);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
        std::exit(10);
    }
    rlimit original{};
    getrlimit(RLIMIT_NPROC, &original);
    rlimit none = original;
    none.rlim_cur = 0;
    if (setrlimit(RLIMIT_NPROC, &none) != 0) std::exit(11);

    IdleWorker worker;
    if (worker.ThreadStart() != TK_ERR_SYSTEM) std::exit(12);
    if (worker.IsStarted()) std::exit(13);
    if (g_log.find("[Zr_Error][") != 0 || g_log.find("]:_beginthreadex fail.\n") == std::string::npos) std::exit(14);
    CZrTimer timer;
    if (timer.Start() != 0) std::exit(15);
    if (timer.IsRunning()) std::exit(16);

    if (setrlimit(RLIMIT_NPROC, &original) != 0) std::exit(17);
    if (timer.Start() != 1 || !timer.IsRunning()) std::exit(18);
    if (worker.ThreadStart() != 0 || !worker.IsStarted()) std::exit(19);
    worker.StopMe();
    worker.WaitThreadStop();
    timer.Remove();
    std::exit(0);
}

TEST(ThreadStartFailure, IsReportedAndARetryStarts) {
    if (!MayChangeUser()) GTEST_SKIP() << "root without CAP_SETUID cannot limit its own threads";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CreateThreadsWithoutAnyAllowed(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin
