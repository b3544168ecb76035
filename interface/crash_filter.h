#pragma once
// The crash filter: when a fatal signal reaches the process, it writes a text backtrace into the
// folder of the host program and then hands the signal on to whatever handler was installed
// before it (R installs its own), so the host's crash handling still runs. It is opt-in
// (TAVRIN_CRASH_HANDLER=1) and never writes a memory image: a dump would hold tokens and
// passwords in the clear.
//
// The report is "2546-YYYYMMDD-HHMMSS.txt" (local date and time of the crash), replacing an older
// file of that name.
#include <csignal>
#include <cstddef>
#include <string>

namespace tavrin {

// The signals the filter watches.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// True when the setting TAVRIN_CRASH_HANDLER is "1".
bool CrashFilterRequested();

// Folder of the host program (the process's executable, not this library), ending in "/";
// "./" when it cannot be read.
std::string HostProgramFolder();

// Installs the filter for the crash signals, remembering each previous action to chain to.
// `folder` receives the reports (created at crash time when missing). False when the folder
// text is too long or a signal action could not be set (then nothing stays installed).
// Call from one thread at a time (load and unload).
bool InstallCrashFilter(const std::string& folder);

// Puts back the previous action of every signal whose action is still the filter's.
void RemoveCrashFilter();

bool CrashFilterInstalled();

// Room for a report name and its terminator.
constexpr size_t kCrashFileNameBytes = 32;

// Writes the report name of a local time into `out` ("2546-20240305-070809.txt"). Formats
// without the C library, so the signal handler may call it.
void FormatCrashFileName(int year, int month, int day, int hour, int minute, int second, char* out);

// The civil date and time of `epochSeconds` shifted by `utcOffsetSeconds`; signal-safe.
struct CrashTime {
    int year, month, day, hour, minute, second;
};
CrashTime CrashTimeFromEpoch(long long epochSeconds, long utcOffsetSeconds);

}  // namespace tavrin
