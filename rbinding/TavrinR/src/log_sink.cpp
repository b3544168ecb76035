/*
 * Converts a line from the ANSI code page to UTF-8, then writes it to descriptor 1 and, while the
 * switch is on, to the log file, both under one lock. The binding's own lines get their time stamp
 * here and take the same path through cpplogcallback.
 */
#include "log_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "module_state.h"
#include "platform/codepage.h"

namespace tavrin_r {
namespace {

std::tm LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    // Fills a struct of the caller's own, so threads that log at once share no static buffer.
    localtime_r(&now, &parts);
    return parts;
}

// Writes every byte, retrying short and interrupted writes, so that a line is never cut.
void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // After a short write only the rest is sent again: if 60 of 100 bytes were taken, the next
        // pass writes the last 40.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void AppendToFile(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the line still reached standard output
    WriteAll(fd, bytes);
    ::close(fd);
}

}  // namespace

std::string getdatetime() {
    const std::tm t = LocalNow();
    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string getlogdate() {
    const std::tm t = LocalNow();
    char text[48];
    std::snprintf(text, sizeof text, "%d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return text;
}

void WriteOwnLine(const std::string& message) {
    char line[256];
    std::snprintf(line, sizeof line, "[Zr_Error][%s]:%s\n", getdatetime().c_str(), message.c_str());
    cpplogcallback(line);
}

}  // namespace tavrin_r

extern "C" int cpplogcallback(const char* line) {
    using namespace tavrin_r;
    // Converted before the lock is taken, so other threads wait only for the output itself. A null
    // line becomes an empty text.
    const std::string utf8 = line == nullptr ? std::string() : tavrin::AnsiToUtf8(line);
    ModuleState& state = State();
    std::lock_guard<std::mutex> hold(state.logLock);
    WriteAll(STDOUT_FILENO, utf8);
    if (state.logToFile.load() == 1) AppendToFile(state.fileFullPath, utf8);
    return 0;
}
