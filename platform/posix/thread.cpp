/*
 * Runs routines on detached POSIX threads and lets callers wait for their end through a
 * manual-reset event. The trampoline sets the event once the routine returns and then drops the
 * thread's reference; Close drops the handle's reference, and whichever goes last deletes the
 * record and its event. Wait reads the event, so the handle must still be open when it is called.
 */
#include "platform/thread.h"
#include "platform/sync.h"

#include <atomic>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

// The thread and its handle share this record; whichever lets go last frees it.
struct PlatformThread {
    pthread_t thread;
    PlatformThreadRoutine routine;
    void* argument;
    PlatformEvent* ended;
    std::atomic<int> references;
};

static void release(PlatformThread* thread) {
    if (thread->references.fetch_sub(1) == 1) {
        Platform_EventDelete(&thread->ended);
        delete thread;
    }
}

static void* trampoline(void* raw) {
    PlatformThread* thread = (PlatformThread*)raw;
    thread->routine(thread->argument);
    Platform_EventSet(thread->ended);
    release(thread);
    return nullptr;
}

int Platform_ThreadStart(PlatformThread** out, PlatformThreadRoutine routine, void* argument) {
    *out = nullptr;
    PlatformThread* thread = new PlatformThread;
    thread->routine = routine;
    thread->argument = argument;
    // Two owners: the running thread and the caller's handle.
    thread->references = 2;
    if (!Platform_EventCreate(&thread->ended)) {
        delete thread;
        return 0;
    }
    if (pthread_create(&thread->thread, nullptr, trampoline, thread) != 0) {
        Platform_EventDelete(&thread->ended);
        delete thread;
        return 0;
    }
    // Detached, because the end is observed through the event rather than through pthread_join.
    pthread_detach(thread->thread);
    *out = thread;
    return 1;
}

void Platform_ThreadClose(PlatformThread** thread) {
    if (!*thread) return;
    release(*thread);
    *thread = nullptr;
}

int Platform_ThreadWait(PlatformThread* thread, int64_t timeoutMs) {
    return Platform_EventWait(thread->ended, timeoutMs) == 1 ? 1 : 0;
}

uint64_t Platform_ThreadId(void) {
    return (uint64_t)syscall(SYS_gettid);
}

int Platform_ProcessorCount(void) {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure, and that becomes 1; the result is clamped to the range 1 to
    // 1024.
    return count < 1 ? 1 : (count > 1024 ? 1024 : (int)count);
}
