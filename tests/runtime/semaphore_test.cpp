/*
 * Tests the counting Semaphore. Semaphore_PostMultiple adds to the count, and Semaphore_TimedWait
 * takes one and returns 1, or returns 0 when the timeout passes with the count at zero. Waiters on
 * other threads block with WAIT_INFINITE until posts arrive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/semaphore.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"

namespace {

struct SemaphoreFixture : testing::Test {
    Semaphore* semaphore = nullptr;
    void SetUp() override { ASSERT_EQ(1, Semaphore_Create(&semaphore)); }
    void TearDown() override {
        if (semaphore) Semaphore_Delete(&semaphore);
    }
};

// A new semaphore has a count of zero, so every wait times out, even with timeout 0.
TEST_F(SemaphoreFixture, StartsEmptyAndFiniteWaitsTimeOut) {
    for (uint32_t timeout : {0u, 1u, 50u})
        EXPECT_EQ(0, Semaphore_TimedWait(semaphore, timeout)) << "timeout " << timeout;
}

// A post of 0 is accepted and changes nothing, so exactly three waits succeed.
TEST_F(SemaphoreFixture, EachPostIsTakenOnce) {
    EXPECT_EQ(1, Semaphore_PostMultiple(semaphore, 3));
    EXPECT_EQ(1, Semaphore_PostMultiple(semaphore, 0));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(1, Semaphore_TimedWait(semaphore, 0)) << "count " << i;
    EXPECT_EQ(0, Semaphore_TimedWait(semaphore, 0));
}

struct Consumers {
    Semaphore* semaphore;
    // Atomic because all consumer threads may increment it at the same time.
    std::atomic<int> taken{0};
};

void consume(void* argument) {
    Consumers* consumers = (Consumers*)argument;
    // Only a successful wait adds to the count.
    if (Semaphore_TimedWait(consumers->semaphore, WAIT_INFINITE)) consumers->taken.fetch_add(1);
}

TEST_F(SemaphoreFixture, PostsWakeWaitersOnOtherThreads) {
    const int count = 6;
    Consumers consumers;
    consumers.semaphore = semaphore;
    std::vector<ThreadHandle> threads(count, nullptr);
    for (ThreadHandle& thread : threads)
        ASSERT_EQ(1, Thread_Create(&thread, consume, &consumers));
    // The pause gives the threads time to reach their wait before anything is posted.
    Thread_Sleep(20);
    EXPECT_EQ(0, consumers.taken.load()) << "nobody passes before a post";
    Semaphore_PostMultiple(semaphore, 2);
    // The two posts sum to six, one for each waiting thread.
    Semaphore_PostMultiple(semaphore, count - 2);
    for (ThreadHandle& thread : threads) {
        EXPECT_EQ(1, Thread_Wait(thread, 10000));
        Thread_Close(&thread);
    }
    EXPECT_EQ(count, consumers.taken.load());
    EXPECT_EQ(0, Semaphore_TimedWait(semaphore, 0)) << "every post was used exactly once";
}

void postLater(void* argument) {
    // The delay gives the main thread time to start waiting before the post arrives.
    Thread_Sleep(50);
    Semaphore_PostMultiple((Semaphore*)argument, 1);
}

TEST_F(SemaphoreFixture, AFiniteWaitTakesAPostThatArrivesInTime) {
    ThreadHandle thread = nullptr;
    ASSERT_EQ(1, Thread_Create(&thread, postLater, semaphore));
    EXPECT_EQ(1, Semaphore_TimedWait(semaphore, 10000));
    EXPECT_EQ(1, Thread_Wait(thread, 10000));
    Thread_Close(&thread);
}

TEST_F(SemaphoreFixture, DeleteClearsTheHandle) {
    Semaphore_Delete(&semaphore);
    EXPECT_EQ(nullptr, semaphore);
}

using SemaphoreDeathTest = SemaphoreFixture;

// A negative count is fatal; the message names the failed call and accepts any error code.
TEST_F(SemaphoreDeathTest, ANegativePostIsFatal) {
    EXPECT_EXIT(
        Semaphore_PostMultiple(semaphore, -1), testing::ExitedWithCode(1),
        "Semaphore_PostMultiple: ReleaseSemaphore failed. Last Error = -?[0-9]+, Count = -1");
}

} // namespace
