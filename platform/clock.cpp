/*
 * Reads the monotonic clock for tick counts and the wall clock for calendar fields, which can then
 * become a text stamp or a date number.
 */
#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>

#include <cstdio>

namespace tavrin {

uint64_t GetTickCount64() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication; nanoseconds truncate, so 12 s and 345678901 ns give
    // 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t GetTickCount32() { return static_cast<uint32_t>(GetTickCount64()); }

LocalTime GetLocalTime() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    tm parts{};
    localtime_r(&seconds, &parts);
    // tm counts years from 1900 and months from 0.
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1,          parts.tm_mday,
                     parts.tm_hour,        parts.tm_min,              parts.tm_sec,
                     static_cast<int>(tv.tv_usec / 1000), parts.tm_wday};
}

std::string LocalTimeText(const LocalTime& time) {
    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day, time.hour,
                  time.minute, time.second);
    return text;
}

int LocalDateInt() {
    LocalTime now = GetLocalTime();
    // 2023-01-10 gives 20230000 + 100 + 10 = 20230110, so later dates compare greater.
    return now.year * 10000 + now.month * 100 + now.day;
}

}  // namespace tavrin
