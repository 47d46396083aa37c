/*
 * Wraps an epoll set and an eventfd so that a thread blocked in Platform_PollerWait can be woken
 * from another thread through Platform_PollerWake. Sockets are watched edge-triggered, so a ready
 * socket is reported again only after new readiness arrives. A caller that stops reading or
 * writing before the socket would block may not hear of it again. A wait reports only how many
 * entries became ready, and the wake entry is included in that count. The wait also clears any
 * pending wake as it goes.
 */
#include "platform/poller.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct PlatformPoller {
    int epoll;
    int wake; // an eventfd: readable while a wake is pending
};

// Wait results are drained in batches; more ready sockets simply show up in
// the next wait.
enum { BATCH = 64 };

static int fail(int* error, int code) {
    if (error) *error = code;
    return 0;
}

static int succeed(int* error) {
    if (error) *error = PLATFORM_SOCKET_OK;
    return 1;
}

// epoll_ctl gives EPERM for a descriptor that epoll cannot watch, such as a regular file, and that
// is reported here as not a socket.
static int codeOf(int systemError) {
    switch (systemError) {
    case EBADF:
        return PLATFORM_SOCKET_EBADF;
    case EINVAL:
        return PLATFORM_SOCKET_EINVAL;
    case EMFILE:
    case ENFILE:
        return PLATFORM_SOCKET_EMFILE;
    case ENOMEM:
    case ENOSPC:
        return PLATFORM_SOCKET_ENOBUFS;
    case EPERM:
        return PLATFORM_SOCKET_ENOTSOCK;
    default:
        return PLATFORM_SOCKET_SYSCALLFAILURE;
    }
}

// EPOLLRDHUP lets a peer's half-close wake a reader.
static uint32_t eventsOf(int wanted) {
    uint32_t events = EPOLLET;
    if (wanted & PLATFORM_SOCKET_READABLE) events |= EPOLLIN | EPOLLRDHUP;
    if (wanted & PLATFORM_SOCKET_WRITABLE) events |= EPOLLOUT;
    return events;
}

int Platform_PollerCreate(PlatformPoller** out, int* error) {
    *out = nullptr;
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return fail(error, codeOf(errno));
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int code = codeOf(errno);
        close(epoll);
        return fail(error, code);
    }
    // The wake descriptor is level-triggered: it stays readable until drained,
    // so a wake given before the wait is not lost.
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = wake;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) {
        int code = codeOf(errno);
        close(wake);
        close(epoll);
        return fail(error, code);
    }
    PlatformPoller* poller = new (std::nothrow) PlatformPoller{epoll, wake};
    if (!poller) {
        close(wake);
        close(epoll);
        return fail(error, PLATFORM_SOCKET_ENOBUFS);
    }
    *out = poller;
    return succeed(error);
}

void Platform_PollerDelete(PlatformPoller** poller) {
    if (!poller || !*poller) return;
    close((*poller)->wake);
    close((*poller)->epoll);
    delete *poller;
    *poller = nullptr;
}

// Adding a socket that is already in the set replaces its wanted events, so this call also changes
// them. The wake descriptor can never be watched or forgotten through these calls.
int Platform_PollerWatch(PlatformPoller* poller, PlatformSocket socket, int wanted, int* error) {
    if (!poller || socket < 0 || socket == poller->wake) return fail(error, PLATFORM_SOCKET_EINVAL);
    epoll_event event = {};
    event.events = eventsOf(wanted);
    event.data.fd = socket;
    if (epoll_ctl(poller->epoll, EPOLL_CTL_ADD, socket, &event) == 0) return succeed(error);
    if (errno == EEXIST && epoll_ctl(poller->epoll, EPOLL_CTL_MOD, socket, &event) == 0)
        return succeed(error);
    return fail(error, codeOf(errno));
}

int Platform_PollerForget(PlatformPoller* poller, PlatformSocket socket, int* error) {
    if (!poller || socket < 0 || socket == poller->wake) return fail(error, PLATFORM_SOCKET_EINVAL);
    if (epoll_ctl(poller->epoll, EPOLL_CTL_DEL, socket, nullptr) == 0) return succeed(error);
    // Not watched (or already closed, which dropped it): nothing to forget.
    if (errno == ENOENT) return succeed(error);
    return fail(error, codeOf(errno));
}

// Each write adds 1 to the eventfd counter, so several wakes before a wait merge into one. The
// call returns 0 only on a write error other than an interruption or a full counter.
int Platform_PollerWake(PlatformPoller* poller) {
    if (!poller) return 0;
    uint64_t one = 1;
    for (;;) {
        if (write(poller->wake, &one, sizeof one) == (ssize_t)sizeof one) return 1;
        if (errno == EINTR) continue;
        // The counter is full: a wake is pending anyway.
        return errno == EAGAIN ? 1 : 0;
    }
}

int Platform_PollerWait(PlatformPoller* poller, int timeoutMs, int* events, int* error) {
    *events = 0;
    if (!poller) return fail(error, PLATFORM_SOCKET_EINVAL);
    epoll_event ready[BATCH];
    // Any negative timeout waits without limit. An interrupted wait returns success with zero
    // events.
    int count = epoll_wait(poller->epoll, ready, BATCH, timeoutMs < 0 ? -1 : timeoutMs);
    if (count < 0) {
        if (errno == EINTR) return succeed(error);
        return fail(error, codeOf(errno));
    }
    for (int i = 0; i < count; i++) {
        // The eventfd is not in semaphore mode, so one read resets the counter to zero and clears
        // every pending wake at once.
        if (ready[i].data.fd == poller->wake) {
            uint64_t drained;
            while (read(poller->wake, &drained, sizeof drained) < 0 && errno == EINTR) {
            }
        }
    }
    *events = count;
    return succeed(error);
}
