/*
 * Supplies monotonic ticks, precise seconds, local and UTC wall-clock time, sleeping and yielding
 * on POSIX. The tick and time sources can be replaced from any thread through atomics, so tests
 * can drive the clock; a null source falls back to the system. Platform_PreciseSeconds always
 * reads the system clock, whatever tick source is set.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>
#include <sched.h>
#include <time.h>

static std::atomic<PlatformTickSource> tickSource{nullptr};
static std::atomic<PlatformTimeSource> timeSource{nullptr};

static uint64_t monotonicNanoseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds are combined into one 64-bit nanosecond count.
    return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

uint64_t Platform_TickMs(void) {
    PlatformTickSource source = tickSource.load();
    if (source) return source();
    return monotonicNanoseconds() / 1000000ull;
}

double Platform_PreciseSeconds(void) {
    return (double)monotonicNanoseconds() / 1e9;
}

static void fromTm(const struct tm* tm, PlatformTime* out) {
    out->year = tm->tm_year + 1900;
    // struct tm counts years from 1900 and months from 0, so both are shifted here.
    out->month = tm->tm_mon + 1;
    out->day = tm->tm_mday;
    out->hour = tm->tm_hour;
    out->minute = tm->tm_min;
    out->second = tm->tm_sec;
    out->yday = tm->tm_yday;
    out->wday = tm->tm_wday;
}

static void systemTime(PlatformTime* out, int utc) {
    time_t now = time(nullptr);
    struct tm tm;
    if (utc)
        gmtime_r(&now, &tm);
    else
        localtime_r(&now, &tm);
    fromTm(&tm, out);
}

void Platform_LocalTime(PlatformTime* out) {
    PlatformTimeSource source = timeSource.load();
    (source ? source : systemTime)(out, 0);
}

void Platform_UtcTime(PlatformTime* out) {
    PlatformTimeSource source = timeSource.load();
    (source ? source : systemTime)(out, 1);
}

void Platform_SleepMs(uint32_t ms) {
    struct timespec wait = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into wait, so a sleep interrupted by a signal
    // resumes for only what is left.
    while (nanosleep(&wait, &wait) != 0) {
    }
}

void Platform_Yield(void) {
    sched_yield();
}

void Platform_SetTickSource(PlatformTickSource source) {
    tickSource.store(source);
}

void Platform_SetTimeSource(PlatformTimeSource source) {
    timeSource.store(source);
}
