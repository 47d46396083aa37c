/*
 * Thin layer over the platform's threads. Thread_Create and Thread_Close start threads and close
 * their handles. Thread_Wait and Thread_Sleep split their time into 100 ms and 250 ms slices and
 * pump the calling thread's messages between slices. Thread_Startup makes the facility's mutex
 * once, and Thread_Shutdown deletes it.
 */
#include "runtime/thread.h"

#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/thread.h"
#include "runtime/vela-core.h"

const uint32_t WAIT_SLICE_MS = 100;
const uint32_t SLEEP_SLICE_MS = 250;

// The facility's lock lives from start-up to shutdown; nothing here needs it
// yet, but the start-up order of the program creates it at this step.
static Mutex* threadLock = nullptr;

// A repeated call keeps the mutex already made.
int Thread_Startup(void) {
    if (threadLock) return 1;
    return Mutex_Create(&threadLock);
}

void Thread_Shutdown(void) {
    if (threadLock) Mutex_Delete(&threadLock);
}

// On failure the handle is cleared, so a later Thread_Wait on it returns 1 at once.
int Thread_Create(ThreadHandle* thread, ThreadRoutine routine, void* argument) {
    CHECK_POINTER(thread);
    CHECK_POINTER((const void*)routine);
    if (Platform_ThreadStart(thread, routine, argument)) return 1;
    *thread = nullptr;
    Debug_Print("Thread_Create: unable to start a thread\n");
    return 0;
}

void Thread_Close(ThreadHandle* thread) {
    CHECK_POINTER(thread);
    Platform_ThreadClose(thread);
}

int Thread_Wait(ThreadHandle thread, uint32_t timeoutMs) {
    if (!thread) return 1;
    int forever = timeoutMs == THREAD_WAIT_FOREVER;
    uint32_t elapsed = 0;
    do {
        uint32_t slice = WAIT_SLICE_MS;
        // The last slice is cut to what remains: a 250 ms timeout waits 100, 100 and 50 ms. A
        // timeout of 0 polls once with a zero slice, after which elapsed is not below 0 and the
        // loop ends.
        if (!forever && timeoutMs - elapsed < slice) slice = timeoutMs - elapsed;
        if (Platform_ThreadWait(thread, slice)) return 1;
        Platform_PumpMessages();
        elapsed += slice;
    } while (forever || elapsed < timeoutMs);
    return 0;
}

void Thread_Sleep(uint32_t ms) {
    do {
        // 600 ms sleeps for 250, 250 and 100 ms with a pump after each. 0 ms still makes one
        // zero-length sleep and one pump.
        uint32_t slice = ms < SLEEP_SLICE_MS ? ms : SLEEP_SLICE_MS;
        Platform_SleepMs(slice);
        Platform_PumpMessages();
        ms -= slice;
    } while (ms > 0);
}

void Thread_Yield(void) {
    Platform_Yield();
}

int Thread_ProcessorCount(void) {
    return Platform_ProcessorCount();
}
