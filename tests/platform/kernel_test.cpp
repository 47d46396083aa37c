/*
 * Tests the small operating-system wrappers one call at a time: random bytes, quoting an argument
 * as a command-line field, the program's own path, threads, events, semaphores and a replaceable
 * clock. Calls return 1 on success and 0 on refusal or timeout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/sync.h"
#include "platform/thread.h"

TEST(Platform, RandomBytesDiffer) {
    unsigned char a[32] = {0}, b[32] = {0};
    ASSERT_EQ(Platform_RandomBytes(a, sizeof a), 1);
    ASSERT_EQ(Platform_RandomBytes(b, sizeof b), 1);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(Platform_RandomBytes(a, 0), 1);
}

TEST(Platform, QuoteField) {
    const struct {
        // A field is quoted only when it is empty or holds a space, tab or quote; inner quotes are
        // doubled, and backslashes stay as they are.
        const char *argument, *field;
    } cases[] = {{"plain", "plain"},     {"", "\"\""},
                 {"a b", "\"a b\""},     {"say \"x\"", "\"say \"\"x\"\"\""},
                 {"tab\t", "\"tab\t\""}, {"C:\\dir\\", "C:\\dir\\"}};
    for (const auto& c : cases) {
        char field[64];
        ASSERT_EQ(Platform_QuoteField(c.argument, field, sizeof field), 1);
        EXPECT_STREQ(field, c.field);
    }
    char small[4];
    // Quoted, "a b c" needs seven bytes plus the zero, so the 4-byte buffer is refused.
    EXPECT_EQ(Platform_QuoteField("a b c", small, sizeof small), 0) << "refused, not cut";
}

TEST(Platform, ProgramPathNamesThisProgram) {
    char path[4096];
    ASSERT_EQ(Platform_ProgramPath(path, sizeof path), 1);
    EXPECT_EQ(path[0], '/');
    EXPECT_NE(std::string(path).find("kernel_test"), std::string::npos) << path;
    char tiny[4];
    // A buffer too short for the whole path is refused.
    EXPECT_EQ(Platform_ProgramPath(tiny, sizeof tiny), 0);
}

static void sleepBriefly(void* argument) {
    Platform_SleepMs(50);
    *(int*)argument = 7;
}

TEST(Platform, ThreadWaitAndEvents) {
    int value = 0;
    PlatformThread* thread = nullptr;
    ASSERT_EQ(Platform_ThreadStart(&thread, sleepBriefly, &value), 1);
    // A zero timeout only polls, so it returns 0 while the thread sleeps its 50 ms, and -1 waits
    // without limit; closing nulls the caller's pointer.
    EXPECT_EQ(Platform_ThreadWait(thread, 0), 0);
    EXPECT_EQ(Platform_ThreadWait(thread, -1), 1);
    EXPECT_EQ(value, 7);
    Platform_ThreadClose(&thread);
    EXPECT_EQ(thread, nullptr);

    PlatformEvent* event = nullptr;
    ASSERT_EQ(Platform_EventCreate(&event), 1);
    uint64_t start = Platform_TickMs();
    // A 30 ms wait on an unset event must time out no sooner than 29 ms by the tick clock.
    EXPECT_EQ(Platform_EventWait(event, 30), 0);
    EXPECT_GE(Platform_TickMs() - start, 29u);
    Platform_EventSet(event);
    EXPECT_EQ(Platform_EventWait(event, 0), 1);
    Platform_EventDelete(&event);

    PlatformSemaphore* semaphore = nullptr;
    ASSERT_EQ(Platform_SemaphoreCreate(&semaphore, 0), 1);
    EXPECT_EQ(Platform_SemaphoreTryWait(semaphore), 0);
    // Posting 2 makes two units: Wait takes one, TryWait the other, and the 10 ms wait then times
    // out.
    Platform_SemaphorePost(semaphore, 2);
    EXPECT_EQ(Platform_SemaphoreWait(semaphore, 0), 1);
    EXPECT_EQ(Platform_SemaphoreTryWait(semaphore), 1);
    EXPECT_EQ(Platform_SemaphoreWait(semaphore, 10), 0);
    Platform_SemaphoreDelete(&semaphore);
}

static void localFixed(PlatformTime* out, int utc) {
    *out = PlatformTime{2099, 12, 31, utc ? 1 : 23, 59, 58, 364, 4};
}

TEST(Platform, TimeSourcesCanBeReplaced) {
    Platform_SetTimeSource(localFixed);
    PlatformTime local, utc;
    Platform_LocalTime(&local);
    Platform_UtcTime(&utc);
    EXPECT_EQ(local.hour, 23);
    EXPECT_EQ(utc.hour, 1);
    Platform_SetTimeSource(nullptr);
    Platform_LocalTime(&local);
    EXPECT_GE(local.year, 2024);
}
