// Semaphore: a counting semaphore shared between threads. A post is never
// lost: whichever thread waits next takes it. It starts at 0; the count can
// rise to 2147483647.
//
// The system refusing an operation is a programming error here (a bad
// handle, a count beyond the maximum), so it ends the process with a report.
#pragma once
#include <cstdint>

struct Semaphore;

// Create and delete
int Semaphore_Create(Semaphore** semaphore);
void Semaphore_Delete(Semaphore** semaphore);

// Operate
// 1 when a count was taken, 0 when a finite timeout passed first;
// WAIT_INFINITE waits without end.
int Semaphore_TimedWait(Semaphore* semaphore, uint32_t timeoutMs);
// Raises the count by `count` (0 does nothing).
int Semaphore_PostMultiple(Semaphore* semaphore, int count);
