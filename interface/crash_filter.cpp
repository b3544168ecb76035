#include "interface/crash_filter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

#include "core/settings.h"
#include "interface/TavrinAPI.h"

namespace tavrin {
namespace {

constexpr size_t kSignalCount = std::size(kCrashSignals);
constexpr int kMaxFrames = 128;

// Everything the handler reads is prepared at install time, so that it needs no allocation,
// lock or locale at crash time.
char g_folder[PATH_MAX];          // ends in "/"
long g_utcOffsetSeconds = 0;      // the local zone's offset when the filter was installed
struct sigaction g_previous[kSignalCount];  // zero: SIG_DFL until installed
std::atomic<bool> g_installed{false};
std::atomic<bool> g_reportWritten{false};  // one report per process, even when threads crash together

void CrashFilter(int signal, siginfo_t* info, void* context);
void WriteCrashReport(int signal);
void ChainToPrevious(int signal, siginfo_t* info, void* context);

bool IsFilter(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == CrashFilter;
}

long LocalUtcOffset() {
    const time_t now = time(nullptr);
    tm parts{};
    if (localtime_r(&now, &parts) == nullptr) return 0;
    return parts.tm_gmtoff;
}

// Runs on the thread that received the signal, inside the signal handler.
void CrashFilter(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (!g_reportWritten.exchange(true)) WriteCrashReport(signal);
    errno = savedErrno;
    ChainToPrevious(signal, info, context);
}

// ---- Signal-safe text helpers ------------------------------------------------------------------

// Writes `value` with at least `width` digits and returns the position after them.
char* PutDigits(char* out, unsigned long long value, int width) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < static_cast<int>(sizeof digits));
    while (count < width) digits[count++] = '0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* PutText(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    return out;
}

void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void WriteCrashReport(int signal) {
    mkdir(g_folder, 0755);  // failure ignored: the folder of a running program exists

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const CrashTime local = CrashTimeFromEpoch(now.tv_sec, g_utcOffsetSeconds);
    char name[kCrashFileNameBytes];
    FormatCrashFileName(local.year, local.month, local.day, local.hour, local.minute, local.second, name);

    char path[sizeof g_folder + kCrashFileNameBytes];
    *PutText(PutText(path, g_folder), name) = '\0';
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0600);
    if (fd < 0) return;

    char header[96];
    char* end = PutText(header, "TavrinAPI_x64 crash: signal ");
    end = PutDigits(end, static_cast<unsigned>(signal), 1);
    end = PutText(end, "\nbacktrace:\n");
    WriteAll(fd, header, static_cast<size_t>(end - header));

    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    backtrace_symbols_fd(frames, count, fd);
    close(fd);
}

const struct sigaction* PreviousAction(int signal) {
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (kCrashSignals[i] == signal) return &g_previous[i];
    }
    return nullptr;
}

void ChainToPrevious(int signal, siginfo_t* info, void* context) {
    const struct sigaction* previous = PreviousAction(signal);
    if (previous != nullptr && (previous->sa_flags & SA_SIGINFO) != 0) {
        if (previous->sa_sigaction != nullptr && previous->sa_sigaction != CrashFilter) {
            previous->sa_sigaction(signal, info, context);
            return;
        }
    } else if (previous != nullptr && previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
        previous->sa_handler(signal);
        return;
    }
    // No handler before ours (an ignored crash signal cannot go on either): the default action
    // ends the process, as it would have without the filter. The raised signal stays pending
    // until this handler returns; a fault would recur anyway.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

}  // namespace

bool CrashFilterRequested() { return GetSetting(Setting::CrashHandler) == "1"; }

std::string HostProgramFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "./";
    const std::string program(path, static_cast<size_t>(length));
    const size_t slash = program.rfind('/');
    return slash == std::string::npos ? "./" : program.substr(0, slash + 1);
}

bool InstallCrashFilter(const std::string& folder) {
    if (g_installed.load()) return true;
    std::string withSlash = folder.empty() ? "./" : folder;
    if (withSlash.back() != '/') withSlash += '/';
    if (withSlash.size() >= sizeof g_folder) return false;
    std::memcpy(g_folder, withSlash.c_str(), withSlash.size() + 1);
    g_utcOffsetSeconds = LocalUtcOffset();

    // backtrace loads its unwinder on first use; do that here, not inside a signal handler.
    void* warmUp[2];
    backtrace(warmUp, 2);

    struct sigaction filter {};
    filter.sa_sigaction = CrashFilter;
    filter.sa_flags = SA_SIGINFO | SA_ONSTACK;  // R runs crash handlers on its alternate stack too
    sigemptyset(&filter.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (sigaction(kCrashSignals[i], &filter, &g_previous[i]) != 0) {
            while (i-- > 0) sigaction(kCrashSignals[i], &g_previous[i], nullptr);
            return false;
        }
    }
    g_reportWritten.store(false);
    g_installed.store(true);
    return true;
}

void RemoveCrashFilter() {
    if (!g_installed.load()) return;
    for (size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction current {};
        // A host that replaced the filter after us keeps its own handler.
        if (sigaction(kCrashSignals[i], nullptr, &current) == 0 && IsFilter(current)) {
            sigaction(kCrashSignals[i], &g_previous[i], nullptr);
        }
    }
    g_installed.store(false);
}

bool CrashFilterInstalled() { return g_installed.load(); }

void FormatCrashFileName(int year, int month, int day, int hour, int minute, int second, char* out) {
    auto unsignedOf = [](int value) { return static_cast<unsigned long long>(value < 0 ? 0 : value); };
    char* end = PutDigits(out, TK_MESSAGE_VERSION, 1);
    *end++ = '-';
    end = PutDigits(end, unsignedOf(year) % 10000, 4);
    end = PutDigits(end, unsignedOf(month) % 100, 2);
    end = PutDigits(end, unsignedOf(day) % 100, 2);
    *end++ = '-';
    end = PutDigits(end, unsignedOf(hour) % 100, 2);
    end = PutDigits(end, unsignedOf(minute) % 100, 2);
    end = PutDigits(end, unsignedOf(second) % 100, 2);
    *PutText(end, ".txt") = '\0';
}

CrashTime CrashTimeFromEpoch(long long epochSeconds, long utcOffsetSeconds) {
    const long long local = epochSeconds + utcOffsetSeconds;
    long long days = local / 86400;
    long long secondOfDay = local % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // Civil date of a day count since 1970-01-01 (proleptic Gregorian, eras of 400 years).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long shiftedMonth = (5 * dayOfYear + 2) / 153;  // March is 0
    const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));

    return CrashTime{year,
                     month,
                     day,
                     static_cast<int>(secondOfDay / 3600),
                     static_cast<int>(secondOfDay % 3600 / 60),
                     static_cast<int>(secondOfDay % 60)};
}

}  // namespace tavrin
