#pragma once
// The setup program's own log: "TavrinAPIRSetUp.txt" in the program folder, one line a call, in
// code page 936 with "\r\n" line ends whatever the platform, so the file reads the same as the one
// the Windows build writes. It is not the client library's log; it shares nothing with it.
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/critical_section.h"

namespace tavrin::setup {

constexpr char kSetupLogFileName[] = "TavrinAPIRSetUp.txt";

// The process-wide writer: a lock and one format buffer of kBufferSize bytes. Any thread may log.
class SetupLogWriter {
public:
    static constexpr size_t kBufferSize = 1024000;
    // A longer line keeps this many characters and ends in "...".
    static constexpr size_t kMaxLineLength = kBufferSize - 4;

    SetupLogWriter();
    SetupLogWriter(const SetupLogWriter&) = delete;
    SetupLogWriter& operator=(const SetupLogWriter&) = delete;

    // The folder of the log file, ending in a separator (empty: the current directory). Set once
    // at start, before any worker runs.
    void SetFolder(const std::string& folder);
    std::string FilePath();

    // Formats one line (UTF-8 arguments), converts it to code page 936 and appends it to the log
    // file. A file that cannot be opened loses the line without notice.
    void Write(const char* format, va_list args);

private:
    CriticalSection lock_;
    std::string folder_;
    std::unique_ptr<char[]> buffer_;
};

// The writer, made on first use (once, whichever thread comes first).
SetupLogWriter& InitSetupLog();

// printf-style: WriteSetupLog("[Zr_Error][%s]:new vector fail\n", GetTimeStamp().c_str()).
void WriteSetupLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The local time as "%d-%02d-%02d %02d:%02d:%02d", e.g. "2023-01-10 11:49:22".
std::string GetTimeStamp();

// The folder (already ending in a separator) followed directly by the file name.
std::string AppFilePath(const std::string& folder, const std::string& fileName);

}  // namespace tavrin::setup
