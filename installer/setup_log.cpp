#include "installer/setup_log.h"

#include <cstdio>

#include "core/lasting_instance.h"
#include "core/text_helpers.h"
#include "platform/clock.h"
#include "platform/codepage.h"

namespace tavrin::setup {
namespace {

// The length of the first `length` bytes of UTF-8 text without a character cut at the end.
size_t Utf8CharacterBoundary(const char* text, size_t length) {
    size_t end = length;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// Text-mode line ends, written explicitly: every "\n" becomes "\r\n".
std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 2);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

SetupLogWriter::SetupLogWriter() : buffer_(new char[kBufferSize]) {}

void SetupLogWriter::SetFolder(const std::string& folder) {
    CriticalSectionGuard guard(lock_);
    folder_ = folder;
}

std::string SetupLogWriter::FilePath() {
    CriticalSectionGuard guard(lock_);
    return AppFilePath(folder_, kSetupLogFileName);
}

void SetupLogWriter::Write(const char* format, va_list args) {
    CriticalSectionGuard guard(lock_);
    const int formatted = std::vsnprintf(buffer_.get(), kBufferSize, format, args);
    if (formatted < 0) return;
    size_t length = static_cast<size_t>(formatted);
    const bool cut = length > kMaxLineLength;
    if (cut) length = Utf8CharacterBoundary(buffer_.get(), kMaxLineLength);

    // Arguments arrive in UTF-8 (paths, R's output); the file is code page 936. A character
    // that GBK lacks is stored as "?", so a line is never lost to one odd character. GBK never
    // takes more bytes than UTF-8, so the cut still holds after the conversion.
    std::string line;
    if (!ConvertWithDefaultChar(std::string_view(buffer_.get(), length), kCodePageUtf8, kCodePageGbk, line)) return;
    if (cut) line += "...";
    const std::string bytes = WithCrLf(line);
    WriteWholeFile(AppFilePath(folder_, kSetupLogFileName).c_str(), bytes.data(), static_cast<int>(bytes.size()),
                   true);
}

SetupLogWriter& InitSetupLog() { return LastingInstance<SetupLogWriter>(); }

void WriteSetupLog(const char* format, ...) {
    SetupLogWriter& writer = InitSetupLog();
    va_list args;
    va_start(args, format);
    writer.Write(format, args);
    va_end(args);
}

std::string GetTimeStamp() { return LocalTimeText(GetLocalTime()); }

std::string AppFilePath(const std::string& folder, const std::string& fileName) { return folder + fileName; }

}  // namespace tavrin::setup
