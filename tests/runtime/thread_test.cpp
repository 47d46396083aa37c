/*
 * Tests the thread wrapper: starting a thread that runs a function on one pointer, waiting on it
 * with a timeout, closing its handle, sleeping, and the startup and shutdown calls. A Worker
 * shared with the thread either sleeps a set time or polls until the test sets release, and it
 * sets finished at its end, so the test decides when the thread ends. The timed-wait table pairs
 * each run time with a timeout and with the result Thread_Wait must give.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"

namespace {

// A worker that sleeps for `runMs`, or, with runMs < 0, runs until released.
struct Worker {
    int runMs;
    std::atomic<int> release{0};
    std::atomic<int> finished{0};
};

// With runMs below zero the thread polls release every 5 ms, so a thread that is never released
// never ends.
void work(void* argument) {
    Worker* worker = (Worker*)argument;
    if (worker->runMs >= 0)
        Thread_Sleep((uint32_t)worker->runMs);
    else
        while (!worker->release.load())
            Thread_Sleep(5);
    worker->finished.store(1);
}

struct WaitCase {
    int runMs;
    uint32_t timeoutMs;
    int expected;
};

class ThreadWait : public testing::TestWithParam<WaitCase> {};

TEST_P(ThreadWait, ReportsWhetherTheThreadEndedInTime) {
    const WaitCase& c = GetParam();
    Worker worker;
    worker.runMs = c.runMs;
    ThreadHandle thread = nullptr;
    ASSERT_EQ(1, Thread_Create(&thread, work, &worker));
    ASSERT_NE(nullptr, thread);
    uint64_t start = Platform_TickMs();
    EXPECT_EQ(c.expected, Thread_Wait(thread, c.timeoutMs));
    uint64_t waited = Platform_TickMs() - start;
    // A result of 1 means the thread has ended, so finished is already set; a result of 0 must
    // come only after the whole timeout.
    if (c.expected == 1)
        EXPECT_EQ(1, worker.finished.load());
    else
        EXPECT_GE(waited, c.timeoutMs) << "a wait that gives up has used its whole timeout";
    // Releasing and then waiting without end means no thread outlives the local Worker.
    worker.release.store(1);
    EXPECT_EQ(1, Thread_Wait(thread, THREAD_WAIT_FOREVER));
    EXPECT_EQ(1, worker.finished.load());
    Thread_Close(&thread);
    EXPECT_EQ(nullptr, thread);
}

// Fields are runMs, timeoutMs and expected. A thread ending at 250 ms is seen within 1000 ms,
// while a thread held until release gives 0, even with a zero timeout.
INSTANTIATE_TEST_SUITE_P(Table, ThreadWait,
                         testing::Values(WaitCase{250, 1000, 1}, WaitCase{0, 1000, 1},
                                         WaitCase{-1, 1000, 0}, WaitCase{-1, 150, 0},
                                         WaitCase{-1, 0, 0}));

TEST(Thread, WaitOnNoThreadReturnsAtOnce) {
    // A null handle counts as a thread that has already ended.
    EXPECT_EQ(1, Thread_Wait(nullptr, 1000));
}

TEST(Thread, CloseOfNoHandleDoesNothing) {
    ThreadHandle thread = nullptr;
    Thread_Close(&thread);
    EXPECT_EQ(nullptr, thread);
}

TEST(Thread, ClosedThreadRunsOn) {
    // Static: a thread that outlived a failed test must not reach a dead frame.
    static Worker worker;
    worker.runMs = -1;
    ThreadHandle thread = nullptr;
    ASSERT_EQ(1, Thread_Create(&thread, work, &worker));
    Thread_Close(&thread);
    EXPECT_EQ(nullptr, thread);
    // Closing the handle does not stop the thread, which is still waiting for release.
    EXPECT_EQ(0, worker.finished.load()) << "still held when its handle was closed";
    worker.release.store(1);
    // Bounded so that a thread the close stopped fails the test, not hangs it.
    uint64_t giveUpAt = Platform_TickMs() + 10000;
    while (!worker.finished.load() && Platform_TickMs() < giveUpAt)
        Thread_Sleep(1);
    EXPECT_EQ(1, worker.finished.load()) << "the thread ran to its end after the close";
}

TEST(Thread, SleepLastsAtLeastItsTime) {
    for (uint32_t ms : {0u, 30u, 260u}) {
        uint64_t start = Platform_TickMs();
        Thread_Sleep(ms);
        EXPECT_GE(Platform_TickMs() - start, ms);
    }
}

TEST(Thread, StartupAndShutdownPair) {
    // Startup may be called twice, each call paired with a Shutdown.
    EXPECT_EQ(1, Thread_Startup());
    EXPECT_EQ(1, Thread_Startup());
    Thread_Shutdown();
    Thread_Shutdown();
}

} // namespace
