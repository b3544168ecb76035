#pragma once
// The library keeps no log file: every line goes to the caller's log callback through the one
// process-wide CLogWriter. Callers log through LogError, LogInfo and LogDebug:
//     LogError("new memory chunk [size:%d] fail.\n", size);
// hands "[Zr_Error][2021-03-05 09:07:02]:new memory chunk [size:4096] fail.\n" to the callback:
// the level's tag, the local time in brackets, a colon, the message (with its own line feed).
#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>

#include "interface/TavrinAPI.h"
#include "platform/clock.h"
#include "platform/critical_section.h"

namespace tavrin {

// Levels of a line; a line below the writer's least level is dropped.
enum LogLevel : int {
    kLogDebug = 1,  // tag "[Zr_Debug]"
    kLogInfo = 2,   // tag "[Zr_Info]"
    kLogError = 3,  // tag "[Zr_Error]"
};

class CLogWriter {
public:
    // The shared text buffer, and the longest formatted text that fits before its fixed "..." tail.
    static constexpr size_t kBufferBytes = 1024000;
    static constexpr size_t kMaxLineChars = kBufferBytes - 4;

    CLogWriter();
    CLogWriter(const CLogWriter&) = delete;
    CLogWriter& operator=(const CLogWriter&) = delete;

    // Formats one line and hands it to the log callback (on the calling thread, inside the log
    // lock). A line longer than kMaxLineChars is cut there and ends in "...".
    void Write(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void WriteV(int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    // Replaces the callback (null: lines are dropped) and the least level together, under the lock.
    void SetCallbackAndLevel(TKLogCallback callback, int leastLevel);

    int LeastLevel() const { return leastLevel_.load(std::memory_order_relaxed); }
    // Whether a line of `level` would reach a callback now: without one nothing is formatted.
    bool Delivers(int level) const {
        return level >= LeastLevel() && listening_.load(std::memory_order_relaxed);
    }

    // The writer's lock: innermost lock of the library; the log callback runs inside it.
    CriticalSection& Lock() { return lock_; }

    // At process exit: clears the callback, level back to 2, frees the buffer. Later lines are dropped.
    void Destroy();

private:
    void Deliver(const char* format, va_list args);
    void DeliverNested(const char* format, va_list args);

    CriticalSection lock_;
    std::atomic<int> leastLevel_{kLogInfo};
    std::atomic<bool> listening_{false};  // a callback is set
    TKLogCallback callback_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    int deliveryDepth_ = 0;  // > 0 while the callback runs; guarded by lock_
};

// The single writer; constructed on first use from any thread, never destroyed before exit.
CLogWriter& GetLogWriter();

// Registered with atexit by the first GetLogWriter call.
void DestroyLogWriter();

// One line of `level` with its tag and the local time in front of the formatted message. Lines
// below the writer's least level, and every line while no callback is set, are dropped before
// anything is formatted. A line that finds no memory is dropped: logging never throws for want
// of memory.
void LogLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogLineV(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The error line for a state the library should never reach.
void LogAssertFalse();

// Local date and time "2021-03-05 09:07:02" (year unpadded).
std::string GetLocalTimeString();
// Local date "2021-03-05".
std::string GetLocalDateString();
// Local date as yyyymmdd.
int GetTodayInt();
// Local time of day as hhmmss followed by three digits of milliseconds (09:07:02.045 -> 90702045).
int GetTimeOfDayInt();

// The same texts and numbers for a given local time; the functions above read the clock once.
std::string GetLocalTimeString(const LocalTime& time);
std::string GetLocalDateString(const LocalTime& time);
int GetTodayInt(const LocalTime& time);
int GetTimeOfDayInt(const LocalTime& time);

}  // namespace tavrin
