// Clocks and local time.
//
// The engine measures every interval with a 64-bit monotonic millisecond
// count, so it never wraps. Tests can replace both the tick source and the
// local-time source to run time-dependent code deterministically.
#pragma once
#include <cstdint>

struct PlatformTime {
    int year;   // four digits
    int month;  // 1 to 12
    int day;    // 1 to 31
    int hour;   // 0 to 23
    int minute; // 0 to 59
    int second; // 0 to 60
    int yday;   // day of the year, 0 to 365
    int wday;   // day of the week, 0 = Sunday
};

typedef uint64_t (*PlatformTickSource)(void);
typedef void (*PlatformTimeSource)(PlatformTime* out, int utc);

// Operate
uint64_t Platform_TickMs(void);
double Platform_PreciseSeconds(void);
void Platform_LocalTime(PlatformTime* out);
void Platform_UtcTime(PlatformTime* out);
void Platform_SleepMs(uint32_t ms);
void Platform_Yield(void);

// Test seams: a null source restores the system's own.
void Platform_SetTickSource(PlatformTickSource source);
void Platform_SetTimeSource(PlatformTimeSource source);
