#pragma once
// The periodic update check: every CheckSecond seconds, but not more often than once a minute,
// withdraws the CFFEX quote subscriptions whose permission has lapsed, downloads and applies a
// newer server list, and fetches a changed configuration file from the account service.
#include <cstdint>
#include <mutex>
#include <string>

#include "core/base_thread.h"
#include "platform/event.h"

namespace tavrin {

// The one update-check thread of the process (GetCheckUpdateThread). Started by every start,
// stopped and joined by stop; ends by itself at its next wake-up once LibraryRunFlag is cleared.
class CCheckUpdateThread : public CBaseThread {
public:
    CCheckUpdateThread() = default;
    // Neither stops nor joins a running thread (the process-wide object is never destroyed).
    ~CCheckUpdateThread() override = default;

    // Clears the own run flag and wakes the thread's wait at once. Any thread.
    int StopMe() override;

protected:
    // Runs on the update-check thread.
    unsigned DoThreadProc() override;

private:
    // Sleeps until StopMe or one wait of UpdateCheckWaitMs has passed.
    void WaitForWake();
    // One pass of work; `token` is the session's account token (possibly empty).
    void RunPass();

    std::mutex mutex_;
    Event event_{EventReset::Auto};
    bool waitFlag_ = true;  // guarded by mutex_; cleared by StopMe to end a wait at once
};

// The process's update-check thread object, built on first use and never destroyed (its thread
// may still be running when the process exits).
CCheckUpdateThread& GetCheckUpdateThread();

// Asks the account service for the configuration file, sending the sign of the "config.e" in use
// ("xxx" without one), and writes a received file into the data folder (through a temporary file
// and a rename, so a reader never sees half a file). True only when a new file was written.
// One fetch at a time; runs on the caller's thread (start, or the update-check thread).
bool UpdateConfigFile(const std::string& token);

}  // namespace tavrin
