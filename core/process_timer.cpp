#include "core/process_timer.h"

#include <chrono>
#include <system_error>

#include "core/base_thread.h"
#include "core/log_writer.h"
#include "core/timing.h"

namespace tavrin {

CZrTimer& GetZrTimer() {
    static CZrTimer timer;
    return timer;
}

CZrTimer::~CZrTimer() { Remove(); }

int CZrTimer::Start() {
    if (running_.load() == 1) return 1;
    std::lock_guard<std::mutex> control(controlMutex_);
    if (running_.load() == 1) return 1;
    {
        std::lock_guard<std::mutex> lock(tickerMutex_);
        stopTicker_ = false;
    }
    // Through the run flag's gate, like every thread of the library: none starts once stop has begun.
    const int code = LibraryRunFlag.StartThread(RunFlag::kAnySession, [this] {
        try {
            ticker_ = std::thread([this] { RunTicker(); });
        } catch (const std::exception&) {  // no thread, or no memory for its state
            return TK_ERR_SYSTEM;
        }
        running_.store(1);
        return TK_SUCCESS;
    });
    if (code == TK_ERR_SYSTEM) LogError("process timer create fail.\n");
    return code == TK_SUCCESS ? 1 : 0;
}

void CZrTimer::Remove() {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (ticker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(tickerMutex_);
            stopTicker_ = true;
        }
        tickerWake_.notify_all();
        if (ticker_.get_id() == std::this_thread::get_id()) {
            ticker_.detach();  // removed from inside a tick: the ticker ends after this tick
        } else {
            ticker_.join();
        }
    }
    running_.store(0);
}

void CZrTimer::Register(ITimer* receiver) {
    if (receiver == nullptr) return;
    CriticalSectionGuard guard(lock_);
    receivers_.insert(receiver);
}

void CZrTimer::Unregister(ITimer* receiver) {
    CriticalSectionGuard guard(lock_);
    receivers_.erase(receiver);
}

void CZrTimer::RunTicker() {
    using Clock = std::chrono::steady_clock;
    auto nextTick = Clock::now();
    std::unique_lock<std::mutex> lock(tickerMutex_);
    while (!stopTicker_) {
        lock.unlock();
        try {
            TimerTick();
        } catch (...) {
            FailedThreadStep("process timer");  // the next tick runs again
        }
        lock.lock();
        // Ticks keep their schedule; ticks missed while one ran long are dropped, not made up.
        auto period = std::chrono::milliseconds(TimingMs(Timing::ProcessTimerPeriodMs));
        nextTick += period;
        auto now = Clock::now();
        if (nextTick < now) nextTick = now + period;
        tickerWake_.wait_until(lock, nextTick, [this] { return stopTicker_; });
    }
}

void CZrTimer::TimerTick() {
    CriticalSectionGuard guard(lock_);
    // A receiver may unregister itself (or another) during its tick: walk a copy.
    std::set<ITimer*> receivers = receivers_;
    for (ITimer* receiver : receivers) {
        if (receivers_.count(receiver) != 0) receiver->OnTimer();
    }
}

}  // namespace tavrin
