#pragma once
// The reports of the security types that real-time quotes have used, to the account service's
// "/quote/upload" (ReportTypes):
//   CTypeCheckThread   the types handed over by csq and snapshot calls: reported at once for the
//                      first hand-over of each kind after the thread starts, then at most every
//                      TypeReportPeriodMs (10 min), and only when types were added since.
//   CTypeCheckThread2  once a day, the types of the owner's registered counted subscriptions.
// chq's pair reports the fixed text "FUNDPR" instead: at every wake of the first, and daily while
// a chq subscription is registered.
// csq and chq each keep a pair; the daily report asks its owner for the text.
//
// Threads: AddTypes on callers' threads; the reports on each thread's own; the service is called
// outside the lock.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "core/base_thread.h"
#include "platform/event.h"

namespace tavrin {

// One type report ("a|b|c"); nothing for an empty text. The service's code, not retried.
int ReportTypes(const std::string& typeCodes);

// The types of a set as "1|2|216", ascending.
std::string JoinTypeCodes(const std::set<int>& types);

// A worker whose wait ends at a time-out, a Wake or a stop request.
class WakeableThread : public CBaseThread {
public:
    int StopMe() override;
    void Wake();

protected:
    // Waits up to `milliseconds` unless woken; re-arms the wake.
    void WaitForWake(uint32_t milliseconds);

private:
    std::mutex mutex_;
    Event event_{EventReset::Auto};
    bool waitFlag_ = true;  // guarded by mutex_; cleared to end a wait at once
};

class CTypeCheckThread : public WakeableThread {
public:
    enum Kind { kFromCsq = 0, kFromSnapshot = 1 };

    // `fixedReport`: a family that reports one text at every wake instead of its types (chq's
    // "FUNDPR"); empty for csq.
    explicit CTypeCheckThread(std::string fixedReport = std::string()) : fixedReport_(std::move(fixedReport)) {}
    ~CTypeCheckThread() override;
    // Adds the types; the first hand-over of each kind after a start wakes the thread for a report.
    // Types that find no memory are left out of the report (logged): the subscription or snapshot
    // that brings them has been made.
    void AddTypes(const std::set<int>& types, Kind kind) noexcept;

protected:
    unsigned DoThreadProc() override;

private:
    const std::string fixedReport_;
    std::mutex lock_;
    std::set<int> types_;
    size_t reportedSize_ = 0;  // the thread's own
    std::atomic<int> wakeArmed_[2] = {{1}, {1}};
};

class CTypeCheckThread2 : public WakeableThread {
public:
    explicit CTypeCheckThread2(std::function<std::string()> subscribedTypes)
        : subscribedTypes_(std::move(subscribedTypes)) {}
    ~CTypeCheckThread2() override;

protected:
    unsigned DoThreadProc() override;

private:
    const std::function<std::string()> subscribedTypes_;
};

}  // namespace tavrin
