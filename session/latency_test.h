#pragma once
// The latency test: every server type with at least two non-backup nets gets each of those nets
// timed by a connect on its own thread, and the fastest becomes the type's current net.
#include <atomic>

#include "core/base_thread.h"
#include "session/server_list_mgr.h"
#include "session/server_types.h"

namespace tavrin {

// Measures the connect time of one net: up to three connects to its Host and Port (never the inner
// address). The body runs on the object's own thread; Delay is read after WaitThreadStop.
class CTestDelayThread : public CBaseThread {
public:
    // The delay given to a net whose connect failed (the connect time-out of the test).
    static constexpr int kFailedDelayMs = 5000;

    explicit CTestDelayThread(const servernetinfo& info) : info_(info) {}
    ~CTestDelayThread() override;

    // Starts the test; a test whose thread cannot start counts as failed (kFailedDelayMs), so that
    // a net never measured cannot pass for the fastest.
    int ThreadStart() override;

    const servernetinfo& Info() const { return info_; }
    // Average connect time in ms; 0 when every connect was faster than a tick, kFailedDelayMs on
    // failure or when the test never ran.
    int Delay() const { return delay_.load(); }

protected:
    unsigned DoThreadProc() override;

private:
    static constexpr int kAttempts = 3;

    const servernetinfo info_;
    std::atomic<int> delay_{0};
};

// Runs the latency test on the caller's thread (the tests themselves run in parallel) and makes
// the fastest tested net of every type current, ties going to the net listed first; then writes
// "ServerSelect.txt". Failure counts stay as they are.
void SelectFastestNets(CServerListMgr& mgr);

}  // namespace tavrin
