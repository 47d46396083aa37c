// Kernel synchronisation objects: a recursive lock, a manual-reset event and
// a counting semaphore. Waits take a timeout in milliseconds; a negative
// timeout waits without end. Wait results: 1 signalled or taken, 0 timed out,
// -1 failed.
#pragma once
#include <cstdint>

struct PlatformLock;
struct PlatformEvent;
struct PlatformSemaphore;

// Recursive lock: the holder may take it again.
int Platform_LockCreate(PlatformLock** out);
void Platform_LockDelete(PlatformLock** lock);
void Platform_LockTake(PlatformLock* lock);
void Platform_LockRelease(PlatformLock* lock);

// Manual-reset event: stays signalled until reset.
int Platform_EventCreate(PlatformEvent** out);
void Platform_EventDelete(PlatformEvent** event);
int Platform_EventSet(PlatformEvent* event);
int Platform_EventReset(PlatformEvent* event);
int Platform_EventWait(PlatformEvent* event, int64_t timeoutMs);

// Counting semaphore; a post is never lost, whoever waits next takes it.
int Platform_SemaphoreCreate(PlatformSemaphore** out, uint32_t initial);
void Platform_SemaphoreDelete(PlatformSemaphore** semaphore);
int Platform_SemaphorePost(PlatformSemaphore* semaphore, uint32_t count);
int Platform_SemaphoreWait(PlatformSemaphore* semaphore, int64_t timeoutMs);
int Platform_SemaphoreTryWait(PlatformSemaphore* semaphore);
