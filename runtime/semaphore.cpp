/*
 * Wraps the platform's counting semaphore in a tagged record, and every call first checks the
 * record's class tag. Creation starts the count at 0. A failure to create, wait or post ends the
 * process through FATAL rather than returning an error.
 */
#include "runtime/semaphore.h"

#include "platform/process.h"
#include "platform/sync.h"
#include "runtime/vela-core.h"

static const char SemaphoreTag[] = "semaphore.cpp";

struct Semaphore {
    const char* ClassHandle;
    PlatformSemaphore* handle;
};
CLASS_HANDLE_FIRST(Semaphore);

int Semaphore_Create(Semaphore** semaphore) {
    CHECK_POINTER(semaphore);
    Semaphore* created = MEMORY_NEW(Semaphore);
    created->ClassHandle = SemaphoreTag;
    if (!Platform_SemaphoreCreate(&created->handle, 0))
        FATAL("Semaphore_Create: CreateSemaphore failed. Last Error = %d\n", Platform_LastError());
    *semaphore = created;
    return 1;
}

void Semaphore_Delete(Semaphore** semaphore) {
    CHECK_POINTER(semaphore);
    CHECK_HANDLE(*semaphore, SemaphoreTag);
    // The platform semaphore is deleted through its field before the record holding it is freed.
    Platform_SemaphoreDelete(&(*semaphore)->handle);
    *semaphore = (Semaphore*)MEMORY_FREE(*semaphore, sizeof(Semaphore));
}

int Semaphore_TimedWait(Semaphore* semaphore, uint32_t timeoutMs) {
    CHECK_HANDLE(semaphore, SemaphoreTag);
    int infinite = timeoutMs == WAIT_INFINITE;
    // WAIT_INFINITE becomes the platform's -1. Result 1 means a count was taken and 0 means a
    // timeout, so 0 on an endless wait, or any other result, counts as a failure.
    int result = Platform_SemaphoreWait(semaphore->handle, infinite ? -1 : (int64_t)timeoutMs);
    if (result == 1) return 1;
    if (result == 0 && !infinite) return 0;
    FATAL("Semaphore_TimedWait: WaitForSingleObject failed. Return value = %d, GetLastError() = "
          "%d, TimeoutMS = %d\n",
          result, Platform_LastError(), timeoutMs);
}

int Semaphore_PostMultiple(Semaphore* semaphore, int count) {
    CHECK_HANDLE(semaphore, SemaphoreTag);
    // A zero count returns before the platform is called. A negative count is reported as a
    // failure without being passed on.
    if (count == 0) return 1;
    if (count < 0 || !Platform_SemaphorePost(semaphore->handle, (uint32_t)count))
        FATAL("Semaphore_PostMultiple: ReleaseSemaphore failed. Last Error = %d, Count = %d\n",
              Platform_LastError(), count);
    return 1;
}
