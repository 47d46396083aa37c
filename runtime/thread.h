// Threads: start a routine on a thread of its own, wait for its end with a
// timeout, and pace the calling thread.
//
// Waits and sleeps are cut into short slices and pump the calling thread's
// window messages after each, so a window thread that waits for the engine's
// threads at shutdown keeps painting and answering.
#pragma once
#include <cstdint>

struct PlatformThread;
typedef PlatformThread* ThreadHandle;
typedef void (*ThreadRoutine)(void* argument);

// Thread_Wait's timeout that never ends.
const uint32_t THREAD_WAIT_FOREVER = 0xFFFFFFF;

// Start-up and teardown of the facility
int Thread_Startup(void);
void Thread_Shutdown(void);

// Create and delete
// Starts the routine at once; 0 and a null handle when no thread could start.
int Thread_Create(ThreadHandle* thread, ThreadRoutine routine, void* argument);
// Closes the handle if there is one and clears it; the thread itself runs on.
void Thread_Close(ThreadHandle* thread);

// Operate
// 1 when the thread has ended (or there is none), 0 when the timeout passed.
int Thread_Wait(ThreadHandle thread, uint32_t timeoutMs);
void Thread_Sleep(uint32_t ms);
void Thread_Yield(void);

// Query
// Processors online, at least 1: how many threads hashing can keep busy.
int Thread_ProcessorCount(void);
