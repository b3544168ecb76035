#include "core/base_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

#include "core/allocation_failure.h"
#include "core/log_writer.h"

namespace tavrin {
namespace {

// One wake-up channel shared by every WaitForStop: a stop request of one thread and the clearing
// of LibraryRunFlag both notify it, and each sleeper re-checks its own stop query.
// Never destroyed: detached threads may still sleep on it while the process exits.
struct StopWaiters {
    std::mutex mutex;
    std::condition_variable woken;
};

StopWaiters& GetStopWaiters() {
    alignas(StopWaiters) static unsigned char storage[sizeof(StopWaiters)];
    static StopWaiters* waiters = ::new (storage) StopWaiters();
    return *waiters;
}

// The pause before a body that a failed allocation ended runs again.
constexpr uint32_t kBodyRerunPauseMs = 20;

}  // namespace

RunFlag LibraryRunFlag(1);

int RunFlag::Exchange(int value) {
    int previous = 0;
    {
        std::lock_guard<std::mutex> lock(gate_);
        previous = value_.exchange(value);
        // Down and up again are new sessions too: a call that began while the flag was down must
        // not start threads once a start has raised it.
        if ((previous == 1) != (value == 1)) session_.fetch_add(1);
    }
    if (value != 1) WakeStopWaiters();
    return previous;
}

bool RunFlag::UpIn(uint64_t session) const {
    return value_.load() == 1 && (session == kAnySession || session_.load() == session);
}

int RunFlag::StartThread(uint64_t session, const std::function<int()>& makeThread) {
    uint64_t refusedIn = 0;
    {
        std::lock_guard<std::mutex> lock(gate_);
        if (UpIn(session)) return makeThread();
        refusedIn = session_.load();
    }
    // A stop refuses every racing start: one line for all of them.
    if (refusalLogged_.exchange(refusedIn) != refusedIn) {
        LogInfo("thread start refused: the library is stopping or was stopped since the call began, errid:%d.\n",
                TK_ERR_NOT_LOGGED_IN);
    }
    return TK_ERR_NOT_LOGGED_IN;
}

int FailedThreadStep(const char* where) noexcept { return LogHandledException(where); }

void WakeStopWaiters() {
    StopWaiters& waiters = GetStopWaiters();
    // Taking the mutex orders the flag change before any sleeper's next look at its predicate.
    { std::lock_guard<std::mutex> lock(waiters.mutex); }
    waiters.woken.notify_all();
}

CBaseThread::CBaseThread() = default;

CBaseThread::~CBaseThread() {
    CriticalSectionGuard guard(lock_);
    if (!thread_.joinable()) return;
    // A body that has returned is joined at once; a running one is left running, never terminated.
    if (started_.load() == 0 && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

int CBaseThread::ThreadStart() { return StartIn(RunFlag::kAnySession); }

int CBaseThread::StartIn(uint64_t session) {
    CriticalSectionGuard guard(lock_);
    std::thread ended;
    const int code = LibraryRunFlag.StartThread(session, [this, &ended] { return MakeThread(ended); });
    // Outside the gate: the ended thread may still be running its exit work.
    ReleaseEndedThread(ended);
    if (code == TK_ERR_SYSTEM) LogError("_beginthreadex fail.\n");
    if (code == TK_ERR_OUT_OF_MEMORY) LogError("_beginthreadex fail: out of memory.\n");
    return code;
}

int CBaseThread::MakeThread(std::thread& ended) {
    if (started_.load() == 1) return 0;
    BeforeRun();
    ownRunFlag_.exchange(1);
    ended = std::move(thread_);
    // Marked started before the thread exists, so that a body that returns at once is seen as ended.
    started_.exchange(1);
    try {
        thread_ = std::thread([this] { RunBody(); });
    } catch (const std::system_error&) {
        started_.exchange(0);
        return TK_ERR_SYSTEM;
    } catch (const std::bad_alloc&) {  // the thread's state could not be allocated
        started_.exchange(0);
        return TK_ERR_OUT_OF_MEMORY;
    }
    return 0;
}

// Runs on the object's own thread. A body that a failed allocation ended runs again after a short
// pause, unless the thread is told to stop meanwhile: its family keeps the thread it lives with.
// Any other exception ends the thread here, never the process: the object reads as ended and a
// later ThreadStart runs it again.
void CBaseThread::RunBody() {
    while (true) {
        int code = TK_SUCCESS;
        try {
            DoThreadProc();
            break;
        } catch (...) {
            code = FailedThreadStep("worker thread");
        }
        if (code != TK_ERR_OUT_OF_MEMORY || WaitForStop(kBodyRerunPauseMs)) break;
    }
    started_.exchange(0);
}

int CBaseThread::StopMe() {
    int previous = ownRunFlag_.exchange(0);
    WakeStopWaiters();
    return previous;
}

void CBaseThread::WaitThreadStop() {
    CriticalSectionGuard guard(lock_);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) return;  // a thread never joins itself
        thread_.join();
    }
    started_.exchange(0);
}

void CBaseThread::StopAndWait() {
    CriticalSectionGuard guard(lock_);
    StopMe();
    WaitThreadStop();
}

int CBaseThread::StartOrRestart(uint64_t session) {
    CriticalSectionGuard guard(lock_);
    if (IsStarted() && !OwnRunFlagSet() && LibraryRunFlag.UpIn(session)) WaitThreadStop();
    return StartIn(session);
}

void CBaseThread::JoinIfEnding() {
    CriticalSectionGuard guard(lock_);
    if (IsStarted() && !OwnRunFlagSet()) WaitThreadStop();
}

bool CBaseThread::IsStop() { return LibraryRunFlag.Load() != 1 || ownRunFlag_.load() != 1; }

bool CBaseThread::WaitForStop(uint32_t milliseconds) {
    StopWaiters& waiters = GetStopWaiters();
    std::unique_lock<std::mutex> lock(waiters.mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return waiters.woken.wait_until(lock, deadline, [this] { return IsStop(); });
}

bool CBaseThread::WaitForStopOr(uint32_t milliseconds, const std::function<bool()>& done) {
    StopWaiters& waiters = GetStopWaiters();
    std::unique_lock<std::mutex> lock(waiters.mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return waiters.woken.wait_until(lock, deadline, [&] { return IsStop() || done(); });
}

// A thread whose body has returned but that was never joined: joining it now only collects it.
void CBaseThread::ReleaseEndedThread(std::thread& ended) {
    if (!ended.joinable()) return;
    if (ended.get_id() == std::this_thread::get_id()) {
        ended.detach();  // a body restarting its own object: it ends on its own right after
    } else {
        ended.join();
    }
}

}  // namespace tavrin
