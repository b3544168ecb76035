#include "core/log_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/callback_scope.h"
#include "core/lasting_instance.h"

namespace tavrin {

namespace {

// Marks a callback call in progress, so that a line logged from inside the callback does not
// overwrite the shared buffer that the outer call is still reading.
class DeliveryScope {
public:
    explicit DeliveryScope(int& depth) : depth_(depth) { ++depth_; }
    ~DeliveryScope() { --depth_; }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
    int& depth_;
};

}  // namespace

CLogWriter::CLogWriter() : buffer_(new (std::nothrow) char[kBufferBytes]) {
    if (buffer_) {
        // The fixed tail that a cut line runs into; formatting never writes past kMaxLineChars.
        std::memcpy(buffer_.get() + kMaxLineChars, "...", 4);
    }
}

void CLogWriter::Write(int level, const char* format, ...) {
    if (!Delivers(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    WriteV(level, format, args);
    va_end(args);
}

void CLogWriter::WriteV(int level, const char* format, va_list args) {
    if (!Delivers(level)) {
        return;
    }
    CriticalSectionGuard guard(lock_);
    if (callback_ == nullptr || !buffer_ || format == nullptr) {
        return;
    }
    if (deliveryDepth_ > 0) {
        DeliverNested(format, args);
    } else {
        Deliver(format, args);
    }
}

void CLogWriter::SetCallbackAndLevel(TKLogCallback callback, int leastLevel) {
    CriticalSectionGuard guard(lock_);
    callback_ = callback;
    leastLevel_.store(leastLevel, std::memory_order_relaxed);
    listening_.store(callback != nullptr, std::memory_order_relaxed);
}

void CLogWriter::Destroy() {
    CriticalSectionGuard guard(lock_);
    callback_ = nullptr;
    leastLevel_.store(kLogInfo, std::memory_order_relaxed);
    listening_.store(false, std::memory_order_relaxed);
    buffer_.reset();
}

// Formats into the shared buffer. vsnprintf always terminates what it writes; a cut line's
// terminator lands on the first full stop of the tail, which is put back so that the callback
// reads the first kMaxLineChars characters followed by "...".
void CLogWriter::Deliver(const char* format, va_list args) {
    char* text = buffer_.get();
    int length = std::vsnprintf(text, kMaxLineChars + 1, format, args);
    text[kMaxLineChars] = '.';
    if (length < 0) {
        return;  // an encoding error leaves the buffer undefined: nothing sensible to deliver
    }
    DeliveryScope scope(deliveryDepth_);
    LibraryCallbackScope inCallback;
    LogCallbackScope inLogCallback;
    callback_(text);
}

// A line logged by the callback itself: formatted into its own block, cut the same way.
void CLogWriter::DeliverNested(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        return;
    }
    size_t kept = std::min(static_cast<size_t>(length), kMaxLineChars);
    std::vector<char> text(kept + 4, '\0');
    std::vsnprintf(text.data(), kept + 1, format, args);
    if (static_cast<size_t>(length) >= kMaxLineChars) {
        std::memcpy(text.data() + kept, "...", 4);
    }
    DeliveryScope scope(deliveryDepth_);
    LibraryCallbackScope inCallback;
    LogCallbackScope inLogCallback;
    callback_(text.data());
}

CLogWriter& GetLogWriter() {
    // Never destructed: objects torn down at exit may still log; DestroyLogWriter only empties it.
    return LastingInstance<CLogWriter>(DestroyLogWriter);
}

void DestroyLogWriter() { GetLogWriter().Destroy(); }

namespace {

const char* LevelTag(int level) {
    switch (level) {
        case kLogDebug:
            return "[Zr_Debug]";
        case kLogInfo:
            return "[Zr_Info]";
        default:
            return "[Zr_Error]";
    }
}

}  // namespace

void LogLineV(int level, const char* format, va_list args) {
    CLogWriter& writer = GetLogWriter();
    if (!writer.Delivers(level) || format == nullptr) return;
    // End paths (cancel, stop, destructors) log as they go: a line that finds no memory is lost,
    // never the step that logs it.
    try {
        // The time text holds only digits, blanks, '-' and ':', so it can stand inside the format.
        std::string tagged = LevelTag(level);
        tagged += '[';
        tagged += GetLocalTimeString();
        tagged += "]:";
        tagged += format;
        writer.WriteV(level, tagged.c_str(), args);
    } catch (const std::bad_alloc&) {
    }
}

#define TAVRIN_FORWARD_LOG_LINE(level) \
    va_list args;                      \
    va_start(args, format);            \
    LogLineV(level, format, args);     \
    va_end(args)

void LogLine(int level, const char* format, ...) { TAVRIN_FORWARD_LOG_LINE(level); }
void LogError(const char* format, ...) { TAVRIN_FORWARD_LOG_LINE(kLogError); }
void LogInfo(const char* format, ...) { TAVRIN_FORWARD_LOG_LINE(kLogInfo); }
void LogDebug(const char* format, ...) { TAVRIN_FORWARD_LOG_LINE(kLogDebug); }

#undef TAVRIN_FORWARD_LOG_LINE

void LogAssertFalse() { LogError("assert false, please tell tavrinapi engineer.\n"); }

std::string GetLocalTimeString() { return GetLocalTimeString(GetLocalTime()); }
std::string GetLocalDateString() { return GetLocalDateString(GetLocalTime()); }
int GetTodayInt() { return GetTodayInt(GetLocalTime()); }
int GetTimeOfDayInt() { return GetTimeOfDayInt(GetLocalTime()); }

std::string GetLocalTimeString(const LocalTime& time) { return LocalTimeText(time); }

std::string GetLocalDateString(const LocalTime& time) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", time.year, time.month, time.day);
    return text;
}

int GetTodayInt(const LocalTime& time) { return time.year * 10000 + time.month * 100 + time.day; }

int GetTimeOfDayInt(const LocalTime& time) {
    return (time.hour * 10000 + time.minute * 100 + time.second) * 1000 + time.millisecond;
}

}  // namespace tavrin
