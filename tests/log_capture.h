#pragma once
// The library's log lines as tests see them: collected while a LogCapture lives.
#include <mutex>
#include <string>
#include <vector>

#include "core/log_writer.h"

namespace tavrin_test {

// Installs the log callback at debug level on construction and puts the level back on
// destruction. The lines are process-wide, so the readers are static: helpers outside a fixture
// can read what the fixture's capture collected.
class LogCapture {
public:
    LogCapture() {
        savedLevel_ = tavrin::GetLogWriter().LeastLevel();
        Clear();
        tavrin::GetLogWriter().SetCallbackAndLevel(&LogCapture::Collect, tavrin::kLogDebug);
    }
    ~LogCapture() { tavrin::GetLogWriter().SetCallbackAndLevel(nullptr, savedLevel_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Storage();
    }
    // The number of lines that hold `text`.
    static int Count(const std::string& text) {
        int count = 0;
        for (const std::string& line : Lines()) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    static bool Has(const std::string& text) { return Count(text) > 0; }
    static std::string All() {
        std::string all;
        for (const std::string& line : Lines()) all += line;
        return all;
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(Mutex());
        Storage().clear();
    }

private:
    // Runs on whichever thread logs, inside the log writer's lock.
    static int Collect(const char* line) {
        std::lock_guard<std::mutex> lock(Mutex());
        Storage().emplace_back(line);
        return 0;
    }
    static std::vector<std::string>& Storage() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }

    int savedLevel_ = tavrin::kLogInfo;
};

}  // namespace tavrin_test
