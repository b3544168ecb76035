#include "quotes/type_check_threads.h"

#include <new>

#include "core/log_writer.h"
#include "core/timing.h"
#include "session/flow_access.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"

namespace tavrin {

int ReportTypes(const std::string& typeCodes) {
    if (typeCodes.empty()) return TK_SUCCESS;
    const std::string token = GetLoginInfoMgr().GetToken();
    return FlowRequest(GetTypesCheck(), token.c_str(), 0, 0, typeCodes.c_str());
}

std::string JoinTypeCodes(const std::set<int>& types) {
    std::string text;
    for (int type : types) {
        if (!text.empty()) text += '|';
        text += std::to_string(type);
    }
    return text;
}

int WakeableThread::StopMe() {
    const int previous = CBaseThread::StopMe();
    // Only the event: the wait looks at the stop request when it wakes. Clearing the wait flag
    // too would leave a stop sent to an idle thread as a wake, and its next run would skip its
    // first wait (a daily report or an access check at once on start).
    std::lock_guard<std::mutex> lock(mutex_);
    event_.Set();
    return previous;
}

void WakeableThread::Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    waitFlag_ = false;
    event_.Set();
}

void WakeableThread::WaitForWake(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (waitFlag_ && !IsStop()) {
        if (SignalObjectAndWait(lock, event_, milliseconds) != WaitResult::Signalled) break;
    }
    waitFlag_ = true;
}

CTypeCheckThread::~CTypeCheckThread() {
    StopMe();
    WaitThreadStop();
}

void CTypeCheckThread::AddTypes(const std::set<int>& types, Kind kind) noexcept {
    if (!types.empty()) {
        std::lock_guard<std::mutex> lock(lock_);
        try {
            types_.insert(types.begin(), types.end());
        } catch (const std::bad_alloc&) {
            LogError("security types not added to the report: out of memory.\n");
        }
    }
    int armed = 1;
    if (wakeArmed_[kind].compare_exchange_strong(armed, 0)) Wake();
}

unsigned CTypeCheckThread::DoThreadProc() {
    while (true) {
        WaitForWake(TimingMs(Timing::TypeReportPeriodMs));
        if (IsStop()) break;
        if (!fixedReport_.empty()) {
            ReportTypes(fixedReport_);
            continue;
        }
        std::string text;
        size_t size = 0;
        {
            std::lock_guard<std::mutex> lock(lock_);
            size = types_.size();
            if (size > reportedSize_) text = JoinTypeCodes(types_);
        }
        if (text.empty()) continue;
        ReportTypes(text);  // a failure is not retried: the same types wait for new ones
        reportedSize_ = size;
    }
    wakeArmed_[kFromCsq].exchange(1);
    wakeArmed_[kFromSnapshot].exchange(1);
    reportedSize_ = 0;
    std::lock_guard<std::mutex> lock(lock_);
    types_.clear();
    return 0;
}

CTypeCheckThread2::~CTypeCheckThread2() {
    StopMe();
    WaitThreadStop();
}

unsigned CTypeCheckThread2::DoThreadProc() {
    while (true) {
        WaitForWake(TimingMs(Timing::TypeReportDailyMs));
        if (IsStop()) break;
        if (subscribedTypes_) ReportTypes(subscribedTypes_());
    }
    return 0;
}

}  // namespace tavrin
