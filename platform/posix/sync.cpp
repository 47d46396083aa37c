/*
 * Wraps POSIX threads and semaphores as opaque lock, event and semaphore handles. Each Create call
 * allocates a handle, initializes its primitive and returns 1, or frees it, stores null in the
 * caller's pointer and returns 0. The matching Delete destroys the handle and nulls the caller's
 * pointer, doing nothing when that pointer already holds null. Events are manual-reset: a flag
 * guarded by a mutex, set with a broadcast and cleared only by Reset. Timed waits share
 * deadlineAfter on CLOCK_MONOTONIC, so wall-clock changes neither stretch nor cut them, and they
 * return 1 on success, 0 on timeout and -1 on error.
 */
#include "platform/sync.h"

#include <cerrno>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

struct PlatformLock {
    pthread_mutex_t mutex;
};

struct PlatformEvent {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // Nonzero from Set until Reset; after creation it is read and written only with the mutex
    // held.
    int signalled;
};

struct PlatformSemaphore {
    sem_t sem;
};

// Absolute CLOCK_MONOTONIC deadline for a relative timeout.
static struct timespec deadlineAfter(int64_t timeoutMs) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += (time_t)(timeoutMs / 1000);
    at.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
    // Both nanosecond parts are below one second, so one carry suffices: 5.8 s plus 1500 ms gives
    // 6 s and 1.3e9 ns, carried to 7 s and 0.3e9 ns.
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

int Platform_LockCreate(PlatformLock** out) {
    PlatformLock* lock = new PlatformLock;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Recursive, so a thread already holding the lock may take it again; each Take needs its own
    // Release before another thread can enter.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    int result = pthread_mutex_init(&lock->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (result != 0) {
        delete lock;
        *out = nullptr;
        return 0;
    }
    *out = lock;
    return 1;
}

void Platform_LockDelete(PlatformLock** lock) {
    if (!*lock) return;
    pthread_mutex_destroy(&(*lock)->mutex);
    delete *lock;
    *lock = nullptr;
}

void Platform_LockTake(PlatformLock* lock) {
    pthread_mutex_lock(&lock->mutex);
}

void Platform_LockRelease(PlatformLock* lock) {
    pthread_mutex_unlock(&lock->mutex);
}

int Platform_EventCreate(PlatformEvent** out) {
    PlatformEvent* event = new PlatformEvent;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // The condition variable measures timeouts on the same clock as deadlineAfter; otherwise a
    // timed wait would read the monotonic deadline as wall-clock time.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    int ok = pthread_mutex_init(&event->mutex, nullptr) == 0 &&
             pthread_cond_init(&event->cond, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (!ok) {
        delete event;
        *out = nullptr;
        return 0;
    }
    event->signalled = 0;
    *out = event;
    return 1;
}

void Platform_EventDelete(PlatformEvent** event) {
    if (!*event) return;
    pthread_cond_destroy(&(*event)->cond);
    pthread_mutex_destroy(&(*event)->mutex);
    delete *event;
    *event = nullptr;
}

int Platform_EventSet(PlatformEvent* event) {
    pthread_mutex_lock(&event->mutex);
    event->signalled = 1;
    // Broadcast wakes every waiter, since the flag stays set for all of them rather than being
    // consumed by the first.
    pthread_cond_broadcast(&event->cond);
    pthread_mutex_unlock(&event->mutex);
    return 1;
}

int Platform_EventReset(PlatformEvent* event) {
    pthread_mutex_lock(&event->mutex);
    event->signalled = 0;
    pthread_mutex_unlock(&event->mutex);
    return 1;
}

int Platform_EventWait(PlatformEvent* event, int64_t timeoutMs) {
    // A zero time-out only looks: a timed wait on a passed deadline would
    // still enter the kernel, and polling loops ask a thousand times a second.
    if (timeoutMs == 0) {
        pthread_mutex_lock(&event->mutex);
        int signalled = event->signalled ? 1 : 0;
        pthread_mutex_unlock(&event->mutex);
        return signalled;
    }
    // A negative time-out waits without limit, so the deadline built from zero is never used on
    // that path.
    struct timespec deadline = deadlineAfter(timeoutMs < 0 ? 0 : timeoutMs);
    int result = 1;
    pthread_mutex_lock(&event->mutex);
    // The flag is rechecked after every wakeup, so spurious wakeups, or a Reset that runs before
    // the waiter does, send it back to waiting.
    while (!event->signalled) {
        int error = timeoutMs < 0 ? pthread_cond_wait(&event->cond, &event->mutex)
                                  : pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
        if (error == ETIMEDOUT) {
            // The flag is reread at timeout because a Set can land just as the deadline passes;
            // that still counts as success.
            result = event->signalled ? 1 : 0;
            break;
        }
        if (error != 0) {
            result = -1;
            break;
        }
    }
    pthread_mutex_unlock(&event->mutex);
    return result;
}

int Platform_SemaphoreCreate(PlatformSemaphore** out, uint32_t initial) {
    PlatformSemaphore* semaphore = new PlatformSemaphore;
    if (sem_init(&semaphore->sem, 0, initial) != 0) {
        delete semaphore;
        *out = nullptr;
        return 0;
    }
    *out = semaphore;
    return 1;
}

void Platform_SemaphoreDelete(PlatformSemaphore** semaphore) {
    if (!*semaphore) return;
    sem_destroy(&(*semaphore)->sem);
    delete *semaphore;
    *semaphore = nullptr;
}

int Platform_SemaphorePost(PlatformSemaphore* semaphore, uint32_t count) {
    // Posts one unit at a time; if one fails, the posts already made stay in effect and 0 is
    // returned.
    for (uint32_t i = 0; i < count; i++)
        if (sem_post(&semaphore->sem) != 0) return 0;
    return 1;
}

int Platform_SemaphoreWait(PlatformSemaphore* semaphore, int64_t timeoutMs) {
    if (timeoutMs < 0) {
        // A wait interrupted by a signal is retried; any other failure returns -1.
        while (sem_wait(&semaphore->sem) != 0)
            if (errno != EINTR) return -1;
        return 1;
    }
    struct timespec deadline = deadlineAfter(timeoutMs);
    // Retries after an interruption reuse the same fixed deadline, so signals do not extend the
    // total wait.
    while (sem_clockwait(&semaphore->sem, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == ETIMEDOUT) return 0;
        if (errno != EINTR) return -1;
    }
    return 1;
}

int Platform_SemaphoreTryWait(PlatformSemaphore* semaphore) {
    while (sem_trywait(&semaphore->sem) != 0) {
        // EAGAIN means the count is zero, reported as 0 without blocking.
        if (errno == EAGAIN) return 0;
        if (errno != EINTR) return -1;
    }
    return 1;
}
