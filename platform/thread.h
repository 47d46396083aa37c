// Threads: start a routine, wait for its end with a timeout, close.
#pragma once
#include <cstdint>

struct PlatformThread;
typedef void (*PlatformThreadRoutine)(void* argument);

// Create and delete
int Platform_ThreadStart(PlatformThread** out, PlatformThreadRoutine routine, void* argument);
// Releases the handle; a thread still running goes on, detached.
void Platform_ThreadClose(PlatformThread** thread);

// Operate
// 1 when the thread has ended, 0 when the timeout passed first; negative waits without end.
int Platform_ThreadWait(PlatformThread* thread, int64_t timeoutMs);

// Query
uint64_t Platform_ThreadId(void);
// Processors the system has online; at least 1.
int Platform_ProcessorCount(void);
