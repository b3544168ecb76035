#pragma once
// The binding's process-wide state. It is built once and never destroyed: the client library's
// threads may log through the binding until the process ends, also after R has unloaded the
// package or begun to exit, so nothing here may depend on R or be torn down at exit.
#include <atomic>
#include <mutex>
#include <string>

namespace tavrin_r {

struct ModuleState {
    // Guards the log output and both log paths. Library threads take it inside the library's log
    // lock, so nothing that holds it may call into the library.
    std::mutex logLock;
    std::string filePath = "./";       // log folder, always ends in "/"
    std::string fileFullPath;          // "<folder>TavrinR_<date>.log"
    std::atomic<int> logToFile{0};     // 1: lines also go to the log file

    // The option text of the last zrstart without user name and password, kept for the automatic
    // re-login after a lost login.
    std::mutex startOptionLock;
    std::string startOption;
    std::atomic<int> autoLoginSwitch{0};

    ModuleState();
};

ModuleState& State();

// Rebuilds the log file name for `folder` (which ends in "/") with today's date. Caller holds
// logLock.
void SetLogFolder(ModuleState& state, const std::string& folder);

}  // namespace tavrin_r
