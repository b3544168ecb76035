#pragma once
// Tick counts and local time, standing in for GetTickCount, GetTickCount64 and GetLocalTime.
#include <cstdint>
#include <string>

namespace tavrin {

// Milliseconds since an arbitrary start on the monotonic clock, wrapping at 2^32 like GetTickCount.
uint32_t GetTickCount32();

// Milliseconds on the monotonic clock as a 64-bit count; never wraps.
uint64_t GetTickCount64();

// Elapsed milliseconds from `earlier` to `later`, correct across one wrap of the 32-bit count.
inline uint32_t TickDiff(uint32_t later, uint32_t earlier) { return later - earlier; }

struct LocalTime {
    int year;    // e.g. 2026
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..60
    int millisecond;
    int dayOfWeek;  // 0 Sunday .. 6 Saturday
};

// The current local wall-clock time of the process's time zone.
LocalTime GetLocalTime();

// The time as "%d-%02d-%02d %02d:%02d:%02d", e.g. "2023-01-10 11:49:22": the stamp of log lines.
std::string LocalTimeText(const LocalTime& time);

// The current local date as yyyymmdd.
int LocalDateInt();

}  // namespace tavrin
